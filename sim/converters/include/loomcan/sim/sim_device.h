#pragma once
// A simulated device that a plant plugs in and out, and the faults it can be told to show.
#include <atomic>
#include <string>

#include "loomcan/platform/result.h"

namespace loomcan::sim {

enum class Connections { All, Data, Config };

// Fault switches of one device, read by its threads at every use.
class DeviceFaults {
public:
    void setRefuseConfig(bool on) { m_refuseConfig = on; }
    bool refuseConfig() const { return m_refuseConfig; }
    // Garbles the next `count` texts to the host; 0: every text until cleared.
    void setGarble(unsigned count) { m_garble = count == 0 ? -1 : static_cast<int>(count); }
    void clearGarble() { m_garble = 0; }
    // True when the text about to go out is to be garbled; counts it.
    bool takeGarble();
    void setAnySpeed(bool on) { m_anySpeed = on; }
    bool anySpeed() const { return m_anySpeed; }
    void setAnswerTwice(bool on) { m_answerTwice = on; }
    bool answerTwice() const { return m_answerTwice; }

private:
    std::atomic<bool> m_refuseConfig{false};
    std::atomic<int> m_garble{0};  // >0: texts left to garble; -1: all
    std::atomic<bool> m_anySpeed{false};
    std::atomic<bool> m_answerTwice{false};
};

// A garbled text: its first character replaced by '~', so no reply, keyword or frame
// letter survives, and no "?" appears that was not there.
void garbleText(std::string& text);

class SimDevice {
public:
    virtual ~SimDevice() = default;

    virtual const std::string& name() const = 0;
    // Powers the device up afresh (unconfigured) and makes it reachable.
    virtual platform::Status plugIn() = 0;
    // Takes it away: every socket, pty and link it made is gone afterwards.
    virtual void unplug() = 0;
    virtual bool pluggedIn() const = 0;
    // Bus-off of its CAN port (ignored while unplugged).
    virtual void setBusOff(bool busOff) = 0;
    // Resets open TCP connections (Ethernet converters only).
    virtual void dropConnections(Connections which) { (void)which; }
    // One line for people: family, name, where it is reached, its bus.
    virtual std::string describe() const = 0;

    DeviceFaults& faults() { return m_faults; }

protected:
    DeviceFaults m_faults;
};

}  // namespace loomcan::sim
