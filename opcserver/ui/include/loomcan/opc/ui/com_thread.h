#pragma once
// The thread that serves OPC clients: it builds the D-Bus server (the class object under its
// well-known name), serves until asked to stop, then runs the shutdown sequence ("Exiting
// Server" to every client, a second of serving, disconnection). The server object lives and
// dies on that thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace loomcan::opc::dbus {
class DbusServer;
}

namespace loomcan::opc::ui {

// What the window needs of the client-serving thread.
class ComService {
public:
    virtual ~ComService() = default;
    virtual void start() = 0;
    // Stops serving, the clients told; false when the thread was given up.
    virtual bool stop() = 0;
    virtual bool running() const = 0;
};

class ComThread final : public ComService {
public:
    // Builds the server on the thread; throws (sdbus::Error) when the bus or the name cannot
    // be had, and the program then runs on without serving clients.
    using ServerFactory = std::function<std::unique_ptr<dbus::DbusServer>()>;

    explicit ComThread(ServerFactory factory, std::chrono::milliseconds giveUp = std::chrono::milliseconds(5000));
    ~ComThread() override;  // stop()
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;

    void start() override;
    // Asks the thread to stop and waits at most the give-up time for it to end (the shutdown
    // sequence included); a thread that has not ended by then is left to itself.
    bool stop() override;
    bool running() const override;
    // True once the server is serving (its name taken); false again when it stopped.
    bool serving() const;

private:
    // Shared with the thread, so that a thread given up never outlives what it touches.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        dbus::DbusServer* server = nullptr;  // guarded by lock; lives on the thread
        bool stopRequested = false;          // guarded by lock
        bool serving = false;                // guarded by lock
        bool ended = true;                   // guarded by lock
    };
    static void body(const ServerFactory& factory, State& state);

    ServerFactory m_factory;
    std::chrono::milliseconds m_giveUp;
    std::thread m_thread;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace loomcan::opc::ui
