/*
 * Converts a tag document to JSON and back. Writing walks from the ports and the root down through
 * groups, tags and their analog data; the ToJson and FromJson functions come in pairs that must
 * agree on keys and on the order of positional lists. Reading wraps JSON objects in Fields, which
 * takes the known keys and refuses leftovers in done(), and positional lists in FieldList, which
 * checks the length once and then steps through. A path such as $.root.groups[0].tags[2] is handed
 * down for error messages, and refusals are thrown by fail().
 */
#include "tdb_json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::tagdb {

namespace {

// The check is strict because a text that passes becomes a JSON string, and nlohmann's dump()
// throws by default on invalid UTF-8. The lead byte gives the number n of continuation bytes, and
// each of those adds six bits to cp. Example: E2 82 AC has n = 2, and cp goes from 0x2 to 0x82 to
// 0x20AC, which is at least 0x800 and passes.
bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is invalid; this test also keeps s[i + k]
            // in range.
            if (i + k >= s.size()) return false;
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // minimum[n] is the smallest code point that needs n continuation bytes, so overlong forms
        // fail here: C0 80 decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF
        // are refused too.
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// One invalid byte turns the whole text into hex, not just that byte: "A" followed by the byte E9
// becomes {"hex": "41e9"}. textFromJson takes both forms, so the bytes come back unchanged.
Json textToJson(const std::string& s) {
    if (validUtf8(s)) return s;
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : s) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return Json{{"hex", hex}};
}

// Doubles JSON has no number for are texts: "Infinity", "-Infinity", "NaN" for the quiet NaN
// that arithmetic gives, and "NaN(0x<16 hex digits>)" with the bits of any other NaN (a sign,
// a payload), so that every double comes back with the bits it had.
constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000;

Json doubleToJson(double v) {
    if (std::isfinite(v)) return v;
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    const auto bits = std::bit_cast<std::uint64_t>(v);
    // Only these exact bits may be shortened to "NaN". The same NaN with its sign bit set becomes
    // "NaN(0xfff8000000000000)".
    if (bits == kQuietNaNBits) return "NaN";
    // The text is 6 + 16 + 1 = 23 characters plus the terminator, so 32 is enough.
    char text[32];
    std::snprintf(text, sizeof text, "NaN(0x%016llx)", static_cast<unsigned long long>(bits));
    return text;
}

// --- reading --------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    // Since fail() never returns, it can stand at the end of a function that has a result, and the
    // code after a failed check can rely on what was checked.
    throw JsonFormatError(where + ": " + what);
}

std::string textFromJson(const Json& j, const std::string& where) {
    if (j.is_string()) return j.get<std::string>();
    // The object must hold "hex" and nothing else. contains() has to come before j["hex"], because
    // operator[] on a const object requires the key to exist.
    if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string()) {
        const std::string hex = j["hex"].get<std::string>();
        if (hex.size() % 2 != 0) fail(where, "odd number of hex digits");
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            // Two digits make one byte, the high one first and in either case: "4a" gives 4 * 16 +
            // 10 = 74. An empty hex string skips the loop and gives an empty text.
            int v = 0;
            for (int k = 0; k < 2; ++k) {
                const char c = hex[i + static_cast<std::size_t>(k)];
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) fail(where, "not a hex digit");
                v = v * 16 + d;
            }
            out += static_cast<char>(v);
        }
        return out;
    }
    fail(where, "expected a text");
}

template <typename T>
T integerFromJson(const Json& j, const std::string& where) {
    // Refuses booleans, texts and numbers with a fraction part, even 1.0, so nothing is rounded
    // silently.
    if (!j.is_number_integer()) fail(where, "expected an integer");
    // The two storage forms are compared separately, because a large unsigned value would turn
    // negative as int64_t. For a std::uint8_t, 256 fails here against 255, while -1 is stored
    // signed and fails below against 0. Non-negative values that were stored as signed also take
    // the lower path.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(where, "out of range");
        return static_cast<T>(v);
    }
    const auto v = j.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        fail(where, "out of range");
    }
    return static_cast<T>(v);
}

// "NaN(0x<16 hex digits>)" whose bits are a NaN.
double nanFromText(const std::string& text, const std::string& where) {
    constexpr std::string_view kPrefix = "NaN(0x";
    // The length is tested first: exactly 6 + 17 = 23 characters. That makes back() valid on any
    // input and keeps the digit loop, which reads positions 6 to 21, inside the text.
    if (text.size() != kPrefix.size() + 17 || text.compare(0, kPrefix.size(), kPrefix) != 0 || text.back() != ')') {
        fail(where, "expected a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
    }
    std::uint64_t bits = 0;
    for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 16; ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0) fail(where, "not a hex digit");
        bits = bits << 4 | static_cast<std::uint64_t>(d);
    }
    const double v = std::bit_cast<double>(bits);
    // The digits could also spell an ordinary number or an infinity, such as 7ff0000000000000.
    // Those have their own forms, so only bits that really are a NaN are accepted.
    if (!std::isnan(v)) fail(where, "the bits of " + text + " are not a NaN");
    return v;
}

// Reads the keys of one JSON object, each at most once, and refuses keys it does not know.
class Fields {
public:
    // Keeps a reference to j, so the JSON must outlive this object. The parameter `where` has been
    // moved from by the time the body runs, which is why the message uses m_where.
    Fields(const Json& j, std::string where) : m_json(j), m_where(std::move(where)) {
        if (!j.is_object()) fail(m_where, "expected an object");
    }
    bool has(const char* key) const { return m_json.contains(key); }
    // Marks the key as used, which is what done() checks later. Call it only after has(), since
    // m_json.at() throws the library's own exception for a missing key instead of a
    // JsonFormatError.
    const Json& at(const char* key) {
        m_used.emplace_back(key);
        return m_json.at(key);
    }
    std::string where(const char* key) const { return m_where + "." + key; }

    // As in the other readers here, a missing key leaves v untouched. Defaults therefore have to
    // be in place before the call.
    void text(const char* key, std::string& v) {
        if (has(key)) v = textFromJson(at(key), where(key));
    }
    template <typename T>
    void integer(const char* key, T& v) {
        if (has(key)) v = integerFromJson<T>(at(key), where(key));
    }
    void number(const char* key, double& v) {
        if (!has(key)) return;
        const Json& j = at(key);
        // Integers count as numbers too, so 10 and 10.0 both give 10.0. Texts are accepted only in
        // the special forms that doubleToJson writes for non-finite values.
        if (j.is_number()) {
            v = j.get<double>();
            return;
        }
        if (!j.is_string()) fail(where(key), "expected a number");
        const std::string text = j.get<std::string>();
        if (text == "Infinity")
            v = std::numeric_limits<double>::infinity();
        else if (text == "-Infinity")
            v = -std::numeric_limits<double>::infinity();
        else if (text == "NaN")
            v = std::bit_cast<double>(kQuietNaNBits);
        else
            v = nanFromText(text, where(key));
    }
    template <std::size_t N>
    void bytes(const char* key, std::array<std::uint8_t, N>& v) {
        if (!has(key)) return;
        const Json& j = at(key);
        if (!j.is_array() || j.size() != N) fail(where(key), "expected " + std::to_string(N) + " numbers");
        for (std::size_t i = 0; i < N; ++i) v[i] = integerFromJson<std::uint8_t>(j[i], where(key));
    }
    // Returns null when the key is missing, so the caller skips the list. Otherwise the pointer
    // refers into the JSON document itself and is valid only as long as that is.
    const Json* list(const char* key) {
        if (!has(key)) return nullptr;
        const Json& j = at(key);
        if (!j.is_array()) fail(where(key), "expected a list");
        return &j;
    }
    // Call this last, after every function that shares this Fields has read its keys; a key that
    // is read later would be reported as unknown. "class" is exempt because classOf reads it
    // directly from the JSON, without marking it as used.
    void done() const {
        for (auto it = m_json.begin(); it != m_json.end(); ++it) {
            if (std::find(m_used.begin(), m_used.end(), it.key()) == m_used.end() && it.key() != "class") {
                fail(m_where, "unknown key \"" + it.key() + "\"");
            }
        }
    }

private:
    const Json& m_json;
    std::string m_where;
    std::vector<std::string> m_used;
};

// The values of a legacy record's "fields", read in file order.
class FieldList {
public:
    // The exact length is checked here once, and the readers below then index without a check. A
    // caller must therefore make no more than `count` reads. Unlike in Fields, no element can be
    // left out.
    FieldList(const Json& j, std::string where, std::size_t count) : m_json(j), m_where(std::move(where)) {
        if (!j.is_array() || j.size() != count) fail(m_where, "expected " + std::to_string(count) + " fields");
    }
    template <typename T>
    void integer(T& v) {
        v = integerFromJson<T>(m_json[m_next], m_where + "[" + std::to_string(m_next) + "]");
        ++m_next;
    }
    void text(std::string& v) {
        v = textFromJson(m_json[m_next], m_where + "[" + std::to_string(m_next) + "]");
        ++m_next;
    }
    const Json& next() { return m_json[m_next++]; }
    // Gives the path of the element that will be read next, so take it before calling next(),
    // which moves on.
    std::string where() const { return m_where + "[" + std::to_string(m_next) + "]"; }

private:
    const Json& m_json;
    std::string m_where;
    std::size_t m_next = 0;
};

// --- writing --------------------------------------------------------------------------

Json analogToJson(const OAnalogData& a) {
    return Json{{"spare", doubleToJson(a.spare)},
                {"euLow", doubleToJson(a.euLow)},
                {"euHigh", doubleToJson(a.euHigh)},
                {"rawLow", doubleToJson(a.rawLow)},
                {"rawHigh", doubleToJson(a.rawHigh)},
                {"units", textToJson(a.units)},
                {"deadband", doubleToJson(a.deadband)},
                {"logDeadband", doubleToJson(a.logDeadband)},
                {"flags", a.flags}};
}

// Keys left out keep the values already in `a`, and done() refuses any key not read here.
void analogFromJson(const Json& j, OAnalogData& a, const std::string& where) {
    Fields f(j, where);
    f.number("spare", a.spare);
    f.number("euLow", a.euLow);
    f.number("euHigh", a.euHigh);
    f.number("rawLow", a.rawLow);
    f.number("rawHigh", a.rawHigh);
    f.text("units", a.units);
    f.number("deadband", a.deadband);
    f.number("logDeadband", a.logDeadband);
    f.integer("flags", a.flags);
    f.done();
}

// Writes the keys that all tag classes share, except "analog", which tagToJson adds at the very
// end. Json is an ordered type, so the order of these assignments is the order of the keys in the
// dump.
void tagBaseToJson(const OTag& t, Json& j) {
    j["name"] = textToJson(t.name);
    j["description"] = textToJson(t.description);
    j["scaled"] = t.scaled;
    j["canonicalType"] = t.canonicalType;
    j["accessRights"] = t.accessRights;
}

void tagBaseFromJson(Fields& f, OTag& t) {
    f.text("name", t.name);
    f.text("description", t.description);
    f.integer("scaled", t.scaled);
    f.integer("canonicalType", t.canonicalType);
    f.integer("accessRights", t.accessRights);
    // The analog data is filled in place through t.analog, so the tag must already have it when
    // this is called.
    if (f.has("analog")) analogFromJson(f.at("analog"), *t.analog, f.where("analog"));
}

// The class name written first is what tagFromJson later uses to choose the type to create. Each
// branch adds the fields of its own class around the shared ones.
Json tagToJson(const OTag& t) {
    Json j{{"class", std::string(t.GetRuntimeClass().name)}};
    if (const auto* lt = DynamicDowncast<OLoomCANTag>(&t)) {
        tagBaseToJson(t, j);
        j["strRange"] = textToJson(lt->strRange);
        j["m_CANCH"] = lt->m_CANCH;
        j["strRange2"] = textToJson(lt->strRange2);
        j["LoomCANPortNo"] = lt->LoomCANPortNo;
        j["port"] = lt->port;
        j["spare1"] = lt->spare1;
        j["spare2"] = lt->spare2;
        j["spare3"] = lt->spare3;
        j["spare4"] = lt->spare4;
        j["_whichDeviceType"] = lt->_whichDeviceType;
    } else if (const auto* rt = DynamicDowncast<ORS485Tag>(&t)) {
        // These ten values have no keys, so their position is their only meaning. The order must
        // stay the same as that of the reads from FieldList in tagFromJson.
        j["fields"] = Json::array({rt->spare1, textToJson(rt->rangeName), rt->rangeNumber, rt->spare2, rt->spare3,
                                   rt->spare4, rt->spare5, textToJson(rt->rangeText2), rt->spare6, rt->spare7});
        tagBaseToJson(t, j);
    } else {
        tagBaseToJson(t, j);
    }
    j["analog"] = analogToJson(*t.analog);
    return j;
}

// Reports a value that is not an object before looking for the key, because contains() is simply
// false on such a value and the fallback would hide the mistake. The name itself is not checked
// here; the callers refuse names they do not handle.
std::string classOf(const Json& j, const std::string& where, const char* fallback) {
    if (!j.is_object()) fail(where, "expected an object");
    if (!j.contains("class")) return fallback;
    if (!j["class"].is_string()) fail(where + ".class", "expected a class name");
    return j["class"].get<std::string>();
}

// Creates the tag but does not link it to a group; groupFromJson sets pGroup afterwards. Each
// branch calls done() only after both its own keys and the shared ones are read, so a key
// belonging to another tag class is refused.
std::unique_ptr<OTag> tagFromJson(const Json& j, const std::string& where) {
    const std::string cls = classOf(j, where, "OLoomCANTag");
    Fields f(j, where);
    if (cls == "OLoomCANTag") {
        auto t = std::make_unique<OLoomCANTag>();
        tagBaseFromJson(f, *t);
        f.text("strRange", t->strRange);
        f.integer("m_CANCH", t->m_CANCH);
        f.text("strRange2", t->strRange2);
        f.integer("LoomCANPortNo", t->LoomCANPortNo);
        f.integer("port", t->port);
        f.integer("spare1", t->spare1);
        f.integer("spare2", t->spare2);
        f.integer("spare3", t->spare3);
        f.integer("spare4", t->spare4);
        f.integer("_whichDeviceType", t->_whichDeviceType);
        f.done();
        return t;
    }
    if (cls == "ORS485Tag") {
        auto t = std::make_unique<ORS485Tag>();
        // "fields" may be missing as a whole, and the tag then keeps its initial values, but when
        // present it needs all ten.
        if (f.has("fields")) {
            FieldList l(f.at("fields"), f.where("fields"), 10);
            l.integer(t->spare1);
            l.text(t->rangeName);
            l.integer(t->rangeNumber);
            l.integer(t->spare2);
            l.integer(t->spare3);
            l.integer(t->spare4);
            l.integer(t->spare5);
            l.text(t->rangeText2);
            l.integer(t->spare6);
            l.integer(t->spare7);
        }
        tagBaseFromJson(f, *t);
        f.done();
        return t;
    }
    if (cls == "OTag") {
        auto t = std::make_unique<OTag>();
        tagBaseFromJson(f, *t);
        f.done();
        return t;
    }
    fail(where + ".class", "not a tag class: " + cls);
}

// The list is flat: 3 leading values, then the dwords, 8 more values, and one nested list per
// board. deviceParamsFromJson computes its expected length from the same parts, so a value added
// here must be added there and to that sum.
Json deviceParamsToJson(const ODeviceParams& p) {
    Json fields = Json::array({textToJson(p.moduleName), p.byte1, p.dword1});
    for (auto d : p.dwords) fields.push_back(d);
    // Each value is wrapped in Json because the elements of a braced list in a range-for need one
    // common type.
    for (const Json& v : {Json(textToJson(p.networkAddress)), Json(p.networkPort), Json(p.word1), Json(p.word2),
                          Json(p.byte2), Json(p.dword2), Json(p.word3), Json(p.word4)}) {
        fields.push_back(v);
    }
    for (const auto& board : p.boards) {
        Json entries = Json::array();
        for (const auto& e : board.entries) entries.push_back(Json(std::vector<int>(e.begin(), e.end())));
        // ports and the entries are written separately because they need not agree: a board with
        // exist 0 can have ports 3 and no entries.
        fields.push_back(Json::array({board.exist, textToJson(board.name), board.ports, textToJson(board.pid), entries}));
    }
    return Json{{"class", "ODeviceParams"}, {"fields", fields}};
}

void deviceParamsFromJson(const Json& j, ODeviceParams& p, const std::string& where) {
    if (classOf(j, where, "ODeviceParams") != "ODeviceParams") fail(where + ".class", "expected ODeviceParams");
    Fields f(j, where);
    if (f.has("fields")) {
        FieldList l(f.at("fields"), f.where("fields"), 3 + p.dwords.size() + 8 + p.boards.size());
        l.text(p.moduleName);
        l.integer(p.byte1);
        l.integer(p.dword1);
        // dwords and boards already have their size before reading, so these loops fill existing
        // elements, and the expected length above follows from those sizes.
        for (auto& d : p.dwords) l.integer(d);
        l.text(p.networkAddress);
        l.integer(p.networkPort);
        l.integer(p.word1);
        l.integer(p.word2);
        l.integer(p.byte2);
        l.integer(p.dword2);
        l.integer(p.word3);
        l.integer(p.word4);
        for (auto& board : p.boards) {
            // Taken in a statement of its own, because next() moves l on and the evaluation order
            // of constructor arguments is not fixed. Otherwise an error in one board could be
            // reported under the index of the following one.
            const std::string at = l.where();
            FieldList b(l.next(), at, 5);
            b.integer(board.exist);
            b.text(board.name);
            b.integer(board.ports);
            b.text(board.pid);
            const Json& entries = b.next();
            if (!entries.is_array()) fail(at, "expected a list of port entries");
            board.entries.clear();
            for (const auto& e : entries) {
                if (!e.is_array() || e.size() != format::kDeviceParamsPortEntryBytes) fail(at, "expected 11 numbers");
                ODeviceParams::PortEntry entry{};
                for (std::size_t i = 0; i < entry.size(); ++i) entry[i] = integerFromJson<std::uint8_t>(e[i], at);
                board.entries.push_back(entry);
            }
        }
    }
    f.done();
}

// Calls itself for the sub-groups, so a device and everything below it become one nested object.
// The parent and pGroup links are not written; the nesting expresses them, and groupFromJson sets
// them again.
Json groupToJson(const OTagGroup& g) {
    Json j{{"class", std::string(g.GetRuntimeClass().name)}};
    if (const auto* m = DynamicDowncast<ODevice>(&g)) {
        j["fields"] = Json::array({m->value1, m->value2, deviceParamsToJson(m->params)});
    }
    j["name"] = textToJson(g.name);
    j["description"] = textToJson(g.description);
    j["nextTagNumber"] = g.nextTagNumber;
    if (const auto* d = DynamicDowncast<OLoomCANDevice>(&g)) {
        j["simulate"] = d->simulate;
        j["portNo"] = d->portNo;
        j["baudIndex"] = d->baudIndex;
        j["accCode"] = d->accCode;
        j["accMask"] = d->accMask;
        j["nID"] = d->params.nID;
        j["deviceKind"] = d->params.deviceKind;
    }
    Json tags = Json::array();
    for (const auto& t : g.tags) tags.push_back(tagToJson(*t));
    Json groups = Json::array();
    for (const auto& sub : g.groups) groups.push_back(groupToJson(*sub));
    j["tags"] = std::move(tags);
    j["groups"] = std::move(groups);
    return j;
}

// Declared ahead because the two overloads call each other: the one below creates a group of the
// right class, and this one fills in what all groups share and creates the children.
void groupFromJson(Fields& f, OTagGroup& g, int depth);

std::unique_ptr<OTagGroup> groupFromJson(const Json& j, const std::string& where, const char* defaultClass,
                                         int depth) {
    // Checked before anything is read, so deeply nested input ends in an error instead of using up
    // the stack. The root has depth 0 and the groups in its list have depth 1.
    if (depth > format::kMaxObjectDepth) fail(where, "groups nested too deep");
    const std::string cls = classOf(j, where, defaultClass);
    Fields f(j, where);
    std::unique_ptr<OTagGroup> g;
    if (cls == "OLoomCANDevice") {
        auto d = std::make_unique<OLoomCANDevice>();
        // These defaults must be set before the reads below, which change a field only when its
        // key is present.
        d->params.nID = kLoomCANDeviceId;
        d->params.deviceKind = kLoomCANDeviceKind;
        d->accCode = kNewDeviceAccCode;
        d->accMask = kNewDeviceAccMask;
        f.integer("simulate", d->simulate);
        f.integer("portNo", d->portNo);
        f.integer("baudIndex", d->baudIndex);
        f.bytes("accCode", d->accCode);
        f.bytes("accMask", d->accMask);
        f.integer("nID", d->params.nID);
        f.integer("deviceKind", d->params.deviceKind);
        g = std::move(d);
    } else if (cls == "ODevice") {
        auto m = std::make_unique<ODevice>();
        if (f.has("fields")) {
            FieldList l(f.at("fields"), f.where("fields"), 3);
            l.integer(m->value1);
            l.integer(m->value2);
            // As with the boards, the path is taken before next() moves past the element.
            const std::string at = l.where();
            deviceParamsFromJson(l.next(), m->params, at);
        }
        g = std::move(m);
    } else if (cls == "OTagGroup") {
        g = std::make_unique<OTagGroup>();
    } else {
        fail(where + ".class", "not a group class: " + cls);
    }
    // Passing a Fields selects the filling overload. It shares f with the reads above, so done()
    // can follow only when both have taken their keys.
    groupFromJson(f, *g, depth);
    f.done();
    return g;
}

// Also called directly for the document's root, which is not created here but is a member of the
// document.
void groupFromJson(Fields& f, OTagGroup& g, int depth) {
    f.text("name", g.name);
    f.text("description", g.description);
    f.integer("nextTagNumber", g.nextTagNumber);
    if (const Json* tags = f.list("tags")) {
        for (std::size_t i = 0; i < tags->size(); ++i) {
            auto t = tagFromJson((*tags)[i], f.where("tags") + "[" + std::to_string(i) + "]");
            // The link stays valid because g does not move: it is either the document's root or a
            // heap object whose unique_ptr alone is moved when it is added to its parent.
            t->pGroup = &g;
            g.tags.push_back(std::move(t));
        }
    }
    if (const Json* groups = f.list("groups")) {
        for (std::size_t i = 0; i < groups->size(); ++i) {
            auto sub = groupFromJson((*groups)[i], f.where("groups") + "[" + std::to_string(i) + "]",
                                     depth == 0 ? "OLoomCANDevice" : "OTagGroup", depth + 1);
            sub->parent = &g;
            g.groups.push_back(std::move(sub));
        }
    }
}

}  // namespace

// The root is written by hand rather than with groupToJson, so it carries no "class" key; its type
// is fixed. pDevices is left out too, because DocumentFromJson derives it from the groups.
Json DocumentToJson(const CDoc& doc) {
    Json ports = Json::array();
    for (const auto& p : doc.ports) {
        ports.push_back(Json{{"name", textToJson(p->name)},
                             {"settings", Json::array({p->setting1, p->setting2, p->setting3, p->setting4,
                                                       p->setting5, p->setting6, p->setting7})}});
    }
    Json root{{"name", textToJson(doc.root.name)},
              {"description", textToJson(doc.root.description)},
              {"nextTagNumber", doc.root.nextTagNumber}};
    Json tags = Json::array();
    for (const auto& t : doc.root.tags) tags.push_back(tagToJson(*t));
    Json groups = Json::array();
    for (const auto& g : doc.root.groups) groups.push_back(groupToJson(*g));
    root["tags"] = std::move(tags);
    root["groups"] = std::move(groups);
    return Json{{"nextDeviceNumber", doc.nextDeviceNumber}, {"ports", std::move(ports)}, {"root", std::move(root)}};
}

void DocumentFromJson(const Json& json, CDoc& doc) {
    // Starts from an empty document, so nothing from an earlier one is mixed in. If a later read
    // throws, doc keeps what was read up to then and should not be used as a complete
    // configuration.
    doc.Clear();
    Fields f(json, "$");
    f.integer("nextDeviceNumber", doc.nextDeviceNumber);
    if (const Json* ports = f.list("ports")) {
        for (std::size_t i = 0; i < ports->size(); ++i) {
            const std::string where = "$.ports[" + std::to_string(i) + "]";
            Fields pf((*ports)[i], where);
            auto p = std::make_unique<OPort>();
            pf.text("name", p->name);
            if (pf.has("settings")) {
                // All seven settings are needed once the key is present, in the order
                // DocumentToJson writes them.
                FieldList l(pf.at("settings"), pf.where("settings"), 7);
                l.integer(p->setting1);
                l.integer(p->setting2);
                l.integer(p->setting3);
                l.integer(p->setting4);
                l.integer(p->setting5);
                l.integer(p->setting6);
                l.integer(p->setting7);
            }
            pf.done();
            doc.ports.push_back(std::move(p));
        }
    }
    // Without "root" the root group stays as Clear() left it.
    if (f.has("root")) {
        Fields rf(f.at("root"), "$.root");
        groupFromJson(rf, doc.root, 0);
        rf.done();
    }
    f.done();
    // Set last, once the root's list is complete: it points to the first group there, or is null
    // when there is none. The list still owns that group.
    doc.pDevices = doc.root.groups.empty() ? nullptr : doc.root.groups.front().get();
}

}  // namespace loomcan::opc::tagdb
