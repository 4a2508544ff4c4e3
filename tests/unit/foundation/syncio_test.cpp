#include "foundation/io/syncio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/io/anet.h"
#include "foundation/clocks/monotonic.h"
#include "unit/signal_storm.h"

namespace {

long long elapsedMsSince(monotime start) { return (long long)((getMonotonicUs() - start) / 1000); }

// A non-blocking reader end and a blocking writer end.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        anetNonBlock(nullptr, fd[0]);
    }
    ~Pair() {
        for (int f : fd)
            if (f != -1) close(f);
    }
    void send(const std::string &s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size()); }
    void closePeer() {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(SyncReadLine, LinesAndLimits) {
    struct Case {
        const char *name;
        std::string input;
        ssize_t bufsize;
        ssize_t expected;
        std::string text;
        std::string leftOver;
    } cases[] = {
        {"status line", "+OK\r\n", 64, 4, "+OK", ""},
        {"bare newline ending", "abc\nrest", 64, 3, "abc", "rest"},
        {"empty line", "\n", 64, 0, "", ""},
        {"lone CR line", "\r\n", 64, 1, "", ""},
        {"line longer than the buffer", "abcdefgh\r\n", 5, 4, "abcd", "efgh\r\n"},
        {"one-byte buffer", "abc\n", 1, 0, "", "abc\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.send(c.input);
        char buf[64];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(syncReadLine(p.fd[0], buf, c.bufsize, 1000), c.expected);
        EXPECT_STREQ(buf, c.text.c_str());
        char rest[64];
        ssize_t n = read(p.fd[0], rest, sizeof(rest));
        EXPECT_EQ(std::string(rest, n > 0 ? n : 0), c.leftOver);
    }
}

TEST(SyncReadLine, FailuresAndZeroBuffer) {
    Pair p;
    char buf[16];
    p.send("partial");
    p.closePeer();
    EXPECT_EQ(syncReadLine(p.fd[0], buf, sizeof(buf), 1000), -1);
    errno = 0;
    EXPECT_EQ(syncReadLine(p.fd[0], buf, 0, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SyncReadLine, WholeLineIsBoundedByTheTimeout) {
    // The peer sends a byte every 20 ms and never a newline: each byte comes
    // well within the time-out, the line does not.
    Pair p;
    std::atomic<bool> stop{false};
    int wfd = p.fd[1];
    std::thread trickle([&] {
        for (int i = 0; i < 150 && !stop; i++) {
            if (write(wfd, "a", 1) != 1) break;
            usleep(20000);
        }
    });
    char buf[1024];
    monotime start = getMonotonicUs();
    errno = 0;
    ssize_t r = syncReadLine(p.fd[0], buf, sizeof(buf), 200);
    long long took = elapsedMsSince(start);
    stop = true;
    trickle.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 600);
}

TEST(SyncRead, ExactCountsTimeoutsAndEnd) {
    Pair p;
    char buf[16];
    // Zero bytes: nothing touched, even on a bad descriptor.
    EXPECT_EQ(syncRead(-1, buf, 0, 10), 0);

    // Data arriving in pieces is collected.
    int wfd = p.fd[1];
    std::thread writer([&] {
        usleep(20000);
        (void)!write(wfd, "hel", 3);
        usleep(20000);
        (void)!write(wfd, "lo", 2);
    });
    EXPECT_EQ(syncRead(p.fd[0], buf, 5, 2000), 5);
    writer.join();
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Nothing arrives: ETIMEDOUT after about the time-out.
    monotime start = getMonotonicUs();
    EXPECT_EQ(syncRead(p.fd[0], buf, 1, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(elapsedMsSince(start), 45);

    // The peer closes mid-read.
    p.send("ab");
    p.closePeer();
    EXPECT_EQ(syncRead(p.fd[0], buf, 4, 1000), -1);
}

TEST(SyncWrite, WritesEverythingOrTimesOut) {
    Pair p;
    int wfd = p.fd[0]; // non-blocking end writes
    int rfd = p.fd[1];
    std::string big(1 << 20, 'x');
    // A reader draining the other side lets a large write complete.
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        char buf[65536];
        while (got < big.size()) {
            ssize_t n = read(rfd, buf, sizeof(buf));
            if (n <= 0) break;
            got += n;
        }
    });
    EXPECT_EQ(syncWrite(wfd, big.data(), big.size(), 5000), (ssize_t)big.size());
    reader.join();
    EXPECT_EQ(got, big.size());

    // Nobody reads: the buffers fill and the write times out.
    monotime start = getMonotonicUs();
    errno = 0;
    EXPECT_EQ(syncWrite(wfd, big.data(), big.size(), 100), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(elapsedMsSince(start), 95);
    EXPECT_LT(elapsedMsSince(start), 1000);

    // A hard error is returned at once.
    EXPECT_EQ(syncWrite(-1, big.data(), 1, 100), -1);
    EXPECT_EQ(errno, EBADF);
}

// A read or write that blocks on a socket with a receive or send time-out is
// never restarted after a signal handler, SA_RESTART or not: it fails with
// EINTR. The routines then wait on for what their own time-out leaves.
TEST(SyncIO, SignalHandlersDoNotEndTheWait) {
    enum Play { kLateBytes, kLateReader, kSilent };
    struct Case {
        const char *name;
        Play play;
        long long timeout;
        ssize_t expected;
        int expected_errno;
        long long at_least_ms, below_ms;
    } cases[] = {
        {"bytes come after 300 ms", kLateBytes, 5000, 5, 0, 250, 4000},
        {"the peer reads after 300 ms", kLateReader, 5000, 4096, 0, 250, 4000},
        {"nothing comes: the routine's own time-out", kSilent, 300, -1, ETIMEDOUT, 280, 2000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int fd[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        // Both ends block; the routine's socket time-outs outlast the test.
        anetRecvTimeout(nullptr, fd[0], 10000);
        anetSendTimeout(nullptr, fd[0], 10000);
        anetRecvTimeout(nullptr, fd[1], 2000);
        std::string data(k.play == kLateReader ? 4096 : 5, 'x');
        size_t filled = 0;
        if (k.play == kLateReader) {
            // The send buffer is full before the write starts.
            anetNonBlock(nullptr, fd[0]);
            char chunk[4096] = {};
            ssize_t n;
            while ((n = write(fd[0], chunk, sizeof(chunk))) > 0) filled += (size_t)n;
            anetBlock(nullptr, fd[0]);
        }
        std::thread peer([&] {
            if (k.play == kSilent) return;
            usleep(300000);
            if (k.play == kLateBytes) {
                (void)!write(fd[1], "hello", 5);
                return;
            }
            char buf[65536];
            size_t got = 0;
            ssize_t n;
            while (got < filled + data.size() && (n = read(fd[1], buf, sizeof(buf))) > 0) got += (size_t)n;
        });
        char buf[16];
        ssize_t n;
        int err;
        long long took;
        int delivered;
        {
            keldotest::SignalStorm storm;
            monotime start = getMonotonicUs();
            errno = 0;
            n = k.play == kLateReader ? syncWrite(fd[0], data.data(), (ssize_t)data.size(), k.timeout)
                                      : syncRead(fd[0], buf, 5, k.timeout);
            err = errno;
            took = elapsedMsSince(start);
            delivered = storm.Delivered();
        }
        peer.join();
        close(fd[0]);
        close(fd[1]);
        EXPECT_GT(delivered, 10);
        EXPECT_EQ(n, k.expected) << strerror(err);
        if (k.expected_errno) {
            EXPECT_EQ(err, k.expected_errno);
        }
        if (k.play == kLateBytes) {
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
        EXPECT_GE(took, k.at_least_ms);
        EXPECT_LT(took, k.below_ms);
    }
}

} // namespace
