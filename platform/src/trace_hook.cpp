/*
 * Connects to an optional pair of trace libraries found at run time and passes text on to them.
 * Loading stores the function pointers when both libraries are present, the names looked up exist
 * and the start function has returned 1. The sending methods ask active() or enabled() first and
 * otherwise do nothing, so load() has to run before they can have an effect.
 */
#include "loomcan/platform/trace_hook.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace loomcan::platform {

namespace {

void* loadFrom(const std::string& directory, const char* file) {
    // A bare or relative path would let the loader search elsewhere or depend on the working
    // directory; null counts as an absent library.
    if (directory.empty() || directory[0] != '/') return nullptr;
    return ::dlopen((directory + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void TraceHook::load(const std::string& directory) {
    // The flag stays 1 when a library cannot be loaded, so alone it does not tell that tracing
    // works; the pointers are then not set.
    m_activeFlag = 1;
    m_library = loadFrom(directory, kTraceLibraryFile);
    m_companion = loadFrom(directory, kTraceCompanionFile);

    bool companionMissing = false;
    if (m_companion != nullptr) {
        for (const char* name : {"Get_Glimmer_MSGIDList", "Set_Glimmer_MSGIDEnable", "Get_Glimmer_MSGIDEnable"})
            if (::dlsym(m_companion, name) == nullptr) companionMissing = true;
    }
    StartTraceOutputFn start = nullptr;
    if (m_library != nullptr) {
        bool missing = false;
        for (const char* name : {"Glimmer", "SetTraceIDColor", "SetTraceIDMedium", "SetTraceIDFile",
                                 "StartTraceOutput", "StopTraceOutput"})
            if (::dlsym(m_library, name) == nullptr) missing = true;
        if (missing || companionMissing) m_activeFlag = 0;
        start = reinterpret_cast<StartTraceOutputFn>(::dlsym(m_library, "StartTraceOutput"));
    }
    // The start function's result replaces the flag: with anything but 1 the pointers below are
    // not stored.
    if (m_library != nullptr && m_companion != nullptr && m_activeFlag == 1 && start != nullptr)
        m_activeFlag = start();
    if (m_activeFlag == 1 && m_library != nullptr && m_companion != nullptr) {
        m_glimmer = reinterpret_cast<GlimmerFn>(::dlsym(m_library, "Glimmer"));
        m_msgIdEnable = reinterpret_cast<GetMsgIdEnableFn>(::dlsym(m_companion, "Get_Glimmer_MSGIDEnable"));
    }
    // The libraries stay loaded until the process ends.
}

void TraceHook::send(const char* text, int channel) const {
    if (active()) m_glimmer(channel, text);
}

void TraceHook::sendIfEnabled(std::uint16_t messageId, const char* text, int channel) const {
    if (enabled(messageId)) m_glimmer(channel, text);
}

void TraceHook::sendIfEnabledf(std::uint16_t messageId, int channel, const char* format, ...) const {
    // Tested before formatting, so a disabled message costs no formatting.
    if (!enabled(messageId)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_glimmer(channel, text);
}

void TraceHook::sendf(int channel, const char* format, ...) const {
    if (!active()) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters and a terminating zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_glimmer(channel, text);
}

}  // namespace loomcan::platform
