#include "foundation/io/ae.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A connected Unix stream pair: both ends writable, an end readable once the
// other has written.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f != -1) close(f);
    }
    void makeReadable(int side) { ASSERT_EQ(write(fd[1 - side], "x", 1), 1); }
};

struct LoopFixture : ::testing::Test {
    aeEventLoop *el = nullptr;
    void SetUp() override {
        el = aeCreateEventLoop(1024);
        ASSERT_NE(el, nullptr);
    }
    void TearDown() override { aeDeleteEventLoop(el); }
    // One pass over file events that never blocks.
    int passNoWait() { return aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT); }
};

// Records handler calls in order.
struct CallLog {
    std::vector<std::string> calls;
    std::vector<int> masks;
};

void readProc(aeEventLoop *, int, void *data, int mask) {
    auto *log = static_cast<CallLog *>(data);
    log->calls.push_back("read");
    log->masks.push_back(mask);
}
void writeProc(aeEventLoop *, int, void *data, int mask) {
    auto *log = static_cast<CallLog *>(data);
    log->calls.push_back("write");
    log->masks.push_back(mask);
}
void bothProc(aeEventLoop *, int, void *data, int mask) {
    auto *log = static_cast<CallLog *>(data);
    log->calls.push_back("both");
    log->masks.push_back(mask);
}

TEST(AeLoop, BackendNameAndBadSize) {
    EXPECT_STREQ(aeGetApiName(), "epoll");
    EXPECT_EQ(aeCreateEventLoop(0), nullptr);
}

TEST_F(LoopFixture, DescriptorRangeIsBoundedBySetSize) {
    SocketPair sp;
    int setsize = aeGetSetSize(el);
    // A real descriptor at the last admissible number.
    int high = dup2(sp.fd[0], setsize - 1);
    ASSERT_EQ(high, setsize - 1);

    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(el, setsize, AE_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(el, -1, AE_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(aeGetFileEvents(el, setsize), 0);

    CallLog log;
    EXPECT_EQ(aeCreateFileEvent(el, high, AE_READABLE, readProc, &log), AE_OK);
    EXPECT_EQ(el->maxfd, high);
    EXPECT_EQ(aeGetFileEvents(el, high), AE_READABLE);

    // Shrinking to maxfd or below fails and changes nothing.
    EXPECT_EQ(aeResizeSetSize(el, high), AE_ERR);
    EXPECT_EQ(aeResizeSetSize(el, 10), AE_ERR);
    EXPECT_EQ(aeGetSetSize(el), setsize);
    EXPECT_EQ(aeResizeSetSize(el, setsize), AE_OK);
    // Growing keeps the registration working.
    ASSERT_EQ(aeResizeSetSize(el, setsize * 2), AE_OK);
    EXPECT_EQ(aeGetSetSize(el), setsize * 2);
    EXPECT_EQ(aeGetFileEvents(el, high), AE_READABLE);
    sp.makeReadable(0);
    EXPECT_EQ(passNoWait(), 1);
    EXPECT_EQ(log.calls, std::vector<std::string>{"read"});
    aeDeleteFileEvent(el, high, AE_READABLE);
    // Then it can shrink again.
    EXPECT_EQ(aeResizeSetSize(el, 16), AE_OK);
    close(high);
}

TEST_F(LoopFixture, RemovingLastInterestLowersMaxfd) {
    SocketPair a, b;
    int lo = a.fd[0], hi = b.fd[0];
    ASSERT_LT(lo, hi);
    ASSERT_EQ(aeCreateFileEvent(el, lo, AE_READABLE, readProc, nullptr), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, hi, AE_READABLE | AE_WRITABLE, readProc, nullptr), AE_OK);
    EXPECT_EQ(el->maxfd, hi);
    aeDeleteFileEvent(el, hi, AE_READABLE);
    EXPECT_EQ(el->maxfd, hi); // still writable interest
    aeDeleteFileEvent(el, hi, AE_WRITABLE);
    EXPECT_EQ(el->maxfd, lo);
    aeDeleteFileEvent(el, lo, AE_READABLE);
    EXPECT_EQ(el->maxfd, -1);
    // An empty request registers nothing: maxfd stays, so the loop can still
    // shrink and does not count the descriptor as registered.
    EXPECT_EQ(aeCreateFileEvent(el, hi, AE_NONE, readProc, nullptr), AE_OK);
    EXPECT_EQ(el->maxfd, -1);
    EXPECT_EQ(aeResizeSetSize(el, hi), AE_OK);
    // Deleting again, or an unregistered / out-of-range descriptor, is harmless.
    aeDeleteFileEvent(el, lo, AE_READABLE);
    aeDeleteFileEvent(el, 5000, AE_READABLE);
    aeDeleteFileEvent(el, -1, AE_READABLE);
}

TEST_F(LoopFixture, DispatchOrderOfReadAndWriteHandlers) {
    struct Case {
        const char *name;
        bool sameHandler;
        bool barrier;
        std::vector<std::string> expected;
    } cases[] = {
        {"one handler for both directions", true, false, {"both"}},
        {"one handler with barrier", true, true, {"both"}},
        {"separate handlers", false, false, {"read", "write"}},
        {"separate handlers with barrier", false, true, {"write", "read"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        CallLog log;
        int fd = sp.fd[0];
        if (c.sameHandler) {
            ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE | AE_WRITABLE, bothProc, &log), AE_OK);
            if (c.barrier) { ASSERT_EQ(aeCreateFileEvent(el, fd, AE_BARRIER, bothProc, &log), AE_OK); }
        } else {
            ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, &log), AE_OK);
            ASSERT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE | (c.barrier ? AE_BARRIER : 0), writeProc, &log),
                      AE_OK);
        }
        sp.makeReadable(0);
        EXPECT_EQ(passNoWait(), 1);
        EXPECT_EQ(log.calls, c.expected);
        for (int m : log.masks) EXPECT_EQ(m, AE_READABLE | AE_WRITABLE);
        aeDeleteFileEvent(el, fd, AE_READABLE | AE_WRITABLE);
        EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);
    }
}

TEST_F(LoopFixture, UnconsumedReadinessFiresAgainOnTheNextPass) {
    // Level-triggered: a handler that leaves the input unread is called again.
    SocketPair sp;
    CallLog log;
    int fd = sp.fd[0];
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, &log), AE_OK);
    EXPECT_EQ(passNoWait(), 0);
    sp.makeReadable(0);
    EXPECT_EQ(passNoWait(), 1);
    EXPECT_EQ(passNoWait(), 1);
    char c;
    ASSERT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(passNoWait(), 0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"read", "read"}));
    aeDeleteFileEvent(el, fd, AE_READABLE);
}

TEST_F(LoopFixture, RemovingWritableClearsTheBarrier) {
    SocketPair sp;
    CallLog log;
    int fd = sp.fd[0];
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, &log), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE | AE_BARRIER, writeProc, &log), AE_OK);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_READABLE | AE_WRITABLE | AE_BARRIER);
    aeDeleteFileEvent(el, fd, AE_WRITABLE);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_READABLE);
    // Writable again without the barrier: normal order.
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE, writeProc, &log), AE_OK);
    sp.makeReadable(0);
    passNoWait();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"read", "write"}));
    aeDeleteFileEvent(el, fd, AE_READABLE | AE_WRITABLE);
}

// A read handler that removes the write interest of its own descriptor.
void readRemovesWrite(aeEventLoop *loop, int fd, void *data, int mask) {
    readProc(loop, fd, data, mask);
    aeDeleteFileEvent(loop, fd, AE_WRITABLE);
}

TEST_F(LoopFixture, HandlerRemovingWriteInterestPreventsWriteCall) {
    SocketPair sp;
    CallLog log;
    int fd = sp.fd[0];
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readRemovesWrite, &log), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE, writeProc, &log), AE_OK);
    sp.makeReadable(0);
    passNoWait();
    EXPECT_EQ(log.calls, std::vector<std::string>{"read"});
    aeDeleteFileEvent(el, fd, AE_READABLE);
}

// Each of two ready descriptors removes the other's interest when called.
struct PairOfReaders {
    int fd[2];
    std::vector<int> called;
};
void readRemovesTheOther(aeEventLoop *loop, int fd, void *data, int) {
    auto *p = static_cast<PairOfReaders *>(data);
    p->called.push_back(fd);
    aeDeleteFileEvent(loop, fd == p->fd[0] ? p->fd[1] : p->fd[0], AE_READABLE);
}

TEST_F(LoopFixture, HandlerRemovingAnotherReadyDescriptorPreventsItsCall) {
    // Both are ready in the same pass; whichever runs first unregisters the
    // other, whose handler must then not be called (its slot is re-read).
    SocketPair a, b;
    PairOfReaders p = {{a.fd[0], b.fd[0]}, {}};
    ASSERT_EQ(aeCreateFileEvent(el, a.fd[0], AE_READABLE, readRemovesTheOther, &p), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el, b.fd[0], AE_READABLE, readRemovesTheOther, &p), AE_OK);
    a.makeReadable(0);
    b.makeReadable(0);
    passNoWait();
    ASSERT_EQ(p.called.size(), 1u);
    int survivor = p.called[0];
    EXPECT_EQ(aeGetFileEvents(el, survivor), AE_READABLE);
    EXPECT_EQ(aeGetFileEvents(el, survivor == a.fd[0] ? b.fd[0] : a.fd[0]), AE_NONE);
    aeDeleteFileEvent(el, survivor, AE_READABLE);
}

TEST_F(LoopFixture, ErrorsAndHangupsFireOnlyRegisteredDirections) {
    // Peer gone: a read-only registration sees only readable.
    {
        SocketPair sp;
        CallLog log;
        close(sp.fd[1]);
        sp.fd[1] = -1;
        ASSERT_EQ(aeCreateFileEvent(el, sp.fd[0], AE_READABLE, readProc, &log), AE_OK);
        EXPECT_EQ(passNoWait(), 1);
        EXPECT_EQ(log.masks, std::vector<int>{AE_READABLE});
        aeDeleteFileEvent(el, sp.fd[0], AE_READABLE);
    }
    // Write end of a pipe whose reader is gone: an error, reported as writable.
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);
        CallLog log;
        ASSERT_EQ(aeCreateFileEvent(el, p[1], AE_WRITABLE, writeProc, &log), AE_OK);
        EXPECT_EQ(passNoWait(), 1);
        EXPECT_EQ(log.masks, std::vector<int>{AE_WRITABLE});
        aeDeleteFileEvent(el, p[1], AE_WRITABLE);
        close(p[1]);
    }
}

TEST_F(LoopFixture, KernelIsAskedOnlyWhenInterestChanges) {
    SocketPair sp;
    CallLog log;
    int fd = dup(sp.fd[0]);
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, &log), AE_OK);
    // Once the descriptor is closed any kernel call about it fails, so these
    // succeed only because the interest does not change.
    close(fd);
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, &log), AE_OK);
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_BARRIER, readProc, &log), AE_OK);
    // A real change is refused by the kernel and leaves the mask alone.
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE, writeProc, &log), AE_ERR);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_READABLE | AE_BARRIER);
    aeDeleteFileEvent(el, fd, AE_READABLE | AE_WRITABLE);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);

    // Removed completely, then added again (a fresh registration).
    fd = sp.fd[0];
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE | AE_WRITABLE, readProc, &log), AE_OK);
    aeDeleteFileEvent(el, fd, AE_READABLE | AE_WRITABLE);
    ASSERT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, &log), AE_OK);
    sp.makeReadable(0);
    EXPECT_EQ(passNoWait(), 1);
    EXPECT_EQ(log.masks, std::vector<int>{AE_READABLE});
    aeDeleteFileEvent(el, fd, AE_READABLE);
}

// A forked child's registrations stay its own once it detached: without
// that, the readiness instance both processes share would lose the parent's
// interest in the descriptor (the child's removal) and gain the child's.
TEST_F(LoopFixture, ChildDetachedAfterForkLeavesTheParentsRegistrationsAlone) {
    SocketPair readable, writable;
    CallLog log;
    ASSERT_EQ(aeCreateFileEvent(el, readable.fd[0], AE_READABLE, readProc, &log), AE_OK);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int ok = aeDetachAfterFork(el) == AE_OK && aeGetFileEvents(el, readable.fd[0]) == AE_NONE &&
                 el->maxfd == -1;
        // The child's own changes, on descriptors the parent also holds.
        aeDeleteFileEvent(el, readable.fd[0], AE_READABLE);
        ok = ok && aeCreateFileEvent(el, readable.fd[0], AE_WRITABLE, writeProc, &log) == AE_OK;
        ok = ok && aeCreateFileEvent(el, writable.fd[0], AE_WRITABLE, writeProc, &log) == AE_OK;
        // Its own loop serves what it registered.
        ok = ok && aeProcessEvents(el, AE_FILE_EVENTS | AE_DONT_WAIT) == 2;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent is still told of its readable descriptor, and of nothing else.
    readable.makeReadable(0);
    EXPECT_EQ(passNoWait(), 1);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"read"}));
    aeDeleteFileEvent(el, readable.fd[0], AE_READABLE);
}

TEST_F(LoopFixture, BackendDescriptorIsCloseOnExec) {
    int found = 0;
    DIR *d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
        char link[256], path[300];
        snprintf(path, sizeof(path), "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, link, sizeof(link) - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (strstr(link, "eventpoll")) {
            found++;
            EXPECT_TRUE(fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC);
        }
    }
    closedir(d);
    EXPECT_GE(found, 1);
}

TEST_F(LoopFixture, KernelRefusalLeavesMaskUnchanged) {
    // A regular file cannot be watched by epoll.
    char path[] = "/tmp/keldo-ae-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, readProc, nullptr), AE_ERR);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);
    EXPECT_EQ(el->maxfd, -1);
    close(fd);
}

// ---- Timers ----

struct TimerState {
    aeEventLoop *el = nullptr;
    int runs = 0;
    int finalized = 0;
    long long childId = -1;
    int childRuns = 0;
    std::vector<monotime> runTimes;
    int returnValue = AE_NOMORE;
};

int childTimer(aeEventLoop *, long long, void *data) {
    static_cast<TimerState *>(data)->childRuns++;
    return AE_NOMORE;
}

int parentTimer(aeEventLoop *loop, long long, void *data) {
    auto *st = static_cast<TimerState *>(data);
    st->runs++;
    st->childId = aeCreateTimeEvent(loop, 0, childTimer, st, nullptr);
    return AE_NOMORE;
}

int countingTimer(aeEventLoop *, long long, void *data) {
    auto *st = static_cast<TimerState *>(data);
    st->runs++;
    st->runTimes.push_back(getMonotonicUs());
    return st->returnValue;
}

void countFinalizer(aeEventLoop *, void *data) { static_cast<TimerState *>(data)->finalized++; }

TEST_F(LoopFixture, TimerCreatedInCallbackWaitsForNextPass) {
    TimerState st;
    aeCreateTimeEvent(el, 0, parentTimer, &st, nullptr);
    EXPECT_EQ(aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(st.runs, 1);
    EXPECT_EQ(st.childRuns, 0);
    EXPECT_EQ(aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(st.childRuns, 1);
}

// Deletes itself, then runs a nested pass (as long operations do to serve
// events while busy): the running timer must survive the nested pass.
int selfDeletingTimer(aeEventLoop *loop, long long id, void *data) {
    auto *st = static_cast<TimerState *>(data);
    st->runs++;
    EXPECT_EQ(aeDeleteTimeEvent(loop, id), AE_OK);
    aeProcessEvents(loop, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(st->finalized, 0);
    return 1000;
}

TEST_F(LoopFixture, SelfDeletingTimerIsFinalizedOnceAfterItReturns) {
    TimerState st;
    long long id = aeCreateTimeEvent(el, 0, selfDeletingTimer, &st, countFinalizer);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(st.runs, 1);
    EXPECT_EQ(st.finalized, 0); // still marked deleted; freed by a later pass
    EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_ERR);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(st.finalized, 1);
    EXPECT_EQ(st.runs, 1);
    EXPECT_EQ(el->timeEventHead, nullptr);
}

TEST_F(LoopFixture, TimerReturningDelayRunsAgainNoSoonerThanThat) {
    TimerState st;
    st.returnValue = 100;
    aeCreateTimeEvent(el, 0, countingTimer, &st, nullptr);
    monotime start = getMonotonicUs();
    while (st.runs < 2 && getMonotonicUs() - start < 3000000) aeProcessEvents(el, AE_ALL_EVENTS);
    ASSERT_EQ(st.runs, 2);
    EXPECT_GE(st.runTimes[1] - st.runTimes[0], 100000u);
}

TEST_F(LoopFixture, WaitIsRoundedUpSoOnePassReachesTheTimer) {
    // Fractions of a millisecond must not make the loop wake just before the
    // timer and spin; one blocking pass has to run it.
    for (int ms : {1, 2, 3, 7}) {
        SCOPED_TRACE(ms);
        TimerState st;
        long long id = aeCreateTimeEvent(el, ms, countingTimer, &st, nullptr);
        EXPECT_EQ(aeProcessEvents(el, AE_ALL_EVENTS), 1);
        EXPECT_EQ(st.runs, 1);
        aeDeleteTimeEvent(el, id);
        aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    }
}

TEST_F(LoopFixture, DeleteTimerBeforeItRunsCallsFinalizerOnly) {
    TimerState st;
    long long id = aeCreateTimeEvent(el, 0, countingTimer, &st, countFinalizer);
    EXPECT_EQ(aeDeleteTimeEvent(el, id), AE_OK);
    EXPECT_EQ(aeDeleteTimeEvent(el, 12345), AE_ERR);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(st.runs, 0);
    EXPECT_EQ(st.finalized, 1);
}

TEST_F(LoopFixture, HugeDelayDoesNotWrapToDue) {
    TimerState st;
    aeCreateTimeEvent(el, LLONG_MAX, countingTimer, &st, nullptr);
    aeProcessEvents(el, AE_TIME_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(st.runs, 0);
}

TEST_F(LoopFixture, TimerIdsIncreaseFromZero) {
    TimerState st;
    EXPECT_EQ(aeCreateTimeEvent(el, 1000, countingTimer, &st, nullptr), 0);
    EXPECT_EQ(aeCreateTimeEvent(el, 1000, countingTimer, &st, nullptr), 1);
    // Loop deletion frees pending timers without finalizers (checked by ASan).
}

struct HookState {
    int before = 0, after = 0;
};
HookState *gHooks;
void beforeHook(aeEventLoop *) { gHooks->before++; }
void afterHook(aeEventLoop *) { gHooks->after++; }

TEST_F(LoopFixture, EmptyNonWaitingPassReturnsAtOnceWithoutHooks) {
    HookState hs;
    gHooks = &hs;
    aeSetBeforeSleepProc(el, beforeHook);
    aeSetAfterSleepProc(el, afterHook);
    EXPECT_EQ(aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT | AE_CALL_BEFORE_SLEEP | AE_CALL_AFTER_SLEEP),
              0);
    EXPECT_EQ(hs.before, 0);
    EXPECT_EQ(hs.after, 0);
    EXPECT_EQ(aeProcessEvents(el, 0), 0);
}

int stopAfterThree(aeEventLoop *loop, long long, void *data) {
    auto *st = static_cast<TimerState *>(data);
    if (++st->runs == 3) aeStop(loop);
    return 1;
}

TEST_F(LoopFixture, MainRunsUntilStoppedAndCallsHooks) {
    HookState hs;
    gHooks = &hs;
    aeSetBeforeSleepProc(el, beforeHook);
    aeSetAfterSleepProc(el, afterHook);
    TimerState st;
    aeCreateTimeEvent(el, 1, stopAfterThree, &st, nullptr);
    aeMain(el);
    EXPECT_EQ(st.runs, 3);
    EXPECT_GE(hs.before, 3);
    EXPECT_EQ(hs.before, hs.after);
}

TEST_F(LoopFixture, LoopWideDontWaitForcesZeroWait) {
    TimerState st;
    aeCreateTimeEvent(el, 10000, countingTimer, &st, nullptr);
    aeSetDontWait(el, 1);
    monotime start = getMonotonicUs();
    EXPECT_EQ(aeProcessEvents(el, AE_ALL_EVENTS), 0);
    EXPECT_LT(getMonotonicUs() - start, 1000000u);
    aeSetDontWait(el, 0);
    EXPECT_EQ(el->flags & AE_DONT_WAIT, 0);
}

TEST(AeWait, ReportsReadinessTimeoutAndErrors) {
    SocketPair sp;
    EXPECT_EQ(aeWait(sp.fd[0], AE_WRITABLE, 100), AE_WRITABLE);
    EXPECT_EQ(aeWait(sp.fd[0], AE_READABLE, 20), 0);
    sp.makeReadable(0);
    EXPECT_EQ(aeWait(sp.fd[0], AE_READABLE | AE_WRITABLE, 100), AE_READABLE | AE_WRITABLE);
    // Hang-up counts as writable.
    close(sp.fd[0]);
    sp.fd[0] = -1;
    EXPECT_EQ(aeWait(sp.fd[1], AE_READABLE, 100) & AE_WRITABLE, AE_WRITABLE);
    // A closed descriptor is an error, not a time-out.
    int fd = dup(sp.fd[1]);
    close(fd);
    EXPECT_EQ(aeWait(fd, AE_READABLE, 10), -1);
}

} // namespace
