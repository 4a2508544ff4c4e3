#pragma once
// A raw TCP connection for byte-exact protocol tests: send exact bytes, read
// exact bytes, every wait bounded.
//
//   keldotest::RawConnection raw;
//   ASSERT_TRUE(raw.Connect(server.port()));
//   ASSERT_TRUE(raw.Send("*1\r\n$4\r\nPING\r\n"));
//   EXPECT_TRUE(raw.Expect("+PONG\r\n"));
//   EXPECT_TRUE(raw.ExpectClosed());   // the server closed the connection

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/wait.h"

namespace keldotest {

using std::chrono::milliseconds;

class RawConnection {
public:
    RawConnection() = default;
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    ~RawConnection() { Close(); }

    // Connects to 127.0.0.1:port.
    ::testing::AssertionResult Connect(int port, milliseconds timeout = kWaitBound);
    void Close();
    bool connected() const { return fd_ != -1; }
    // The peer closed (or reset) the connection during a read.
    bool peer_closed() const { return peer_closed_; }
    int fd() const { return fd_; }

    // Sends all the bytes (bounded wait while the socket is full).
    ::testing::AssertionResult Send(const std::string &bytes, milliseconds timeout = kWaitBound);
    // Reads exactly n bytes.
    ::testing::AssertionResult ReadExact(size_t n, std::string *out, milliseconds timeout = kWaitBound);
    // Reads expected.size() bytes and compares them exactly.
    ::testing::AssertionResult Expect(const std::string &expected, milliseconds timeout = kWaitBound);
    // Reads up to and including the next CR LF.
    ::testing::AssertionResult ReadLine(std::string *out, milliseconds timeout = kWaitBound);
    // Whatever arrives within the wait (possibly nothing).
    std::string ReadAvailable(milliseconds wait = milliseconds(100));
    // Succeeds when the peer closes the connection within the bound with no
    // further bytes.
    ::testing::AssertionResult ExpectClosed(milliseconds timeout = kWaitBound);

private:
    // Reads more bytes into buffer_: 1 got bytes, 0 peer closed, -1 time-out
    // or error.
    int Fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool peer_closed_ = false;
    std::string buffer_; // received, not yet consumed
};

} // namespace keldotest
