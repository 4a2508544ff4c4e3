#pragma once
// Writing to a server under fuzzing without ever blocking on it.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "fuzz_random.h"
#include "support/client.h"
#include "support/raw.h"

namespace fuzz {

// Sends bytes in pieces of piece(bytes left) bytes without blocking and
// drains whatever the server wrote, so neither side waits on a full socket;
// now and then pauses a millisecond so the pieces arrive in separate reads.
// Errors (the server closed) end the sending quietly.
template <class PieceSize> void Push(int fd, const std::string &bytes, PieceSize piece) {
    size_t off = 0;
    while (off < bytes.size()) {
        size_t chunk = piece(bytes.size() - off);
        if (chunk > bytes.size() - off) chunk = bytes.size() - off;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 200) != 1) return;
        ssize_t w = send(fd, bytes.data() + off, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) return;
        off += (size_t)w;
        char buf[65536];
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {}
        if (Below(50) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The server is up and answers a fresh connection's PING (after AUTH with
// password, when there is one); last is shown when it does not.
inline void ExpectAlive(int port, const std::string &password, const std::string &last) {
    keldotest::RawConnection raw;
    ASSERT_TRUE(raw.Connect(port));
    std::string auth = password.empty() ? "" : "AUTH " + password + "\r\n";
    ASSERT_TRUE(raw.Send(auth + "PING\r\n"));
    ASSERT_TRUE(raw.Expect((password.empty() ? "" : "+OK\r\n") + std::string("+PONG\r\n"),
                           std::chrono::milliseconds(10000)))
        << "after " << keldotest::Escape(last.substr(0, 2000));
}

} // namespace fuzz
