/*
 * Turns the text description of a simulated plant into a Plant value and back, and writes and
 * reads shell export lines. parsePlant walks the text line by line, splits each line into words
 * and passes them to the parser for its keyword; options go through an OptionReader, which refuses
 * whatever was not taken from it. Fault lines are held back until the devices are known and are
 * then checked against them. The first problem ends the parse with an Error that carries the
 * origin and line number. formatPlant and formatFault write the same syntax that the parsers read.
 */
#include "loomcan/sim/plant.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "loomcan/platform/paths.h"

namespace loomcan::sim {

namespace {

using platform::Error;
using platform::Result;

// Applies to device names; bus names may have up to 64 characters.
constexpr std::size_t kMaxNameLength = 32;
// Limits both ports= of a board and port= of a bus-off fault. The fault's port is compared with
// the ports of its own device later, in checkFaultFits.
constexpr unsigned kMaxBoardPorts = 8;

// Read by the same parser as a user's file, so it must keep to the same rules. The program's test
// relies on its seven devices, on the names gannet1 and dunlin1, and on COM11 and COM12.
const char* const kDefaultPlant = R"(# The default plant: one device of every family, every CAN port on bus "plant".
bus plant

gannet  gannet1   address=auto  bus=plant
plover  plover1   com=11        bus=plant
dunlin  dunlin1   com=12        bus=plant

# A two-port Corvina-B2 and a four-port Corvina-A4 (board numbers 0 and 1).
board   corvina2  vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=plant
board   corvina4  vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC400 ports=4 bus=plant

tarrock tarrock1  com=21 ports=1 bus=plant
tarrock tarrock2  com=22 ports=2 bus=plant
)";

// The allowed characters exclude blanks, '#', '=', ',' and '/'. A name therefore stays one word on
// a plant line, survives comment stripping, and can stand in a comma-separated bus list.
bool validName(std::string_view name, std::size_t maxLength) {
    if (name.empty() || name.size() > maxLength || name[0] == '.' || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Runs of blanks give no empty words. Counting '\r' as a blank lets files with CRLF line ends
// parse like the others.
std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Reads decimal, or hexadecimal after 0x, and refuses signs, blanks and any other character. A
// lone "0x" fails too: it is too short for the prefix test, so the 'x' is met as a decimal digit.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so value is at most max before the next multiplication and
        // cannot wrap in 64 bits for the 32-bit limits used here. With max 255, "256" goes 2, 25,
        // 256 and is refused.
        if (value > max) return std::nullopt;
    }
    return value;
}

// "250ms", "2s", "1.5s".
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    std::uint64_t scale = 0;
    // "ms" has to be tested before "s", since "250ms" also ends in 's' and would leave "250m" as
    // the number.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.size() > 1 && text.back() == 's') {
        scale = 1000;
        text.remove_suffix(1);
    } else {
        return std::nullopt;
    }
    const auto point = text.find('.');
    if (point == std::string_view::npos) {
        auto whole = parseNumber(text, 86'400'000);
        if (!whole || text.substr(0, 2) == "0x") return std::nullopt;
        return std::chrono::milliseconds(*whole * scale);
    }
    // A fraction is accepted for seconds alone, because milliseconds are the finest step: "1.5ms"
    // is refused.
    if (scale != 1000) return std::nullopt;
    auto whole = parseNumber(text.substr(0, point), 86'400);
    std::string_view frac = text.substr(point + 1);
    if (!whole || frac.empty() || frac.size() > 3) return std::nullopt;
    auto fraction = parseNumber(frac, 999);
    if (!fraction) return std::nullopt;
    std::uint64_t ms = *fraction;
    // Pads the fraction to three digits so that its place value is kept. In "1.5s" the 5 becomes
    // 500, giving 1500 ms; in "1.05s" the digits "05" read as 5 and become 50, giving 1050 ms.
    for (std::size_t i = frac.size(); i < 3; ++i) ms *= 10;
    return std::chrono::milliseconds(*whole * 1000 + ms);
}

// Writes whole numbers without a fraction, in a form parseDuration reads back: 2000 ms becomes
// "2s", 1500 ms becomes "1500ms", and zero becomes "0s".
std::string formatDuration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

bool validLoopbackAddress(const std::string& text) {
    unsigned parts[4];
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = text.find('.', pos);
        // The last part takes all the remaining text. A fifth part such as in "127.0.0.1.2" leaves
        // a '.' inside it, which parseNumber refuses.
        if (i == 3) end = text.size();
        if (end == std::string::npos || end == pos || end - pos > 3) return false;
        auto n = parseNumber(std::string_view(text).substr(pos, end - pos), 255);
        // Refusing a leading zero gives each address a single spelling, so parsePlant can find
        // duplicates by comparing text. It also keeps out hexadecimal parts such as "0x7".
        if (!n || (end - pos > 1 && text[pos] == '0')) return false;
        parts[i] = static_cast<unsigned>(*n);
        pos = end + 1;
    }
    return parts[0] == 127 && !(parts[1] == 255 && parts[2] == 255 && parts[3] == 255) &&
           !(parts[1] == 0 && parts[2] == 0 && parts[3] == 0) && parts[3] != 0 && parts[3] != 255;
}

// Pads to at least four digits, and wider values are printed in full: 0x10B5 stays "0x10B5" and 1
// becomes "0x0001". The longest result has ten characters, well within the buffer.
std::string hex(std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", value);
    return buf;
}

// Holds its own copy of the origin, so it can be passed on and stored. Messages come out as
// "origin:line: message".
struct LineError {
    std::string origin;
    int line;
    Error at(const std::string& message) const {
        return Error{origin + ":" + std::to_string(line) + ": " + message, 0};
    }
};

// key=value options of one line; every key at most once.
Result<std::map<std::string, std::string>> parseOptions(const std::vector<std::string>& words, std::size_t from,
                                                        const LineError& where) {
    std::map<std::string, std::string> options;
    for (std::size_t i = from; i < words.size(); ++i) {
        // Splits at the first '=', so a value may contain further ones: "a=b=c" gives key "a" and
        // value "b=c". An empty value passes here and is left for the reader of that option to
        // judge.
        const auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) return where.at("expected key=value, found \"" + words[i] + "\"");
        std::string key = words[i].substr(0, eq);
        if (options.count(key) != 0) return where.at("\"" + key + "\" given twice");
        options[key] = words[i].substr(eq + 1);
    }
    return options;
}

// Hands out the options of one line, removing each as it is read. Callers take every key they
// accept and then call finish(), which reports what is left as unknown. A key accepted by the
// syntax but not taken before finish() makes a valid line fail.
class OptionReader {
public:
    OptionReader(std::map<std::string, std::string> options, const LineError& where)
        : m_options(std::move(options)), m_where(where) {}

    std::optional<std::string> take(const std::string& key) {
        auto it = m_options.find(key);
        if (it == m_options.end()) return std::nullopt;
        std::string value = it->second;
        m_options.erase(it);
        return value;
    }
    Result<std::string> require(const std::string& key) {
        auto v = take(key);
        // An option written without a value, such as "bus=", counts as missing.
        if (!v || v->empty()) return m_where.at("missing " + key + "=");
        return *v;
    }
    // The fallback is used when the key is absent, not when its value is bad; an empty or
    // out-of-range value is an error even for an optional key. Keep max within 32 bits, because
    // the result is narrowed to that width.
    Result<std::uint32_t> number(const std::string& key, std::uint64_t min, std::uint64_t max, bool required,
                                 std::uint32_t fallback = 0) {
        auto v = take(key);
        if (!v) {
            if (required) return m_where.at("missing " + key + "=");
            return fallback;
        }
        auto n = parseNumber(*v, max);
        if (!n || *n < min)
            return m_where.at(key + "=" + *v + " is not a number from " + std::to_string(min) + " to " +
                              std::to_string(max));
        return static_cast<std::uint32_t>(*n);
    }
    platform::Status finish() {
        if (!m_options.empty()) return m_where.at("unknown option \"" + m_options.begin()->first + "\"");
        return {};
    }

private:
    std::map<std::string, std::string> m_options;
    LineError m_where;
};

// Returns one bus name per port. With four ports, "a" becomes a,a,a,a, while "a,b" is an error
// because two names fit neither rule. An empty entry, as in "a,,b" or after a trailing comma,
// fails the name check.
Result<std::vector<std::string>> parseBusList(const std::string& text, unsigned ports, const LineError& where) {
    std::vector<std::string> buses;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = text.find(',', pos);
        std::string name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!validName(name, 64)) return where.at("bus name \"" + name + "\" is not valid");
        buses.push_back(name);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // Done before the count is compared, so that a single name satisfies any number of ports.
    if (buses.size() == 1) buses.resize(ports, buses[0]);
    if (buses.size() != ports)
        return where.at("bus= names " + std::to_string(buses.size()) + " buses for " + std::to_string(ports) +
                        " ports (give one, or one per port)");
    return buses;
}

// Reads one device line, where words[0] is the family keyword and words[1] the name. This covers
// what the line shows by itself; clashes with other devices are found by parsePlant.
Result<PlantDevice> parseDevice(DeviceFamily family, const std::vector<std::string>& words, const LineError& where) {
    PlantDevice d;
    d.family = family;
    d.line = where.line;
    if (words.size() < 2) return where.at(std::string("a ") + familyKeyword(family) + " needs a name");
    d.name = words[1];
    if (!validName(d.name, kMaxNameLength))
        return where.at("device name \"" + d.name + "\" is not valid (letters, digits, '.', '_', '-', at most 32)");
    auto options = parseOptions(words, 2, where);
    if (!options) return options.error();
    OptionReader r(std::move(*options), where);

    switch (family) {
        case DeviceFamily::Gannet: {
            auto address = r.require("address");
            if (!address) return address.error();
            // "auto" is kept as text, so whoever uses the plant has to choose the actual address.
            if (*address != "auto" && !validLoopbackAddress(*address))
                return where.at("address=" + *address + " is not a loopback address 127.x.y.z (or auto)");
            d.address = *address;
            break;
        }
        case DeviceFamily::Plover:
        case DeviceFamily::Dunlin:
        case DeviceFamily::Tarrock: {
            // The range starts at 1, so no line can give com=0; parsePlant relies on this when it
            // treats 0 as having no COM number.
            auto com = r.number("com", 1, 254, true);
            if (!com) return com.error();
            d.com = *com;
            if (family == DeviceFamily::Tarrock) {
                auto ports = r.number("ports", 1, 2, true);
                if (!ports) return ports.error();
                d.ports = *ports;
            }
            break;
        }
        case DeviceFamily::Board: {
            auto vendor = r.number("vendor", 0, 0xFFFFFFFF, true);
            if (!vendor) return vendor.error();
            auto device = r.number("device", 0, 0xFFFFFFFF, true);
            if (!device) return device.error();
            auto subvendor = r.number("subvendor", 0, 0xFFFFFFFF, true);
            if (!subvendor) return subvendor.error();
            auto subsystem = r.number("subsystem", 0, 0xFFFFFFFF, true);
            if (!subsystem) return subsystem.error();
            auto aux = r.number("aux", 0, 0xFFFFFFFF, false);
            if (!aux) return aux.error();
            auto ports = r.number("ports", 1, kMaxBoardPorts, true);
            if (!ports) return ports.error();
            d.vendorId = *vendor;
            d.deviceId = *device;
            d.subsystemVendorId = *subvendor;
            d.subsystemId = *subsystem;
            d.auxId = *aux;
            d.ports = *ports;
            break;
        }
    }
    // Read after the switch, because the bus list is checked against d.ports, which the family's
    // own options may have set.
    auto bus = r.require("bus");
    if (!bus) return bus.error();
    auto buses = parseBusList(*bus, d.ports, where);
    if (!buses) return buses.error();
    d.buses = std::move(*buses);
    // Must come after the last option is taken. It is also what refuses options of another family,
    // such as com= on a board.
    if (auto done = r.finish(); !done) return done.error();
    return d;
}

std::optional<FaultKind> faultKindOf(std::string_view word) {
    // A new FaultKind needs an entry in this list as well as in faultKeyword, or its word is
    // reported as unknown.
    for (FaultKind k : {FaultKind::Unplugged, FaultKind::RefuseConfig, FaultKind::Garble, FaultKind::BusOff,
                        FaultKind::AnySpeed, FaultKind::AnswerTwice, FaultKind::Drop})
        if (word == faultKeyword(k)) return k;
    return std::nullopt;
}

// from is the index of the device word: 1 for a plant line, which begins with "fault", and 0 for
// the text given to parseFault. Whether the device exists and can have this fault is left to the
// caller.
Result<PlantFault> parseFaultWords(const std::vector<std::string>& words, std::size_t from, const LineError& where) {
    if (words.size() < from + 2) return where.at("a fault needs a device and a kind: fault <device> <kind> [options]");
    PlantFault f;
    f.line = where.line;
    f.device = words[from];
    auto kind = faultKindOf(words[from + 1]);
    if (!kind) return where.at("unknown fault \"" + words[from + 1] + "\"");
    f.kind = *kind;
    auto options = parseOptions(words, from + 2, where);
    if (!options) return options.error();
    OptionReader r(std::move(*options), where);
    if (auto at = r.take("at")) {
        auto d = parseDuration(*at);
        if (!d) return where.at("at=" + *at + " is not a duration such as 500ms or 2s");
        f.at = *d;
    }
    if (auto lasting = r.take("for")) {
        auto d = parseDuration(*lasting);
        // A length of zero is refused here, whereas at=0s is accepted as a start time.
        if (!d || d->count() == 0) return where.at("for=" + *lasting + " is not a duration such as 500ms or 2s");
        if (f.kind == FaultKind::Drop) return where.at("a drop is an event; it takes no for=");
        f.lasting = *d;
    }
    // port=, count= and conn= are taken just for the kind they belong to. On another kind they
    // stay in the reader and finish() refuses them, as with "garble port=1".
    if (f.kind == FaultKind::BusOff) {
        // Without port= the value is 0, which faultInForce takes as all ports of the device.
        auto port = r.number("port", 1, kMaxBoardPorts, false);
        if (!port) return port.error();
        f.port = *port;
    }
    if (f.kind == FaultKind::Garble) {
        auto count = r.number("count", 0, 1'000'000, false);
        if (!count) return count.error();
        f.count = *count;
    }
    if (f.kind == FaultKind::Drop) {
        if (auto conn = r.take("conn")) {
            if (*conn == "data") f.drop = DropWhich::Data;
            else if (*conn == "config") f.drop = DropWhich::Config;
            else if (*conn == "all") f.drop = DropWhich::All;
            else return where.at("conn=" + *conn + " is not data, config or all");
        }
    }
    if (auto done = r.finish(); !done) return done.error();
    return f;
}

// Checks the fault's kind against the device's family, and a bus-off port against the device's
// port count. For a two-port board port=3 is refused, while port 0, meaning none was named,
// passes.
platform::Status checkFaultFits(const PlantFault& f, const PlantDevice& d, const LineError& where) {
    const bool converter = d.family == DeviceFamily::Gannet || d.family == DeviceFamily::Plover ||
                           d.family == DeviceFamily::Dunlin;
    const bool serial = d.family == DeviceFamily::Plover || d.family == DeviceFamily::Dunlin;
    bool fits = true;
    switch (f.kind) {
        case FaultKind::Unplugged:
        case FaultKind::RefuseConfig: break;
        case FaultKind::BusOff: fits = f.port <= d.ports; break;
        case FaultKind::Garble: fits = converter; break;
        case FaultKind::AnySpeed: fits = serial; break;
        case FaultKind::AnswerTwice: fits = converter; break;
        case FaultKind::Drop: fits = d.family == DeviceFamily::Gannet; break;
    }
    if (!fits)
        return where.at(std::string("fault ") + faultKeyword(f.kind) + " does not apply to " +
                        familyKeyword(d.family) + " " + d.name + (f.kind == FaultKind::BusOff ? " (no such port)" : ""));
    return {};
}

}  // namespace

// These words serve both directions: parsePlant compares keywords with them and formatPlant writes
// them. A new family also has to join the list of families in parsePlant, or its lines are
// unknown.
const char* familyKeyword(DeviceFamily family) {
    switch (family) {
        case DeviceFamily::Gannet: return "gannet";
        case DeviceFamily::Plover: return "plover";
        case DeviceFamily::Dunlin: return "dunlin";
        case DeviceFamily::Board: return "board";
        case DeviceFamily::Tarrock: return "tarrock";
    }
    return "?";
}

const char* faultKeyword(FaultKind kind) {
    switch (kind) {
        case FaultKind::Unplugged: return "unplugged";
        case FaultKind::RefuseConfig: return "refuse-config";
        case FaultKind::Garble: return "garble";
        case FaultKind::BusOff: return "bus-off";
        case FaultKind::AnySpeed: return "any-speed";
        case FaultKind::AnswerTwice: return "answer-twice";
        case FaultKind::Drop: return "drop";
    }
    return "?";
}

// The family decides the form, not the port count, so a Tarrock with one port is still labelled
// "tarrock1/1". Ports are counted from 1.
std::string portLabel(const PlantDevice& device, unsigned portFromOne) {
    if (device.family == DeviceFamily::Board || device.family == DeviceFamily::Tarrock)
        return device.name + "/" + std::to_string(portFromOne);
    return device.name;
}

// The pointer leads into devices, so it lasts as long as this Plant and is invalidated when the
// vector grows. The same holds for boards() and tarrockAtCom().
const PlantDevice* Plant::find(std::string_view name) const {
    for (const auto& d : devices)
        if (d.name == name) return &d;
    return nullptr;
}

std::vector<const PlantDevice*> Plant::boards() const {
    std::vector<const PlantDevice*> out;
    for (const auto& d : devices)
        if (d.family == DeviceFamily::Board) out.push_back(&d);
    return out;
}

// parsePlant refuses a COM number used twice, so a parsed plant has at most one match.
const PlantDevice* Plant::tarrockAtCom(unsigned com) const {
    for (const auto& d : devices)
        if (d.family == DeviceFamily::Tarrock && d.com == com) return &d;
    return nullptr;
}

bool Plant::faultInForce(std::string_view device, FaultKind kind, unsigned portFromOne) const {
    for (const auto& f : faults) {
        // Faults with a start time are passed over, even at=0s, because this answers from the
        // plant's contents alone and knows no clock.
        if (f.at || f.device != device || f.kind != kind) continue;
        // Port 0 on either side matches any port. A fault with port=2 is found when asked about
        // port 2 or port 0, but not about port 1.
        if (kind == FaultKind::BusOff && f.port != 0 && portFromOne != 0 && f.port != portFromOne) continue;
        return true;
    }
    return false;
}

Result<PlantFault> parseFault(std::string_view words) {
    // There is no file here, so errors begin with "fault:1:". The device name is not looked up
    // either, as no plant is at hand.
    return parseFaultWords(splitWords(words), 0, LineError{"fault", 1});
}

Result<Plant> parsePlant(std::string_view text, const std::string& origin) {
    Plant plant;
    // Keeps copies of the words, because each line's own vector is gone by the time the faults are
    // parsed.
    std::vector<std::pair<std::vector<std::string>, int>> faultLines;
    int lineNo = 0;
    std::size_t pos = 0;
    // Setting pos past the end is what stops the loop, so a last line without a newline is still
    // read. Text that ends in a newline gives one more empty line, which is skipped.
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        // A '#' starts a comment anywhere on the line, not just at its beginning.
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const auto words = splitWords(line);
        if (words.empty()) continue;
        const LineError where{origin, lineNo};
        const std::string& keyword = words[0];
        if (keyword == "bus") {
            if (words.size() < 2 || !validName(words[1], 64)) return where.at("bus needs a valid name");
            auto options = parseOptions(words, 2, where);
            if (!options) return options.error();
            OptionReader r(std::move(*options), where);
            // A bus is paced unless its line says pacing=off.
            PlantBus bus{words[1], true, lineNo};
            if (auto pacing = r.take("pacing")) {
                if (*pacing != "on" && *pacing != "off") return where.at("pacing= takes on or off");
                bus.pacing = *pacing == "on";
            }
            if (auto done = r.finish(); !done) return done.error();
            for (const auto& b : plant.buses)
                if (b.name == bus.name) return where.at("bus " + bus.name + " declared twice");
            plant.buses.push_back(bus);
            continue;
        }
        if (keyword == "fault") {
            // Held back so that a fault may stand above the device it names.
            faultLines.emplace_back(words, lineNo);
            continue;
        }
        std::optional<DeviceFamily> family;
        for (DeviceFamily f : {DeviceFamily::Gannet, DeviceFamily::Plover, DeviceFamily::Dunlin, DeviceFamily::Board,
                               DeviceFamily::Tarrock})
            if (keyword == familyKeyword(f)) family = f;
        if (!family) return where.at("unknown line \"" + keyword + "\"");
        auto device = parseDevice(*family, words, where);
        if (!device) return device.error();
        // Compares the new device with those already accepted, so the later line of a clashing
        // pair gets the error. Names must be unique across all families, since faults find their
        // device by name.
        for (const auto& other : plant.devices) {
            if (other.name == device->name)
                return where.at("device name " + device->name + " is taken (line " + std::to_string(other.line) + ")");
            const bool comFamily = [](DeviceFamily f) {
                return f == DeviceFamily::Plover || f == DeviceFamily::Dunlin || f == DeviceFamily::Tarrock;
            }(other.family);
            // The three COM families share one set of numbers, so a Plover and a Tarrock cannot
            // both have com=11. Devices without a COM number have 0 and are left out.
            if (comFamily && device->com != 0 && other.com == device->com)
                return where.at("COM" + std::to_string(device->com) + " is taken by " + other.name);
            // Several Gannets may say address=auto, as that is a request and not yet an address.
            if (other.family == DeviceFamily::Gannet && device->family == DeviceFamily::Gannet &&
                device->address != "auto" && other.address == device->address)
                return where.at("address " + device->address + " is taken by " + other.name);
        }
        plant.devices.push_back(std::move(*device));
    }
    // Buses that devices name without declaring them: paced.
    for (const auto& d : plant.devices)
        for (const auto& b : d.buses)
            if (std::none_of(plant.buses.begin(), plant.buses.end(), [&](const PlantBus& x) { return x.name == b; }))
                plant.buses.push_back(PlantBus{b, true, d.line});
    // By now devices is complete and no longer grows, so the pointer from find() stays valid
    // through the checks. Faults keep the order of their lines.
    for (const auto& [words, faultLine] : faultLines) {
        const LineError where{origin, faultLine};
        auto fault = parseFaultWords(words, 1, where);
        if (!fault) return fault.error();
        const PlantDevice* device = plant.find(fault->device);
        if (device == nullptr) return where.at("fault names no device of the plant: " + fault->device);
        if (auto fits = checkFaultFits(*fault, *device, where); !fits) return fits.error();
        plant.faults.push_back(std::move(*fault));
    }
    return plant;
}

Result<Plant> readPlantFile(const std::string& path) {
    // Binary mode passes the bytes on unchanged; carriage returns are dealt with in splitWords.
    // The path becomes the origin in parse errors.
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::systemError("cannot read plant file " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return parsePlant(ss.str(), path);
}

Result<Plant> plantFromEnvironment() {
    const std::string path = platform::environmentOr("LOOMCAN_SIM_PLANT", "");
    // An empty variable is treated like one that is not set.
    if (path.empty()) return Error{"LOOMCAN_SIM_PLANT is not set", 0};
    return readPlantFile(path);
}

// Writes the text without the leading word "fault", which is the form parseFault takes;
// formatPlant adds the word for a plant line. Port 0, count 0 and a drop of all connections are
// left out.
std::string formatFault(const PlantFault& f) {
    std::string s = f.device + " " + faultKeyword(f.kind);
    if (f.kind == FaultKind::BusOff && f.port != 0) s += " port=" + std::to_string(f.port);
    if (f.kind == FaultKind::Garble && f.count != 0) s += " count=" + std::to_string(f.count);
    if (f.kind == FaultKind::Drop && f.drop != DropWhich::All)
        s += f.drop == DropWhich::Data ? " conn=data" : " conn=config";
    if (f.at) s += " at=" + formatDuration(*f.at);
    if (f.lasting) s += " for=" + formatDuration(*f.lasting);
    return s;
}

// Writes every bus on a line of its own, including those that devices named without declaring.
// Comments and the layout of the original text are not kept, because Plant does not hold them.
std::string formatPlant(const Plant& plant) {
    std::string s;
    for (const auto& b : plant.buses) s += "bus " + b.name + (b.pacing ? "" : " pacing=off") + "\n";
    for (const auto& d : plant.devices) {
        s += std::string(familyKeyword(d.family)) + " " + d.name;
        switch (d.family) {
            case DeviceFamily::Gannet: s += " address=" + d.address; break;
            case DeviceFamily::Plover:
            case DeviceFamily::Dunlin: s += " com=" + std::to_string(d.com); break;
            case DeviceFamily::Tarrock:
                s += " com=" + std::to_string(d.com) + " ports=" + std::to_string(d.ports);
                break;
            case DeviceFamily::Board:
                s += " vendor=" + hex(d.vendorId) + " device=" + hex(d.deviceId) + " subvendor=" +
                     hex(d.subsystemVendorId) + " subsystem=" + hex(d.subsystemId);
                if (d.auxId != 0) s += " aux=" + hex(d.auxId);
                s += " ports=" + std::to_string(d.ports);
                break;
        }
        s += " bus=";
        // Equal names shrink to one, which parseBusList expands again: a,a,a,a is written as
        // "bus=a", but a,b in full. A device must have at least one bus, since the first is always
        // written.
        const bool same = std::all_of(d.buses.begin(), d.buses.end(), [&](const std::string& b) { return b == d.buses[0]; });
        for (std::size_t i = 0; i < (same ? 1 : d.buses.size()); ++i) s += (i ? "," : "") + d.buses[i];
        s += "\n";
    }
    for (const auto& f : plant.faults) s += "fault " + formatFault(f) + "\n";
    return s;
}

std::string_view defaultPlantText() { return kDefaultPlant; }

// Wraps the value in single quotes, within which a shell expands nothing. A quote in the value
// closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. Values
// should hold no newline, because parseEnvExports reads line by line.
std::string formatEnvExport(const std::string& name, const std::string& value) {
    std::string line = "export " + name + "='";
    for (char c : value) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return line + "'\n";
}

// Undoes formatEnvExport and is no general shell parser. Lines without "export " or '=' are
// skipped, so exports can be picked out of mixed output. If a name occurs twice, the later line
// wins.
std::map<std::string, std::string> parseEnvExports(std::string_view text) {
    std::map<std::string, std::string> env;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.substr(0, 7) != "export ") continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view quoted = line.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            // The four-character sequence has to be tested before the single quote. In 'it'\''s'
            // the first quote is dropped, the sequence after "it" yields one quote, and the
            // closing quote is dropped, which gives it's.
            if (quoted.compare(i, 4, "'\\''") == 0) {
                value += '\'';
                // Skips three characters; the loop's own ++i accounts for the fourth.
                i += 3;
            } else if (quoted[i] != '\'') {
                value += quoted[i];
            }
        }
        env[std::string(line.substr(7, eq - 7))] = std::move(value);
    }
    return env;
}

}  // namespace loomcan::sim
