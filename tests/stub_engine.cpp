// Stands in for the engine program in tests: owns the engine's control endpoint, detaches
// when its starter asks, appends every start and request to $STUB_ENGINE_LOG, and exits on
// "close" (or after $STUB_ENGINE_LIFETIME_MS, default 60 s, so no test leaves it behind).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "loomcan/platform/spawn.h"

namespace {

void logLine(const std::string& line) {
    const char* path = std::getenv("STUB_ENGINE_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace loomcan::platform;
    const char* window = std::getenv("STUB_ENGINE_WINDOW");
    auto dir = runtimeDirectory();
    if (!dir) return 2;
    auto endpoint = ControlEndpoint::listen(*dir, window != nullptr ? window : "TForm_Main_Spindle");
    if (!endpoint) {
        std::fprintf(stderr, "stub_engine: %s\n", endpoint.error().text().c_str());
        return 3;
    }
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    logLine("start" + args);
    detachFromStarter();

    const long lifetimeMs = std::strtol(environmentOr("STUB_ENGINE_LIFETIME_MS", "60000").c_str(), nullptr, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{endpoint->fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto request = endpoint->takeRequest();
        if (!request || request->empty()) continue;
        if (*request == "close") endpoint->close();  // the window is gone at once
        logLine("request " + *request);
        if (*request == "close") break;
    }
    return 0;
}
