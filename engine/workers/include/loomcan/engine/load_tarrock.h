#pragma once
// TLoadTarrockAPI binds the high-speed USB driver library through a private copy: the
// installed libTvora_CAN.so (driver directory) is copied to <runtime dir>/drivers/<copy>
// and the copy is loaded by full path, so each module gets a library state of its own.
// load() returns 0, -100 when the copy cannot be made or loaded, or -1 to -14 for the
// first of the 14 operations (in their fixed order) that is missing.
#include <cstdint>
#include <string>

#include "loomcan/platform/dynamic_library.h"

namespace loomcan::engine {

// The operations as the engine calls them (C linkage in the library).
using Tvora_OpenCAN_NoStruct_t = std::int32_t (*)(std::uint32_t comPort, std::uint8_t canPorts, std::uint32_t bitRate1,
                                                  std::uint32_t bitRate2);
using Tvora_CloseCAN_t = std::int32_t (*)(std::uint32_t comPort);
using Tvora_SendCANMsg_NoStruct_t = std::int32_t (*)(std::uint8_t canPort, std::uint8_t mode, std::uint8_t rtr,
                                                     std::uint8_t length, std::uint32_t identifier,
                                                     const std::uint8_t* data);
using Tvora_RecvCANMsg_NoStruct_t = std::int32_t (*)(std::uint8_t canPort, std::uint8_t* mode, std::uint8_t* rtr,
                                                     std::uint8_t* length, std::uint32_t* identifier,
                                                     std::uint32_t* timeLow, std::uint32_t* timeHigh,
                                                     std::uint8_t* data);
using Tvora_Get_RxMsgCnt_t = std::int32_t (*)(std::uint8_t canPort, std::uint32_t* count);

class TLoadTarrockAPI {
public:
    static constexpr int kOperationCount = 14;
    static const char* const kOperationNames[kOperationCount];

    TLoadTarrockAPI() = default;
    TLoadTarrockAPI(const TLoadTarrockAPI&) = delete;
    TLoadTarrockAPI& operator=(const TLoadTarrockAPI&) = delete;
    ~TLoadTarrockAPI() { unload(); }

    // copyName: "libTvora_CAN_Search.so", "libTvora_CAN_07.so", ...
    int load(const std::string& copyName);
    // Frees the library (the copy file stays unless removeCopy()).
    void unload();
    // Deletes the copy file (after unload).
    void removeCopy();

    bool loaded() const { return m_loaded; }
    const std::string& copyPath() const { return m_copyPath; }
    void* operation(int index) const { return m_operations[index]; }

    Tvora_OpenCAN_NoStruct_t openCan() const { return reinterpret_cast<Tvora_OpenCAN_NoStruct_t>(m_operations[0]); }
    Tvora_CloseCAN_t closeCan() const { return reinterpret_cast<Tvora_CloseCAN_t>(m_operations[1]); }
    Tvora_SendCANMsg_NoStruct_t sendMsg() const { return reinterpret_cast<Tvora_SendCANMsg_NoStruct_t>(m_operations[9]); }
    Tvora_RecvCANMsg_NoStruct_t recvMsg() const { return reinterpret_cast<Tvora_RecvCANMsg_NoStruct_t>(m_operations[10]); }
    Tvora_Get_RxMsgCnt_t rxMsgCount() const { return reinterpret_cast<Tvora_Get_RxMsgCnt_t>(m_operations[11]); }

private:
    platform::DynamicLibrary m_library;
    void* m_operations[kOperationCount] = {};
    std::string m_copyPath;
    bool m_loaded = false;
};

}  // namespace loomcan::engine
