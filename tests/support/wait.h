#pragma once
// Bounded waits for the condition a test checks, and the bounds of waits
// for work whose cost is memory bandwidth.
//
//   ASSERT_TRUE(keldotest::WaitUntil([&] { return Run({"EXISTS", "k"}) == ":0"; }));
//
// The bounds are generous: a test fails when the server never gets there,
// not when a sanitizer build on a busy machine gets there slowly.

#include <chrono>
#include <functional>

namespace keldotest {

// The bound of a wait for what the server does on its own (a timer, a cron
// run, a background child, a replica catching up, a log line).
constexpr std::chrono::milliseconds kWaitBound{30000};

// The time-out of one command, or of one transfer, that writes, copies or
// hashes tens or hundreds of megabytes: the sanitizer build checks every
// byte of it, and the other processes of a busy machine share the memory
// bandwidth. Far past what such a command takes, well short of ctest's
// limit of a test.
constexpr std::chrono::milliseconds kBulkTimeout{120000};

// Calls pred every `every` until it returns true (then true) or `bound`
// passed (then false, after one last call).
bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds bound = kWaitBound,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

} // namespace keldotest
