/*
 * Keeps a per-user ini list of OPC servers and the D-Bus service file through which the bus can
 * start this one. Registering and unregistering both rewrite that list whole: the sections of
 * other servers are read back and kept, and this server's own are replaced or left out. Listing
 * reads the user's file first and the system ones after it, and the first complete entry for a
 * ProgID wins. The user's paths hang on dataHome(), so the functions that change files check that
 * it is not empty before they touch anything.
 */
#include "loomcan/opc/dbus/registration.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "loomcan/opc/dbus/wire.h"

namespace loomcan::opc::dbus {

namespace fs = std::filesystem;

namespace {

// The registration data is small; a larger file is not ours to parse.
constexpr std::uintmax_t kMaxRegistrationBytes = 1 << 20;

// Entries stay in file order with repeated keys kept, so a section can be written back as it was
// read.
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
};

// A missing, unreadable or oversized file gives an empty list, the same as a file without
// sections. Comments, blank lines and entries ahead of the first section are not kept.
std::vector<Section> readIni(const std::string& path) {
    std::vector<Section> out;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxRegistrationBytes) return out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Without this a file with CRLF line ends would show '\r' as the last character and no
        // section header would match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            // Both brackets matched, so the line has at least two characters and size() - 2 cannot
            // wrap; "[]" gives an empty name.
            out.push_back(Section{line.substr(1, line.size() - 2), {}});
        } else if (const auto eq = line.find('='); eq != std::string::npos && !out.empty()) {
            // Splits at the first '=' only, so "K=a=b" gives the value "a=b". Nothing is trimmed:
            // blanks around the '=' become part of key or value.
            out.back().entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return out;
}

bool writeFile(const std::string& path, const std::string& text, std::string& error) {
    std::error_code ec;
    // The result is not looked at here: if the directory is missing, opening the temporary file
    // fails below and is reported there.
    fs::create_directories(fs::path(path).parent_path(), ec);
    // The temporary file sits beside its target, so the rename stays on one file system and
    // replaces the old file in one step; a reader sees the old text or the new, not half of
    // either.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        // Catches a failed open as well, since the stream then stays in its failed state. The
        // block around it closes the file before the rename.
        if (!out.flush()) {
            error = "cannot write " + temp;
            return false;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        error = "cannot write " + path + ": " + ec.message();
        return false;
    }
    return true;
}

// Sections that registerServer() writes afresh. Leaving them out of the kept text is what stops a
// second registration from doubling them.
bool ours(const std::string& section) {
    return section == kProgId || section == kVersionIndependentProgId || section == "Categories";
}

// The sections of other servers, as read.
std::string othersText(const std::vector<Section>& sections) {
    std::string text;
    for (const auto& s : sections) {
        if (ours(s.name)) continue;
        text += "[" + s.name + "]\n";
        for (const auto& [k, v] : s.entries) text += k + "=" + v + "\n";
        text += "\n";
    }
    // Empty when no foreign section exists, which unregisterServer() takes as the sign to delete
    // the file.
    return text;
}

// An Exec= argument: quoted when it holds anything but plain path characters.
std::string execArgument(const std::string& path) {
    // For example /opt/srv stays as it is, /opt/my app/srv becomes "/opt/my app/srv", and /opt/a$b
    // becomes "/opt/a\$b". Blanks and single quotes call for the quoting but need no backslash
    // inside it.
    if (path.find_first_of(" \t\"'\\$`") == std::string::npos) return path;
    std::string q = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
        q += c;
    }
    return q + "\"";
}

}  // namespace

std::string dataHome() {
    // A relative XDG_DATA_HOME is passed over in favour of HOME. An empty result means that
    // neither variable can be used.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return x;
    if (const char* h = std::getenv("HOME"); h && h[0]) return std::string(h) + "/.local/share";
    return {};
}

// With an empty dataHome() these two would name paths directly under the root.
std::string activationFilePath() { return dataHome() + "/dbus-1/services/" + kBusName + ".service"; }
std::string registrationFilePath() { return dataHome() + "/loomcan/opc-servers.ini"; }

// Cuts the arguments at '-', '/' and blanks and compares the pieces without regard to case.
// "-Embedding /regserver" gives "Embedding" and "regserver", so Register; the first match from the
// left decides.
RegistrationSwitch registrationSwitch(const std::vector<std::string>& args) {
    std::string line;
    // The blank keeps the end of one argument from joining the start of the next.
    for (const auto& a : args) line += a + " ";
    std::string token;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ' ';
        if (c == '-' || c == '/' || c == ' ' || c == '\t') {
            if (strcasecmp(token.c_str(), "UnregServer") == 0) return RegistrationSwitch::Unregister;
            if (strcasecmp(token.c_str(), "RegServer") == 0) return RegistrationSwitch::Register;
            token.clear();
        } else {
            token += c;
        }
    }
    return RegistrationSwitch::None;
}

bool registerServer(const std::string& programPath, std::string& error) {
    if (dataHome().empty()) {
        error = "neither XDG_DATA_HOME nor HOME is set";
        return false;
    }
    const std::string clsid = com::formatGuid(kServerClsid);
    const std::string cat10 = com::formatGuid(com::CATID_OPCDAServer10);
    const std::string cat20 = com::formatGuid(com::CATID_OPCDAServer20);
    std::ostringstream ini;
    // The old list has to be read before writeFile() replaces it. Each kept section ends in a
    // blank line, so ours can follow directly.
    ini << othersText(readIni(registrationFilePath()));
    ini << "[" << kProgId << "]\n"
        << "Description=" << kServerDescription << "\n"
        << "CLSID=" << clsid << "\n"
        << "VersionIndependentProgID=" << kVersionIndependentProgId << "\n"
        << "AppID=" << com::formatGuid(kServerAppId) << "\n"
        << "LocalServer32=" << programPath << "\n"
        << "ThreadingModel=both\n"
        << "Vendor=" << kVendor << "\n"
        << "BusName=" << kBusName << "\n"
        << "Categories=" << cat10 << "," << cat20 << "\n\n";
    // Has no BusName, which is why registeredServers() does not list it as a second server.
    ini << "[" << kVersionIndependentProgId << "]\n"
        << "Description=" << kServerDescription << "\n"
        << "CLSID=" << clsid << "\n"
        << "CurVer=" << kProgId << "\n"
        << "Vendor=" << kVendor << "\n\n";
    ini << "[Categories]\n"
        << cat10 << "=OPC Data Access Servers Version 1.0\n"
        << cat20 << "=OPC Data Access Servers Version 2.0\n";
    // -Embedding is added after the quoting, so it stays an argument of its own even when the path
    // is quoted.
    const std::string service = std::string("[D-BUS Service]\nName=") + kBusName + "\nExec=" +
                                execArgument(programPath) + " -Embedding\n";
    // The service file is written only once the list is in place.
    return writeFile(registrationFilePath(), ini.str(), error) && writeFile(activationFilePath(), service, error);
}

bool unregisterServer(std::string& error) {
    if (dataHome().empty()) {
        error = "neither XDG_DATA_HOME nor HOME is set";
        return false;
    }
    std::error_code ec;
    // Removing a file that is not there is no error, so unregistering twice also succeeds.
    fs::remove(activationFilePath(), ec);
    const std::string others = othersText(readIni(registrationFilePath()));
    if (others.empty()) {
        fs::remove(registrationFilePath(), ec);
        return true;
    }
    return writeFile(registrationFilePath(), others, error);
}

// The order of XDG_DATA_DIRS is kept, as it decides which entry wins later. Empty and relative
// elements are skipped: "/a::b:/c" yields files under /a and /c.
std::vector<std::string> systemRegistrationFilePaths() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share");
    std::vector<std::string> out;
    std::string dir;
    while (std::getline(list, dir, ':'))
        if (!dir.empty() && dir.front() == '/') out.push_back(dir + "/loomcan/opc-servers.ini");
    return out;
}

std::vector<RegisteredServer> registeredServers() {
    std::vector<RegisteredServer> out;
    std::vector<Section> sections = readIni(registrationFilePath());
    for (const auto& path : systemRegistrationFilePaths())
        for (auto& s : readIni(path)) sections.push_back(std::move(s));
    for (const auto& s : sections) {
        // The user's own registration comes first and hides the same ProgID further on.
        if (std::any_of(out.begin(), out.end(), [&](const RegisteredServer& r) { return r.progId == s.name; }))
            continue;
        // Only entries already accepted hide later ones, so a section lacking CLSID or BusName
        // leaves room for a complete one of the same name further on.
        RegisteredServer r;
        r.progId = s.name;
        // Unknown keys are ignored. A repeated key takes its last value, except Categories, which
        // adds to the list each time.
        for (const auto& [k, v] : s.entries) {
            if (k == "Description") r.description = v;
            if (k == "CLSID") r.clsid = v;
            if (k == "Vendor") r.vendor = v;
            if (k == "BusName") r.busName = v;
            if (k == "Categories") {
                std::stringstream list(v);
                std::string c;
                while (std::getline(list, c, ',')) r.categories.push_back(c);
            }
        }
        // Version-independent entries (CurVer) and the category list are not servers to call.
        if (!r.clsid.empty() && !r.busName.empty()) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace loomcan::opc::dbus
