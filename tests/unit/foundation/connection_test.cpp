/*
 * Drives the connection layer over real loopback and Unix sockets. For each test the fixture puts
 * its own event loop into the layer and opens a listener; it can then build both ends of a
 * connection. It closes the raw client descriptors itself, while the server-side connection is
 * closed by the test or by one of its handlers. Handlers leave their results in a record on the
 * test's stack, reached through the connection's private data, and runUntil turns the loop until
 * that record shows progress. Blocking calls are judged by their result and by elapsed monotonic
 * time, some of them under a storm of signals.
 */
#include "foundation/io/connection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/io/anet.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/zmalloc.h"
#include "unit/signal_storm.h"

namespace {

// Whole milliseconds, rounded down: 1999 microseconds count as 1.
long long elapsedMsSince(monotime start) { return (long long)((getMonotonicUs() - start) / 1000); }

// The listeners are opened with port 0, which lets the kernel choose a free port, so the real
// number has to be read back from the socket.
int localPort(int fd) {
    char ip[NET_IP_STR_LEN];
    int port = -1;
    anetFdToString(fd, ip, sizeof(ip), &port, FD_TO_SOCK_NAME);
    return port;
}

// A loopback listener plus helpers to make accepted connections.
struct ConnFixture : ::testing::Test {
    aeEventLoop *el = nullptr;
    // -1 means that no listener is open, and TearDown then skips the close.
    int listener = -1;
    int port = 0;
    // Descriptors that TearDown closes. A test that closes one earlier must also take it out of
    // this list.
    std::vector<int> rawFds;
    aeEventLoop *previous_el = nullptr; // the connection layer's, put back

    void SetUp() override {
        el = aeCreateEventLoop(1024);
        ASSERT_NE(el, nullptr);
        // The old loop has to be saved before the next line replaces it, or TearDown could not put
        // it back.
        previous_el = connGetEventLoop();
        connSetEventLoop(el);
        char err[ANET_ERR_LEN];
        listener = anetTcpServer(err, 0, "127.0.0.1", 511);
        ASSERT_GE(listener, 0) << err;
        port = localPort(listener);
    }
    void TearDown() override {
        for (int fd : rawFds) close(fd);
        if (listener != -1) close(listener);
        // The layer gets its former loop back before this one is deleted, so it is never left
        // pointing at a freed loop.
        connSetEventLoop(previous_el);
        aeDeleteEventLoop(el);
    }
    // A blocking client socket connected to the listener (kept until teardown).
    int rawClient() {
        int fd = anetTcpNonBlockConnect(nullptr, "127.0.0.1", port);
        EXPECT_GE(fd, 0);
        // The connect was only started above. The kernel completes it through the listener's
        // queue, so it becomes writable although nobody has called accept yet.
        EXPECT_EQ(aeWait(fd, AE_WRITABLE, 2000), AE_WRITABLE);
        anetBlock(nullptr, fd);
        rawFds.push_back(fd);
        return fd;
    }
    // The server side of a new client, in the accepting state.
    connection *acceptOne(int *clientFd) {
        *clientFd = rawClient();
        // The client is already connected at this point, so a connection is waiting in the queue.
        int fd = anetTcpAccept(nullptr, listener, nullptr, 0, nullptr);
        EXPECT_GE(fd, 0);
        // Tests that read without data or fill the send buffer depend on this: they expect EAGAIN,
        // not a call that hangs.
        anetNonBlock(nullptr, fd);
        return connCreateAcceptedSocket(fd);
    }
    // Runs non-waiting passes until done() or about two seconds passed.
    template <typename F> void runUntil(F done) {
        // Gives up silently after the time limit, so callers must check the outcome themselves.
        // The condition is tested between passes, and one pass may run several handlers.
        monotime start = getMonotonicUs();
        while (!done() && elapsedMsSince(start) < 2000) {
            aeProcessEvents(el, AE_ALL_EVENTS | AE_DONT_WAIT);
            usleep(1000);
        }
    }
};

// Attached to a connection as its private data without being owned by it, so it must outlive the
// last handler call.
struct Recorder {
    std::vector<std::string> calls;
    bool closeInRead = false;
    // Set from inside onRead, because the connection may be gone by the time the test looks.
    bool sawScheduledClose = false;
};

Recorder *rec(connection *conn) { return static_cast<Recorder *>(connGetPrivateData(conn)); }

// Leaves the received bytes unread; the tests that use it only care about which handlers ran and
// in what order.
void onRead(connection *conn) {
    Recorder *r = rec(conn);
    r->calls.push_back("read");
    if (r->closeInRead) {
        connClose(conn);
        // Still a valid record until this handler returns.
        r->sawScheduledClose = (conn->flags & CONN_FLAG_CLOSE_SCHEDULED) && conn->fd == -1;
    }
}
void onWrite(connection *conn) { rec(conn)->calls.push_back("write"); }
void onAcceptNoop(connection *conn) {}
// Closes the connection while connAccept is still running, which connAccept must report as a
// failure.
void onAcceptClose(connection *conn) { connClose(conn); }

TEST_F(ConnFixture, AcceptMovesToConnectedOnlyOnce) {
    int cfd;
    connection *conn = acceptOne(&cfd);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ACCEPTING);
    EXPECT_EQ(connGetType(conn), CONN_TYPE_SOCKET);
    EXPECT_EQ(connAccept(conn, onAcceptNoop), C_OK);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    // The state has already left accepting, so a second accept is refused.
    EXPECT_EQ(connAccept(conn, onAcceptNoop), C_ERR);
    connClose(conn);
}

TEST_F(ConnFixture, AcceptHandlerClosingMakesAcceptFail) {
    size_t before = zmalloc_used_memory();
    int cfd;
    connection *conn = acceptOne(&cfd);
    EXPECT_EQ(connAccept(conn, onAcceptClose), C_ERR);
    // Deferred: the record is still there, its descriptor already closed.
    EXPECT_TRUE(conn->flags & CONN_FLAG_CLOSE_SCHEDULED);
    EXPECT_EQ(conn->fd, -1);
    // The close in the handler only scheduled the release. No event loop pass is involved here, so
    // the caller finishes it with a close of its own.
    connClose(conn); // frees it
    EXPECT_EQ(zmalloc_used_memory(), before);
    // The peer sees the close.
    char c;
    // The client socket is blocking, so the read waits for the close to arrive; 0 is end of
    // stream.
    EXPECT_EQ(read(cfd, &c, 1), 0);
}

TEST_F(ConnFixture, CloseInsideReadHandlerSkipsWriteHandlerAndFreesAfterwards) {
    size_t before = zmalloc_used_memory();
    int cfd;
    connection *conn = acceptOne(&cfd);
    ASSERT_EQ(connAccept(conn, onAcceptNoop), C_OK);
    Recorder r;
    r.closeInRead = true;
    connSetPrivateData(conn, &r);
    ASSERT_EQ(connSetReadHandler(conn, onRead), C_OK);
    ASSERT_EQ(connSetWriteHandler(conn, onWrite), C_OK);
    EXPECT_TRUE(connHasReadHandler(conn));
    EXPECT_TRUE(connHasWriteHandler(conn));
    // The socket is writable from the start, and this byte makes it readable as well. Both
    // handlers are then due, so a missing "write" shows that it was skipped.
    ASSERT_EQ(write(cfd, "x", 1), 1);
    // The read handler closes the connection during this call, so conn must not be used
    // afterwards.
    runUntil([&] { return !r.calls.empty(); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"read"});
    EXPECT_TRUE(r.sawScheduledClose);
    EXPECT_EQ(zmalloc_used_memory(), before); // freed once the handler returned
    // The fixture's listener is never registered with the loop, so without this connection no
    // descriptor is left in it.
    EXPECT_EQ(el->maxfd, -1);                 // and unregistered
}

TEST_F(ConnFixture, BarrierOrderAndRepeatedHandler) {
    struct Case {
        const char *name;
        int barrier;
        std::vector<std::string> expected;
    } cases[] = {
        {"no barrier", 0, {"read", "write"}},
        {"barrier", 1, {"write", "read"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int cfd;
        connection *conn = acceptOne(&cfd);
        ASSERT_EQ(connAccept(conn, onAcceptNoop), C_OK);
        // A new record for each case, so calls starts empty. It lives until after the connClose at
        // the end of the loop body.
        Recorder r;
        connSetPrivateData(conn, &r);
        ASSERT_EQ(connSetReadHandler(conn, onRead), C_OK);
        ASSERT_EQ(connSetWriteHandlerWithBarrier(conn, onWrite, c.barrier), C_OK);
        // The same handler again with the other barrier value changes nothing.
        ASSERT_EQ(connSetWriteHandlerWithBarrier(conn, onWrite, !c.barrier), C_OK);
        // The double negation turns the flag bit into 0 or 1, so that it can be compared with the
        // case's barrier value.
        EXPECT_EQ(!!(conn->flags & CONN_FLAG_WRITE_BARRIER), !!c.barrier);
        // The loop's own barrier bit is never used.
        EXPECT_EQ(aeGetFileEvents(el, conn->fd), AE_READABLE | AE_WRITABLE);
        ASSERT_EQ(write(cfd, "x", 1), 1);
        runUntil([&] { return r.calls.size() >= 2; });
        // The last pass may have added more than was waited for, so only the first two calls are
        // compared.
        EXPECT_EQ(std::vector<std::string>(r.calls.begin(), r.calls.begin() + 2), c.expected);
        // Removing the handlers removes the interest.
        ASSERT_EQ(connSetWriteHandler(conn, nullptr), C_OK);
        ASSERT_EQ(connSetReadHandler(conn, nullptr), C_OK);
        EXPECT_EQ(aeGetFileEvents(el, conn->fd), AE_NONE);
        connClose(conn);
    }
}

TEST_F(ConnFixture, ReadWriteStatesAndErrors) {
    int cfd;
    connection *conn = acceptOne(&cfd);
    ASSERT_EQ(connAccept(conn, onAcceptNoop), C_OK);
    char buf[16];
    // Nothing to read yet: -1 with EAGAIN, state unchanged.
    EXPECT_EQ(connRead(conn, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    EXPECT_EQ(connWrite(conn, "ping", 4), 4);
    EXPECT_EQ(read(cfd, buf, 4), 4);
    EXPECT_EQ(write(cfd, "pong", 4), 4);
    ASSERT_EQ(aeWait(conn->fd, AE_READABLE, 1000), AE_READABLE);
    EXPECT_EQ(connRead(conn, buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    // Peer closes: end of stream moves to closed.
    shutdown(cfd, SHUT_WR);
    // The mask ignores other event bits that may be reported together with the end of stream.
    ASSERT_EQ(aeWait(conn->fd, AE_READABLE, 1000) & AE_READABLE, AE_READABLE);
    EXPECT_EQ(connRead(conn, buf, sizeof(buf)), 0);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CLOSED);
    connClose(conn);

    // A hard write failure moves a connected connection to the error state.
    conn = acceptOne(&cfd);
    ASSERT_EQ(connAccept(conn, onAcceptNoop), C_OK);
    struct linger lg = {1, 0}; // close with a reset
    setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(cfd);
    // The descriptor is closed already. If it stayed in the list, TearDown would close the same
    // number again, which may belong to another file by then.
    rawFds.erase(std::find(rawFds.begin(), rawFds.end(), cfd));
    aeWait(conn->fd, AE_READABLE, 1000);
    int r;
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    // Writing to a broken socket raises SIGPIPE, which by default ends the process. It is ignored
    // for the loop below, and the former action is restored after it.
    sigaction(SIGPIPE, &ignore, &previous);
    // The first writes may still succeed if the reset has not been noticed, so it goes on until
    // one fails.
    while ((r = connWrite(conn, "x", 1)) > 0) {}
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    // Either code can come first: ECONNRESET reports the reset itself, EPIPE a write after the
    // socket is already shut.
    EXPECT_TRUE(conn->last_errno == ECONNRESET || conn->last_errno == EPIPE) << conn->last_errno;
    EXPECT_STREQ(connGetLastError(conn), strerror(conn->last_errno));
    connClose(conn);
}

// Reads and writes that block on a socket with a receive or send time-out
// are never restarted after a signal handler, SA_RESTART or not. connRead and
// connWrite give -1 with EINTR and leave the state alone; connBlockingRead
// and connBlockingWrite go on for what the socket's time-out leaves, then
// give EAGAIN as the socket's own time-out does, and keep the time-out.
TEST_F(ConnFixture, BlockingCallsUnderSignals) {
    enum Play { kLate, kNever };
    struct Case {
        const char *name;
        bool write;
        Play play;
        long long timeout_ms; // the socket's
        int expected;         // -1: EAGAIN
        // Limits for the measured time. The late cases allow 250 ms instead of 300 because the
        // peer's sleep begins before the clock is read. In the other two, starting the full 300 ms
        // again after each signal would overrun the upper limit.
        long long at_least_ms, below_ms;
    } cases[] = {
        {"bytes come after 300 ms", false, kLate, 5000, 5, 250, 4000},
        {"the peer reads after 300 ms", true, kLate, 5000, 1, 250, 4000},
        {"nothing comes within the time-out", false, kNever, 300, -1, 280, 2000},
        {"nothing is read within the time-out", true, kNever, 300, -1, 280, 2000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int cfd = fds[1];
        rawFds.push_back(cfd);
        anetRecvTimeout(nullptr, cfd, 2000); // bounds the peer's own reads
        // Needed for filling the send buffer: on a blocking socket the last write would hang
        // instead of giving EAGAIN.
        anetNonBlock(nullptr, fds[0]);
        connection *conn = connCreateAcceptedSocket(fds[0]);
        ASSERT_EQ(connAccept(conn, onAcceptNoop), C_OK);
        size_t filled = 0;
        if (k.write) {
            // The send buffer is full before the write starts.
            char chunk[65536] = {};
            int n;
            while ((n = connWrite(conn, chunk, sizeof(chunk))) > 0) filled += (size_t)n;
            ASSERT_EQ(errno, EAGAIN);
        }
        // The socket time-outs set next only matter for calls that block.
        connBlock(conn);
        if (k.write)
            connSendTimeout(conn, k.timeout_ms);
        else
            connRecvTimeout(conn, k.timeout_ms);
        std::thread peer([&] {
            // The peer's end stays open, so the call under test sees silence and not an end of
            // stream.
            if (k.play == kNever) return;
            usleep(300000);
            if (!k.write) {
                (void)!write(cfd, "hello", 5);
                return;
            }
            char buf[65536];
            size_t got = 0;
            ssize_t n;
            while (got < filled + 1 && (n = read(cfd, buf, sizeof(buf))) > 0) got += (size_t)n;
        });
        char buf[16];
        int n, err, delivered;
        long long took;
        {
            keldotest::SignalStorm storm;
            monotime start = getMonotonicUs();
            errno = 0;
            n = k.write ? connBlockingWrite(conn, "x", 1) : connBlockingRead(conn, buf, sizeof(buf));
            // Saved at once, since the calls that follow may change errno.
            err = errno;
            took = elapsedMsSince(start);
            delivered = storm.Delivered();
        }
        // The thread uses this iteration's variables by reference, so it must finish before they
        // go out of scope.
        peer.join();
        // Shows that signals really arrived during the call; without them the case would pass
        // without testing anything.
        EXPECT_GT(delivered, 10);
        EXPECT_EQ(n, k.expected) << strerror(err);
        if (k.expected == -1) {
            EXPECT_EQ(err, EAGAIN);
        }
        if (!k.write && k.play == kLate) {
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
        EXPECT_GE(took, k.at_least_ms);
        EXPECT_LT(took, k.below_ms);
        EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
        struct timeval tv;
        socklen_t len = sizeof(tv);
        ASSERT_EQ(getsockopt(conn->fd, SOL_SOCKET, k.write ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &len), 0);
        // 300 ms comes back as 0 s and 300000 us, giving 0 + 300. A call that shortened the
        // time-out to the time left and did not restore it would fail here.
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, k.timeout_ms);
        connClose(conn);
    }

    // One plain read interrupted: EINTR, and the connection stays connected.
    int cfd;
    connection *conn = acceptOne(&cfd);
    ASSERT_EQ(connAccept(conn, onAcceptNoop), C_OK);
    connBlock(conn);
    connRecvTimeout(conn, 2000);
    char buf[4];
    int n, err;
    {
        keldotest::SignalStorm storm;
        errno = 0;
        n = connRead(conn, buf, sizeof(buf));
        err = errno;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);

    // A blocking read with a stop flag: it ends at the first signal after the
    // flag is set (EINTR), and at once when the flag was set before it.
    static volatile sig_atomic_t stop;
    // A static keeps its value if the test runs more than once in the same process, so it is
    // cleared here.
    stop = 0;
    monotime start;
    long long took;
    {
        keldotest::SignalStorm storm;
        std::thread setter([] {
            usleep(200000);
            stop = 1;
        });
        start = getMonotonicUs();
        errno = 0;
        n = connBlockingRead(conn, buf, sizeof(buf), &stop);
        err = errno;
        took = elapsedMsSince(start);
        setter.join();
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_GE(took, 190);
    // Well below the socket's 2000 ms, so it was the flag that ended the read and not the
    // time-out.
    EXPECT_LT(took, 1500);
    start = getMonotonicUs();
    // The storm is over and the flag is still set, so the call has to check the flag before it
    // waits.
    n = connBlockingRead(conn, buf, sizeof(buf), &stop);
    EXPECT_EQ(n, -1);
    EXPECT_LT(elapsedMsSince(start), 100);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    connClose(conn);
}

// The starting values show whether the handler ran: calls stays 0 and state stays -1 until then.
struct ConnectResult {
    int calls = 0;
    int state = -1;
    int lastErrno = 0;
};

void onConnect(connection *conn) {
    auto *r = static_cast<ConnectResult *>(connGetPrivateData(conn));
    r->calls++;
    r->state = connGetState(conn);
    r->lastErrno = conn->last_errno;
}

TEST_F(ConnFixture, NonBlockingConnect) {
    connection *conn = connCreateSocket();
    EXPECT_EQ(conn->fd, -1);
    EXPECT_EQ(connGetState(conn), CONN_STATE_NONE);
    ConnectResult res;
    connSetPrivateData(conn, &res);
    ASSERT_EQ(connConnect(conn, "127.0.0.1", port, nullptr, onConnect), C_OK);
    // The result is delivered by the event loop, so the state is still connecting until runUntil
    // has made a pass.
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTING);
    runUntil([&] { return res.calls > 0; });
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.state, CONN_STATE_CONNECTED);
    // No write handler: the writable interest used for the connect is gone.
    EXPECT_EQ(aeGetFileEvents(el, conn->fd), AE_NONE);
    EXPECT_EQ(conn->conn_handler, nullptr);
    char ip[NET_IP_STR_LEN];
    int peerPort;
    EXPECT_EQ(connPeerToString(conn, ip, sizeof(ip), &peerPort), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(peerPort, port);
    connClose(conn);

    // A refused port: the handler sees the error state and the refusal.
    int ls = anetTcpServer(nullptr, 0, "127.0.0.1", 1);
    int freePort = localPort(ls);
    close(ls);
    conn = connCreateSocket();
    ConnectResult refused;
    connSetPrivateData(conn, &refused);
    // The refusal may be known at once or only when the loop reports it, so both outcomes are
    // accepted, with the same state and error code.
    if (connConnect(conn, "127.0.0.1", freePort, nullptr, onConnect) == C_OK) {
        runUntil([&] { return refused.calls > 0; });
        EXPECT_EQ(refused.state, CONN_STATE_ERROR);
        EXPECT_EQ(refused.lastErrno, ECONNREFUSED);
    } else {
        EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
        EXPECT_EQ(conn->last_errno, ECONNREFUSED);
    }
    connClose(conn);
}

TEST_F(ConnFixture, BlockingConnect) {
    connection *conn = connCreateSocket();
    // No loop pass is made in this test; the call itself waits for the connection, for up to 2000
    // ms.
    ASSERT_EQ(connBlockingConnect(conn, "127.0.0.1", port, 2000), C_OK);
    EXPECT_EQ(connGetState(conn), CONN_STATE_CONNECTED);
    connClose(conn);

    // Refused: an error even though the socket reports writable.
    int ls = anetTcpServer(nullptr, 0, "127.0.0.1", 1);
    int freePort = localPort(ls);
    close(ls);
    conn = connCreateSocket();
    EXPECT_EQ(connBlockingConnect(conn, "127.0.0.1", freePort, 2000), C_ERR);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    EXPECT_EQ(conn->last_errno, ECONNREFUSED);
    EXPECT_STREQ(connGetLastError(conn), "Connection refused");
    connClose(conn);
}

TEST_F(ConnFixture, BlockingConnectToFullAcceptQueueTimesOut) {
    // A loopback listener that never accepts, with its queue filled: further
    // connection requests are dropped, so the connect cannot complete.
    int full = anetTcpServer(nullptr, 0, "127.0.0.1", 0);
    ASSERT_GE(full, 0);
    int fullPort = localPort(full);
    std::vector<int> fillers;
    // These connects must not block, because those that find the queue full never complete.
    for (int i = 0; i < 4; i++) fillers.push_back(anetTcpNonBlockConnect(nullptr, "127.0.0.1", fullPort));
    // Gives the fillers time to take up the queue before the timed connect starts.
    usleep(50000);

    connection *conn = connCreateSocket();
    monotime start = getMonotonicUs();
    EXPECT_EQ(connBlockingConnect(conn, "127.0.0.1", fullPort, 200), C_ERR);
    long long took = elapsedMsSince(start);
    EXPECT_EQ(conn->last_errno, ETIMEDOUT);
    EXPECT_EQ(connGetState(conn), CONN_STATE_ERROR);
    EXPECT_GE(took, 150);
    // The upper limit shows that the 200 ms argument applied, since the kernel's own connect
    // time-out is far longer.
    EXPECT_LT(took, 1500);
    EXPECT_GE(conn->fd, 0); // kept until the close
    connClose(conn);
    for (int fd : fillers)
        if (fd >= 0) close(fd);
    close(full);
}

TEST_F(ConnFixture, AccessorsWithoutDescriptor) {
    char buf[32];
    EXPECT_STREQ(connGetInfo(nullptr, buf, sizeof(buf)), "fd=-1");
    connection *conn = connCreateSocket();
    EXPECT_STREQ(connGetInfo(conn, buf, sizeof(buf)), "fd=-1");
    EXPECT_STREQ(connGetInfo(conn, buf, 4), "fd"); // at most length - 2 characters
    EXPECT_EQ(connBlock(conn), -1);
    EXPECT_EQ(connNonBlock(conn), -1);
    EXPECT_EQ(connEnableTcpNoDelay(conn), -1);
    EXPECT_EQ(connDisableTcpNoDelay(conn), -1);
    EXPECT_EQ(connKeepAlive(conn, 10), -1);
    char ip[NET_IP_STR_LEN];
    // A value other than 0, so the check below proves that the failed call wrote to the port.
    int p = 5;
    EXPECT_EQ(connPeerToString(nullptr, ip, sizeof(ip), &p), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(p, 0);
    EXPECT_EQ(connSockName(conn, ip, sizeof(ip), &p), -1);
    connFormatFdAddr(nullptr, buf, sizeof(buf), FD_TO_PEER_NAME);
    EXPECT_STREQ(buf, "?:0");
    connClose(conn);

    // TLS is not available and says so quietly.
    tlsInit();
    EXPECT_EQ(tlsConfigure(nullptr), C_OK);
    EXPECT_EQ(connCreateTLS(), nullptr);
    // The descriptor number is arbitrary, as no connection comes back for it.
    EXPECT_EQ(connCreateAcceptedTLS(3, 0), nullptr);
    EXPECT_EQ(tlsHasPendingData(), 0);
    EXPECT_EQ(tlsProcessPendingData(), 0);
    EXPECT_EQ(connTLSGetPeerCert(nullptr), nullptr);
    tlsCleanup();
}

TEST_F(ConnFixture, UnixPeerFormatsAsUnixSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // connAccept is never called here; looking up the peer address needs only the descriptor.
    connection *conn = connCreateAcceptedSocket(sv[0]);
    char ip[NET_IP_STR_LEN];
    int p = 9;
    EXPECT_EQ(connPeerToString(conn, ip, sizeof(ip), &p), 0);
    EXPECT_STREQ(ip, "/unixsocket");
    EXPECT_EQ(p, 0);
    char buf[32];
    connFormatFdAddr(conn, buf, sizeof(buf), FD_TO_PEER_NAME);
    EXPECT_STREQ(buf, "/unixsocket:0");
    connClose(conn);
    // This end was not added to rawFds, so the test closes it itself; connClose took care of the
    // other.
    close(sv[1]);
}

} // namespace
