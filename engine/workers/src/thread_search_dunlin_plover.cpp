/*
 * Searches the serial ports for devices on a worker thread, first at 921600 baud, then at 115200,
 * and last through a CAN driver library. Each serial pass opens the ports, sends one command to
 * those that opened, reads the replies and closes the ports again. The driver pass then tries the
 * same port range with the library's own open call. Progress runs 10 to 40, 50 to 80, then up to
 * 100, and m_done is stored last.
 */
#include "loomcan/engine/thread_search_dunlin_plover.h"

#include <chrono>
#include <cstdio>

#include "loomcan/loomcan_uart.h"

namespace loomcan::engine {

Thread_Search_Dunlin_Plover::Thread_Search_Dunlin_Plover(EngineContext& context) : m_context(context) {}

Thread_Search_Dunlin_Plover::~Thread_Search_Dunlin_Plover() {
    // The thread uses this object's members, so it has to end before they are destroyed.
    terminate();
    waitFor();
}

void Thread_Search_Dunlin_Plover::traceState(int state) {
    if (!m_context.trace.active()) return;
    char text[32];
    std::snprintf(text, sizeof text, "__SearchState : %d", state);
    m_context.trace.sendIfEnabled(2100, text, 1);
}

// One pass at one speed: states first..first+4 with the progress values base+10..base+40.
void Thread_Search_Dunlin_Plover::serialPass(std::uint32_t baudRate, std::uint8_t firstState, int progressBase,
                                             std::array<std::uint8_t, kMaxEntries>& list, std::uint8_t& count) {
    // Indexed by port number, hence the extra slot. Only ports whose Open_Com returned 0 are
    // written to and read.
    bool opened[kLastPort + 1] = {};
    traceState(firstState);
    for (int port = kFirstPort; port <= kLastPort; ++port) opened[port] = Open_Com(port, baudRate, 8, 0, 0) == 0;
    m_progress = static_cast<std::uint8_t>(progressBase + 10);
    sleepMs(100);

    traceState(firstState + 1);
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        if (!opened[port]) continue;
        ClearInCom(port);
        char command[] = "S";
        Send_Cmd(port, command, 0);
    }
    const auto sent = std::chrono::steady_clock::now();
    m_progress = static_cast<std::uint8_t>(progressBase + 20);
    sleepMs(100);

    traceState(firstState + 2);
    while (std::chrono::steady_clock::now() - sent <= std::chrono::milliseconds(100) && !terminated()) sleepMs(10);
    sleepMs(100);

    traceState(firstState + 3);
    char reply[5000];
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        if (!opened[port]) continue;
        // A nonzero result ends the reading of this port, and the cap of 100 lines keeps one that
        // never falls silent from holding up the pass.
        for (int line = 0; line < 100; ++line) {
            std::uint16_t waits = 0;
            if (Receive_Cmd(port, reply, 20, 0, &waits) != 0) break;
            if (reply[0] == '!' && count < kMaxEntries) {
                list[count++] = static_cast<std::uint8_t>(port);
                m_lastFound = std::to_string(port);
            }
        }
    }
    m_progress = static_cast<std::uint8_t>(progressBase + 30);
    sleepMs(100);

    traceState(firstState + 4);
    // The next pass opens the same ports at another speed, so they are released here.
    for (int port = kFirstPort; port <= kLastPort; ++port) Close_Com(port);
    m_progress = static_cast<std::uint8_t>(progressBase + 40);
    sleepMs(100);
}

void Thread_Search_Dunlin_Plover::tarrockPass(int loadResult) {
    traceState(20);
    if (loadResult != 0) {
        // No usable driver library: no modules; the copy is left as it is.
        m_progress = 100;
        return;
    }
    auto openCan = m_loader.openCan();
    auto closeCan = m_loader.closeCan();
    for (int q = kFirstPort; q <= kLastPort && !terminated(); ++q) {
        const std::int32_t answer = openCan(static_cast<std::uint32_t>(q), 1, 0, 0);
        // Answer 0 means one CAN port and answer 1 means two; other answers add no entry.
        if ((answer == 0 || answer == 1) && m_tarrockCount < kMaxEntries) {
            auto& entry = m_tarrock[m_tarrockCount++];
            entry.model = answer == 0 ? "Tarrock-1" : "Tarrock-2";
            entry.comPort = static_cast<std::uint8_t>(q);
            entry.canPorts = answer == 0 ? 1 : 2;
        }
        closeCan(static_cast<std::uint32_t>(q));
        // Continues from the 80 left by the second serial pass: q = 127 gives 80 + 2540 / 254 =
        // 90, and q = 254 gives 100.
        m_progress = static_cast<std::uint8_t>(80 + q * 20 / 254);
    }
    // openCan and closeCan come from the library and must not be called after this.
    m_loader.unload();
    m_loader.removeCopy();
    m_progress = 100;
}

void Thread_Search_Dunlin_Plover::execute() {
    if (m_context.trace.active()) m_context.trace.sendIfEnabled(2100, "Search COM Thread Start", 1);
    const int loadResult = m_loader.load("libTvora_CAN_Search.so");
    serialPass(921600, 0, 0, m_dunlin, m_dunlinCount);
    if (!terminated()) serialPass(115200, 10, 40, m_plover, m_ploverCount);
    if (!terminated()) tarrockPass(loadResult);
    m_progress = 100;
    // Release order lets a reader that loads m_done with acquire and sees true also see the
    // finished lists.
    m_done.store(true, std::memory_order_release);
}

}  // namespace loomcan::engine
