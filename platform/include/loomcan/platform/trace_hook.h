#pragma once
// The optional connection to the trace-output libraries libGLIMMER.so and
// libGlimmer_MSGID.so, loaded from the driver directory once per process image (the
// engine has one hook, the hub library its own). Absent libraries or a missing function
// switch tracing off; every call is then a few tests and nothing else.
#include <cstdint>
#include <string>

namespace loomcan::platform {

// The trace libraries' functions. Only Glimmer, Get_Glimmer_MSGIDEnable and
// StartTraceOutput are called; the others must merely be present.
using GlimmerFn = int (*)(int channel, const char* text);
using StartTraceOutputFn = int (*)();
using GetMsgIdEnableFn = int (*)(int messageId);

inline constexpr const char* kTraceLibraryFile = "libGLIMMER.so";
inline constexpr const char* kTraceCompanionFile = "libGlimmer_MSGID.so";

class TraceHook {
public:
    TraceHook() = default;
    TraceHook(const TraceHook&) = delete;
    TraceHook& operator=(const TraceHook&) = delete;

    // Loads and checks the libraries from `directory`; call once, before any send.
    void load(const std::string& directory);

    // True when texts reach the trace library at all.
    bool active() const { return m_glimmer != nullptr && m_msgIdEnable != nullptr && m_activeFlag == 1; }
    // True when a text with this message id would be traced now.
    bool enabled(std::uint16_t messageId) const { return active() && m_msgIdEnable(messageId) != 0; }

    void send(const char* text, int channel) const;
    void sendIfEnabled(std::uint16_t messageId, const char* text, int channel) const;
    // printf-style; formats only when the id is enabled.
    void sendIfEnabledf(std::uint16_t messageId, int channel, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void sendf(int channel, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    void* m_library = nullptr;
    void* m_companion = nullptr;
    GlimmerFn m_glimmer = nullptr;
    GetMsgIdEnableFn m_msgIdEnable = nullptr;
    int m_activeFlag = 0;
};

}  // namespace loomcan::platform
