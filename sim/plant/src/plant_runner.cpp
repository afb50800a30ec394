/*
 * Brings a parsed plant to life: joins its buses, builds objects for the converter families, and
 * switches faults on and off by plan or by text command. Faults in force from the start, timed
 * events and commands all meet in apply(), which updates m_inForce, then the device object or the
 * ports on the bus, and may rewrite the working copy of the plant file. Timed switches wait in
 * m_events and ports not yet reached wait in m_pending; one timer thread works off both. These
 * lists are guarded by m_mutex, which apply() and schedule() expect their caller to hold.
 */
#include "loomcan/sim/plant_runner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/gannet_converter.h"
#include "loomcan/sim/serial_converter.h"
#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim {

namespace {

using platform::Error;
using Clock = std::chrono::steady_clock;

// A bus-off switched for a board or module port that its library has not joined yet is
// tried again until the port shows up, for at most this long.
constexpr auto kPendingBusOffLimit = std::chrono::seconds(60);
// The timer loop multiplies this by five, so pending bus-off switches are retried about every 100
// ms.
constexpr auto kTimerPeriod = std::chrono::milliseconds(20);

// These families run in this process as SimDevice objects; for the others device() returns null
// and apply() works through the bus and the working copy.
bool isConverter(DeviceFamily f) {
    return f == DeviceFamily::Gannet || f == DeviceFamily::Plover || f == DeviceFamily::Dunlin;
}

// The port counts for bus-off alone, so bus-off on port 1 and on port 2 of a board are two entries
// in m_inForce, while a second garble on the same device is a duplicate whatever its count.
bool sameFault(const PlantFault& a, const PlantFault& b) {
    return a.device == b.device && a.kind == b.kind && (a.kind != FaultKind::BusOff || a.port == b.port);
}

// Runs of white space count as one separator, and a blank line gives an empty vector, which
// command() must check before it reads the first word.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Joins the words from index from with single spaces: fault g1 garble with from = 1 gives "g1
// garble". A from past the end gives an empty string.
std::string join(const std::vector<std::string>& w, std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
    return s;
}

const char* const kHelp =
    "commands: fault <device> <kind> [port=<n>] [count=<n>] [conn=data|config|all] [at=<t>] [for=<t>]; "
    "clear <device> <kind> [port=<n>]; unplug <device>; replug <device>; drop <device> [data|config|all]; "
    "status; help. kinds: unplugged refuse-config garble bus-off any-speed answer-twice drop";

}  // namespace

// m_startedAt is the zero point for the at= times of the plant file, so time spent starting the
// devices counts towards them.
PlantRunner::PlantRunner(Plant plant, RunnerOptions options)
    : m_plant(std::move(plant)), m_options(std::move(options)), m_startedAt(Clock::now()) {}

// The timer thread starts after startDevices() has succeeded, so startup has the lists to itself.
// On failure the unique_ptr destroys the half-started runner, and the destructor copes with a
// thread that was not started. The thread may hold a raw pointer because the destructor joins it
// before the members go.
platform::Result<std::unique_ptr<PlantRunner>> PlantRunner::start(Plant plant, RunnerOptions options) {
    std::unique_ptr<PlantRunner> runner(new PlantRunner(std::move(plant), std::move(options)));
    if (auto started = runner->startDevices(); !started) return started.error();
    runner->m_timer = std::thread([r = runner.get()] { r->runTimer(); });
    return runner;
}

namespace {

// A UDP port nobody has bound: bound here without SO_REUSEADDR first (so the system picks one
// no other socket holds, and no other plant choosing the same way can pick it while this
// socket lives), then opened to the converters' SO_REUSEADDR sockets. The socket takes no
// part in discovery; its small receive buffer just drops the requests it also hears.
platform::Result<platform::UniqueFd> holdFreeUdpPort(std::uint16_t& port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return platform::systemError("cannot make a UDP socket");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof any;
    // The address still has port 0 here, which asks the system to choose; getsockname then writes
    // the chosen port back into the same structure.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&any), &len) != 0)
        return platform::systemError("cannot choose a discovery port");
    const int one = 1, small = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    port = ntohs(any.sin_port);
    return fd;
}

}  // namespace

platform::Status PlantRunner::startDevices() {
    // A port of 0 means the runner picks one. The descriptor goes into m_discoveryHold so the port
    // stays taken as long as the runner lives, and the same number is handed to every Gannet
    // converter.
    m_discoveryPort = m_options.discoveryPort;
    if (m_discoveryPort == 0) {
        auto held = holdFreeUdpPort(m_discoveryPort);
        if (!held) return held.error();
        m_discoveryHold = std::move(*held);
    }
    for (const auto& bus : m_plant.buses) {
        if (!bus.pacing) setBusPacing(bus.name, false);
        // The runner's own membership of the bus is kept until the destructor, after the devices
        // have been unplugged and destroyed.
        auto holder = joinBus(bus.name, "loomcan-sim");
        if (!holder) return holder.error();
        m_busHolders.push_back(std::move(*holder));
    }
    for (const auto& d : m_plant.devices) {
        switch (d.family) {
            case DeviceFamily::Gannet:
                m_devices.push_back(
                    std::make_unique<GannetConverter>(GannetOptions{d.name, d.address, d.buses[0], m_discoveryPort}));
                break;
            case DeviceFamily::Plover:
            case DeviceFamily::Dunlin:
                m_devices.push_back(std::make_unique<SerialConverter>(SerialOptions{
                    d.name, d.family == DeviceFamily::Dunlin ? SerialModel::Dunlin : SerialModel::Plover, d.com,
                    m_options.comDir, d.buses[0]}));
                break;
            case DeviceFamily::Board:
            case DeviceFamily::Tarrock: break;  // the stand-in libraries run these
        }
    }
    // No other thread runs yet, but apply() and schedule() are written for a caller that holds the
    // lock.
    std::lock_guard guard(m_mutex);
    // Faults in force from the start first, so an unplugged device never appears.
    for (const auto& f : m_plant.faults) {
        if (f.at) continue;
        PlantFault now = f;
        // The entry kept in m_inForce carries no duration; the end of the fault is a separate off
        // event, counted from m_startedAt.
        now.lasting.reset();
        if (auto e = apply(now, true); !e.empty()) return Error{e, 0};
        if (f.lasting) m_events.push_back(Event{m_startedAt + *f.lasting, now, false});
    }
    for (auto& dev : m_devices) {
        const bool unplugged = std::any_of(m_inForce.begin(), m_inForce.end(), [&](const PlantFault& f) {
            return f.device == dev->name() && f.kind == FaultKind::Unplugged;
        });
        if (unplugged) continue;
        // A device that cannot be plugged in fails the whole start; the destructor then unplugs
        // those already running.
        if (auto plugged = dev->plugIn(); !plugged)
            return Error{"cannot start " + dev->name() + ": " + plugged.error().text(), 0};
        // The first loop applied bus-off before the device was plugged in, so it is set again now.
        for (const auto& f : m_inForce)
            if (f.device == dev->name() && f.kind == FaultKind::BusOff) dev->setBusOff(true);
    }
    for (const auto& f : m_plant.faults)
        if (f.at) schedule(f);
    // Written once more after plugging in, because a Gannet with address=auto may have its real
    // address by now.
    writeWorkingPlant();
    return {};
}

PlantRunner::~PlantRunner() {
    {
        // m_stop is set under the lock so the timer thread cannot miss it between testing it and
        // going to sleep. The lock must be released before the join, since the thread needs it to
        // wake up and leave its loop. Devices go after the join because the timer may be using
        // them until then.
        std::lock_guard guard(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_timer.joinable()) m_timer.join();
    for (auto& d : m_devices) d->unplug();
    m_devices.clear();
    m_busHolders.clear();
    if (!m_options.workingPlant.empty()) ::unlink(m_options.workingPlant.c_str());
}

// Null means the name is unknown or belongs to a board or Tarrock module. The runner keeps
// ownership, and the pointer holds until the runner is destroyed, as m_devices is not changed
// after startup.
SimDevice* PlantRunner::device(std::string_view name) {
    for (auto& d : m_devices)
        if (d->name() == name) return d.get();
    return nullptr;
}

// Needs fault.at to be set and m_mutex to be held. It splits one timed fault into an on event and,
// with for=, an off event: at=1.5s for=500ms gives on at 1.5 s and off at 2 s after m_startedAt.
// Both copies lose their times, so once applied they read as plainly in force.
void PlantRunner::schedule(const PlantFault& fault) {
    PlantFault f = fault;
    const auto begin = m_startedAt + *f.at;
    f.at.reset();
    const auto lasting = f.lasting;
    f.lasting.reset();
    m_events.push_back(Event{begin, f, true});
    if (lasting) m_events.push_back(Event{begin + *lasting, f, false});
    // The timer may be asleep until a later moment, so it is woken to work out its next deadline
    // again.
    m_wake.notify_all();
}

// Caller holds m_mutex.
std::string PlantRunner::apply(const PlantFault& fault, bool on) {
    // Returns an empty string on success, otherwise a message. The fault must come without at= and
    // for=, since it is stored in m_inForce as given and copied from there to the working plant.
    const PlantDevice* d = m_plant.find(fault.device);
    if (d == nullptr) return "no device " + fault.device;
    SimDevice* dev = device(fault.device);

    // A drop is a single act, not a state: it is not put in m_inForce, does not rewrite the
    // working copy, and switching it off does nothing.
    if (fault.kind == FaultKind::Drop) {
        if (on && dev != nullptr)
            dev->dropConnections(fault.drop == DropWhich::Data     ? Connections::Data
                                 : fault.drop == DropWhich::Config ? Connections::Config
                                                                   : Connections::All);
        return {};
    }
    if (on) {
        if (std::none_of(m_inForce.begin(), m_inForce.end(), [&](const PlantFault& f) { return sameFault(f, fault); }))
            m_inForce.push_back(fault);
    } else {
        // Clearing bus-off without a port clears it on every port.
        m_inForce.erase(std::remove_if(m_inForce.begin(), m_inForce.end(),
                                       [&](const PlantFault& f) {
                                           return f.device == fault.device && f.kind == fault.kind &&
                                                  (fault.port == 0 || f.port == fault.port);
                                       }),
                        m_inForce.end());
    }

    if (dev != nullptr) {
        switch (fault.kind) {
            case FaultKind::Unplugged:
                if (on) {
                    dev->unplug();
                } else if (!dev->pluggedIn()) {
                    if (auto plugged = dev->plugIn(); !plugged) return "cannot plug in " + dev->name() + ": " + plugged.error().text();
                    for (const auto& f : m_inForce)
                        if (f.device == dev->name() && f.kind == FaultKind::BusOff) dev->setBusOff(true);
                }
                break;
            case FaultKind::RefuseConfig: dev->faults().setRefuseConfig(on); break;
            case FaultKind::Garble:
                if (on) dev->faults().setGarble(fault.count);
                else dev->faults().clearGarble();
                break;
            case FaultKind::BusOff: dev->setBusOff(on); break;
            case FaultKind::AnySpeed: dev->faults().setAnySpeed(on); break;
            case FaultKind::AnswerTwice: dev->faults().setAnswerTwice(on); break;
            case FaultKind::Drop: break;
        }
    } else if (fault.kind == FaultKind::BusOff) {
        // Board and module ports: flipped on the bus, whichever process holds them; the
        // working copy tells the libraries as well.
        for (unsigned p = 1; p <= d->ports; ++p) {
            if (fault.port != 0 && fault.port != p) continue;
            const std::string label = portLabel(*d, p);
            // A newer switch replaces a waiting one for the same port; otherwise an old "on" could
            // be retried after a later "off" and undo it.
            m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                           [&](const PendingBusOff& x) { return x.label == label; }),
                            m_pending.end());
            auto changed = setPortBusOff(d->buses[p - 1], label, on);
            // An error or a count of 0 means no port was switched, so the timer takes over the
            // retries. This holds for clearing as well as for setting.
            if (!changed || *changed == 0)
                m_pending.push_back(PendingBusOff{d->buses[p - 1], label, on, Clock::now() + kPendingBusOffLimit});
        }
    }
    // Boards and modules learn their faults from this file, so any change to them rewrites it. A
    // converter gets its faults directly, so of those only unplugging causes a write; its others
    // appear at the next write, as the copy takes all of m_inForce.
    if (!isConverter(d->family) || fault.kind == FaultKind::Unplugged) writeWorkingPlant();
    return {};
}

// The copy replaces the plant's original faults with those in force now, so timed faults still to
// come are left out. An empty path turns the working copy off.
void PlantRunner::writeWorkingPlant() {
    if (m_options.workingPlant.empty()) return;
    Plant copy = m_plant;
    copy.faults = m_inForce;
    for (auto& d : copy.devices) {
        if (d.family != DeviceFamily::Gannet) continue;
        if (auto* g = dynamic_cast<GannetConverter*>(device(d.name)); g != nullptr && d.address == "auto") {
            const std::string resolved = g->address();
            if (resolved != "auto") d.address = resolved;
        }
    }
    const std::string text = "# Working copy written by loomcan-sim: the plant as it stands now.\n" + formatPlant(copy);
    const std::string temp = m_options.workingPlant + ".new";
    // The text goes to a second file beside the target and is renamed over it when complete, so a
    // reader opens either the old copy or the new one, not half of one. If opening or writing
    // fails, the old copy stays.
    platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (written) ::rename(temp.c_str(), m_options.workingPlant.c_str());
    else ::unlink(temp.c_str());
}

// The lock is held throughout except inside wait_until(), which is what lets this loop call
// apply() and touch both lists.
void PlantRunner::runTimer() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        const auto now = Clock::now();
        // Events are queued unsorted. The stable sort keeps those with equal times in queue order,
        // so an "on" queued before its "off" also runs before it.
        std::stable_sort(m_events.begin(), m_events.end(), [](const Event& a, const Event& b) { return a.when < b.when; });
        while (!m_events.empty() && m_events.front().when <= now) {
            // Copied out first, because erasing the front element would leave a reference pointing
            // at the next event.
            Event e = m_events.front();
            m_events.erase(m_events.begin());
            const std::string error = apply(e.fault, e.on);
            // A timed switch has no caller to answer, so its error goes to stderr and the loop
            // carries on.
            if (!error.empty()) std::fprintf(stderr, "loomcan-sim: %s\n", error.c_str());
        }
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            auto changed = setPortBusOff(it->bus, it->label, it->busOff);
            if ((changed && *changed > 0) || now > it->until) it = m_pending.erase(it);
            else ++it;
        }
        // Sleeps at most one second, less when an event is due sooner or a port is pending. An
        // early wake does no harm, as the loop looks at the clock and lists afresh.
        auto next = now + std::chrono::seconds(1);
        if (!m_events.empty()) next = std::min(next, m_events.front().when);
        if (!m_pending.empty()) next = std::min(next, now + kTimerPeriod * 5);
        m_wake.wait_until(lock, next);
    }
}

// Converters describe themselves; for boards and modules the line is built here from the plant.
// Takes m_mutex itself, so it must not be called with the lock held.
std::vector<std::string> PlantRunner::status() {
    std::lock_guard guard(m_mutex);
    std::vector<std::string> lines;
    for (const auto& d : m_plant.devices) {
        if (SimDevice* dev = device(d.name)) {
            lines.push_back(dev->describe());
            continue;
        }
        std::string s = std::string(familyKeyword(d.family)) + " " + d.name;
        if (d.family == DeviceFamily::Tarrock) s += " COM" + std::to_string(d.com);
        if (d.family == DeviceFamily::Board) {
            const auto boards = m_plant.boards();
            // The board number is the position in boards(), found by comparing addresses, so d
            // must stay a reference into m_plant; a copy would not be found.
            s += " board " + std::to_string(std::find(boards.begin(), boards.end(), &d) - boards.begin());
        }
        s.append(" ").append(std::to_string(d.ports)).append(d.ports == 1 ? " port" : " ports").append(" (driver library), bus");
        // Ports that share one bus show it once; ports on line1 and fast show "line1,fast" in port
        // order.
        const bool oneBus = std::all_of(d.buses.begin(), d.buses.end(), [&](const std::string& b) { return b == d.buses[0]; });
        for (std::size_t i = 0; i < (oneBus ? 1 : d.buses.size()); ++i) s += (i == 0 ? " " : ",") + d.buses[i];
        lines.push_back(s);
    }
    for (const auto& f : m_inForce) lines.push_back("fault " + formatFault(f));
    return lines;
}

// The short verbs are rewritten as fault words, so all go through one parser and one check: "drop
// g1 data" becomes "g1 drop conn=data", and "replug p1" clears "p1 unplugged". The reply starts
// with "ok" or "error:".
std::string PlantRunner::command(std::string_view line) {
    const auto w = words(line);
    if (w.empty()) return "error: empty command";
    const std::string& verb = w[0];
    if (verb == "help") return std::string("ok ") + kHelp;
    if (verb == "status") {
        std::string out = "ok";
        // status() locks m_mutex, so it is called before this method takes the lock.
        for (const auto& l : status()) out += "\n" + l;
        return out;
    }
    std::string faultWords;
    bool on = true;
    if (verb == "fault" && w.size() >= 3) {
        faultWords = join(w, 1);
    } else if (verb == "clear" && w.size() >= 3) {
        faultWords = join(w, 1);
        on = false;
    } else if ((verb == "unplug" || verb == "replug") && w.size() == 2) {
        faultWords = w[1] + " unplugged";
        on = verb == "unplug";
    } else if (verb == "drop" && (w.size() == 2 || w.size() == 3)) {
        faultWords = w[1] + " drop" + (w.size() == 3 ? " conn=" + w[2] : "");
    } else {
        return "error: unknown command \"" + std::string(line) + "\" (try help)";
    }
    auto fault = parseFault(faultWords);
    if (!fault) {
        std::string e = fault.error().text();
        // The parser puts a source and line before its message, which mean nothing to someone
        // typing a command; "fault:1: " is nine characters.
        if (e.rfind("fault:1: ", 0) == 0) e = e.substr(9);
        return "error: " + e;
    }
    const PlantDevice* d = m_plant.find(fault->device);
    if (d == nullptr) return "error: no device " + fault->device;
    // The fault is tried on a throwaway plant holding this one device, so a command obeys the same
    // rules as a plant file, such as which kinds fit which family, before the running plant is
    // touched.
    Plant probe;
    probe.devices.push_back(*d);
    if (auto checked = parsePlant(formatPlant(probe) + "fault " + formatFault(*fault) + "\n"); !checked) {
        std::string e = checked.error().text();
        // The first colon followed by a space ends the source and line prefix, since the colon
        // inside "t:2:" has a digit after it.
        const auto colon = e.find(": ");
        return "error: " + (colon == std::string::npos ? e : e.substr(colon + 2));
    }
    std::lock_guard guard(m_mutex);
    if (on && fault->at) {
        // at= counts from now for a command.
        PlantFault f = *fault;
        // schedule() counts from m_startedAt, so the time already run is added: at=10s given 40 s
        // after the start is stored as 50 s.
        f.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_startedAt) + *fault->at;
        schedule(f);
        return "ok scheduled";
    }
    PlantFault f = *fault;
    // Reached with at= set just for a clear, which takes effect at once and ignores both times.
    f.at.reset();
    const auto lasting = f.lasting;
    f.lasting.reset();
    if (const std::string error = apply(f, on); !error.empty()) return "error: " + error;
    if (on && lasting) {
        // The duration runs from the moment the fault was applied, and the timer is woken in case
        // it would sleep past the end.
        m_events.push_back(Event{Clock::now() + *lasting, f, false});
        m_wake.notify_all();
    }
    return "ok";
}

}  // namespace loomcan::sim
