// The stream layer: generic chunking, hook and error latching, and the four
// targets.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/clocks/monotonic.h"
#include "foundation/io/connection.h"
#include "persistence/rio.h"
#include "unit/persistence/ksf_test_support.h"
#include "unit/signal_storm.h"

using keldotest::ReadStream;
using keldotest::SdsToString;
using keldotest::Written;

namespace {

// Records every target write and hook call of a buffer stream.
struct Recorder {
    std::vector<std::string> writes;
    std::vector<std::string> hooks;
    std::vector<std::string> order; // "w"/"h" in call order
};
// The stream callbacks are plain functions that get only the `rio`, so they reach the running
// test's record through this pointer. It is set in SetUp and null outside a `RioChunkTest` test; a
// recording callback used elsewhere would dereference null.
Recorder *recorder = nullptr;

// Appends to the sds buffer and stores the returned pointer back, because sdscatlen may move the
// string. It leaves the read position alone.
size_t recordingWrite(rio *r, const void *buf, size_t len) {
    recorder->writes.emplace_back((const char *)buf, len);
    recorder->order.push_back("w");
    r->io.buffer.ptr = sdscatlen(r->io.buffer.ptr, buf, len);
    return 1;
}

// All or nothing: when fewer than `len` bytes remain it returns 0 before copying, moving the
// position or recording "r", so a failed read leaves no trace in `order`.
size_t recordingRead(rio *r, void *buf, size_t len) {
    size_t avail = sdslen(r->io.buffer.ptr) - r->io.buffer.pos;
    if (avail < len) return 0;
    memcpy(buf, r->io.buffer.ptr + r->io.buffer.pos, len);
    r->io.buffer.pos += len;
    recorder->order.push_back("r");
    return 1;
}

void recordingHook(rio *r, const void *buf, size_t len) {
    (void)r;
    recorder->hooks.emplace_back((const char *)buf, len);
    recorder->order.push_back("h");
}

size_t failingWrite(rio *, const void *, size_t) { return 0; }

class RioChunkTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = &rec_;
        rioInitWithBuffer(&r_, sdsempty());
        // The callbacks are replaced only after the init call, which fills in the stream's own
        // ones.
        r_.write = recordingWrite;
        r_.read = recordingRead;
        r_.update_cksum = recordingHook;
    }
    void TearDown() override {
        // Frees the pointer held by the stream, not the one first passed in, since appends may
        // have moved the string.
        sdsfree(r_.io.buffer.ptr);
        recorder = nullptr;
    }
    Recorder rec_;
    rio r_;
};

TEST_F(RioChunkTest, WriteIsCutIntoChunksAndTheHookSeesEachBeforeTheTarget) {
    // With a limit of 4, ten bytes go out as 4 + 4 + 2, so the last chunk is the short one.
    r_.max_processing_chunk = 4;
    ASSERT_EQ(rioWrite(&r_, "0123456789", 10), 1u);
    EXPECT_EQ(rec_.writes, (std::vector<std::string>{"0123", "4567", "89"}));
    EXPECT_EQ(rec_.hooks, rec_.writes);
    EXPECT_EQ(rec_.order, (std::vector<std::string>{"h", "w", "h", "w", "h", "w"}));
    EXPECT_EQ(r_.processed_bytes, 10u);
}

TEST_F(RioChunkTest, ReadHookRunsAfterEachSuccessfulChunkOnly) {
    // The bytes are appended straight to the buffer, bypassing rioWrite, so no hook or write is
    // recorded and `processed_bytes` counts the reads alone.
    r_.io.buffer.ptr = sdscatlen(r_.io.buffer.ptr, "abcdef", 6);
    r_.max_processing_chunk = 4;
    char buf[8];
    ASSERT_EQ(rioRead(&r_, buf, 6), 1u);
    EXPECT_EQ(rec_.hooks, (std::vector<std::string>{"abcd", "ef"}));
    EXPECT_EQ(rec_.order, (std::vector<std::string>{"r", "h", "r", "h"}));
    // Nothing left: the failed chunk reaches no hook, and the error latches.
    rec_.order.clear();
    // The position is 6 of 6 here, so `recordingRead` sees 0 available bytes and refuses even one.
    EXPECT_EQ(rioRead(&r_, buf, 1), 0u);
    EXPECT_TRUE(rec_.order.empty());
    EXPECT_TRUE(r_.flags & RIO_FLAG_READ_ERROR);
    EXPECT_EQ(r_.processed_bytes, 6u);
}

TEST_F(RioChunkTest, EmptyWriteTouchesNothingAndLatchedErrorRefusesIt) {
    EXPECT_EQ(rioWrite(&r_, "", 0), 1u);
    EXPECT_TRUE(rec_.order.empty());
    // The flag is set by hand to show that it is tested before the length: the same empty write
    // that just succeeded now returns 0.
    r_.flags |= RIO_FLAG_WRITE_ERROR;
    EXPECT_EQ(rioWrite(&r_, "", 0), 0u);
    EXPECT_EQ(rioWrite(&r_, "x", 1), 0u);
    EXPECT_TRUE(rec_.order.empty());
}

TEST_F(RioChunkTest, FailedTargetWriteLatches) {
    r_.write = failingWrite;
    EXPECT_EQ(rioWrite(&r_, "abc", 3), 0u);
    EXPECT_TRUE(r_.flags & RIO_FLAG_WRITE_ERROR);
    // With a working target back in place, only the latched flag can make the second write fail;
    // the empty `writes` shows that the target was not even called.
    r_.write = recordingWrite;
    EXPECT_EQ(rioWrite(&r_, "abc", 3), 0u);
    EXPECT_TRUE(rec_.writes.empty());
}

TEST(RioBuffer, ReadsExactlyWhatIsThereAndFailedReadsConsumeNothing) {
    ReadStream s("abc");
    char buf[4] = {0};
    EXPECT_EQ(rioRead(s.get(), buf, 4), 0u);
    EXPECT_EQ(rioTell(s.get()), 0);
    // The read error latches even though the bytes are there.
    EXPECT_EQ(rioRead(s.get(), buf, 3), 0u);

    // A new stream is needed, because the error latched on `s` would refuse this read too.
    ReadStream t("abc");
    ASSERT_EQ(rioRead(t.get(), buf, 3), 1u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(rioTell(t.get()), 3);
}

TEST(RioBuffer, WritingAndReadingShareOnePosition) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    ASSERT_EQ(rioWrite(&r, "xyz", 3), 1u);
    char c;
    // The write moved the shared position to 3, the end of the buffer, so nothing is left to read
    // although "xyz" is still stored.
    EXPECT_EQ(rioRead(&r, &c, 1), 0u);
    EXPECT_EQ(SdsToString(r.io.buffer.ptr), "xyz");
    EXPECT_EQ(rioFlush(&r), 1);
    sdsfree(r.io.buffer.ptr);
}

TEST(RioBuffer, AutoSyncHasNoEffectAndUnreadBytesAreKnown) {
    ReadStream s("abcdef");
    rioSetAutoSync(s.get(), 2);
    EXPECT_EQ(rioUnreadBytes(s.get()), 6u);
    char buf[2];
    ASSERT_EQ(rioRead(s.get(), buf, 2), 1u);
    EXPECT_EQ(rioUnreadBytes(s.get()), 4u);
    // Reading only moves the position (6 unread bytes become 4); the buffer keeps its full
    // contents.
    EXPECT_EQ(SdsToString(s.r.io.buffer.ptr), "abcdef");
}

TEST(RioBuffer, ChecksumHookComputesCrc64) {
    keldotest::ensureCrc64();
    std::string out = Written([](rio *r) {
        // The checksum is kept in the stream between calls, so two writes of 4 and 5 bytes must
        // give the value for "123456789" as a whole.
        r->update_cksum = rioGenericUpdateChecksum;
        rioWrite(r, "1234", 4);
        rioWrite(r, "56789", 5);
        EXPECT_EQ(r->cksum, 0xe9c6d914c4b8d9caULL);
    });
    EXPECT_EQ(out, "123456789");
}

TEST(RioBulk, WritersProduceTheCommandStreamEncoding) {
    size_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    std::string out = Written([&](rio *r) {
        n1 = rioWriteBulkCount(r, '*', 3);
        n2 = rioWriteBulkString(r, "", 0);
        n3 = rioWriteBulkLongLong(r, -12);
        n4 = rioWriteBulkDouble(r, 1.5);
    });
    EXPECT_EQ(out, "*3\r\n$0\r\n\r\n$3\r\n-12\r\n$3\r\n1.5\r\n");
    // Each writer returns all bytes it emitted, framing included: "*3\r\n" is 4, "$0\r\n\r\n" is
    // 6, and "$3\r\n-12\r\n" is 4 + 3 + 2 = 9.
    EXPECT_EQ(n1, 4u);
    EXPECT_EQ(n2, 6u);
    EXPECT_EQ(n3, 9u);
    EXPECT_EQ(n4, 9u);
}

TEST(RioBulk, FailureGivesZero) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    r.flags |= RIO_FLAG_WRITE_ERROR;
    // Zero is unambiguous as a failure, since even an empty string returns 6 when it succeeds.
    EXPECT_EQ(rioWriteBulkString(&r, "abc", 3), 0u);
    EXPECT_EQ(rioWriteBulkCount(&r, '*', 1), 0u);
    sdsfree(r.io.buffer.ptr);
}

TEST(RioFile, WritesReadsAndSyncsEveryAutosyncBytes) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    rio w;
    rioInitWithFile(&w, fp);
    // The first write leaves 7 bytes counted, below the threshold of 10; the second brings the
    // count to 12, which triggers the sync and resets it.
    rioSetAutoSync(&w, 10);
    ASSERT_EQ(rioWrite(&w, "0123456", 7), 1u);
    EXPECT_EQ(w.io.file.buffered, 7);
    ASSERT_EQ(rioWrite(&w, "789ab", 5), 1u);
    EXPECT_EQ(w.io.file.buffered, 0); // synced at 12 >= 10
    EXPECT_EQ(rioTell(&w), 12);
    ASSERT_EQ(rioFlush(&w), 1);

    // Both streams share one FILE and so one file position, which stands at 12 after the writes
    // and must go back to 0 before reading.
    rewind(fp);
    rio rd;
    rioInitWithFile(&rd, fp);
    char buf[16];
    ASSERT_EQ(rioRead(&rd, buf, 12), 1u);
    EXPECT_EQ(std::string(buf, 12), "0123456789ab");
    EXPECT_EQ(rioRead(&rd, buf, 1), 0u);
    fclose(fp);
}

class RioConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        conn_ = connCreateAcceptedSocket(fds_[0]);
    }
    void TearDown() override {
        // `fds_[0]` was handed to the connection, so only the peer end is closed directly, and
        // only if a test has not already closed it and set it to -1.
        connClose(conn_);
        if (fds_[1] != -1) close(fds_[1]);
    }
    // No other thread is reading, so the socket buffer must hold all the bytes in one write. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void Feed(const std::string &bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // What is still unread in the socket (non-blocking drain).
    size_t LeftInSocket() {
        // Without O_NONBLOCK the last read would wait for ever, as the peer is still open. The
        // flag stays set afterwards.
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        size_t total = 0;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) total += n;
        return total;
    }
    int fds_[2] = {-1, -1};
    connection *conn_ = nullptr;
};

TEST_F(RioConnTest, ReadLimitAllowsExactlyTheRestAndNeverReadsAhead) {
    Feed(std::string(200, 'x'));
    rio r;
    rioInitWithConn(&r, conn_, 100);
    char buf[128];
    ASSERT_EQ(rioRead(&r, buf, 90), 1u);
    EXPECT_EQ(rioTell(&r), 90);
    // Buffered never goes past byte 100 of the stream.
    EXPECT_LE(sdslen(r.io.conn.buf) - r.io.conn.pos + r.io.conn.read_so_far, 100u);

    // This is a shallow copy: both streams point to the same sds buffer, so only `r` is freed at
    // the end. Asking for 11 bytes after 90 would reach 101, past the limit of 100, while 10
    // reaches it exactly.
    rio r2 = r; // same state, to try both continuations
    errno = 0;
    EXPECT_EQ(rioRead(&r2, buf, 11), 0u);
    EXPECT_EQ(errno, EOVERFLOW);
    ASSERT_EQ(rioRead(&r, buf, 10), 1u);
    EXPECT_EQ(LeftInSocket(), 100u);
    rioFreeConn(&r, NULL);
}

TEST_F(RioConnTest, UnlimitedReadAheadAndTheRemainderHandedBack) {
    Feed("hello world");
    rio r;
    rioInitWithConn(&r, conn_, 0);
    char buf[8];
    ASSERT_EQ(rioRead(&r, buf, 6), 1u);
    EXPECT_EQ(std::string(buf, 6), "hello ");
    sds rest = NULL;
    // Of the 11 bytes sent, 6 were consumed; the other 5 pass to the caller, who must free them.
    rioFreeConn(&r, &rest);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(SdsToString(rest), "world");
    EXPECT_EQ(r.io.conn.buf, nullptr);
    sdsfree(rest);
}

TEST_F(RioConnTest, NothingUnconsumedHandsBackNothing) {
    Feed("abc");
    rio r;
    rioInitWithConn(&r, conn_, 3);
    char buf[3];
    ASSERT_EQ(rioRead(&r, buf, 3), 1u);
    // Starting from a non-null value proves that the call overwrites `rest` with null. `old` keeps
    // the string reachable so that the test can free it.
    sds rest = sdsnew("stale");
    sds old = rest;
    rioFreeConn(&r, &rest);
    EXPECT_EQ(rest, nullptr);
    sdsfree(old);
}

TEST_F(RioConnTest, LargeReadGrowsTheBufferAndWritesAreRefused) {
    std::string big(40000, 'q');
    // A different last byte makes a lost or misplaced tail show up in the comparison.
    big[39999] = 'z';
    Feed(big);
    rio r;
    rioInitWithConn(&r, conn_, 0);
    std::string got(40000, '\0');
    ASSERT_EQ(rioRead(&r, got.data(), got.size()), 1u);
    EXPECT_EQ(got, big);
    EXPECT_EQ(rioWrite(&r, "x", 1), 0u);
    EXPECT_EQ(rioFlush(&r), 0);
    rioFreeConn(&r, NULL);
}

TEST_F(RioConnTest, TimeoutAndClosedPeerFail) {
    rio r;
    rioInitWithConn(&r, conn_, 0);
    // On an empty non-blocking socket the read fails at once, and the stream reports that as
    // ETIMEDOUT without any real wait.
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    char buf[4];
    errno = 0;
    EXPECT_EQ(rioRead(&r, buf, 4), 0u);
    EXPECT_EQ(errno, ETIMEDOUT);
    rioFreeConn(&r, NULL);

    // Two of the four requested bytes arrive before end of file; a partial read counts as a
    // failure.
    Feed("ab");
    close(fds_[1]);
    fds_[1] = -1;
    rio r2;
    rioInitWithConn(&r2, conn_, 0);
    EXPECT_EQ(rioRead(&r2, buf, 4), 0u);
    rioFreeConn(&r2, NULL);
}

// A load from the master reads a blocking socket with a receive time-out,
// whose reads are never restarted after a signal handler: the stream goes on
// reading, for what the time-out leaves, and only then fails with ETIMEDOUT.
TEST_F(RioConnTest, SignalHandlersDoNotEndABlockingRead) {
    // The time bounds carry the proof. In the first case, ending below 4000 ms means that the
    // bytes ended the read, not the 5000 ms time-out. In the second, at least 280 ms shows that
    // signals did not cut the wait short, and below 2000 ms that they did not keep restarting the
    // full 300 ms.
    struct Case {
        const char *name;
        bool late_bytes; // after 300 ms; otherwise nothing comes
        long long timeout_ms;
        size_t expected;
        long long at_least_ms, below_ms;
    } cases[] = {
        {"bytes come after 300 ms", true, 5000, 1, 250, 4000},
        {"nothing comes within the time-out", false, 300, 0, 280, 2000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        connBlock(conn_);
        connRecvTimeout(conn_, k.timeout_ms);
        std::thread peer([&] {
            if (!k.late_bytes) return;
            usleep(300000);
            (void)!write(fds_[1], "0123456789", 10);
        });
        rio r;
        rioInitWithConn(&r, conn_, 0);
        char buf[10];
        size_t ok;
        int err, delivered;
        long long took;
        {
            // The storm lives only in this block, around the timed read, so it is gone before the
            // join and the checks.
            keldotest::SignalStorm storm;
            monotime start = getMonotonicUs();
            errno = 0;
            ok = rioRead(&r, buf, sizeof(buf));
            // Saved at once, because the later calls may change errno.
            err = errno;
            took = (long long)((getMonotonicUs() - start) / 1000);
            delivered = storm.Delivered();
        }
        peer.join();
        rioFreeConn(&r, NULL);
        // Without enough delivered signals the read would not have been interrupted, and the case
        // would prove nothing.
        EXPECT_GT(delivered, 10);
        EXPECT_EQ(ok, k.expected) << strerror(err);
        if (k.expected) {
            EXPECT_EQ(std::string(buf, 10), "0123456789");
        } else {
            EXPECT_EQ(err, ETIMEDOUT);
        }
        EXPECT_GE(took, k.at_least_ms);
        EXPECT_LT(took, k.below_ms);
    }
}

class RioFdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        // Lets `Drain` stop when the pipe is empty instead of blocking while the write end is
        // open.
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        // Tests write and drain on one thread, so the pipe must hold a whole large write;
        // otherwise the write would block with nobody reading.
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    std::string Drain() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) out.append(buf, n);
        return out;
    }
    int fds_[2];
};

TEST_F(RioFdTest, SmallWritesAreHeldUntilTheBufferPassesTheLimitOrAFlush) {
    rio r;
    rioInitWithFd(&r, fds_[1]);
    ASSERT_EQ(rioWrite(&r, "abc", 3), 1u);
    EXPECT_EQ(Drain(), "");
    // The position counts bytes sent to the descriptor, not those still held: 0 before the flush,
    // 3 after it.
    EXPECT_EQ(rioTell(&r), 0);
    ASSERT_EQ(rioFlush(&r), 1);
    EXPECT_EQ(Drain(), "abc");
    EXPECT_EQ(rioTell(&r), 3);

    // Exactly the limit is still held; one more byte exceeds it and sends everything, so the
    // comparison is strict.
    std::string fill(RIO_FD_BUFFER_LIMIT, 'f');
    ASSERT_EQ(rioWrite(&r, fill.data(), fill.size()), 1u);
    EXPECT_EQ(Drain(), "");
    ASSERT_EQ(rioWrite(&r, "g", 1), 1u);
    EXPECT_EQ(Drain(), fill + "g");
    EXPECT_EQ(rioRead(&r, NULL, 0), 1u); // empty read succeeds generically
    char c;
    EXPECT_EQ(rioRead(&r, &c, 1), 0u);
    rioFreeFd(&r);
}

TEST_F(RioFdTest, LargeWriteSendsTheBufferedBytesFirstThenItself) {
    rio r;
    rioInitWithFd(&r, fds_[1]);
    ASSERT_EQ(rioWrite(&r, "head", 4), 1u);
    // One byte over the limit by itself. The held "head" must still leave first, or the output
    // would be out of order.
    std::string big(RIO_FD_BUFFER_LIMIT + 1, 'b');
    ASSERT_EQ(rioWrite(&r, big.data(), big.size()), 1u);
    EXPECT_EQ(Drain(), "head" + big);
    EXPECT_EQ(rioTell(&r), (off_t)(4 + big.size()));
    rioFreeFd(&r);
}

TEST_F(RioFdTest, ClosedReaderFailsTheFlush) {
    rio r;
    rioInitWithFd(&r, fds_[1]);
    // Succeeds because the bytes are only buffered; the broken pipe can show up no earlier than
    // the flush.
    ASSERT_EQ(rioWrite(&r, "abc", 3), 1u);
    close(fds_[0]);
    // Gives TearDown a valid descriptor to close in place of the one closed here.
    fds_[0] = open("/dev/null", O_RDONLY);
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    // Writing to a pipe without a reader raises SIGPIPE, which by default would kill the test
    // process; ignored, it becomes a write error. The previous handling is restored after the
    // flush.
    sigaction(SIGPIPE, &ignore, &previous);
    EXPECT_EQ(rioFlush(&r), 0);
    sigaction(SIGPIPE, &previous, nullptr);
    rioFreeFd(&r);
}

} // namespace
