/*
 * Signals a process's main thread through tgkill from a background thread; destruction raises the
 * stop flag, then joins, which can last about one period.
 */
#include "support/signals.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace keldotest {

MainThreadSignals::MainThreadSignals(pid_t pid, int sig, std::chrono::milliseconds period) {
    sender_ = std::thread([this, pid, sig, period] {
        while (!stop_.load()) {
            if (syscall(SYS_tgkill, pid, pid, sig) == 0) sent_++;
            std::this_thread::sleep_for(period);
        }
    });
}

MainThreadSignals::~MainThreadSignals() {
    stop_ = true;
    sender_.join();
}

} // namespace keldotest
