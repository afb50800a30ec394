/*
 * Serves OPC clients on a thread of its own, so that the window's thread stays free. start()
 * launches body(), which builds the server, publishes it in the shared State and blocks in run();
 * stop() asks that server to end and waits for a limited time. The State is held by shared_ptr, so
 * a thread that was given up can still finish with it.
 */
#include "loomcan/opc/ui/com_thread.h"

#include <cstdio>
#include <exception>

#include "loomcan/opc/dbus/dbus_server.h"

namespace loomcan::opc::ui {

ComThread::ComThread(ServerFactory factory, std::chrono::milliseconds giveUp)
    : m_factory(std::move(factory)), m_giveUp(giveUp) {}

ComThread::~ComThread() { stop(); }

void ComThread::start() {
    if (m_thread.joinable()) return;
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopRequested = false;
        m_state->ended = false;
    }
    // The thread gets copies and no pointer to this object, so after a detach it may outlive it.
    m_thread = std::thread([factory = m_factory, state = m_state] { body(factory, *state); });
}

void ComThread::body(const ServerFactory& factory, State& state) {
    try {
        std::unique_ptr<dbus::DbusServer> server = factory();
        bool stopNow = false;
        {
            std::lock_guard guard(state.lock);
            state.server = server.get();
            state.serving = true;
            // A stop() that came before the server was published found no pointer to call; its
            // flag makes the thread skip run().
            stopNow = state.stopRequested;
            state.changed.notify_all();
        }
        if (!stopNow) server->run(false);
        {
            std::lock_guard guard(state.lock);
            // Cleared before shutdown(), so stop() no longer reaches a server that is being taken
            // down.
            state.server = nullptr;
        }
        server->shutdown();
    } catch (const std::exception& error) {
        // The program goes on without serving clients.
        std::fprintf(stderr, "vestrel-rudido: OPC clients cannot connect: %s\n", error.what());
    }
    std::lock_guard guard(state.lock);
    state.server = nullptr;
    state.serving = false;
    state.ended = true;
    state.changed.notify_all();
}

bool ComThread::stop() {
    if (!m_thread.joinable()) return true;
    std::unique_lock lock(m_state->lock);
    m_state->stopRequested = true;
    // Called under the lock, so body() cannot clear the pointer meanwhile.
    if (m_state->server != nullptr) m_state->server->requestStop();
    const bool ended = m_state->changed.wait_for(lock, m_giveUp, [&] { return m_state->ended; });
    lock.unlock();
    if (ended) {
        m_thread.join();
    } else {
        std::fprintf(stderr, "vestrel-rudido: the client thread did not end in time; left to itself\n");
        m_thread.detach();
        // The abandoned thread keeps the old State; a later start() must not share it.
        m_state = std::make_shared<State>();
    }
    return ended;
}

// Stays true after the thread has ended by itself, until stop() joins it.
bool ComThread::running() const { return m_thread.joinable(); }

bool ComThread::serving() const {
    std::lock_guard guard(m_state->lock);
    return m_state->serving;
}

}  // namespace loomcan::opc::ui
