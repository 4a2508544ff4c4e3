// A bounded wait for the condition a test checks.
#include "support/wait.h"

#include <thread>

namespace keldotest {

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds bound,
               std::chrono::milliseconds every) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        bool past = std::chrono::steady_clock::now() > deadline;
        if (pred()) return true;
        if (past) return false;
        std::this_thread::sleep_for(every);
    }
}

} // namespace keldotest
