#pragma once
// The script debugger's side of a raw connection: arm a connection with
// SCRIPT DEBUG, send the EVAL, read the arrays of log lines the debugger
// sends at each stop, and send debugger commands.
//
//   keldotest::DebugLog first;
//   auto raw = keldotest::StartDebugSession(Raw(), "YES", {"EVAL", body, "0"}, &first);
//   EXPECT_EQ(first.at(0), "* Stopped at 1, stop reason = step over");
//   EXPECT_EQ(keldotest::DebugCommand(raw.get(), {"c"}), (keldotest::DebugLog{"<endsession>"}));

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/raw.h"

namespace keldotest {

// The lines of one log array, without the "+" and the CR LF.
using DebugLog = std::vector<std::string>;

// Arms raw with SCRIPT DEBUG mode ("YES" or "SYNC"), sends eval and reads the
// first log array into *first. Returns raw, or null (after a test failure)
// when raw is null.
std::unique_ptr<RawConnection> StartDebugSession(std::unique_ptr<RawConnection> raw, const std::string &mode,
                                                 const std::vector<std::string> &eval, DebugLog *first);

// Reads one log array, waiting at most timeout for its header; a missing
// array is a test failure and gives an empty log.
DebugLog ReadDebugLog(RawConnection *raw, std::chrono::milliseconds timeout = kWaitBound);

// Sends a debugger command and returns the log array it produced.
DebugLog DebugCommand(RawConnection *raw, const std::vector<std::string> &args,
                      std::chrono::milliseconds timeout = kWaitBound);

} // namespace keldotest
