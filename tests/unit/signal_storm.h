#pragma once
// Signals that interrupt the test's own thread while it waits, as the script
// time limit's watcher interrupts the server's main thread: SIGURG with a
// handler installed with SA_RESTART, sent by a thread of its own to the
// thread that made the storm, every `period` until the storm ends.
//
//   keldotest::SignalStorm storm;            // this thread is interrupted
//   ... a blocking call that must survive ...
//   EXPECT_GT(storm.Delivered(), 0);
//
// One storm at a time. The previous action of SIGURG comes back when it ends
// (the default ignores a signal still on its way).

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace keldotest {

class SignalStorm {
public:
    explicit SignalStorm(std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
        delivered_ = 0;
        struct sigaction act;
        memset(&act, 0, sizeof(act));
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        act.sa_handler = Count;
        sigaction(SIGURG, &act, &previous_);
        pthread_t target = pthread_self();
        sender_ = std::thread([this, target, period] {
            while (!stop_.load()) {
                pthread_kill(target, SIGURG);
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~SignalStorm() {
        stop_ = true;
        sender_.join();
        sigaction(SIGURG, &previous_, nullptr);
    }
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;

    // Signals the handler has run for so far.
    int Delivered() const { return delivered_.load(); }

private:
    static void Count(int) { delivered_++; }

    static inline std::atomic<int> delivered_{0};
    std::atomic<bool> stop_{false};
    struct sigaction previous_;
    std::thread sender_;
};

} // namespace keldotest
