// Contexts, the socket layer and the blocking interface, over socketpairs
// and loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tarlink/net.h"
#include "tarlink/tarlink.h"

namespace {

// Reads exactly n bytes from fd (blocking, bounded by a receive time-out).
std::string readExact(int fd, size_t n) {
    // The five-second limit applies to each read, so missing bytes show up as a short result in
    // the caller's comparison instead of a hung test. The option stays set on fd after the call.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    // Each read asks for no more than is still wanted, so bytes past n stay in the socket for a
    // later call.
    while (out.size() < n) {
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        // End of stream (0) and a time-out or error (-1) both end the loop, and whatever arrived
        // so far is returned.
        if (r <= 0) break;
        out.append(buf, r);
    }
    return out;
}

// A void helper because ASSERT_EQ returns from the enclosing function. A failure here leaves this
// helper only, and the calling test carries on.
void writeAll(int fd, const std::string &bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
}

// The two ends have different owners. fds[0] is handed to a context, which closes it in keldoFree,
// so the destructor leaves it alone; closing it twice could hit a reused number. fds[1] plays the
// server and is closed here, unless a test closed it early and set it to -1.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        if (fds[1] != -1) close(fds[1]);
    }
};

// A listening loopback socket on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves sin_port at 0, which makes bind pick a free port.
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
        // With a backlog the kernel completes connections by itself, so a single-threaded test can
        // connect first and call accept later, or not at all.
        EXPECT_EQ(listen(fd, 16), 0);
        // The chosen port is known only after bind, so it is read back from the socket, in network
        // byte order.
        socklen_t len = sizeof(sa);
        getsockname(fd, (struct sockaddr *)&sa, &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
};

// A loopback port with nothing listening (bound and closed again).
int closedPort() {
    // The number is copied out before l goes out of scope and closes its socket. After that a
    // connect to the port is refused.
    Listener l;
    int port = l.port;
    return port;
}

// The callback gets no pointer to a test's locals, so it reports through these globals. A test
// that counts from zero must reset g_pushes first.
int g_pushes = 0;
std::string g_lastPush;
// The handler owns the reply it is given and must free it. The payload is taken from the second
// element; a one-element push such as ">1 +x" records an empty string instead of reading past the
// array.
void countPush(void *privdata, void *reply) {
    g_pushes++;
    auto *r = (keldoReply *)reply;
    g_lastPush = r->elements >= 2 ? r->element[1]->str : "";
    freeReplyObject(reply);
}

TEST(TarlinkBlocking, PushRepliesGoToTheHandlerAndTheNormalReplyIsReturned) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, 0);
    EXPECT_TRUE(c->flags & KELDO_CONNECTED);
    EXPECT_TRUE(c->flags & KELDO_BLOCK);
    keldoSetPushCallback(c, countPush);
    g_pushes = 0;
    // The server side is written before the command is sent, because the blocking call below would
    // otherwise wait forever in this single thread. The two pushes precede +PONG, so the call has
    // to get past both to find its own reply.
    writeAll(sp.fds[1], ">2\r\n$7\r\nmessage\r\n$1\r\na\r\n>2\r\n$7\r\nmessage\r\n$1\r\nb\r\n+PONG\r\n");
    auto *reply = (keldoReply *)keldoContextCommand(c, "PING");
    ASSERT_NE(reply, nullptr) << c->errstr;
    EXPECT_EQ(reply->type, KELDO_REPLY_STATUS);
    EXPECT_STREQ(reply->str, "PONG");
    EXPECT_EQ(g_pushes, 2);
    EXPECT_EQ(g_lastPush, "b");
    freeReplyObject(reply);
    // 14 bytes: 4 for "*1", 4 for "$4" and 6 for "PING", line ends included.
    EXPECT_EQ(readExact(sp.fds[1], 14), "*1\r\n$4\r\nPING\r\n");

    // A push reply already complete in the reader goes to the caller.
    writeAll(sp.fds[1], ">1\r\n+x\r\n+after\r\n");
    void *r1 = nullptr;
    // The reader is empty at this point, so the call has to read the socket itself. The push it
    // meets on the way goes to the handler, which raises the count from 2 to 3.
    ASSERT_EQ(keldoGetReply(c, &r1), KELDO_OK);
    EXPECT_EQ(g_pushes, 3);
    ASSERT_NE(r1, nullptr);
    EXPECT_STREQ(((keldoReply *)r1)->str, "after");
    freeReplyObject(r1);
    writeAll(sp.fds[1], ">1\r\n+x\r\n+after\r\n");
    // The bytes are the same as in the previous step. Filling the reader by hand first is what
    // changes the outcome: keldoGetReply finds the push already buffered and returns it without
    // going to the socket.
    ASSERT_EQ(keldoBufferRead(c), KELDO_OK);
    ASSERT_EQ(keldoGetReply(c, &r1), KELDO_OK);
    EXPECT_EQ(((keldoReply *)r1)->type, KELDO_REPLY_PUSH);
    freeReplyObject(r1);
    // The "+after" status is still queued behind the push and takes a second call to collect.
    ASSERT_EQ(keldoGetReply(c, &r1), KELDO_OK);
    freeReplyObject(r1);
    keldoFree(c);
}

TEST(TarlinkBlocking, DefaultPushHandlerDropsPushes) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    // No callback is installed here, so the one-element push meets the built-in handler, and the
    // integer reply must still be the one returned.
    writeAll(sp.fds[1], ">1\r\n+x\r\n:5\r\n");
    auto *reply = (keldoReply *)keldoContextCommand(c, "GET %s", "k");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->integer, 5);
    freeReplyObject(reply);
    keldoFree(c);
}

TEST(TarlinkBlocking, ReconnectOfADescriptorContextFails) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    // The context was made from a bare descriptor and holds no host or path to dial again. The
    // failure is recorded in the context, which must still be freed.
    EXPECT_EQ(keldoReconnect(c), KELDO_ERR);
    EXPECT_EQ(c->err, KELDO_ERR_OTHER);
    EXPECT_STREQ(c->errstr, "Not enough information to reconnect");
    keldoFree(c);
}

TEST(TarlinkBlocking, FreeClosesTheDescriptorFreeKeepFdDoesNot) {
    SocketPair a;
    keldoFree(keldoConnectFd(a.fds[0]));
    // F_GETFD fails on a closed descriptor. The check has to come before anything else opens one,
    // since the same number could be handed out again.
    EXPECT_EQ(fcntl(a.fds[0], F_GETFD), -1);
    SocketPair b;
    // The call frees the context but returns its descriptor, and ownership returns to the test.
    // SocketPair never closes fds[0], hence the explicit close below.
    EXPECT_EQ(keldoFreeKeepFd(keldoConnectFd(b.fds[0])), b.fds[0]);
    EXPECT_NE(fcntl(b.fds[0], F_GETFD), -1);
    close(b.fds[0]);
}

TEST(TarlinkBlocking, ReceiveTimeoutIsReportedAsTimeout) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    // 50 milliseconds. The peer end stays open but never answers, so the request goes out and only
    // the wait for the reply runs out.
    struct timeval tv = {0, 50000};
    ASSERT_EQ(keldoSetTimeout(c, tv), KELDO_OK);
    EXPECT_EQ(keldoContextCommand(c, "PING"), nullptr);
    EXPECT_EQ(c->err, KELDO_ERR_TIMEOUT);
    EXPECT_STREQ(c->errstr, "recv timeout");
    // Every later call fails until a reconnect.
    EXPECT_EQ(keldoBufferRead(c), KELDO_ERR);
    EXPECT_EQ(keldoBufferWrite(c, nullptr), KELDO_ERR);
    keldoFree(c);
}

TEST(TarlinkBlocking, PeerCloseAndProtocolErrorsReachTheContext) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    close(sp.fds[1]);
    // Marks the end as closed so that the destructor does not close the number a second time.
    sp.fds[1] = -1;
    EXPECT_EQ(keldoContextCommand(c, "PING"), nullptr);
    // Writing to the closed peer may fail first (no SIGPIPE either way).
    EXPECT_TRUE(c->err == KELDO_ERR_EOF || c->err == KELDO_ERR_IO) << c->errstr;
    // Only the end-of-stream text is fixed; an I/O error takes its text from errno.
    if (c->err == KELDO_ERR_EOF) { EXPECT_STREQ(c->errstr, "Server closed the connection"); }
    keldoFree(c);

    SocketPair sp2;
    c = keldoConnectFd(sp2.fds[0]);
    // The reader does not accept '!' as a type byte, and the message quotes the offending
    // character.
    writeAll(sp2.fds[1], "!oops\r\n");
    EXPECT_EQ(keldoContextCommand(c, "PING"), nullptr);
    EXPECT_EQ(c->err, KELDO_ERR_PROTOCOL);
    EXPECT_STREQ(c->errstr, "Protocol error, got \"!\" as reply type byte");
    keldoFree(c);

    SocketPair sp3;
    c = keldoConnectFd(sp3.fds[0]);
    close(sp3.fds[1]);
    sp3.fds[1] = -1;
    // Reading without sending anything first rules out a write error, so here the result must be
    // end of stream.
    EXPECT_EQ(keldoBufferRead(c), KELDO_ERR);
    EXPECT_EQ(c->err, KELDO_ERR_EOF);
    EXPECT_STREQ(c->errstr, "Server closed the connection");
    keldoFree(c);
}

TEST(TarlinkBlocking, AppendingAndPipelining) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    // A format that cannot be parsed is refused as a whole: the error goes into the context and no
    // part of the command enters the output buffer.
    EXPECT_EQ(keldoAppendCommand(c, "SET %q", 1), KELDO_ERR);
    EXPECT_EQ(c->err, KELDO_ERR_OTHER);
    EXPECT_STREQ(c->errstr, "Invalid format string");
    EXPECT_EQ(tl_sdslen(c->obuf), 0u) << "nothing queued";
    // An error in the context sticks and makes later reads and writes fail. A descriptor context
    // cannot reconnect, so the test clears the field by hand to go on.
    c->err = 0;
    const char *argv[] = {"GET", "k"};
    // Appending only queues the request in obuf. The two commands reach the peer while the replies
    // are being fetched.
    ASSERT_EQ(keldoAppendCommand(c, "SET %s %s", "k", "v"), KELDO_OK);
    ASSERT_EQ(keldoAppendCommandArgv(c, 2, argv, nullptr), KELDO_OK);
    writeAll(sp.fds[1], "+OK\r\n$1\r\nv\r\n");
    void *r = nullptr;
    // Replies carry no identifier and are matched by order alone: the first belongs to SET, the
    // second to GET.
    ASSERT_EQ(keldoGetReply(c, &r), KELDO_OK);
    EXPECT_STREQ(((keldoReply *)r)->str, "OK");
    freeReplyObject(r);
    ASSERT_EQ(keldoGetReply(c, &r), KELDO_OK);
    EXPECT_STREQ(((keldoReply *)r)->str, "v");
    freeReplyObject(r);
    std::string expected = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
    EXPECT_EQ(readExact(sp.fds[1], expected.size()), expected);
    keldoFree(c);
}

TEST(TarlinkBlocking, ErrorTextIsCutAt127Bytes) {
    SocketPair sp;
    keldoContext *c = keldoConnectFd(sp.fds[0]);
    // 200 characters go in and 127 come back, followed by the terminating zero.
    std::string text(200, 'e');
    __keldoSetError(c, KELDO_ERR_OTHER, text.c_str());
    EXPECT_EQ(std::string(c->errstr), text.substr(0, 127));
    // With a null text the message is built from errno, so errno must be set directly before the
    // call.
    errno = ECONNRESET;
    __keldoSetError(c, KELDO_ERR_IO, nullptr);
    EXPECT_STREQ(c->errstr, strerror(ECONNRESET));
    keldoFree(c);
}

TEST(TarlinkNet, TimeoutConversion) {
    // sec and usec are the input; msec is compared only when rc is KELDO_OK. Microseconds round
    // up, so 1 us gives 1 ms instead of 0, and 1 s 999 us gives 1001. 1000000 us is still
    // accepted, one more is refused. 3000000 s would be 3000000000 ms and is clamped to
    // 2147483647. 9223372036854775 s would come within 807 of the largest signed 64-bit value and
    // is refused, not clamped.
    struct Case {
        long long sec;
        long long usec;
        int rc;
        long msec;
    } cases[] = {
        {0, 1, KELDO_OK, 1},
        {2, 1000000, KELDO_OK, 3000},
        {0, 1000001, KELDO_ERR, 0},
        {0, 0, KELDO_OK, 0},
        {1, 999, KELDO_OK, 1001},
        {3000000, 0, KELDO_OK, 2147483647},
        {9223372036854775LL, 0, KELDO_ERR, 0},
        {-1, 0, KELDO_ERR, 0},
    };
    for (const Case &c : cases) {
        struct timeval tv;
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        // No valid conversion yields -7, so a call that reports success without storing a result
        // is caught.
        long msec = -7;
        EXPECT_EQ(keldoContextTimeoutMsec(&tv, &msec), c.rc) << c.sec << "s " << c.usec << "us";
        if (c.rc == KELDO_OK) { EXPECT_EQ(msec, c.msec) << c.sec << "s " << c.usec << "us"; }
    }
    long msec = 0;
    // A null time-out means no limit and converts to -1, the value poll takes as "wait forever".
    EXPECT_EQ(keldoContextTimeoutMsec(nullptr, &msec), KELDO_OK);
    EXPECT_EQ(msec, -1);

    Listener l;
    struct timeval bad = {0, 1000001};
    // The port is listening, so only the time-out can make this fail. The failure comes back
    // inside a non-null context.
    keldoContext *c = keldoConnectWithTimeout("127.0.0.1", l.port, bad);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, KELDO_ERR_IO);
    EXPECT_STREQ(c->errstr, "Invalid timeout specified");
    keldoFree(c);
}

TEST(TarlinkNet, TcpConnectAndRequest) {
    Listener l;
    struct timeval cmdtv = {7, 0};
    // Zeroed options mean a blocking connect. command_timeout is a pointer, so cmdtv has to
    // outlive both connects that use opts.
    keldoOptions opts = {};
    opts.type = KELDO_CONN_TCP;
    opts.endpoint.tcp.ip = "127.0.0.1";
    opts.endpoint.tcp.port = l.port;
    opts.command_timeout = &cmdtv;
    keldoContext *c = keldoConnectWithOptions(&opts);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_TRUE(c->flags & KELDO_CONNECTED);
    EXPECT_EQ(c->connection_type, KELDO_CONN_TCP);
    EXPECT_STREQ(c->tcp.host, "127.0.0.1");
    // The command time-out is applied to the socket, and it is blocking again.
    struct timeval got = {};
    socklen_t len = sizeof(got);
    getsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &got, &len);
    EXPECT_EQ(got.tv_sec, 7);
    EXPECT_FALSE(fcntl(c->fd, F_GETFL) & O_NONBLOCK);

    // The connect above already succeeded through the listener's backlog; accept only fetches the
    // server's end of it.
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    writeAll(peer, "$5\r\nhello\r\n");
    auto *reply = (keldoReply *)keldoContextCommand(c, "GET %s", "greeting");
    ASSERT_NE(reply, nullptr) << c->errstr;
    EXPECT_EQ(std::string(reply->str, reply->len), "hello");
    freeReplyObject(reply);
    // 27 bytes: 4 for the argument count, 9 for GET and 14 for greeting.
    EXPECT_EQ(readExact(peer, 27), "*2\r\n$3\r\nGET\r\n$8\r\ngreeting\r\n");
    close(peer);

    // Reconnect uses the stored endpoint and clears the error.
    __keldoSetError(c, KELDO_ERR_OTHER, "stale");
    // The listener is still open, so the new connection completes in its backlog without another
    // accept.
    EXPECT_EQ(keldoReconnect(c), KELDO_OK) << c->errstr;
    EXPECT_EQ(c->err, 0);
    keldoFree(c);

    // Non-blocking: returns at once with KELDO_CONNECTED set; the command
    // time-out is only stored.
    opts.options = KELDO_OPT_NONBLOCK;
    c = keldoConnectWithOptions(&opts);
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_TRUE(c->flags & KELDO_CONNECTED);
    EXPECT_FALSE(c->flags & KELDO_BLOCK);
    ASSERT_NE(c->command_timeout, nullptr);
    // Zero seconds means the socket has no receive time-out, although the context holds one.
    getsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &got, &len);
    EXPECT_EQ(got.tv_sec, 0);
    EXPECT_EQ(keldoContextCommand(c, "PING"), nullptr) << "non-blocking: queued only";
    // The 14 bytes of the PING request stay in obuf. The null result above is therefore not an
    // error; there was just no reply to hand over.
    EXPECT_EQ(tl_sdslen(c->obuf), 14u);
    // A time-out can be set only on a blocking context.
    EXPECT_EQ(keldoSetTimeout(c, cmdtv), KELDO_ERR);
    keldoFree(c);
}

TEST(TarlinkNet, ConnectFailures) {
    keldoContext *c = keldoConnect("127.0.0.1", closedPort());
    ASSERT_NE(c, nullptr);
    // A refused connect still yields a context, which carries the error and must be freed.
    EXPECT_EQ(c->err, KELDO_ERR_IO);
    EXPECT_STREQ(c->errstr, "Connection refused");
    keldoFree(c);

    // A numeric IPv6 source address for an IPv4 connect fails its lookup
    // without any name service traffic.
    Listener l;
    c = keldoConnectBindNonBlock("127.0.0.1", l.port, "::1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, KELDO_ERR_OTHER);
    // rfind with position 0 is a prefix test. The rest of the text comes from the resolver and
    // varies between systems.
    EXPECT_EQ(std::string(c->errstr).rfind("Can't get addr: ", 0), 0u) << c->errstr;
    keldoFree(c);

    keldoOptions opts = {};
    // 7 matches no connection type. Unlike a failed connect, this gives a null pointer, so there
    // is no context to inspect or free.
    opts.type = 7;
    EXPECT_EQ(keldoConnectWithOptions(&opts), nullptr);
}

TEST(TarlinkNet, Ipv6OnlyHostConnectsThroughTheSecondLookup) {
    int lfd = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // The conditions run in order, so bind and listen are skipped when the socket could not be
    // made. The descriptor is closed before GTEST_SKIP, which returns from the test.
    if (lfd == -1 || bind(lfd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(lfd, 4) != 0) {
        if (lfd != -1) close(lfd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t len = sizeof(sa);
    getsockname(lfd, (struct sockaddr *)&sa, &len);
    keldoContext *c = keldoConnect("::1", ntohs(sa.sin6_port));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, 0) << c->errstr;
    // The stored address shows which lookup won: "::1" has no IPv4 form, so the family must be
    // AF_INET6.
    EXPECT_EQ(c->saddr->sa_family, AF_INET6);
    EXPECT_EQ(keldoEnableKeepAlive(c), KELDO_OK);
    int on = 0;
    // len is both input and output and still holds the size of an address, so it is set again for
    // an int.
    len = sizeof(on);
    getsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 1);
    keldoFree(c);
    close(lfd);
}

TEST(TarlinkNet, UnixConnect) {
    // mkdtemp replaces the X characters in place, so this must be a writable array. A fresh
    // directory also means bind cannot meet a leftover socket file.
    char dir[] = "/tmp/tarlink-unix-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed struct, so the path stays terminated.
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);

    keldoContext *c = keldoConnectUnix(path.c_str());
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_EQ(c->connection_type, KELDO_CONN_UNIX);
    // Nothing accepts here; the backlog of 4 holds both the first connection and this one.
    EXPECT_EQ(keldoReconnect(c), KELDO_OK) << c->errstr;
    keldoFree(c);

    // A missing socket file fails; a long path is cut to what fits.
    std::string longpath = std::string(dir) + "/" + std::string(200, 'x');
    c = keldoConnectUnix(longpath.c_str());
    EXPECT_EQ(c->err, KELDO_ERR_IO);
    ASSERT_NE(c->saddr, nullptr);
    // The path is 225 characters long. Where sun_path has 108 bytes, as on Linux, 107 are kept and
    // the last byte stays zero.
    EXPECT_EQ(strlen(((struct sockaddr_un *)c->saddr)->sun_path), sizeof(sa.sun_path) - 1);
    keldoFree(c);
    close(lfd);
    // The socket file outlives its descriptor, and rmdir removes only an empty directory, so the
    // file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
