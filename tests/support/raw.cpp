// A raw TCP connection for byte-exact protocol tests.
#include "support/raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/client.h"

namespace keldotest {

namespace {

// Clamped at 0 because poll takes a negative time-out as "wait forever".
int msUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : (int)left;
}

} // namespace

::testing::AssertionResult RawConnection::Connect(int port, milliseconds timeout) {
    Close();
    // Non-blocking, so that connect, send and recv return at once and all waiting is done in poll,
    // where it can be bounded.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return ::testing::AssertionFailure() << "socket: " << strerror(errno);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on while poll
    // waits below.
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == -1 && errno != EINPROGRESS) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        close(fd);
        return ::testing::AssertionFailure() << "connect to port " << port << ": " << strerror(e);
    }
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, (int)timeout.count()) != 1) {
        close(fd);
        return ::testing::AssertionFailure() << "connect to port " << port << " timed out";
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded, for
    // example with ECONNREFUSED when nobody listens.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        close(fd);
        return ::testing::AssertionFailure() << "connect to port " << port << ": " << strerror(err);
    }
    // Set only once the connection stands, so after a failed Connect connected() is false and the
    // reads and Send refuse to run.
    fd_ = fd;
    peer_closed_ = false;
    buffer_.clear();
    return ::testing::AssertionSuccess();
}

// Drops unread bytes too, but leaves peer_closed_ as it was; Connect resets that flag.
void RawConnection::Close() {
    if (fd_ != -1) close(fd_);
    fd_ = -1;
    buffer_.clear();
}

::testing::AssertionResult RawConnection::Send(const std::string &bytes, milliseconds timeout) {
    if (fd_ == -1) return ::testing::AssertionFailure() << "not connected";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process. A send may take only part of the bytes, so sent marks
        // where the next one starts.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return ::testing::AssertionFailure()
                   << "send failed after " << sent << " bytes: " << strerror(errno);
        struct pollfd pfd = {fd_, POLLOUT, 0};
        // Only 0 is a time-out. A poll interrupted by a signal returns -1, and the loop simply
        // tries to send again with the time that is left.
        if (poll(&pfd, 1, msUntil(deadline)) == 0)
            return ::testing::AssertionFailure()
                   << "send timed out after " << sent << " of " << bytes.size() << " bytes";
    }
    return ::testing::AssertionSuccess();
}

// Tries recv before it looks at the deadline, so bytes that have already arrived are picked up
// even when no time is left. One successful recv ends the call; callers loop until they have what
// they need. ExpectClosed reads errno after a -1, so nothing that changes errno may be added
// between the failing call and the return.
int RawConnection::Fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        char buf[16384];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n > 0) {
            buffer_.append(buf, (size_t)n);
            return 1;
        }
        if (n == 0) {
            peer_closed_ = true;
            return 0;
        }
        // A reset is reported as -1, not 0, but still counts as closed for peer_closed().
        if (errno == ECONNRESET) peer_closed_ = true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        struct pollfd pfd = {fd_, POLLIN, 0};
        int left = msUntil(deadline);
        if (left == 0 || poll(&pfd, 1, left) == 0) return -1;
    }
}

::testing::AssertionResult RawConnection::ReadExact(size_t n, std::string *out, milliseconds timeout) {
    if (fd_ == -1) return ::testing::AssertionFailure() << "not connected";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A single deadline covers all the reads, so a peer that sends one byte at a time cannot
    // extend the wait with each byte.
    while (buffer_.size() < n) {
        int r = Fill(deadline);
        // On failure the bytes received so far stay in buffer_, and a later read can still take
        // them.
        if (r <= 0)
            return ::testing::AssertionFailure()
                   << (r == 0 ? "connection closed" : "timed out") << " after " << buffer_.size() << " of "
                   << n << " bytes: \"" << Escape(buffer_) << "\"";
    }
    *out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawConnection::Expect(const std::string &expected, milliseconds timeout) {
    std::string got;
    ::testing::AssertionResult read = ReadExact(expected.size(), &got, timeout);
    if (!read)
        return ::testing::AssertionFailure() << "expected \"" << Escape(expected) << "\": " << read.message();
    if (got != expected)
        return ::testing::AssertionFailure()
               << "expected \"" << Escape(expected) << "\"\n     got \"" << Escape(got) << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawConnection::ReadLine(std::string *out, milliseconds timeout) {
    if (fd_ == -1) return ::testing::AssertionFailure() << "not connected";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searches the whole buffer on each pass, so a CR at the end of one read and its LF at the
        // start of the next are still found together.
        size_t pos = buffer_.find("\r\n");
        if (pos != std::string::npos) {
            *out = buffer_.substr(0, pos + 2);
            // Only the line is taken: with "+OK\r\n:1\r\n" buffered, "+OK\r\n" is returned and
            // ":1\r\n" waits for the next read.
            buffer_.erase(0, pos + 2);
            return ::testing::AssertionSuccess();
        }
        int r = Fill(deadline);
        if (r <= 0)
            return ::testing::AssertionFailure() << (r == 0 ? "connection closed" : "timed out")
                                                 << " before a full line: \"" << Escape(buffer_) << "\"";
    }
}

std::string RawConnection::ReadAvailable(milliseconds wait) {
    if (fd_ == -1) return "";
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Goes on after each piece of data until Fill reports a time-out, a close or an error, so a
    // quiet open connection costs the full wait.
    while (Fill(deadline) == 1) {}
    std::string out;
    // The swap hands over everything, including bytes left by earlier reads, and leaves buffer_
    // empty.
    out.swap(buffer_);
    return out;
}

::testing::AssertionResult RawConnection::ExpectClosed(milliseconds timeout) {
    if (fd_ == -1) return ::testing::AssertionFailure() << "not connected";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A result of 1 only adds to buffer_ and loops: the verdict on unread bytes falls when the
        // close is seen, and includes those left over from earlier reads.
        int r = Fill(deadline);
        if (r == 0) {
            if (!buffer_.empty())
                return ::testing::AssertionFailure()
                       << "closed, but after unread bytes \"" << Escape(buffer_) << "\"";
            return ::testing::AssertionSuccess();
        }
        if (r < 0) {
            // errno still comes from the recv in Fill; a reset ends the connection as well as an
            // orderly close does.
            if (errno == ECONNRESET) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure()
                   << "connection still open; unread bytes: \"" << Escape(buffer_) << "\"";
        }
    }
}

} // namespace keldotest
