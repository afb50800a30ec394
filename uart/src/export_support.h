#pragma once
// What every export shares: its visibility, its result codes, and the guard that keeps
// exceptions (an allocation failing, say) inside the library.
#include <cstdint>

#include "loomcan/loomcan_uart.h"

#define LOOMCAN_UART_EXPORT extern "C" __attribute__((visibility("default")))

namespace loomcan::uart {

inline constexpr std::uint16_t kOk = LOOMCAN_UART_OK;
inline constexpr std::uint16_t kConfigRefused = LOOMCAN_UART_CONFIG_OR_TOO_LONG;
inline constexpr std::uint16_t kPortRange = LOOMCAN_UART_PORT_RANGE;
inline constexpr std::uint16_t kFlowType = LOOMCAN_UART_FLOW_TYPE;
inline constexpr std::uint16_t kNotOpen = LOOMCAN_UART_NOT_OPEN;
inline constexpr std::uint16_t kAlreadyOpen = LOOMCAN_UART_ALREADY_OPEN;
inline constexpr std::uint16_t kOpenFailed = LOOMCAN_UART_OPEN_FAILED;
inline constexpr std::uint16_t kWriteFailed = LOOMCAN_UART_WRITE_FAILED;
inline constexpr std::uint16_t kModbusCrcWrong = LOOMCAN_UART_MODBUS_CRC;
inline constexpr std::uint16_t kLowPortRange = LOOMCAN_UART_LL_PORT_RANGE;
inline constexpr std::uint16_t kLowSystem = LOOMCAN_UART_LL_SYSTEM;
inline constexpr std::uint16_t kLowArgument = LOOMCAN_UART_LL_ARGUMENT;

// Runs an export's body; an escaping exception becomes `onException`.
template <typename Body>
std::uint16_t guarded(Body&& body, std::uint16_t onException = kLowSystem) noexcept {
    try {
        return body();
    } catch (...) {
        return onException;
    }
}

}  // namespace loomcan::uart
