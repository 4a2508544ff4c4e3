// The asynchronous layer, driven by a small poll loop over its hooks, with a
// loopback peer that plays the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tarlink/async.h"
#include "tarlink/tl_dict.h"

namespace {

// What the hooks and callbacks saw.
struct State {
    // Null means the context is gone: runUntil() stops on it, TearDown() then skips the free, and
    // many tests wait for it.
    keldoAsyncContext *ac = nullptr; // cleared by the cleanup hook
    // This flag and the next hold the interest the library last asked for through the hooks;
    // runUntil() turns them into poll events.
    bool reading = false;
    bool writing = false;
    int cleanups = 0;
    int timers = 0;
    std::vector<int> connects;        // statuses given to onConnect
    std::vector<int> disconnects;     // statuses given to onDisconnect
    std::string disconnectError;      // "code:text" seen by the last onDisconnect
    std::string connectError;         // "code:text" of c when onConnect got an error
    std::vector<std::string> replies; // "tag:reply" per callback call
    std::vector<std::string> pushes;
    int dataCleanups = 0;
    // The two InCallback flags work once: onReply() clears them before it acts. The four connect
    // flags below stay set until the State is replaced.
    bool freeInCallback = false;
    bool disconnectInCallback = false;
    bool freeInConnect = false;
    bool disconnectInConnect = false;
    bool freeOnConnectError = false;
    bool disconnectOnConnectError = false;
};
// The state of the running test, for callbacks that are not handed it. It must be set for as long
// as a context can still run callbacks, its release included.
State *g;

void hookAddRead(void *d) { ((State *)d)->reading = true; }
void hookDelRead(void *d) { ((State *)d)->reading = false; }
void hookAddWrite(void *d) { ((State *)d)->writing = true; }
void hookDelWrite(void *d) { ((State *)d)->writing = false; }
// Forgetting the context here keeps the loop and TearDown() from touching it after its release.
// Clearing the interest flags also stops runUntil() from calling the write handler in the same
// pass.
void hookCleanup(void *d) {
    auto *s = (State *)d;
    s->reading = s->writing = false;
    s->cleanups++;
    s->ac = nullptr;
}
// Only counts. No timer ever fires from the loop, so a test that wants a time-out calls
// keldoAsyncHandleTimeout() itself.
void hookTimer(void *d, struct timeval tv) { ((State *)d)->timers++; }

void onConnect(const keldoAsyncContext *ac, int status) {
    g->connects.push_back(status);
    // The error text is copied before the lines below may release the context it lives in.
    if (status != KELDO_OK) g->connectError = std::to_string(ac->c.err) + ":" + ac->c.errstr;
    if (status == KELDO_OK && g->freeInConnect) keldoAsyncFree((keldoAsyncContext *)ac);
    if (status == KELDO_OK && g->disconnectInConnect) keldoAsyncDisconnect((keldoAsyncContext *)ac);
    if (status != KELDO_OK && g->freeOnConnectError) keldoAsyncFree((keldoAsyncContext *)ac);
    if (status != KELDO_OK && g->disconnectOnConnectError) keldoAsyncDisconnect((keldoAsyncContext *)ac);
}
void onDisconnect(const keldoAsyncContext *ac, int status) {
    g->disconnects.push_back(status);
    // The text is read only when there is an error, so a clean disconnect gives exactly "0:".
    g->disconnectError = std::to_string(ac->err) + ":" + (ac->err ? ac->errstr : "");
}
void onData(void *data) { g->dataCleanups++; }

// Turns a reply into text that tests can compare. A null reply gives "none" and a nil sent by the
// server gives "nil", so the two cannot be confused. Types not named in the switch are read as
// lists of elements, recursively: an invalidate push holding a list with k becomes "[invalidate
// [k]]".
std::string describe(const keldoReply *r) {
    if (r == nullptr) return "none";
    switch (r->type) {
        case KELDO_REPLY_STRING:
        case KELDO_REPLY_STATUS: return std::string(r->str, r->len);
        case KELDO_REPLY_ERROR: return "err:" + std::string(r->str, r->len);
        case KELDO_REPLY_INTEGER: return std::to_string(r->integer);
        case KELDO_REPLY_NIL: return "nil";
        default: {
            std::string out = "[";
            for (size_t i = 0; i < r->elements; i++) out += (i ? " " : "") + describe(r->element[i]);
            return out + "]";
        }
    }
}

// privdata must be a zero-terminated tag. Releasing a context calls the callbacks still pending
// with a null reply, so the flags act on real replies only.
void onReply(keldoAsyncContext *ac, void *reply, void *privdata) {
    g->replies.push_back(std::string((const char *)privdata) + ":" + describe((keldoReply *)reply));
    if (g->freeInCallback && reply != nullptr) {
        // Cleared before the call, so that no later callback asks for the release a second time.
        g->freeInCallback = false;
        keldoAsyncFree(ac);
    }
    if (g->disconnectInCallback && reply != nullptr) {
        g->disconnectInCallback = false;
        keldoAsyncDisconnect(ac);
    }
}

// A push has no privdata and so no tag; keeping it apart from replies lets a test check which of
// the two ways a message took.
void onPush(keldoAsyncContext *ac, void *reply) { g->pushes.push_back(describe((keldoReply *)reply)); }

// The same State serves as the hooks' data and as the context's own data, so one release must
// raise both cleanups and dataCleanups by one.
void attach(State *s, keldoAsyncContext *ac) {
    s->ac = ac;
    ac->ev.data = s;
    ac->ev.addRead = hookAddRead;
    ac->ev.delRead = hookDelRead;
    ac->ev.addWrite = hookAddWrite;
    ac->ev.delWrite = hookDelWrite;
    ac->ev.cleanup = hookCleanup;
    ac->ev.scheduleTimer = hookTimer;
    ac->data = s;
    ac->dataCleanup = onData;
}

// Runs the loop until pred() holds (or the context is gone); bounded.
bool runUntil(State *s, const std::function<bool()> &pred, int ms = 5000) {
    // A steady clock keeps the limit right when the system time is changed during a run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        // The predicate is asked first, so waiting for the context to go succeeds. Waiting for
        // anything else fails here once it is gone, without running to the deadline.
        if (s->ac == nullptr || std::chrono::steady_clock::now() > deadline) return pred();
        // Built anew in each pass, because the handlers change the interest flags and may release
        // the context.
        struct pollfd pfd = {s->ac->c.fd, 0, 0};
        if (s->reading) pfd.events |= POLLIN;
        if (s->writing) pfd.events |= POLLOUT;
        // The short wait brings the loop back to the predicate and the deadline at least about
        // every 20 ms, even when the socket is silent.
        if (poll(&pfd, 1, 20) <= 0) continue;
        if (pfd.revents & (POLLIN | POLLERR | POLLHUP)) {
            // poll() reports errors and hang-ups even when not asked. While only writing is
            // wanted, as during a connect, they are left to the write handler below, which then
            // finds out how the connect ended.
            if (s->reading || !s->writing) keldoAsyncHandleRead(s->ac);
        }
        // The read handler may have released the context or dropped the interest in writing, so
        // both are tested again.
        if (s->ac != nullptr && (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) && s->writing)
            keldoAsyncHandleWrite(s->ac);
    }
    return true;
}

// A loopback listener and the accepted peer that plays the server.
struct Peer {
    int lfd = -1, fd = -1, port = 0;
    Peer() {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero, so the system picks a free one and test programs running side by
        // side do not collide. getsockname() below reads which one it was.
        bind(lfd, (struct sockaddr *)&sa, sizeof(sa));
        // The system completes connections up to the backlog by itself, so a client sees its
        // connect succeed even if the test never calls accept().
        listen(lfd, 4);
        socklen_t len = sizeof(sa);
        getsockname(lfd, (struct sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    ~Peer() {
        // -1 means that no peer was accepted or that the test has closed it already.
        if (fd != -1) close(fd);
        close(lfd);
    }
    void accept() {
        // The leading colons select the system call; without them the name would mean this method.
        fd = ::accept(lfd, nullptr, nullptr);
        // Limits each later receive to five seconds, so that a request that never comes fails the
        // test instead of hanging it.
        struct timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    void send(const std::string &bytes) {
        // A failed ASSERT leaves only this method: the failure is recorded, but the calling test
        // goes on.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }
    // Reads at most n bytes and leaves the rest in the socket. On a close, an error or the receive
    // time limit it returns what it has, and the caller's comparison then fails.
    std::string recvExact(size_t n) {
        std::string out;
        char buf[1024];
        while (out.size() < n) {
            ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, r);
        }
        return out;
    }
};

class TarlinkAsync : public ::testing::Test {
protected:
    State state;
    Peer peer;
    void SetUp() override { g = &state; }
    void TearDown() override {
        // The release may still run onReply(), onDisconnect() and onData(), which write through g,
        // so g is cleared only afterwards.
        if (state.ac != nullptr) keldoAsyncFree(state.ac);
        g = nullptr;
    }
    // Hooks the context to the loop and installs the connect and disconnect
    // callbacks.
    void watch(keldoAsyncContext *ac) {
        // The hooks must be in place before the connect callback is set: the interest in writing
        // that lets the loop notice the finished connect is asked for from here on, even when no
        // command is queued.
        attach(&state, ac);
        keldoAsyncSetConnectCallback(ac, onConnect);
        keldoAsyncSetDisconnectCallback(ac, onDisconnect);
    }
    // Connects, waits for the connect callback and accepts the peer.
    keldoAsyncContext *connect() {
        // On return the system has made the connection, but no loop pass has run: KELDO_CONNECTED
        // is still clear and onConnect() has not been called. EXPECT is used because ASSERT cannot
        // leave a function that returns a value.
        keldoAsyncContext *ac = keldoAsyncConnect("127.0.0.1", peer.port);
        EXPECT_NE(ac, nullptr);
        EXPECT_EQ(ac->err, 0) << ac->errstr;
        watch(ac);
        peer.accept();
        return ac;
    }
    // cmd is itself the format string, so it must not hold a percent sign. The words are split at
    // spaces, and the result is copied by length before the library's buffer is freed.
    std::string request(const std::string &cmd) {
        char *out;
        int len = keldoFormatCommand(&out, cmd.c_str());
        std::string s(out, len);
        keldoFreeCommand(out);
        return s;
    }
};

// Tags for onReply(). They are passed as plain pointers, so they must outlive the callbacks, which
// string literals do.
const char *A = "a";
const char *B = "b";
const char *C = "c";

TEST_F(TarlinkAsync, CallbacksRunInSendOrderAfterTheConnectCompletes) {
    keldoAsyncContext *ac = connect();
    // The peer is accepted already, but the library learns of the connect only when the loop calls
    // one of its handlers.
    EXPECT_FALSE(ac->c.flags & KELDO_CONNECTED);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "GET %s", "x"), KELDO_OK);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)B, "PING"), KELDO_OK);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)C, "ECHO %s", "hi"), KELDO_OK);
    std::string expected = request("GET x") + request("PING") + request("ECHO hi");
    // Once connected with no interest in writing left, the whole output buffer is sent, so the
    // peer's read below does not have to wait for another loop pass.
    ASSERT_TRUE(runUntil(&state, [&] { return !state.writing && (state.ac->c.flags & KELDO_CONNECTED); }));
    EXPECT_EQ(state.connects, std::vector<int>{KELDO_OK});
    EXPECT_EQ(peer.recvExact(expected.size()), expected);
    // Replies carry no tag of their own, so only their order ties them to commands: nil goes to a,
    // PONG to b and hi to c.
    peer.send("$-1\r\n+PONG\r\n$2\r\nhi\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 3; }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:nil", "b:PONG", "c:hi"}));
    // A clean disconnect with nothing pending: onDisconnect gets OK.
    keldoAsyncDisconnect(ac);
    // With nothing pending the release happens inside the call, without a loop pass. ac must not
    // be used from here on.
    EXPECT_EQ(state.ac, nullptr);
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_OK});
    EXPECT_EQ(state.disconnectError, "0:");
    EXPECT_EQ(state.cleanups, 1);
    EXPECT_EQ(state.dataCleanups, 1);
}

TEST_F(TarlinkAsync, ConnectRefusedCallsOnConnectWithAnErrorOnly) {
    int port;
    {
        // Binding a port and closing it at once gives a number on which nobody listens.
        Peer closed;
        port = closed.port;
    }
    keldoAsyncContext *ac = keldoAsyncConnect("127.0.0.1", port);
    ASSERT_NE(ac, nullptr);
    if (ac->err) {
        // Refused before the connect could even start: the caller frees it.
        EXPECT_EQ(ac->err, KELDO_ERR_IO);
        // Copied first, because the text belongs to the context freed on the next line.
        std::string why = ac->errstr;
        keldoAsyncFree(ac);
        GTEST_SKIP() << "connect refused synchronously: " << why;
    }
    watch(ac);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "PING"), KELDO_OK);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)B, "PING"), KELDO_OK);
    ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
    EXPECT_EQ(state.connects, std::vector<int>{KELDO_ERR});
    EXPECT_EQ(state.connectError, "1:Connection refused");
    // Commands queued before the connect failed still get their callback, once each and in order,
    // with a null reply.
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:none", "b:none"}));
    // There was no connection to lose, so onConnect() alone reports the failure.
    EXPECT_TRUE(state.disconnects.empty());
    EXPECT_EQ(state.cleanups, 1);
    EXPECT_EQ(state.dataCleanups, 1);
}

TEST_F(TarlinkAsync, ReleaseOrDisconnectInsideTheConnectCallbackIsSafe) {
    // The context used to be freed inside the callback and then touched
    // again (its connected flag set) once the callback returned.
    struct Case {
        const char *name;
        bool free;
        std::vector<std::string> replies;
    } cases[] = {
        {"free", true, {"a:none"}},
        {"disconnect", false, {}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // onConnect() does not clear its flags and the counts must start from zero. g stays valid
        // because the object is assigned to, not replaced.
        state = State();
        Peer p;
        keldoAsyncContext *ac = keldoAsyncConnect("127.0.0.1", p.port);
        ASSERT_NE(ac, nullptr);
        ASSERT_EQ(ac->err, 0) << ac->errstr;
        state.freeInConnect = tc.free;
        state.disconnectInConnect = !tc.free;
        watch(ac);
        // Only the release case queues a command. A disconnect waits for pending replies, and this
        // peer never sends one, so the disconnect case would not end.
        if (tc.free) keldoAsyncCommand(ac, onReply, (void *)A, "PING");
        ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
        EXPECT_EQ(state.connects, std::vector<int>{KELDO_OK});
        EXPECT_EQ(state.replies, tc.replies);
        // The status is OK in both cases, because the client ended the connection itself and no
        // error did.
        EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_OK});
        EXPECT_EQ(state.cleanups, 1);
        EXPECT_EQ(state.dataCleanups, 1);
    }
}

TEST_F(TarlinkAsync, ReleaseOrDisconnectInsideAFailedConnectCallbackIsSafe) {
    // The context was released at once inside the callback and then
    // disconnected again after it returned.
    for (bool free : {true, false}) {
        SCOPED_TRACE(free ? "free" : "disconnect");
        state = State();
        int port;
        {
            Peer closed;
            port = closed.port;
        }
        keldoAsyncContext *ac = keldoAsyncConnect("127.0.0.1", port);
        ASSERT_NE(ac, nullptr);
        if (ac->err) {
            std::string why = ac->errstr;
            keldoAsyncFree(ac);
            // The skip leaves the whole test, so the second case does not run either.
            GTEST_SKIP() << "connect refused synchronously: " << why;
        }
        state.freeOnConnectError = free;
        state.disconnectOnConnectError = !free;
        watch(ac);
        ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "PING"), KELDO_OK);
        ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
        EXPECT_EQ(state.connects, std::vector<int>{KELDO_ERR});
        // Here a disconnect does not wait for the pending command as it would on a live
        // connection: both ways end it with a null reply.
        EXPECT_EQ(state.replies, std::vector<std::string>{"a:none"});
        EXPECT_TRUE(state.disconnects.empty());
        EXPECT_EQ(state.cleanups, 1);
        EXPECT_EQ(state.dataCleanups, 1);
    }
}

TEST_F(TarlinkAsync, FreeInsideACallbackTakesEffectAfterItReturns) {
    keldoAsyncContext *ac = connect();
    keldoAsyncCommand(ac, onReply, (void *)A, "PING");
    keldoAsyncCommand(ac, onReply, (void *)B, "PING");
    keldoAsyncCommand(ac, onReply, (void *)C, "PING");
    state.freeInCallback = true;
    // The peer may answer before it has read any request: the bytes wait in the socket, and the
    // library matches them by order.
    peer.send("+1\r\n+2\r\n+3\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
    // All three replies were sent, but the release asked for in the first callback wins: b and c
    // are told there is none.
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:1", "b:none", "c:none"}));
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_OK});
}

TEST_F(TarlinkAsync, DisconnectWaitsForPendingRepliesAndRefusesNewCommands) {
    keldoAsyncContext *ac = connect();
    keldoAsyncCommand(ac, onReply, (void *)A, "PING");
    keldoAsyncDisconnect(ac);
    ASSERT_NE(state.ac, nullptr) << "a reply is still pending";
    // Refused although the connection is still open; otherwise a steady flow of commands could put
    // off the disconnect for ever.
    EXPECT_EQ(keldoAsyncCommand(ac, onReply, (void *)B, "PING"), KELDO_ERR);
    peer.send("+PONG\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
    EXPECT_EQ(state.replies, std::vector<std::string>{"a:PONG"});
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_OK});
}

TEST_F(TarlinkAsync, SettersAndRefusals) {
    keldoAsyncContext *ac = connect();
    // connect() has installed both callbacks through watch(), and a second setting is refused.
    EXPECT_EQ(keldoAsyncSetConnectCallback(ac, onConnect), KELDO_ERR);
    EXPECT_EQ(keldoAsyncSetDisconnectCallback(ac, onDisconnect), KELDO_ERR);
    // There is no subscription to end yet, so both forms of unsubscribe are refused, with or
    // without a name.
    EXPECT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "UNSUBSCRIBE ch"), KELDO_ERR);
    EXPECT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "PUNSUBSCRIBE"), KELDO_ERR);
    EXPECT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "SET %q"), KELDO_ERR);
    // A refused command must leave no bytes behind: the server would answer them, and each later
    // reply would reach the wrong callback.
    EXPECT_EQ(tl_sdslen(ac->c.obuf), 0u);
    // The setter returns the callback it replaces: null the first time, onPush the second.
    EXPECT_EQ(keldoAsyncSetPushCallback(ac, onPush), nullptr);
    EXPECT_EQ(keldoAsyncSetPushCallback(ac, onPush), onPush);
}

TEST_F(TarlinkAsync, SubscriptionsKwp2) {
    keldoAsyncContext *ac = connect();
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "SUBSCRIBE ch"), KELDO_OK);
    // The flag is set when the command is queued, before the server confirms anything.
    EXPECT_TRUE(ac->c.flags & KELDO_SUBSCRIBED);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)B, "PSUBSCRIBE p*"), KELDO_OK);
    // In this protocol version confirmations and messages are plain arrays, told from ordinary
    // replies by their first element.
    peer.send("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n");
    peer.send("*3\r\n$10\r\npsubscribe\r\n$2\r\np*\r\n:2\r\n");
    peer.send("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhello\r\n");
    // Routed by the pattern p*, the second element, and not by the channel px that follows it.
    peer.send("*4\r\n$8\r\npmessage\r\n$2\r\np*\r\n$2\r\npx\r\n$1\r\nm\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 4; }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:[subscribe ch 1]", "b:[psubscribe p* 2]",
                                                       "a:[message ch hello]", "b:[pmessage p* px m]"}));
    // An ordinary command while subscribed is answered from its own queue.
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)C, "PING"), KELDO_OK);
    peer.send("+PONG\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 5; }));
    EXPECT_EQ(state.replies.back(), "c:PONG");

    // No callback is given, because the confirmation goes to the callback that was registered with
    // the subscription.
    ASSERT_EQ(keldoAsyncCommand(ac, nullptr, nullptr, "UNSUBSCRIBE ch"), KELDO_OK);
    ASSERT_EQ(keldoAsyncCommand(ac, nullptr, nullptr, "PUNSUBSCRIBE p*"), KELDO_OK);
    // The last number is the count of subscriptions left. At 1 the context stays subscribed; the 0
    // in the next message ends that state.
    peer.send("*3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:1\r\n");
    peer.send("*3\r\n$12\r\npunsubscribe\r\n$2\r\np*\r\n:0\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 7; }));
    EXPECT_EQ(state.replies[5], "a:[unsubscribe ch 1]");
    EXPECT_EQ(state.replies[6], "b:[punsubscribe p* 0]");
    EXPECT_FALSE(ac->c.flags & KELDO_SUBSCRIBED);
    EXPECT_EQ(ac->sub.channels->used, 0u);
    EXPECT_EQ(ac->sub.patterns->used, 0u);
}

TEST_F(TarlinkAsync, SubscriptionsKwp3AndPushes) {
    keldoAsyncContext *ac = connect();
    keldoAsyncSetPushCallback(ac, onPush);
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "SUBSCRIBE ch"), KELDO_OK);
    peer.send(">3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n");
    peer.send(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\nx\r\n");
    // A push that is not about subscriptions goes to onPush() instead of a channel's callback.
    peer.send(">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 2 && state.pushes.size() == 1; }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:[subscribe ch 1]", "a:[message ch x]"}));
    EXPECT_EQ(state.pushes, std::vector<std::string>{"[invalidate [k]]"});
    // The unsubscribe confirmation is a subscription reply too.
    ASSERT_EQ(keldoAsyncCommand(ac, nullptr, nullptr, "UNSUBSCRIBE ch"), KELDO_OK);
    peer.send(">3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 3; }));
    EXPECT_EQ(state.replies.back(), "a:[unsubscribe ch 0]");
    EXPECT_FALSE(ac->c.flags & KELDO_SUBSCRIBED);
    // Still the one invalidate message: the confirmation did not reach the push callback as well.
    EXPECT_EQ(state.pushes.size(), 1u);
}

TEST_F(TarlinkAsync, MalformedSubscriptionRepliesAreHandledSafely) {
    keldoAsyncContext *ac = connect();
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "SUBSCRIBE ch"), KELDO_OK);
    // Too few elements, non-string elements, an unsubscribe without a count.
    peer.send("*1\r\n$7\r\nmessage\r\n");
    peer.send(">1\r\n$9\r\nsubscribe\r\n");
    peer.send("*2\r\n:1\r\n:2\r\n");
    peer.send("*0\r\n");
    peer.send("*2\r\n$11\r\nunsubscribe\r\n$2\r\nzz\r\n");
    peer.send("*3\r\n$11\r\nunsubscribe\r\n$2\r\nzz\r\n+x\r\n");
    // The only well-formed message comes last. Bytes arrive in order, so once it is delivered the
    // malformed ones before it have been dealt with. It reaches the callback without a
    // confirmation, since queueing the command registered the channel.
    peer.send("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nok\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return !state.replies.empty(); }));
    EXPECT_EQ(state.replies, std::vector<std::string>{"a:[message ch ok]"});
    // The malformed unsubscribe replies must not end the subscription.
    EXPECT_TRUE(ac->c.flags & KELDO_SUBSCRIBED);
    EXPECT_EQ(ac->c.err, 0);
}

TEST_F(TarlinkAsync, SubscriptionReplyWithoutACallbackGoesToNone) {
    // The callback of the previous reply used to be called again for a
    // message of an unknown channel or a reply of no known shape.
    keldoAsyncContext *ac = connect();
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "SUBSCRIBE ch"), KELDO_OK);
    // Sent at once: they are handled in one pass over the read buffer.
    peer.send("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
              "*3\r\n$7\r\nmessage\r\n$5\r\nother\r\n$1\r\nx\r\n"
              "*0\r\n"
              "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nok\r\n");
    // Waits for the last message by its content, not by a count, so that an extra call in between
    // shows up in the comparison below.
    ASSERT_TRUE(runUntil(
        &state, [&] { return !state.replies.empty() && state.replies.back() == "a:[message ch ok]"; }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:[subscribe ch 1]", "a:[message ch ok]"}));
    EXPECT_TRUE(ac->c.flags & KELDO_SUBSCRIBED);
}

TEST_F(TarlinkAsync, ErrorReplyWithNothingPendingDisconnects) {
    connect();
    peer.send("-ERR max number of clients reached\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
    // The connection itself succeeded, so onConnect() reports OK before the error reply is read.
    EXPECT_EQ(state.connects, std::vector<int>{KELDO_OK});
    // An error that answers no command is taken to be about the connection and closes it; a status
    // reply in the same place is merely dropped, as UnsolicitedReplyIsDropped shows.
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_ERR});
    EXPECT_EQ(state.disconnectError, "2:ERR max number of clients reached");
}

TEST_F(TarlinkAsync, PeerCloseGivesPendingCallbacksNoReply) {
    keldoAsyncContext *ac = connect();
    keldoAsyncCommand(ac, onReply, (void *)A, "PING");
    // Makes sure that the request has left the client before the peer reads it.
    ASSERT_TRUE(runUntil(&state, [&] { return !state.writing; }));
    // Read first: closing with unread input would send a reset, not an end.
    EXPECT_EQ(peer.recvExact(14), request("PING"));
    close(peer.fd);
    // Keeps the destructor from closing the number again, which might belong to another file by
    // then.
    peer.fd = -1;
    ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
    EXPECT_EQ(state.replies, std::vector<std::string>{"a:none"});
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_ERR});
    EXPECT_EQ(state.disconnectError, "3:Server closed the connection");
}

TEST_F(TarlinkAsync, TimeoutReleasesWithPendingCallbacks) {
    keldoAsyncContext *ac = connect();
    struct timeval tv = {1, 0};
    ASSERT_EQ(keldoAsyncSetTimeout(ac, tv), KELDO_OK);
    // Brings the context past the connect, so that the handler below meets an established
    // connection with no command pending.
    ASSERT_TRUE(runUntil(&state, [&] { return (bool)(state.ac->c.flags & KELDO_CONNECTED); }));
    // Nothing pending: ignored.
    keldoAsyncHandleTimeout(ac);
    ASSERT_NE(state.ac, nullptr);
    // Earlier steps may have armed the timer already, so only the increase counts.
    int timersBefore = state.timers;
    keldoAsyncCommand(ac, onReply, (void *)A, "PING");
    EXPECT_GT(state.timers, timersBefore) << "queueing arms the command time-out";
    // Called by hand, so the test does not wait for the second to pass.
    keldoAsyncHandleTimeout(ac);
    EXPECT_EQ(state.ac, nullptr);
    EXPECT_EQ(state.replies, std::vector<std::string>{"a:none"});
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_ERR});
    EXPECT_EQ(state.disconnectError, "6:Timeout");
}

TEST_F(TarlinkAsync, MonitorKeepsItsCallback) {
    keldoAsyncContext *ac = connect();
    // One command, many replies: its callback has to stay registered after the first answer.
    ASSERT_EQ(keldoAsyncCommand(ac, onReply, (void *)A, "MONITOR"), KELDO_OK);
    peer.send("+OK\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 1; }));
    peer.send("+line1\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 2; }));
    // Two lines in one send check that the callback also survives between replies handled in the
    // same pass.
    peer.send("+line2\r\n+line3\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 4; }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:OK", "a:line1", "a:line2", "a:line3"}));
}

TEST_F(TarlinkAsync, UnsolicitedReplyIsDropped) {
    keldoAsyncContext *ac = connect();
    keldoAsyncCommand(ac, onReply, (void *)A, "PING");
    peer.send("+PONG\r\n+EXTRA\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 1; }));
    // The predicate never holds, so this just runs the loop for 100 ms and gives the extra reply
    // time to arrive. runUntil() returns false then, hence the "or true".
    ASSERT_TRUE(runUntil(
                    &state, [&] { return false; }, 100) ||
                true);
    EXPECT_EQ(state.replies, std::vector<std::string>{"a:PONG"});
    EXPECT_NE(state.ac, nullptr);
}

TEST_F(TarlinkAsync, DisconnectInsideACallbackWaitsForTheRest) {
    keldoAsyncContext *ac = connect();
    keldoAsyncCommand(ac, onReply, (void *)A, "PING");
    keldoAsyncCommand(ac, onReply, (void *)B, "PING");
    state.disconnectInCallback = true;
    peer.send("+1\r\n");
    // Only the first reply was sent, so the disconnect asked for in its callback has to wait for
    // b.
    ASSERT_TRUE(runUntil(&state, [&] { return state.replies.size() == 1; }));
    EXPECT_NE(state.ac, nullptr);
    EXPECT_TRUE(ac->c.flags & KELDO_DISCONNECTING);
    EXPECT_EQ(keldoAsyncCommand(ac, onReply, (void *)C, "PING"), KELDO_ERR);
    peer.send("+2\r\n");
    ASSERT_TRUE(runUntil(&state, [&] { return state.ac == nullptr; }));
    EXPECT_EQ(state.replies, (std::vector<std::string>{"a:1", "b:2"}));
    // The second reply was the last one awaited, so the context goes after it, without an error.
    EXPECT_EQ(state.disconnects, std::vector<int>{KELDO_OK});
}

TEST_F(TarlinkAsync, ArgvAndPreformattedRequests) {
    keldoAsyncContext *ac = connect();
    const char *argv[] = {"SUBSCRIBE", "c1", "c2"};
    // No lengths are given, so the arguments have to be zero-terminated strings.
    ASSERT_EQ(keldoAsyncCommandArgv(ac, onReply, (void *)A, 3, argv, nullptr), KELDO_OK);
    // One command registers each of its channels: c1 and c2 give two entries.
    EXPECT_EQ(ac->sub.channels->used, 2u);
    // Requests that do not parse are queued as ordinary commands.
    const std::string bad[] = {"garbage", "*2\r\n$9\r\nsubscribe\r\n$99999\r\nx", "*1\r\n$",
                               "$18446744073709551616\r\n"};
    // The cases are text with no request form, an argument declared as 99999 bytes with one
    // present, a length cut off after its dollar sign, and a length of 2 to the power of 64, one
    // more than 64 bits can hold. The loop does not run afterwards, so none of them is sent.
    for (const std::string &req : bad)
        EXPECT_EQ(keldoAsyncFormattedCommand(ac, onReply, (void *)B, req.data(), req.size()), KELDO_OK)
            << req;
    // The broken subscribe request among them must not register a channel.
    EXPECT_EQ(ac->sub.channels->used, 2u);
}

} // namespace
