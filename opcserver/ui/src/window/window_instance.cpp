/*
 * Claims the main window for one process and passes later launches on to it. The constructor
 * either takes the control endpoint or asks its holder to show itself; serve() then answers such
 * requests from the Qt event loop, and does nothing without the endpoint.
 */
#include "loomcan/opc/ui/window_instance.h"

#include <QSocketNotifier>
#include <cerrno>

#include "loomcan/platform/paths.h"

namespace loomcan::opc::ui {

WindowInstance::WindowInstance() {
    auto dir = platform::runtimeDirectory();
    if (!dir) {
        m_reason = dir.error().text();
        return;
    }
    auto endpoint = platform::ControlEndpoint::listen(*dir, kWindowEndpointName);
    if (endpoint) {
        m_endpoint.emplace(std::move(*endpoint));
        m_claim = Claim::First;
        return;
    }
    if (endpoint.error().code != EBUSY) {
        m_reason = endpoint.error().text();
        return;
    }
    auto path = platform::endpointPath(*dir, kWindowEndpointName);
    if (path && platform::sendEndpointRequest(*path, "show 5")) {
        m_claim = Claim::Raised;
    } else {
        m_reason = "The server's window is already open but does not answer.";
    }
}

WindowInstance::~WindowInstance() = default;

void WindowInstance::serve(std::function<void()> show) {
    if (!m_endpoint || m_notifier != nullptr) return;
    m_notifier = new QSocketNotifier(m_endpoint->fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this, show = std::move(show)] {
        // Each request is read with a short limit, so a silent peer cannot stall the window.
        while (auto request = m_endpoint->takeRequest(std::chrono::milliseconds(50))) {
            // A bare existence check comes back as an empty string, still a value, so it is
            // skipped here and the loop goes on until no connection waits.
            if (*request == "show 5") show();
        }
    });
}

}  // namespace loomcan::opc::ui
