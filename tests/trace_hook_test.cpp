// The hub's trace hook with the stand-in trace libraries present, absent, or incomplete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

using namespace loomcan::testing;

// Runs the hub_peer program as a child process with the trace environment variables set, then
// compares its result lines and the trace text with exact expected strings. The tests differ in
// driver directory, id list and port; run() handles the tests that trace to a file, while the test
// of the defaults starts the child itself to capture standard error separately.
class TraceHook : public ::testing::Test {
protected:
    std::string traceFile() const { return scratchDirectory() + "/trace.txt"; }
    std::string run(const std::string& driverDir, const std::string& ids, std::vector<std::string> ops) {
        std::string out;
        // A non-fatal check, since gtest's fatal assertions need a function returning void; after
        // a failed exit code the caller still gets whatever output was captured.
        EXPECT_EQ(runProgram(programDirectory() + "/hub_peer", ops,
                             {{"LOOMCAN_DRIVER_DIR", driverDir}, {"LOOMCAN_TRACE_FILE", traceFile()},
                              {"LOOMCAN_TRACE_IDS", ids}},
                             &out),
                  0);
        return out;
    }
    static std::string drivers() { return programDirectory() + "/../lib/loomcan/drivers"; }
};

TEST_F(TraceHook, BothLibrariesTraceTheEnabledIds) {
    EXPECT_EQ(run(drivers(), "2-9", {"send", "33", "0x100", "send", "33", "0x101", "wake", "4"}),
              "result=0\nresult=0\nresult=1000\n");
    // Nothing drains port 33 between the sends, so the second finds one frame waiting and both
    // numbers go from 0 to 1. The wake line carries no id ("-") and is expected despite the 2-9
    // filter.
    EXPECT_EQ(readFile(traceFile()),
              "ch=1 id=4 Write CAN Out! CHID(33) DataCount(0) , CANOutTailIndex(0)\n"
              "ch=1 id=4 Write CAN Out! CHID(33) DataCount(1) , CANOutTailIndex(1)\n"
              "ch=1 id=- APID 4 not defined!!\n");
}

TEST_F(TraceHook, FilterLeavesOutOtherIds) {
    run(drivers(), "2,100-200", {"send", "34", "0x100"});
    // A send is traced under id 4, which is neither 2 nor within 100-200.
    EXPECT_EQ(readFile(traceFile()), "");
}

// The libraries sit in the default driver directory, so every program loads them: they
// trace only when LOOMCAN_TRACE_FILE or LOOMCAN_TRACE_IDS asks for it.
TEST_F(TraceHook, TracingIsOffUnlessAskedFor) {
    ::unsetenv("LOOMCAN_TRACE_FILE");
    ::unsetenv("LOOMCAN_TRACE_IDS");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* port;  // one per case: each starts with an empty CAN Out ring
        std::string standardError;
    };
    const Case cases[] = {
        {"neither set", {}, "36", ""},
        {"both empty", {{"LOOMCAN_TRACE_FILE", ""}, {"LOOMCAN_TRACE_IDS", ""}}, "37", ""},
        {"ids only: standard error", {{"LOOMCAN_TRACE_IDS", "4"}}, "38",
         "ch=1 id=4 Write CAN Out! CHID(38) DataCount(0) , CANOutTailIndex(0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramStart how;
        how.env = c.env;
        // Set after the map assignment above, which would otherwise replace it.
        how.env["LOOMCAN_DRIVER_DIR"] = drivers();
        how.outputPath = scratchDirectory() + "/out.txt";
        how.errorPath = scratchDirectory() + "/err.txt";
        // Fatal: a failing child ends the test, so later cases do not run.
        ASSERT_EQ(waitChild(startProgram(programDirectory() + "/hub_peer", {"send", c.port, "0x100"}, how)), 0);
        EXPECT_EQ(readFile(how.outputPath), "result=0\n");
        EXPECT_EQ(readFile(how.errorPath), c.standardError);
    }
}

TEST_F(TraceHook, MissingLibrariesOrFunctionsMeanNoTrace) {
    const std::string empty = scratchDirectory() + "/no-drivers";
    const std::string incomplete = programDirectory() + "/../lib/loomcan/drivers-incomplete-trace";
    // Both passes can share port 35 because only result codes are compared, not ring counts.
    for (const auto& dir : {empty, incomplete}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(run(dir, "", {"send", "35", "0x100", "wake", "4"}), "result=0\nresult=1000\n");
        // StartTraceOutput opens the file: it was never called.
        EXPECT_NE(::access(traceFile().c_str(), F_OK), 0);
    }
}

}  // namespace
