/*
 * Formats printf-style trace lines and passes them to standard error, to an installed sink or to
 * both. TraceOn is the cheap gate, built from an atomic flag that SetTraceSink updates and an
 * environment switch read once. Trace copies the sink pointer under the lock but calls the sink
 * after releasing it, so a sink may itself trace or be replaced meanwhile.
 */
#include "loomcan/opc/binding/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace loomcan::opc {

namespace {

std::mutex g_sinkLock;
std::shared_ptr<const TraceSink> g_sink;  // guarded by g_sinkLock
std::atomic<bool> g_hasSink{false};

bool toStandardError() {
    static const bool on = [] {
        const char* v = std::getenv("VESTREL_TRACE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

}  // namespace

bool TraceOn() noexcept { return g_hasSink.load(std::memory_order_relaxed) || toStandardError(); }

void Trace(const char* format, ...) {
    if (!TraceOn()) return;
    std::shared_ptr<const TraceSink> sink;
    {
        std::lock_guard guard(g_sinkLock);
        sink = g_sink;
    }
    const bool out = toStandardError();
    if (!sink && !out) return;
    // vsnprintf cuts a longer message to 1023 characters.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (out) std::fprintf(stderr, "%s\n", line);
    if (sink) (*sink)(line);
}

void SetTraceSink(TraceSink sink) {
    std::lock_guard guard(g_sinkLock);
    g_sink = sink ? std::make_shared<const TraceSink>(std::move(sink)) : nullptr;
    g_hasSink.store(g_sink != nullptr);
}

}  // namespace loomcan::opc
