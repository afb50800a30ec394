// vestrel-tdb: the OPC server's tag configuration files (".tdb") as JSON, for people who
// keep configurations in version control or generate them from scripts.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "loomcan/opc/tagdb/doc.h"
#include "tdb_json.h"

using namespace loomcan::opc::tagdb;

namespace {

constexpr int kExitLoad = 1;   // a file that does not load or cannot be written
constexpr int kExitUsage = 2;  // bad arguments
// 256 times 2^20, or 268,435,456 bytes; bounds the memory that build spends on its input text.
constexpr std::size_t kMaxJsonBytes = 256u << 20;

// Hands the code back, so that a caller can report and return in one statement.
int error(const std::string& message, int code) {
    std::fprintf(stderr, "vestrel-tdb: error: %s\n", message.c_str());
    return code;
}

// Gives 0 or the exit status with the message already printed, so callers only pass a nonzero
// result on. save and build follow the same rule.
int load(CDoc& doc, const std::string& path) {
    const LoadError e = LoadDocumentFile(doc, path);
    if (e != LoadError::None) return error(path + ": " + LoadErrorMessage(e), kExitLoad);
    return 0;
}

int save(CDoc& doc, const std::string& path) {
    if (!SaveDocumentFile(doc, path)) return error(path + ": Failed to save document.", kExitLoad);
    return 0;
}

// The output is written only after the whole input has been read, parsed and converted, so a bad
// JSON file leaves an existing output file untouched.
int build(const std::string& in, const std::string& out) {
    std::ifstream file(in, std::ios::binary);
    if (!file) return error(in + ": cannot be read", kExitLoad);
    std::string text;
    char buffer[65536];
    // The last read usually falls short and fails, yet gcount still tells how many bytes it got.
    // For 70,000 bytes the first read gives 65,536, the second fails with 4,464, and the third
    // gives 0 and ends the loop.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
        // Checked after each block, so the text never exceeds the limit by more than one block.
        if (text.size() > kMaxJsonBytes) return error(in + ": larger than 256 MiB", kExitLoad);
    }
    CDoc doc;
    // Broken JSON syntax raises the library's exception, while well-formed JSON that doesn't
    // describe a document raises JsonFormatError. Both are reported with the input's name.
    try {
        DocumentFromJson(Json::parse(text), doc);
    } catch (const nlohmann::json::exception& e) {
        return error(in + ": " + e.what(), kExitLoad);
    } catch (const JsonFormatError& e) {
        return error(in + ": " + e.what(), kExitLoad);
    }
    return save(doc, out);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Read and write the OPC server's tag configuration files (.tdb).", "vestrel-tdb"};
    // Exactly one subcommand is required; a bare call is a parse error and ends with status 2.
    app.require_subcommand(1);
    app.set_version_flag("--version", "vestrel-tdb " LOOMCAN_VERSION);
    // All subcommands share these two, which works because only one of them can run.
    std::string in, out;

    auto* dump = app.add_subcommand("dump", "print FILE.tdb as JSON on standard output");
    dump->add_option("FILE.tdb", in, "configuration file")->required();
    auto* buildCmd = app.add_subcommand("build", "write a .tdb file from JSON");
    buildCmd->add_option("FILE.json", in, "JSON configuration")->required();
    buildCmd->add_option("-o,--output", out, "the .tdb file to write")->required();
    auto* copy = app.add_subcommand("copy", "load IN.tdb and save it as OUT.tdb, as the server does");
    copy->add_option("IN.tdb", in, "configuration file")->required();
    copy->add_option("OUT.tdb", out, "file to write")->required();
    auto* create = app.add_subcommand("new", "write a new, empty configuration (the nine ports COM1-COM9)");
    create->add_option("OUT.tdb", out, "file to write")->required();

    // This raw string ends at the first closing parenthesis directly followed by a double quote,
    // so the text must not contain that pair; the NaN form is described in words for that reason.
    app.footer(R"(JSON form (keys are the tag database's field names):
  {"nextDeviceNumber": n, "ports": [{"name": "COM1", "settings": [7 numbers]}, ...],
   "root": {"name", "description", "nextTagNumber", "tags": [], "groups": [devices]}}
  device: {"class": "OLoomCANDevice", "name", "description", "nextTagNumber", "simulate",
           "portNo", "baudIndex", "accCode": [4 bytes], "accMask": [4 bytes], "nID",
           "deviceKind", "tags": [...], "groups": [...]}
  tag:    {"class": "OLoomCANTag", "name", "description", "scaled", "canonicalType",
           "accessRights", "strRange", "m_CANCH", "strRange2", "LoomCANPortNo", "port",
           "spare1", "spare2", "spare3", "spare4", "_whichDeviceType",
           "analog": {"spare", "euLow", "euHigh", "rawLow", "rawHigh", "units",
                      "deadband", "logDeadband", "flags"}}
  Legacy records (ODevice, ODeviceParams, ORS485Tag) carry their class name and their
  fields in file order under "fields"; plain groups have class "OTagGroup".
  Texts are JSON strings when they are valid UTF-8, else {"hex": "<bytes>"}. Doubles
  are numbers, or the texts "Infinity", "-Infinity", "NaN" and, for any other NaN,
  "NaN(0x" followed by the 16 hex digits of its bits and a closing parenthesis.
  build gives every key left out its initial value; a group in the root's list is an
  OLoomCANDevice (nID 0x4000, deviceKind 3, accCode [0,0,0,0] and accMask
  [255,255,255,255]: every identifier passes, as the device dialog sets a new device)
  and a tag an OLoomCANTag unless "class" says otherwise. m_CANCH is recomputed from strRange whenever a file is loaded.

Exit status: 0 done; 1 a file that does not load ("Unexpected file format.",
"Failed to open document.") or cannot be written; 2 bad arguments.)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help, the version or the error message. It returns 0 for help and
        // version and the library's own codes for errors, which are all turned into 2 here.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    try {
        if (*dump) {
            CDoc doc;
            if (int rc = load(doc, in)) return rc;
            // Texts that aren't valid UTF-8 are already hex objects at this point; dump would
            // throw on their raw bytes.
            std::cout << DocumentToJson(doc).dump(2) << "\n";
            // Flushing before the test brings out a failed write, such as a full disk, while the
            // exit status can still report it.
            return std::cout.flush() ? 0 : error("standard output cannot be written", kExitLoad);
        }
        if (*buildCmd) return build(in, out);
        if (*copy) {
            CDoc doc;
            if (int rc = load(doc, in)) return rc;
            return save(doc, out);
        }
        // Only `new` gets here, since the other three subcommands have returned.
        CDoc doc;
        doc.NewDocument();
        return save(doc, out);
    } catch (const std::exception& e) {
        // Catches what the helpers let through, such as running out of memory, so the program ends
        // with a message and status 1 instead of being aborted.
        return error(e.what(), kExitLoad);
    }
}
