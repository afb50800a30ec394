// Stand-in for the trace-output library libGLIMMER.so: writes every traced text as one
// line "ch=<channel> id=<message id> <text>" to the file named by LOOMCAN_TRACE_FILE, or to
// standard error. The message id is the one the companion library was last asked about on
// this thread ("-" when none was asked).
//
// Tracing is asked for, never on by default: unless LOOMCAN_TRACE_FILE or LOOMCAN_TRACE_IDS
// is set (and not empty), StartTraceOutput answers 0, so the trace hook of every program
// that loads the library stays off and nothing is written anywhere.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define GLIMMER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int g_output = -1;
bool g_started = false;

using LastAskedFn = int (*)();

LastAskedFn companionLastAsked() {
    static LastAskedFn fn = [] () -> LastAskedFn {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&companionLastAsked), &info) == 0 || info.dli_fname == nullptr)
            return nullptr;
        std::string dir(info.dli_fname);
        dir = dir.substr(0, dir.rfind('/'));
        void* companion = dlopen((dir + "/libGlimmer_MSGID.so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
        return companion != nullptr ? reinterpret_cast<LastAskedFn>(dlsym(companion, "Glimmer_MSGID_LastAsked"))
                                    : nullptr;
    }();
    return fn;
}

}  // namespace

GLIMMER_EXPORT int Glimmer(int channel, const char* text) {
    if (!g_started || text == nullptr) return 0;
    const LastAskedFn lastAsked = companionLastAsked();
    const int id = lastAsked != nullptr ? lastAsked() : -1;
    char line[1200];
    int n = id >= 0 ? std::snprintf(line, sizeof line, "ch=%d id=%d %s\n", channel, id, text)
                    : std::snprintf(line, sizeof line, "ch=%d id=- %s\n", channel, text);
    if (n < 0) return 0;
    if (n >= static_cast<int>(sizeof line)) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    // One write per line: lines of several processes appending to one file never mix.
    const ssize_t written = write(g_output >= 0 ? g_output : STDERR_FILENO, line, static_cast<size_t>(n));
    return written == n ? 1 : 0;
}

GLIMMER_EXPORT int SetTraceIDColor(int, int) { return 1; }
GLIMMER_EXPORT int SetTraceIDMedium(int, int) { return 1; }
GLIMMER_EXPORT int SetTraceIDFile(int, const char*) { return 1; }

GLIMMER_EXPORT int StartTraceOutput() {
    const char* file = std::getenv("LOOMCAN_TRACE_FILE");
    const char* ids = std::getenv("LOOMCAN_TRACE_IDS");
    const bool toFile = file != nullptr && *file != '\0';
    if (!toFile && (ids == nullptr || *ids == '\0')) return 0;
    if (toFile && g_output < 0) g_output = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    g_started = true;
    return 1;
}

#ifndef GLIMMER_WITHOUT_STOP
GLIMMER_EXPORT int StopTraceOutput() {
    g_started = false;
    return 1;
}
#endif
