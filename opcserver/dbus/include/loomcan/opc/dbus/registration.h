#pragma once
// The registration of the OPC server for clients: the D-Bus activation file
// $XDG_DATA_HOME/dbus-1/services/org.loomcan.Vestrel.service and the registration data in
// $XDG_DATA_HOME/loomcan/opc-servers.ini (one section per ProgID, one for the component
// categories), which clients read to list the servers.

#include <optional>
#include <string>
#include <vector>

#include "loomcan/opc/com/guid.h"

namespace loomcan::opc::dbus {

inline constexpr com::GUID kServerClsid = com::guidLiteral("{F4BD00DF-57DD-4EC5-B4D7-517672E12B34}");
inline constexpr com::GUID kServerAppId = kServerClsid;  // the class and its program share the id
inline constexpr const char* kProgId = "Vestrel.Svr.1";
inline constexpr const char* kVersionIndependentProgId = "Vestrel.Svr";
inline constexpr const char* kServerDescription = "Vestrel DA Server";
inline constexpr const char* kVendor = "Orvane CO., LTD.";

// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is set.
std::string dataHome();
std::string activationFilePath();
std::string registrationFilePath();
// The registration data an installed package provides: <dir>/loomcan/opc-servers.ini for
// every absolute dir of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), in that order.
std::vector<std::string> systemRegistrationFilePaths();

// What the command line asks: the first token (split at '-', '/' and blanks, compared without
// regard to case) that is "UnregServer" or "RegServer" decides.
enum class RegistrationSwitch { None, Register, Unregister };
RegistrationSwitch registrationSwitch(const std::vector<std::string>& args);

// Writes (removes) the activation file and this server's sections of the registration data;
// other servers' sections stay. False with `error` set when a file cannot be written.
bool registerServer(const std::string& programPath, std::string& error);
bool unregisterServer(std::string& error);

// One server of the registration data.
struct RegisteredServer {
    std::string progId;
    std::string description;
    std::string clsid;
    std::string vendor;
    std::string busName;
    std::vector<std::string> categories;
};
// The servers the registration data names (ProgID sections with a CLSID): the user's own
// (written by -RegServer), then those of the installed packages; empty without any.
std::vector<RegisteredServer> registeredServers();

}  // namespace loomcan::opc::dbus
