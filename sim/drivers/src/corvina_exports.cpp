// libCORVINA.so: the exported operations, each a call into this copy's BoardDriver. No
// exception leaves the library; one inside is reported as CORVINA_ERR_DEVICE.
#include "board_driver.h"
#include "loomcan/drivers/corvina.h"
#include "loomcan/sim/virtual_bus.h"

namespace {

using loomcan::sim::drivers::BoardDriver;

// Made before the driver, so destroyed after it when the library is unloaded: by then the
// driver has left its buses and the bus code's own record can go too.
struct BusRecordRelease {
    ~BusRecordRelease() { loomcan::sim::releaseBusRegistry(); }
};

// Built on the first exported call that needs it. Function-local statics are destroyed in reverse
// order of construction, so the order of these two lines is what makes the registry release come
// last. If the BoardDriver constructor throws, the instance counts as not built and the next call
// tries again.
BoardDriver& driver() {
    static BusRecordRelease release;
    static BoardDriver instance(loomcan::sim::drivers::plantModelSource());
    return instance;
}

// Runs the call and returns its result, or onException if anything is thrown. The fallback
// parameter takes the call's own return type, so it converts to that type and cannot change what
// the template returns. The lambdas may capture by reference because they run before guarded()
// returns.
template <typename Call>
auto guarded(Call&& call, decltype(call()) onException) noexcept {
    try {
        return call();
    } catch (...) {
        return onException;
    }
}

// Fallback for operations that return a status code. Those that return a count or a yes/no answer
// pass their own value instead, since a caller would not read an error code there as a failure.
constexpr std::int32_t kFailed = CORVINA_ERR_DEVICE;

}  // namespace

extern "C" {

int32_t CAN_TotalBoard(void) {
    // driver() is called inside the lambda, not before it, so an exception while the driver is
    // being built is caught too. A failure reads as no boards.
    return guarded([] { return driver().totalBoard(); }, 0);
}

// A constant that does not touch driver(), so asking for the version neither builds the driver nor
// needs the guard.
uint32_t CAN_GetDllVersion(void) { return loomcan::sim::drivers::kBoardDriverVersion; }

int32_t CAN_ActiveBoard(uint8_t board) {
    return guarded([&] { return driver().activeBoard(board); }, kFailed);
}

int32_t CAN_BoardIsActive(uint8_t board) {
    // An exception is answered with 0, not active, because an error code would be nonzero and
    // could pass for yes.
    return guarded([&] { return driver().boardIsActive(board); }, 0);
}

int32_t CAN_GetBoardInf(uint8_t board, uint32_t* vendorId, uint32_t* deviceId, uint32_t* subsystemVendorId,
                        uint32_t* subsystemId, uint32_t* auxId, uint32_t* slot) {
    // After an exception the output values may be unset or only partly written, so callers should
    // use them only when the call reports success.
    return guarded(
        [&] { return driver().getBoardInf(board, vendorId, deviceId, subsystemVendorId, subsystemId, auxId, slot); },
        kFailed);
}

int32_t CAN_GetCardPortNum(uint8_t board, uint8_t* portCount) {
    return guarded([&] { return driver().getCardPortNum(board, portCount); }, kFailed);
}

int32_t CAN_Reset(uint8_t board, uint8_t port) {
    return guarded([&] { return driver().reset(board, port); }, kFailed);
}

int32_t CAN_Init(uint8_t board, uint8_t port) {
    return guarded([&] { return driver().init(board, port); }, kFailed);
}

int32_t CAN_Config(uint8_t board, uint8_t port, const CorvinaConfig* config) {
    return guarded([&] { return driver().config(board, port, config); }, kFailed);
}

int32_t CAN_Status(uint8_t board, uint8_t port, uint8_t* status) {
    return guarded([&] { return driver().status(board, port, status); }, kFailed);
}

int32_t CAN_SendMsg(uint8_t board, uint8_t port, const CorvinaCanMessage* message) {
    return guarded([&] { return driver().sendMsg(board, port, message); }, kFailed);
}

uint16_t CAN_RxMsgCount(uint8_t board, uint8_t port) {
    // The fallback is spelled as a 16-bit zero to match the unsigned return type, which has no
    // room for a negative error code.
    return guarded([&] { return driver().rxMsgCount(board, port); }, std::uint16_t{0});
}

int32_t CAN_RxPendingAny(void) {
    // Falls back to 1, unlike the other queries: a failed check reads as "something may be
    // waiting", so a caller that skips polling on 0 still goes on to the calls that can report the
    // error.
    return guarded([] { return driver().rxPendingAny(); }, 1);
}

int32_t CAN_ReceiveMsg(uint8_t board, uint8_t port, CorvinaCanMessage* message) {
    return guarded([&] { return driver().receiveMsg(board, port, message); }, kFailed);
}

int32_t CAN_ClearSoftBuffer(uint8_t board, uint8_t port) {
    return guarded([&] { return driver().clearSoftBuffer(board, port); }, kFailed);
}

int32_t CAN_ClearDataOverrun(uint8_t board, uint8_t port) {
    return guarded([&] { return driver().clearDataOverrun(board, port); }, kFailed);
}

int32_t CAN_OutputByte(uint8_t board, uint8_t port, uint8_t address, uint8_t value) {
    return guarded([&] { return driver().outputByte(board, port, address, value); }, kFailed);
}

int32_t CAN_InputByte(uint8_t board, uint8_t port, uint8_t address, uint8_t* value) {
    return guarded([&] { return driver().inputByte(board, port, address, value); }, kFailed);
}

int32_t CAN_CloseBoard(uint8_t board) {
    return guarded([&] { return driver().closeBoard(board); }, kFailed);
}

int32_t CAN_EnableRxIrq(uint8_t board, uint8_t port) {
    return guarded([&] { return driver().enableRxIrq(board, port); }, kFailed);
}

int32_t CAN_DisableRxIrq(uint8_t board, uint8_t port) {
    return guarded([&] { return driver().disableRxIrq(board, port); }, kFailed);
}

int32_t CAN_RxIrqStatus(uint8_t board, uint8_t port, uint8_t* enabled) {
    return guarded([&] { return driver().rxIrqStatus(board, port, enabled); }, kFailed);
}

int32_t CAN_InstallIrq(uint8_t board) {
    return guarded([&] { return driver().installIrq(board); }, kFailed);
}

int32_t CAN_RemoveIrq(uint8_t board) {
    return guarded([&] { return driver().removeIrq(board); }, kFailed);
}

int32_t CAN_IrqStatus(uint8_t board, uint8_t* installed) {
    return guarded([&] { return driver().irqStatus(board, installed); }, kFailed);
}

int32_t CAN_GetSystemFreq(uint8_t board, uint32_t* frequencyHz) {
    return guarded([&] { return driver().getSystemFreq(board, frequencyHz); }, kFailed);
}

}  // extern "C"
