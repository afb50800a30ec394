// vestrel-rudido: the OPC DA server program. This build has no window yet: --headless
// serves OPC clients over D-Bus with the configuration loaded from FILE.tdb.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/dbus/dbus_server.h"
#include "loomcan/opc/dbus/registration.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/objects/server_globals.h"

namespace {

loomcan::opc::dbus::DbusServer* g_server = nullptr;

void onSignal(int) {
    if (g_server) g_server->requestStop();
}

int usage() {
    std::fputs("usage: vestrel-rudido --headless [--system] [-Embedding] [FILE.tdb]\n"
               "       vestrel-rudido -RegServer | -UnregServer\n",
               stderr);
    return 2;
}

std::string programPath(const char* argv0) {
    char buf[4096];
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
}

bool sameSwitch(const char* arg, const char* name) {
    while (*arg == '-' || *arg == '/') ++arg;
    return strcasecmp(arg, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace loomcan::opc;
    // Registration comes first and ends the program.
    const auto reg = dbus::registrationSwitch(std::vector<std::string>(argv + 1, argv + argc));
    if (reg != dbus::RegistrationSwitch::None) {
        std::string error;
        const bool done = reg == dbus::RegistrationSwitch::Register ? dbus::registerServer(programPath(argv[0]), error)
                                                                     : dbus::unregisterServer(error);
        if (!done) std::fprintf(stderr, "vestrel-rudido: %s\n", error.c_str());
        return done ? 0 : 1;
    }
    bool headless = false, systemBus = false, embedding = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(a, "--system") == 0) {
            systemBus = true;
        } else if (sameSwitch(a, "Embedding") || sameSwitch(a, "Automation")) {
            embedding = true;
        } else if (std::strcmp(a, "--help") == 0) {
            usage();
            return 0;
        } else if (a[0] == '-') {
            return usage();
        } else {
            file = a;
        }
    }
    // Without a window every start is headless.
    (void)headless;

    SetServerStartTime(loomcan::com::CoFileTimeNow());
    document::CDoc doc;
    if (!file.empty()) {
        const auto outcome = doc.OnOpenDocument(file);
        if (!outcome.done) {
            std::fprintf(stderr, "vestrel-rudido: %s: %s\n", file.c_str(), outcome.message.c_str());
            return 1;
        }
        binding::OpenLoomCANPorts(doc.root);
    }

    try {
        auto connection = systemBus ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
        dbus::DbusServer server(std::move(connection), systemBus);
        g_server = &server;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        server.run(embedding);
        server.shutdown();
        g_server = nullptr;
    } catch (const sdbus::Error& error) {
        std::fprintf(stderr, "vestrel-rudido: D-Bus: %s\n", error.getMessage().c_str());
        return 1;
    }
    return 0;
}
