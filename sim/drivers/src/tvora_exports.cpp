// libTvora_CAN.so: the exported operations, each a call into this copy's TarrockDriver.
// Every loaded copy (a file under its own name) has its own driver and so its own module.
// No exception leaves the library; one inside is reported as TVORA_ERR_DEVICE.
#include "loomcan/drivers/tvora_can.h"
#include "loomcan/sim/virtual_bus.h"
#include "tarrock_driver.h"

namespace {

using loomcan::sim::drivers::TarrockDriver;

// Made before the driver, so destroyed after it when the library is unloaded: by then the
// driver has left its buses and the bus code's own record can go too.
struct BusRecordRelease {
    ~BusRecordRelease() { loomcan::sim::releaseBusRegistry(); }
};

TarrockDriver& driver() {
    static BusRecordRelease release;
    static TarrockDriver instance(loomcan::sim::drivers::plantModelSource());
    return instance;
}

template <typename Call>
std::int32_t guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return TVORA_ERR_DEVICE;
    }
}

}  // namespace

extern "C" {

int32_t Tvora_OpenCAN_NoStruct(uint32_t comPort, uint8_t canPortCount, uint32_t bitRate1, uint32_t bitRate2) {
    return guarded([&] { return driver().open(comPort, canPortCount, bitRate1, bitRate2); });
}

int32_t Tvora_CloseCAN(uint32_t comPort) {
    return guarded([&] { return driver().close(comPort); });
}

int32_t Tvora_Set_CANFID_NoStruct(uint8_t canPort, uint8_t mode, uint32_t filterId, uint32_t filterMask) {
    return guarded([&] { return driver().setFilter(canPort, mode, filterId, filterMask); });
}

int32_t Tvora_Get_CANFID_NoStruct(uint8_t canPort, uint8_t* mode, uint32_t* filterId, uint32_t* filterMask) {
    return guarded([&] { return driver().getFilter(canPort, mode, filterId, filterMask); });
}

int32_t Tvora_Set_CANFID_AllPass(uint8_t canPort) {
    return guarded([&] { return driver().setFilterAllPass(canPort); });
}

int32_t Tvora_Get_CANStatus_NoStruct(uint8_t canPort, uint8_t* busState, uint8_t* overflow, uint32_t* busErrors) {
    return guarded([&] { return driver().status(canPort, busState, overflow, busErrors); });
}

int32_t Tvora_Clr_BufOverflowLED(uint8_t canPort) {
    return guarded([&] { return driver().clearOverflow(canPort); });
}

int32_t Tvora_Get_MODInfo_NoStruct(uint8_t* canPortCount, uint32_t* firmwareVersion, uint32_t* serialNumber) {
    return guarded([&] { return driver().moduleInfo(canPortCount, firmwareVersion, serialNumber); });
}

int32_t Tvora_Rst_MOD(uint32_t comPort) {
    return guarded([&] { return driver().resetModule(comPort); });
}

int32_t Tvora_SendCANMsg_NoStruct(uint8_t canPort, uint8_t mode, uint8_t rtr, uint8_t length, uint32_t id,
                                  const uint8_t* data) {
    return guarded([&] { return driver().send(canPort, mode, rtr, length, id, data); });
}

int32_t Tvora_RecvCANMsg_NoStruct(uint8_t canPort, uint8_t* mode, uint8_t* rtr, uint8_t* length, uint32_t* id,
                                  uint32_t* timeLow, uint32_t* timeHigh, uint8_t* data) {
    return guarded([&] { return driver().receive(canPort, mode, rtr, length, id, timeLow, timeHigh, data); });
}

int32_t Tvora_Get_RxMsgCnt(uint8_t canPort, uint32_t* count) {
    return guarded([&] { return driver().rxCount(canPort, count); });
}

int32_t Tvora_Get_RxMsgBufIsFull(uint8_t canPort, uint8_t* full) {
    return guarded([&] { return driver().rxBufferFull(canPort, full); });
}

int32_t Tvora_Clr_RxMsgBuf(uint8_t canPort) {
    return guarded([&] { return driver().clearRxBuffer(canPort); });
}

}  // extern "C"
