/*
 * Loads the Corvina driver library once for the whole process and fills a table of function
 * pointers from it. The first successful load() publishes the table through the loaded flag, and
 * later calls return 0 at once. A failed call leaves the flag unset, so a later call tries again.
 */
#include "loomcan/engine/load_corvina.h"

#include "loomcan/platform/paths.h"

namespace loomcan::engine {

// The position of a name sets the error code of load(), so reordering changes what callers see: a
// missing CAN_Init, at index 7, gives -8.
const char* const TLoadCorvinaAPI::kOperationNames[kOperationCount] = {
    "CAN_TotalBoard",     "CAN_GetDllVersion", "CAN_ActiveBoard",     "CAN_BoardIsActive",    "CAN_GetBoardInf",
    "CAN_GetCardPortNum", "CAN_Reset",         "CAN_Init",            "CAN_Config",           "CAN_Status",
    "CAN_SendMsg",        "CAN_RxMsgCount",    "CAN_ReceiveMsg",      "CAN_ClearSoftBuffer",  "CAN_ClearDataOverrun",
    "CAN_OutputByte",     "CAN_InputByte",     "CAN_CloseBoard",      "CAN_EnableRxIrq",      "CAN_DisableRxIrq",
    "CAN_RxIrqStatus",    "CAN_InstallIrq",    "CAN_RemoveIrq",       "CAN_IrqStatus",        "CAN_GetSystemFreq"};

TLoadCorvinaAPI& TLoadCorvinaAPI::instance() {
    static TLoadCorvinaAPI loader;
    return loader;
}

int TLoadCorvinaAPI::load() {
    if (loaded()) return 0;
    std::lock_guard guard(m_lock);
    // Another thread may have finished loading while this one waited for the lock.
    if (loaded()) return 0;
    auto library = platform::DynamicLibrary::open(platform::driverDirectory() + "/libCORVINA.so");
    if (!library) return kLoadFailed;
    // All names are checked before any pointer is bound, so a library lacking one leaves m_api
    // untouched.
    for (int i = 0; i < kOperationCount; ++i)
        if (library->symbol(kOperationNames[i]) == nullptr) return -(i + 1);
    auto bind = [&](auto& field, const char* name) { field = library->function<std::remove_reference_t<decltype(field)>>(name); };
    bind(m_api.CAN_TotalBoard, "CAN_TotalBoard");
    bind(m_api.CAN_ActiveBoard, "CAN_ActiveBoard");
    bind(m_api.CAN_GetBoardInf, "CAN_GetBoardInf");
    bind(m_api.CAN_GetCardPortNum, "CAN_GetCardPortNum");
    bind(m_api.CAN_CloseBoard, "CAN_CloseBoard");
    bind(m_api.CAN_Reset, "CAN_Reset");
    bind(m_api.CAN_Init, "CAN_Init");
    bind(m_api.CAN_Config, "CAN_Config");
    bind(m_api.CAN_EnableRxIrq, "CAN_EnableRxIrq");
    bind(m_api.CAN_InstallIrq, "CAN_InstallIrq");
    bind(m_api.CAN_RxMsgCount, "CAN_RxMsgCount");
    bind(m_api.CAN_Status, "CAN_Status");
    bind(m_api.CAN_ReceiveMsg, "CAN_ReceiveMsg");
    bind(m_api.CAN_ClearDataOverrun, "CAN_ClearDataOverrun");
    bind(m_api.CAN_SendMsg, "CAN_SendMsg");
    // Not in kOperationNames, so its absence does not fail the load; test the pointer before
    // calling it.
    bind(m_api.CAN_RxPendingAny, "CAN_RxPendingAny");  // null when absent
    m_library = std::move(*library);
    // Set last, with release order, so a thread that sees the flag with acquire order also sees
    // the bound pointers.
    m_loaded.store(true, std::memory_order_release);
    return 0;
}

}  // namespace loomcan::engine
