// Stand-in for the trace message-id filter libGlimmer_MSGID.so. The enabled ids come from
// LOOMCAN_TRACE_IDS, a list of ids and ranges such as "2-9,400-449"; unset or empty means
// every id is enabled.
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define GLIMMER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kIds = 65536;

std::bitset<kIds>& enabledIds() {
    static std::bitset<kIds> ids = [] {
        std::bitset<kIds> set;
        const char* spec = std::getenv("LOOMCAN_TRACE_IDS");
        if (spec == nullptr || *spec == '\0') return set.set();
        const char* p = spec;
        while (*p != '\0') {
            char* end = nullptr;
            const long first = std::strtol(p, &end, 10);
            long last = first;
            if (end == p) break;
            p = end;
            if (*p == '-') {
                last = std::strtol(p + 1, &end, 10);
                p = end;
            }
            for (long id = first; id <= last && id < kIds; ++id)
                if (id >= 0) set.set(static_cast<std::size_t>(id));
            while (*p == ',' || *p == ' ') ++p;
            if (*p != '\0' && (*p < '0' || *p > '9')) break;
        }
        return set;
    }();
    return ids;
}

std::mutex g_lock;
thread_local int t_lastAsked = -1;

}  // namespace

GLIMMER_EXPORT int Get_Glimmer_MSGIDEnable(int id) {
    t_lastAsked = id;
    if (id < 0 || id >= kIds) return 0;
    std::lock_guard guard(g_lock);
    return enabledIds().test(static_cast<std::size_t>(id)) ? 1 : 0;
}

GLIMMER_EXPORT int Set_Glimmer_MSGIDEnable(int id, int enable) {
    if (id < 0 || id >= kIds) return 0;
    std::lock_guard guard(g_lock);
    enabledIds().set(static_cast<std::size_t>(id), enable != 0);
    return 1;
}

// Writes up to `capacity` enabled ids into `ids`; returns how many are enabled in all.
GLIMMER_EXPORT int Get_Glimmer_MSGIDList(int* ids, int capacity) {
    std::lock_guard guard(g_lock);
    int total = 0;
    for (int id = 0; id < kIds; ++id) {
        if (!enabledIds().test(static_cast<std::size_t>(id))) continue;
        if (ids != nullptr && total < capacity) ids[total] = id;
        ++total;
    }
    return total;
}

// The id last asked about on this thread, then forgotten; -1 when none. Lets the trace
// library print the id beside each text.
GLIMMER_EXPORT int Glimmer_MSGID_LastAsked() {
    const int id = t_lastAsked;
    t_lastAsked = -1;
    return id;
}
