/*
 * Loads the Tarrock driver from a private copy in the runtime directory rather than from the
 * installed file. A copy under its own name is a separate library to the dynamic loader, with its
 * own global data. load() drops the previous library, copies, opens and resolves the operations;
 * unload() and removeCopy() are separate steps.
 */
#include "loomcan/engine/load_tarrock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loomcan/platform/paths.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::engine {

namespace {

// Copies `from` to `to` (replacing it atomically), mode 0700.
bool copyFile(const std::string& from, const std::string& to) {
    platform::UniqueFd in(platform::sysRetry([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!in.valid()) return false;
    // The process id keeps two processes from writing the same temporary file.
    const std::string temporary = to + ".tmp" + std::to_string(::getpid());
    platform::UniqueFd out(platform::sysRetry(
        [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700); }));
    if (!out.valid()) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = platform::sysRetry([&] { return ::read(in.get(), buf, sizeof buf); });
        if (n < 0) return false;
        if (n == 0) break;
        // write() may take only part of the block, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = platform::sysRetry([&] { return ::write(out.get(), buf + done, static_cast<size_t>(n - done)); });
            if (w <= 0) {
                ::unlink(temporary.c_str());
                return false;
            }
            done += w;
        }
    }
    // Closed before the rename, so no write descriptor of ours is open on the file when it gets
    // loaded.
    out.reset();
    return ::rename(temporary.c_str(), to.c_str()) == 0;
}

}  // namespace

const char* const TLoadTarrockAPI::kOperationNames[kOperationCount] = {
    "Tvora_OpenCAN_NoStruct",   "Tvora_CloseCAN",           "Tvora_Set_CANFID_NoStruct", "Tvora_Get_CANFID_NoStruct",
    "Tvora_Set_CANFID_AllPass", "Tvora_Get_CANStatus_NoStruct", "Tvora_Clr_BufOverflowLED", "Tvora_Get_MODInfo_NoStruct",
    "Tvora_Rst_MOD",            "Tvora_SendCANMsg_NoStruct", "Tvora_RecvCANMsg_NoStruct", "Tvora_Get_RxMsgCnt",
    "Tvora_Get_RxMsgBufIsFull", "Tvora_Clr_RxMsgBuf"};

int TLoadTarrockAPI::load(const std::string& copyName) {
    // Clears the old pointers first, so any failure below leaves the object unloaded.
    unload();
    auto runtime = platform::runtimeDirectory();
    if (!runtime) return -100;
    const std::string dir = *runtime + "/drivers";
    // A directory left from an earlier run is fine.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -100;
    m_copyPath = dir + "/" + copyName;
    if (!copyFile(platform::driverDirectory() + "/libTvora_CAN.so", m_copyPath)) return -100;
    auto library = platform::DynamicLibrary::open(m_copyPath);
    if (!library) return -100;
    for (int i = 0; i < kOperationCount; ++i) {
        m_operations[i] = library->symbol(kOperationNames[i]);
        if (m_operations[i] == nullptr) {
            for (auto& op : m_operations) op = nullptr;
            // Gives -1 to -14 by position in kOperationNames, apart from the -100 of the earlier
            // steps; a missing Tvora_Rst_MOD gives -9.
            return -(i + 1);
        }
    }
    m_library = std::move(*library);
    m_loaded = true;
    return 0;
}

void TLoadTarrockAPI::unload() {
    m_library = platform::DynamicLibrary();
    // The addresses belong to the library just released and must not be called again.
    for (auto& op : m_operations) op = nullptr;
    m_loaded = false;
}

void TLoadTarrockAPI::removeCopy() {
    // m_copyPath survives unload(), so the copy can still be deleted afterwards. With no path set,
    // nothing happens.
    if (!m_copyPath.empty()) ::unlink(m_copyPath.c_str());
}

}  // namespace loomcan::engine
