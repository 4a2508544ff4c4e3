#pragma once
// Signals for a server's main thread while it waits, as the script time
// limit's watcher sends them past a script's limit: SIGURG (its handler
// only arms the script hook, and does nothing outside a script) every
// `period`, from a thread of the test, until the object is destroyed.
//
//   {
//       keldotest::MainThreadSignals storm(server().pid());
//       ... the server reads, writes, sleeps or waits meanwhile ...
//   }
//
// The signals go to the thread whose id is the process id (the main
// thread), not to the process, which could hand them to any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace keldotest {

class MainThreadSignals {
public:
    explicit MainThreadSignals(pid_t pid, int sig = SIGURG,
                               std::chrono::milliseconds period = std::chrono::milliseconds(5));
    ~MainThreadSignals();
    MainThreadSignals(const MainThreadSignals &) = delete;
    MainThreadSignals &operator=(const MainThreadSignals &) = delete;

    // Signals sent so far.
    int Sent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread sender_;
};

} // namespace keldotest
