// The client API: each export is a thin layer over one or two hub exports. Messages cross
// the hub as 30-byte transfer records: the 23-byte message record and 7 zero bytes.
#include "loomcan/loomcan.h"

#include <chrono>
#include <cstring>
#include <thread>

#define LOOMCAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kTransferBytes = 30;
constexpr uint32_t kEngineAppId = 1;
constexpr uint8_t kMaxDataBytes = 8;

// Record layout: timestamp u64 @0, mode @8, identifier u32 @9, RTR @13, length @14, data @15.
void packRecord(uint8_t (&record)[kTransferBytes], uint32_t identifier, uint8_t mode, uint8_t rtr, uint8_t length,
                const uint8_t* data) {
    std::memset(record, 0, sizeof record);
    record[8] = mode;
    for (int i = 0; i < 4; ++i) record[9 + i] = static_cast<uint8_t>(identifier >> (8 * i));
    record[13] = rtr;
    record[14] = length;
    const uint8_t copied = length > kMaxDataBytes ? kMaxDataBytes : length;
    if (data != nullptr && copied != 0) std::memcpy(record + 15, data, copied);
}

uint32_t unpackInto(uint32_t result, const uint8_t (&record)[kTransferBytes], uint32_t* identifier, uint8_t* mode,
                    uint8_t* rtr, uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    std::memset(data, 0, kMaxDataBytes);
    if (result != BOBN_OK) {
        *identifier = 0;
        *mode = 0;
        *rtr = 0;
        *length = 0;
        return result;
    }
    uint64_t time = 0;
    for (int i = 0; i < 8; ++i) time |= static_cast<uint64_t>(record[i]) << (8 * i);
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(record[9 + i]) << (8 * i);
    *timestamp = time;
    *mode = record[8];
    *identifier = id;
    *rtr = record[13];
    *length = record[14];
    const uint8_t copied = record[14] > kMaxDataBytes ? kMaxDataBytes : record[14];
    std::memcpy(data, record + 15, copied);
    return BOBN_OK;
}

using HubRead = uint32_t (*)(uint32_t, uint32_t, void*);

uint32_t receiveVia(HubRead read, uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr,
                    uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    if (identifier == nullptr || mode == nullptr || rtr == nullptr || length == nullptr || data == nullptr ||
        timestamp == nullptr)
        return BOBN_ERR_NULL_POINTER;
    uint8_t record[kTransferBytes];
    const uint32_t result = read(port, kTransferBytes, record);
    return unpackInto(result, record, identifier, mode, rtr, length, data, timestamp);
}

}  // namespace

LOOMCAN_EXPORT uint32_t LoomCAN_ActiveEngine(void) { return BOBN_WakeUpAP(kEngineAppId); }
LOOMCAN_EXPORT uint32_t LoomCAN_CloseEngine(void) { return BOBN_CloseAP(kEngineAppId); }
LOOMCAN_EXPORT uint32_t LoomCAN_ShowEngine(void) { return BOBN_ShowAP(kEngineAppId, 5); }
LOOMCAN_EXPORT uint32_t LoomCAN_HideEngine(void) { return BOBN_ShowAP(kEngineAppId, 0); }

LOOMCAN_EXPORT uint32_t LoomCAN_ResetEngine(void) {
    BOBN_CloseAP(kEngineAppId);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return BOBN_WakeUpAP(kEngineAppId);
}

LOOMCAN_EXPORT uint32_t LoomCAN_EngineVer(uint32_t* version) { return BOBN_ReadVer(version); }
LOOMCAN_EXPORT uint32_t LoomCAN_EngineStatus(uint32_t* status) { return BOBN_ReadStatus(status); }

LOOMCAN_EXPORT uint32_t LoomCAN_TotalCANPort(uint8_t* count, int32_t* deviceTypes, int32_t* deviceIds,
                                             uint8_t* localPorts) {
    return BOBN_ReadLoomCANMapping(count, deviceTypes, deviceIds, localPorts);
}

LOOMCAN_EXPORT uint32_t LoomCAN_OpenCAN(uint32_t port, uint8_t baudRateCode) {
    return BOBN_WriteLoomCANSetting(port, baudRateCode, 0, 0xFFFFFFFFu);
}

LOOMCAN_EXPORT uint32_t LoomCAN_OpenCANEx(uint32_t port, uint8_t baudRateCode, uint32_t acceptanceCode,
                                          uint32_t acceptanceMask) {
    return BOBN_WriteLoomCANSetting(port, baudRateCode, acceptanceCode, acceptanceMask);
}

LOOMCAN_EXPORT uint32_t LoomCAN_CloseCAN(uint32_t port) {
    BOBN_ClearLoomCANSetting(port);
    return BOBN_WriteFunction(port, BOBN_FUNCTION_RESET, 0, nullptr);
}

LOOMCAN_EXPORT uint32_t LoomCAN_ResetCAN(uint32_t port) {
    return BOBN_WriteFunction(port, BOBN_FUNCTION_RESET, 0, nullptr);
}

LOOMCAN_EXPORT uint32_t LoomCAN_Send(uint32_t port, uint32_t identifier, uint8_t mode, uint8_t rtr, uint8_t length,
                                     const uint8_t* data) {
    uint8_t record[kTransferBytes];
    packRecord(record, identifier, mode, rtr, length, data);
    return BOBN_WriteCAN_Out(port, kTransferBytes, record);
}

LOOMCAN_EXPORT uint32_t LoomCAN_Receive(uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr,
                                        uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    return receiveVia(BOBN_ReadCAN_In, port, identifier, mode, rtr, length, data, timestamp);
}

LOOMCAN_EXPORT uint32_t LoomCAN_RxMsgCount(uint32_t port, uint16_t* count) {
    return BOBN_GetCAN_In_TotalCount(port, count);
}

LOOMCAN_EXPORT uint32_t LoomCAN_ReadbackSend(uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr,
                                             uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    return receiveVia(BOBN_LastCAN_Out, port, identifier, mode, rtr, length, data, timestamp);
}

LOOMCAN_EXPORT uint32_t LoomCAN_ClearRxBuffer(uint32_t port) { return BOBN_ClearCAN_In(port); }
LOOMCAN_EXPORT uint32_t LoomCAN_ClearTxBuffer(uint32_t port) { return BOBN_ClearCAN_Out(port); }
