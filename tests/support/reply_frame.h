#pragma once
// Whole replies read off a raw connection, strictly: an aggregate is followed
// by exactly the elements it announces, so a reply out of step with what the
// server wrote after it is found instead of being read as part of the next
// one.
//
//   keldotest::RawConnection raw;
//   ASSERT_TRUE(raw.Connect(port));
//   std::string reply;
//   EXPECT_TRUE(keldotest::CommandInStep(raw, {"SMEMBERS", "k"}, &reply));
//
// A failure because the server closed the connection leaves
// raw.peer_closed() set; any other failure is a time-out or a reply out of
// step (both mean the connection can no longer be trusted).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/raw.h"

namespace keldotest {

// Reads one reply of any KWP2 or KWP3 type, with every element of every
// aggregate (and an attribute's reply); its bytes in *out.
::testing::AssertionResult ReadReplyFrame(RawConnection &raw, std::string *out,
                                          std::chrono::milliseconds timeout = kWaitBound);

// Sends the command and a PING in one write, reads the command's reply into
// *reply and requires the next reply to be exactly "+PONG".
::testing::AssertionResult CommandInStep(RawConnection &raw, const std::vector<std::string> &args,
                                         std::string *reply,
                                         std::chrono::milliseconds timeout = kWaitBound);

} // namespace keldotest
