/*
 * Plays the server side of a loopback connection for a test and encodes the commands it is to
 * receive. The constructor binds and listens, Accept takes one connection into fd_, and Send and
 * Expect then work on that connection. Received bytes gather in buffer_ through Fill, and Expect
 * consumes them from the front, so bytes that arrive early stay for the next call. Accept empties
 * the buffer, so nothing from an earlier connection is compared with the new one.
 */
#include "support/peer_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/client.h"

namespace keldotest {

std::string EncodeBulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// Lengths count bytes, not characters: {"PING"} becomes "*1\r\n$4\r\nPING\r\n".
std::string EncodeCommand(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (auto &a : args) out += EncodeBulk(a);
    return out;
}

PeerListener::PeerListener() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port and getsockname has to read it
    // back.
    if (bind(lfd_, (sockaddr *)&sa, sizeof(sa)) == 0 && listen(lfd_, 4) == 0) {
        socklen_t len = sizeof(sa);
        getsockname(lfd_, (sockaddr *)&sa, &len);
        port_ = ntohs(sa.sin_port);
    }
}

PeerListener::~PeerListener() {
    Drop();
    if (lfd_ != -1) close(lfd_);
}

bool PeerListener::Accept(int timeout_ms) {
    Drop();
    buffer_.clear();
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ != -1;
}

void PeerListener::Drop() {
    if (fd_ != -1) close(fd_);
    fd_ = -1;
}

bool PeerListener::Send(const std::string &bytes) {
    // A peer that closed its end makes the send fail, not end the test.
    return fd_ != -1 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

::testing::AssertionResult PeerListener::Expect(const std::string &expected, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Bytes already buffered may satisfy the call without any read.
    while (buffer_.size() < expected.size()) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0 || !Fill(left)) break;
    }
    // After a time-out this holds fewer bytes than expected; they are consumed and shown in the
    // failure.
    std::string got = buffer_.substr(0, expected.size());
    buffer_.erase(0, got.size());
    if (got == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << Escape(expected) << " got " << Escape(got);
}

::testing::AssertionResult PeerListener::ExpectAfterNewlines(const std::string &expected, int timeout_ms) {
    for (int i = 0; i < 1000; i++) {
        while (!buffer_.empty() && buffer_[0] == '\n') buffer_.erase(0, 1);
        // Newlines can arrive in a read of their own, so an empty buffer after stripping means
        // reading again.
        if (!buffer_.empty()) break;
        if (!Fill(timeout_ms)) break;
    }
    return Expect(expected, timeout_ms);
}

bool PeerListener::Fill(int timeout_ms) {
    if (fd_ == -1) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) return false;
    buffer_.append(buf, (size_t)n);
    return true;
}

} // namespace keldotest
