#pragma once
// One server window per user and hub. The window program listens on the control endpoint
// "Vestrel_RUDIdo" (the engine's kind of endpoint, in the hub's runtime directory); a second
// window start finds it taken, asks the running window to come forward ("show 5") and ends
// without a window, a document or an engine call of its own.
#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "loomcan/platform/control_endpoint.h"

class QSocketNotifier;

namespace loomcan::opc::ui {

inline constexpr const char* kWindowEndpointName = "Vestrel_RUDIdo";

class WindowInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        First,    // this program is the window: it holds the endpoint
        Raised,   // another window runs and was asked to come forward
        Refused,  // another window runs (or the endpoint cannot be had) and did not answer
    };

    // Takes the endpoint, or asks the window holding it to come forward.
    WindowInstance();
    ~WindowInstance() override;
    WindowInstance(const WindowInstance&) = delete;
    WindowInstance& operator=(const WindowInstance&) = delete;

    Claim claim() const { return m_claim; }
    // Why a claim was refused, for the message box.
    const std::string& reason() const { return m_reason; }

    // First only: "show 5" from a later start runs `show` (which brings the window out of
    // the tray, maximised and raised). Requests are served on the event loop.
    void serve(std::function<void()> show);

private:
    Claim m_claim = Claim::Refused;
    std::string m_reason;
    std::optional<platform::ControlEndpoint> m_endpoint;
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace loomcan::opc::ui
