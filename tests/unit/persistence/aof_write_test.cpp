// The append-only file's writer: the exact records fed for each command
// (SELECT, absolute expiry times), where they go in each AOF state, and
// flushAppendOnlyFile against writes, truncations and fsyncs that fail or
// are slow (through the aofIO table).

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/sds.h"
#include "foundation/clocks/ustime.h"
#include "persistence/aof.h"
#include "persistence/aof_int.h"
#include "server/commands/commands.h"
#include "server/commands/multi.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

std::string record(const Strings &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

const std::string kSelect0 = "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n";

class AofTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        set(server.aof_state, AOF_ON);
        set(server.aof_selected_db, -1);
        set(server.aof_buf, sdsempty());
        set(server.child_type, CHILD_TYPE_NONE);
        set(server.aof_rewrite_buf_blocks, nullptr);
        keep(server.aof_stop_sending_diff);
        keep(aofIO);
        aofRewriteBufferReset();
    }
    void TearDown() override {
        sdsfree(server.aof_buf);
        listRelease(server.aof_rewrite_buf_blocks);
        ServerTest::TearDown();
    }

    // Feeds the command as database db and returns what aof_buf gained.
    std::string feed(int db, const Strings &args, bool integer_last = false) {
        size_t before = sdslen(server.aof_buf);
        std::vector<robj *> argv;
        for (size_t j = 0; j < args.size(); j++) {
            if (integer_last && j + 1 == args.size())
                argv.push_back(createStringObjectFromLongLong(std::stoll(args[j])));
            else
                argv.push_back(createStringObject(args[j].data(), args[j].size()));
        }
        keldoCommand *cmd = lookupCommandByCString(args[0].c_str());
        EXPECT_NE(cmd, nullptr) << args[0];
        feedAppendOnlyFile(cmd, db, argv.data(), (int)argv.size());
        for (robj *o : argv) decrRefCount(o);
        return std::string(server.aof_buf + before, sdslen(server.aof_buf) - before);
    }
};

TEST_F(AofTest, RecordsAreTheMultiBulkFormWithASelectBeforeTheFirst) {
    EXPECT_EQ(feed(0, {"SET", "k", "v"}),
              "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");
    EXPECT_EQ(feed(0, {"DEL", "k"}), record({"DEL", "k"}));
    EXPECT_EQ(feed(3, {"DEL", "k"}), record({"SELECT", "3"}) + record({"DEL", "k"}));
    EXPECT_EQ(feed(12, {"DEL", "k"}), record({"SELECT", "12"}) + record({"DEL", "k"}));
    // An integer-encoded argument is written as its decimal text; binary
    // bytes pass unchanged.
    EXPECT_EQ(feed(12, {"INCRBY", "n", "-42"}, true), record({"INCRBY", "n", "-42"}));
    EXPECT_EQ(feed(12, {"SET", std::string("a\0\r\nb", 5), ""}),
              record({"SET", std::string("a\0\r\nb", 5), ""}));
}

// The absolute time of a translated record: the last argument of the
// record, which must lie in [lo, hi].
void expectTimeBetween(const std::string &rec, const std::string &head, long long lo, long long hi) {
    ASSERT_EQ(rec.compare(0, head.size(), head), 0) << rec;
    std::string rest = rec.substr(head.size()); // "$<n>\r\n<digits>\r\n"
    size_t nl = rest.find("\r\n");
    ASSERT_NE(nl, std::string::npos);
    std::string digits = rest.substr(nl + 2, rest.size() - nl - 4);
    EXPECT_EQ(rest.substr(1, nl - 1), std::to_string(digits.size()));
    long long when = std::stoll(digits);
    EXPECT_GE(when, lo);
    EXPECT_LE(when, hi);
}

TEST_F(AofTest, RelativeTimesBecomeAbsolute) {
    server.aof_selected_db = 0;
    long long t0 = mstime();
    std::string expire = feed(0, {"EXPIRE", "k", "10"});
    std::string pexpire = feed(0, {"PEXPIRE", "k", "500"});
    std::string setpx = feed(0, {"SET", "k", "v", "px", "500"});
    long long t1 = mstime();
    expectTimeBetween(expire, "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n", t0 + 10000, t1 + 10000);
    expectTimeBetween(pexpire, "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n", t0 + 500, t1 + 500);
    expectTimeBetween(setpx, "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$4\r\nPXAT\r\n", t0 + 500, t1 + 500);

    // Already absolute, or no time at all: unchanged (EXPIREAT in ms).
    EXPECT_EQ(feed(0, {"EXPIREAT", "k", "100"}), record({"PEXPIREAT", "k", "100000"}));
    EXPECT_EQ(feed(0, {"PEXPIREAT", "k", "123"}), record({"PEXPIREAT", "k", "123"}));
    EXPECT_EQ(feed(0, {"SET", "k", "v", "NX"}), record({"SET", "k", "v", "NX"}));
    EXPECT_EQ(feed(0, {"SET", "k", "v", "PXAT", "7"}), record({"SET", "k", "v", "PXAT", "7"}));
    EXPECT_EQ(feed(0, {"SET", "k", "v", "PX"}), record({"SET", "k", "v", "PX"}));
}

TEST_F(AofTest, WhereRecordsGoInEachState) {
    // Switched on and waiting for the first rewrite: only the rewrite
    // buffer gets records, and only while the rewrite child runs.
    server.aof_state = AOF_WAIT_REWRITE;
    EXPECT_EQ(feed(0, {"DEL", "k"}), "");
    EXPECT_EQ(aofRewriteBufferSize(), 0u);

    server.child_type = CHILD_TYPE_AOF;
    server.aof_stop_sending_diff = 1; // no pipe to arm in this test
    server.aof_selected_db = -1;
    EXPECT_EQ(feed(0, {"DEL", "k"}), "");
    EXPECT_EQ(aofRewriteBufferSize(), (kSelect0 + record({"DEL", "k"})).size());

    // On with a rewrite running: both.
    server.aof_state = AOF_ON;
    EXPECT_EQ(feed(0, {"DEL", "x"}), record({"DEL", "x"}));
    EXPECT_EQ(aofRewriteBufferSize(), (kSelect0 + record({"DEL", "k"}) + record({"DEL", "x"})).size());
}

TEST_F(AofTest, RewriteBufferGrowsInBlocksAndIsWrittenWhole) {
    server.child_type = CHILD_TYPE_AOF;
    server.aof_stop_sending_diff = 1;
    std::string chunk(AOF_RW_BUF_BLOCK_SIZE / 4 + 3, 'x');
    for (int j = 0; j < 5; j++) aofRewriteBufferAppend((const unsigned char *)chunk.data(), chunk.size());
    EXPECT_EQ(aofRewriteBufferSize(), 5 * chunk.size());
    EXPECT_EQ(listLength(server.aof_rewrite_buf_blocks), 2u);

    char path[] = "/tmp/aof-rwbuf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    unlink(path);
    EXPECT_EQ(aofRewriteBufferWrite(fd), (ssize_t)(5 * chunk.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_END), (off_t)(5 * chunk.size()));
    close(fd);
}

// ---------------------------------------------------------------------------
// flushAppendOnlyFile through a scripted aofIO.

struct FakeIO {
    std::deque<ssize_t> writes; // each call's result; a missing entry writes all
    int write_errno = EIO;
    std::string written;
    int write_calls = 0;
    bool ftruncate_fails = false;
    std::vector<off_t> truncated;
    bool fsync_fails = false;
    int fsyncs = 0;
    unsigned long long pending = 0;
    int queued = 0;
};
FakeIO *fake = nullptr;

ssize_t fakeWrite(int, const void *buf, size_t len) {
    fake->write_calls++;
    ssize_t n = (ssize_t)len;
    if (!fake->writes.empty()) {
        n = fake->writes.front();
        fake->writes.pop_front();
    }
    if (n < 0) {
        errno = fake->write_errno;
        return -1;
    }
    fake->written.append((const char *)buf, (size_t)n);
    return n;
}
int fakeFtruncate(int, off_t len) {
    if (fake->ftruncate_fails) {
        errno = EPERM;
        return -1;
    }
    fake->truncated.push_back(len);
    return 0;
}
int fakeFsync(int) {
    fake->fsyncs++;
    if (fake->fsync_fails) {
        errno = EIO;
        return -1;
    }
    return 0;
}
unsigned long long fakePending(void) { return fake->pending; }
void fakeQueue(int) { fake->queued++; }

class AofFlushTest : public AofTest {
protected:
    void SetUp() override {
        AofTest::SetUp();
        fake = &io_;
        aofIO = {fakeWrite, fakeFtruncate, fakeFsync, fakePending, fakeQueue};
        set(server.aof_fd, 1000); // never touched: every call goes to the fakes
        server.aof_fsync = AOF_FSYNC_EVERYSEC;
        set(server.aof_current_size, 100);
        set(server.aof_fsync_offset, 100);
        set(server.aof_last_write_status, C_OK);
        set(server.aof_last_write_errno, 0);
        set(server.aof_flush_postponed_start, 0);
        set(server.aof_delayed_fsync, 0);
        server.aof_no_fsync_on_rewrite = 0;
        set(server.aof_flush_sleep, 0);
        // Write errors are logged (and their errno kept) at most once per
        // 30 s of this clock, remembered across calls: each test starts
        // past every time an earlier test reached, as a real clock would.
        set(server.unixtime, clock_ = std::max(clock_, time(NULL)) + 1000);
        set(server.aof_last_fsync, server.unixtime);
        keep(server.replication_allowed);
        keep(server.propagate_in_transaction);
        keep(server.aof_open_multi_pos);
    }
    void TearDown() override {
        clock_ = std::max(clock_, server.unixtime);
        fake = nullptr;
        AofTest::TearDown();
    }
    void buffer(const std::string &s) { server.aof_buf = sdscatlen(server.aof_buf, s.data(), s.size()); }
    std::string pending() const { return std::string(server.aof_buf, sdslen(server.aof_buf)); }

    FakeIO io_;
    static time_t clock_;
};

time_t AofFlushTest::clock_ = 0;

TEST_F(AofFlushTest, CompleteWriteCountsTheBytesAndEmptiesTheBuffer) {
    buffer("0123456789");
    server.aof_last_write_status = C_ERR; // an earlier failure
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.written, "0123456789");
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(server.aof_current_size, 110);
    EXPECT_EQ(server.aof_last_write_status, C_OK);
    // Same second as the last fsync: none queued yet.
    EXPECT_EQ(io_.queued, 0);

    server.unixtime++;
    buffer("ab");
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.queued, 1);
    EXPECT_EQ(server.aof_fsync_offset, 112);
    EXPECT_EQ(server.aof_last_fsync, server.unixtime);
}

TEST_F(AofFlushTest, IncompleteWrites) {
    struct Case {
        const char *name;
        ssize_t result; // of the write call
        bool ftruncate_fails;
        off_t size_after; // aof_current_size
        std::string left; // aof_buf afterwards
        int errno_after;
    };
    const Case cases[] = {
        {"nothing written", -1, false, 100, "0123456789", EIO},
        {"short write removed", 4, false, 100, "0123456789", ENOSPC},
        {"short write kept", 4, true, 104, "456789", ENOSPC},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        sdsclear(server.aof_buf);
        buffer("0123456789");
        server.aof_current_size = 100;
        server.aof_last_write_status = C_OK;
        server.aof_last_write_errno = 0;
        io_ = FakeIO();
        io_.writes = {k.result, -1}; // aofWrite stops at the error after a short write
        io_.ftruncate_fails = k.ftruncate_fails;
        // Errors are logged (and errno kept) once per 30 s: step the clock.
        server.unixtime += 60;
        flushAppendOnlyFile(0);
        EXPECT_EQ(server.aof_last_write_status, C_ERR);
        EXPECT_EQ(server.aof_current_size, k.size_after);
        EXPECT_EQ(pending(), k.left);
        EXPECT_EQ(server.aof_last_write_errno, k.errno_after);
        if (k.result > 0 && !k.ftruncate_fails) { EXPECT_EQ(io_.truncated, std::vector<off_t>{100}); }
        EXPECT_EQ(io_.fsyncs + io_.queued, 0);
        // The next flush that goes through reports the recovery.
        io_.writes.clear();
        flushAppendOnlyFile(0);
        EXPECT_EQ(server.aof_last_write_status, C_OK);
        EXPECT_EQ(pending(), "");
        EXPECT_EQ(server.aof_current_size, 110);
    }
}

TEST_F(AofFlushTest, EverysecPostponesWhileABackgroundFsyncRuns) {
    io_.pending = 1;
    buffer("abc");
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.write_calls, 0);
    EXPECT_EQ(server.aof_flush_postponed_start, server.unixtime);

    server.unixtime += 1;
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.write_calls, 0);

    server.unixtime += 1; // two seconds: write without waiting
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.written, "abc");
    EXPECT_EQ(server.aof_delayed_fsync, 1u);
    EXPECT_EQ(server.aof_flush_postponed_start, 0);
    // The running fsync is not doubled.
    EXPECT_EQ(io_.queued, 0);

    // force writes at once (shutdown, switching off).
    buffer("de");
    flushAppendOnlyFile(1);
    EXPECT_EQ(io_.written, "abcde");
}

TEST_F(AofFlushTest, EverysecSyncsBytesLeftUnsyncedEvenWithAnEmptyBuffer) {
    server.aof_current_size = 150; // 50 bytes written, not synced
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.queued, 0); // same second
    server.unixtime++;
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.queued, 1);
    EXPECT_EQ(server.aof_fsync_offset, 150);
    server.unixtime++;
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.queued, 1); // nothing new to sync
}

TEST_F(AofFlushTest, NoFsyncDuringAChildWithNoAppendfsyncOnRewrite) {
    server.aof_fsync = AOF_FSYNC_ALWAYS;
    server.aof_no_fsync_on_rewrite = 1;
    server.child_pid = 4242;
    buffer("abc");
    flushAppendOnlyFile(0);
    server.child_pid = -1;
    EXPECT_EQ(io_.written, "abc");
    EXPECT_EQ(io_.fsyncs, 0);
    buffer("d");
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.fsyncs, 1);
    EXPECT_EQ(server.aof_fsync_offset, 104);
}

// A script past its time limit serves other clients between its MULTI and
// its EXEC: flushes then write (and fsync) what was buffered before the
// MULTI, and keep the transaction buffered until its EXEC.
TEST_F(AofFlushTest, AnOpenTransactionStaysBufferedUntilItsExec) {
    server.aof_fsync = AOF_FSYNC_ALWAYS;
    server.replication_allowed = 1;
    const std::string head = kSelect0 + record({"SET", "a", "1"});
    feed(0, {"SET", "a", "1"});
    execCommandPropagateMulti(0);
    feed(0, {"SET", "b", "1"});
    const std::string txn = record({"MULTI"}) + record({"SET", "b", "1"});
    ASSERT_EQ(pending(), head + txn);

    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.written, head);
    EXPECT_EQ(io_.fsyncs, 1);
    EXPECT_EQ(server.aof_current_size, 100 + (off_t)head.size());
    EXPECT_EQ(server.aof_fsync_offset, server.aof_current_size);
    EXPECT_EQ(pending(), txn);
    EXPECT_EQ(aofFlushableLength(), 0u);

    // Nothing before the MULTI is left: the next flushes write nothing.
    feed(0, {"SET", "c", "1"});
    flushAppendOnlyFile(1);
    EXPECT_EQ(io_.written, head);
    EXPECT_EQ(io_.fsyncs, 1);

    execCommandPropagateExec(0);
    EXPECT_EQ(aofFlushableLength(), sdslen(server.aof_buf));
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.written, head + txn + record({"SET", "c", "1"}) + record({"EXEC"}));
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(io_.fsyncs, 2);
}

TEST_F(AofFlushTest, IncompleteWritesBeforeAnOpenTransaction) {
    struct Case {
        const char *name;
        ssize_t result; // of the write call
        bool ftruncate_fails;
        off_t size_after;      // aof_current_size
        std::string head_left; // what remains before the MULTI
    };
    const Case cases[] = {
        {"nothing written", -1, false, 100, "0123456789"},
        {"short write removed", 4, false, 100, "0123456789"},
        {"short write kept", 4, true, 104, "456789"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        sdsclear(server.aof_buf);
        buffer("0123456789");
        server.propagate_in_transaction = 1;
        server.aof_open_multi_pos = 10;
        buffer("MULTI...");
        server.aof_current_size = 100;
        server.aof_last_write_status = C_OK;
        io_ = FakeIO();
        io_.writes = {k.result, -1};
        io_.ftruncate_fails = k.ftruncate_fails;
        server.unixtime += 60;
        flushAppendOnlyFile(0);
        EXPECT_EQ(server.aof_last_write_status, C_ERR);
        EXPECT_EQ(server.aof_current_size, k.size_after);
        EXPECT_EQ(pending(), k.head_left + "MULTI...");
        EXPECT_EQ(aofFlushableLength(), k.head_left.size());
        // The retry writes the rest of the head only.
        io_.writes.clear();
        io_.written.clear();
        flushAppendOnlyFile(0);
        EXPECT_EQ(server.aof_last_write_status, C_OK);
        EXPECT_EQ(io_.written, k.head_left);
        EXPECT_EQ(pending(), "MULTI...");
        EXPECT_EQ(server.aof_current_size, 110);
        server.propagate_in_transaction = 0;
    }
}

TEST_F(AofFlushTest, AlwaysEndsTheProcessOnWriteOrFsyncErrors) {
    threadsafeDeathTests();
    server.aof_fsync = AOF_FSYNC_ALWAYS;
    buffer("abc");
    io_.writes = {-1};
    EXPECT_EXIT(flushAppendOnlyFile(0), ::testing::ExitedWithCode(1), "");
    io_.writes.clear();
    io_.fsync_fails = true;
    EXPECT_EXIT(flushAppendOnlyFile(0), ::testing::ExitedWithCode(1), "");
    io_.fsync_fails = false;
    flushAppendOnlyFile(0);
    EXPECT_EQ(io_.fsyncs, 1);
    EXPECT_EQ(server.aof_fsync_offset, 103);
}

} // namespace
