#pragma once
// A listening socket on a free loopback port that stands in for a peer
// server: the fake master a replica connects to, or the replica's own server
// an old master reaches during a failover. Accepts one connection at a time;
// every wait is bounded.
//
//   keldotest::PeerListener master;
//   Cmd(c_, "REPLICAOF 127.0.0.1 " + std::to_string(master.port()));
//   ASSERT_TRUE(master.Accept());
//   EXPECT_TRUE(master.Expect(keldotest::EncodeCommand({"PING"})));
//   master.Send("+PONG\r\n");

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wait.h"

namespace keldotest {

// The request form of a command: an array of bulk strings.
std::string EncodeCommand(const std::vector<std::string> &args);
// One bulk string: "$<len>\r\n<bytes>\r\n".
std::string EncodeBulk(const std::string &s);

class PeerListener {
public:
    PeerListener();
    ~PeerListener();
    PeerListener(const PeerListener &) = delete;
    PeerListener &operator=(const PeerListener &) = delete;

    // 0 when no port could be bound.
    int port() const { return port_; }
    // Waits (bounded) for the next connection, dropping the current one.
    bool Accept(int timeout_ms = kWaitBound.count());
    // Closes the accepted connection (the peer sees its link break).
    void Drop();
    // false when the bytes could not all be written (the peer closed, say).
    bool Send(const std::string &bytes);
    // Reads exactly expected.size() bytes (bounded) and compares.
    ::testing::AssertionResult Expect(const std::string &expected, int timeout_ms = kWaitBound.count());
    // As Expect, after any keep-alive newlines of a replica that loads.
    ::testing::AssertionResult ExpectAfterNewlines(const std::string &expected,
                                                   int timeout_ms = kWaitBound.count());

private:
    bool Fill(int timeout_ms);

    int lfd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::string buffer_;
};

} // namespace keldotest
