#pragma once
// The OPC server's trace lines (the debugger output): standard error when VESTREL_TRACE=1,
// and any sink a test or window installs.
#include <functional>
#include <string>
#include <string_view>

namespace loomcan::opc {

// printf-style; one line per call (a line feed is added).
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Receives every trace line (without its line feed) while installed; nullptr removes it.
// The sink is called with no lock of the tree held by the trace code itself, but callers
// may hold theirs: it must not take DocumentLock or TagDataLock.
using TraceSink = std::function<void(std::string_view line)>;
void SetTraceSink(TraceSink sink);

// True while a trace line goes anywhere (a sink is installed or VESTREL_TRACE=1): callers
// that build lines in loops check it first. A lock-free read.
bool TraceOn() noexcept;

}  // namespace loomcan::opc
