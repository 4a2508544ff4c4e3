/*
 * Exercises the anet socket helpers against real kernel sockets: TCP on the loopback, Unix sockets
 * in a temporary directory, and descriptors that are already closed. Client and server run in one
 * thread, which works because the kernel completes a connection into the listener's backlog before
 * accept is called. TCP listeners mostly ask for port 0 and the tests read the chosen port back
 * through localPort, so no fixed port has to be free. Several failure tests compare
 * openDescriptorCount before and after the call to catch a leaked descriptor. The one piece of
 * shared state is gFailChmod, which has to be back at 0 before another test creates a Unix
 * listener.
 */
#include "foundation/io/anet.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Test seam: the library's chmod call resolves to this definition, which can
// be told to fail; otherwise it does the real work.
static int gFailChmod = 0;
// C linkage keeps the plain symbol name, which is what a call from the library is linked against.
extern "C" int chmod(const char *path, mode_t mode) {
    if (gFailChmod) {
        errno = EPERM;
        return -1;
    }
    // Goes through fchmodat because calling chmod here would re-enter this very function. AT_FDCWD
    // with flags 0 gives the same behaviour as the real chmod.
    return fchmodat(AT_FDCWD, path, mode, 0);
}

namespace {

// The result also counts ".", ".." and the descriptor opendir itself holds, so it is higher than
// the true number by a constant. Only the difference between two calls means anything.
int openDescriptorCount() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// Reads back the port the kernel assigned to a socket bound to port 0. A failed lookup is recorded
// as a test failure but does not stop the caller.
int localPort(int fd) {
    char ip[NET_IP_STR_LEN];
    int port = -1;
    EXPECT_EQ(anetFdToString(fd, ip, sizeof(ip), &port, FD_TO_SOCK_NAME), 0);
    return port;
}

// Probes by actually binding a listener to ::1, since a host may lack IPv6 at run time. The error
// text is dropped: a failure here is an answer, not a test failure.
bool haveIpv6Loopback() {
    char err[ANET_ERR_LEN];
    int fd = anetTcp6Server(err, 0, "::1", 1);
    if (fd == -1) return false;
    close(fd);
    return true;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/keldo-anet-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Removes the directory with its contents, because closing a Unix listener's descriptor leaves
    // its socket file behind.
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)system(cmd.c_str());
    }
};

TEST(Anet, FormatAddr) {
    struct {
        const char *ip;
        int port;
        const char *expected;
    } cases[] = {
        {"::1", 6379, "[::1]:6379"},
        {"127.0.0.1", 6379, "127.0.0.1:6379"},
        {"/unixsocket", 0, "/unixsocket:0"},
        {"?", 0, "?:0"},
    };
    // Only the address containing colons gets brackets, which keep its last group apart from the
    // port. The placeholder "?" and the Unix path go through unchanged.
    for (auto &c : cases) {
        char buf[64];
        anetFormatAddr(buf, sizeof(buf), c.ip, c.port);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST(Anet, TcpListenAcceptConnectAndAddresses) {
    char err[ANET_ERR_LEN] = "";
    int ls = anetTcpServer(err, 0, "127.0.0.1", 16);
    ASSERT_GE(ls, 0) << err;
    int port = localPort(ls);
    ASSERT_GT(port, 0);

    int c = anetTcpNonBlockConnect(err, "127.0.0.1", port);
    ASSERT_GE(c, 0) << err;
    EXPECT_TRUE(fcntl(c, F_GETFL) & O_NONBLOCK);

    char ip[NET_IP_STR_LEN];
    int peerPort = 0;
    int a = anetTcpAccept(err, ls, ip, sizeof(ip), &peerPort);
    ASSERT_GE(a, 0) << err;
    EXPECT_STREQ(ip, "127.0.0.1");
    // The port accept reports for the peer must be the client's own ephemeral port, not the
    // listening one.
    EXPECT_EQ(peerPort, localPort(c));

    // Both sides agree on the address text.
    char buf[64];
    // The accepted socket's local name and the client's peer name describe the same endpoint, so
    // both must give the listener's address and port.
    anetFormatFdAddr(a, buf, sizeof(buf), FD_TO_SOCK_NAME);
    EXPECT_EQ(std::string(buf), "127.0.0.1:" + std::to_string(port));
    anetFormatFdAddr(c, buf, sizeof(buf), FD_TO_PEER_NAME);
    EXPECT_EQ(std::string(buf), "127.0.0.1:" + std::to_string(port));
    close(a);
    close(c);

    // Nothing pending on a non-blocking listener: EAGAIN with the reason.
    ASSERT_EQ(anetNonBlock(err, ls), ANET_OK);
    // Cleared so that EAGAIN can only come from the accept below. The listener was made
    // non-blocking first; otherwise that accept would wait forever.
    errno = 0;
    EXPECT_EQ(anetTcpAccept(err, ls, ip, sizeof(ip), &peerPort), -1);
    EXPECT_EQ(errno, EAGAIN);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the system's error wording open.
    EXPECT_EQ(std::string(err).rfind("accept: ", 0), 0u) << err;
    close(ls);
}

TEST(Anet, WildcardListeners) {
    char err[ANET_ERR_LEN];
    char ip[NET_IP_STR_LEN];
    int port;
    int ls = anetTcpServer(err, 0, "*", 4);
    ASSERT_GE(ls, 0) << err;
    anetFdToString(ls, ip, sizeof(ip), &port, FD_TO_SOCK_NAME);
    EXPECT_STREQ(ip, "0.0.0.0");
    close(ls);
    ls = anetTcpServer(err, 0, nullptr, 4);
    ASSERT_GE(ls, 0) << err;
    close(ls);

    // The IPv4 checks above have already run at this point; a skip gives up only the IPv6 half.
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 on this host";
    for (const char *any : {"*", "::*"}) {
        ls = anetTcp6Server(err, 0, any, 4);
        ASSERT_GE(ls, 0) << err;
        anetFdToString(ls, ip, sizeof(ip), &port, FD_TO_SOCK_NAME);
        EXPECT_STREQ(ip, "::");
        // Starts at 0 so that a getsockopt that fails also fails the check. With the option set,
        // an IPv6 wildcard listener takes no IPv4 traffic and can share its port number with an
        // IPv4 one.
        int v6only = 0;
        socklen_t len = sizeof(v6only);
        getsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
        EXPECT_EQ(v6only, 1);
        close(ls);
    }
    // IPv6 loopback end to end, and its formatted form.
    ls = anetTcp6Server(err, 0, "::1", 4);
    ASSERT_GE(ls, 0) << err;
    int c = anetTcpNonBlockConnect(err, "::1", localPort(ls));
    ASSERT_GE(c, 0) << err;
    int a = anetTcpAccept(err, ls, ip, sizeof(ip), &port);
    ASSERT_GE(a, 0) << err;
    EXPECT_STREQ(ip, "::1");
    char buf[64];
    anetFormatFdAddr(a, buf, sizeof(buf), FD_TO_SOCK_NAME);
    EXPECT_EQ(std::string(buf), "[::1]:" + std::to_string(localPort(ls)));
    close(a);
    close(c);
    close(ls);
}

TEST(Anet, PortInUseReportsBindErrorAndLeaksNothing) {
    char err[ANET_ERR_LEN];
    int ls = anetTcpServer(err, 0, "127.0.0.1", 4);
    ASSERT_GE(ls, 0) << err;
    // Counted while the first listener is open, so the failed second attempt must bring the number
    // back to exactly this value.
    int before = openDescriptorCount();
    EXPECT_EQ(anetTcpServer(err, localPort(ls), "127.0.0.1", 4), ANET_ERR);
    EXPECT_STREQ(err, "bind: Address already in use");
    EXPECT_EQ(openDescriptorCount(), before);
    close(ls);
}

TEST(Anet, ResolverFailuresAreReported) {
    char err[ANET_ERR_LEN] = "";
    char ip[NET_IP_STR_LEN];
    EXPECT_EQ(anetResolve(err, "127.0.0.1", ip, sizeof(ip), ANET_IP_ONLY), ANET_OK);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(anetResolve(err, "::1", ip, sizeof(ip), ANET_IP_ONLY), ANET_OK);
    EXPECT_STREQ(ip, "::1");
    // A name is refused when only numeric addresses are allowed.
    err[0] = '\0';
    EXPECT_EQ(anetResolve(err, "localhost", ip, sizeof(ip), ANET_IP_ONLY), ANET_ERR);
    // The buffer was emptied before the call, so any text in it was written by this failure. The
    // wording comes from the resolver and is not compared.
    EXPECT_NE(err[0], '\0');
    // A NULL buffer suppresses the report.
    EXPECT_EQ(anetResolve(nullptr, "localhost", ip, sizeof(ip), ANET_IP_ONLY), ANET_ERR);
    EXPECT_EQ(anetTcpServer(err, 0, "not-an-address", 4), ANET_ERR);
}

TEST(Anet, RefusedConnect) {
    char err[ANET_ERR_LEN];
    // A port that was just free: nothing listens there.
    int ls = anetTcpServer(err, 0, "127.0.0.1", 4);
    ASSERT_GE(ls, 0);
    int port = localPort(ls);
    close(ls);
    // The refusal arrives either before the connect call returns (then the
    // call fails with the refusal text and keeps no descriptor) or afterwards,
    // as the pending error of the in-progress socket.
    int before = openDescriptorCount();
    err[0] = '\0';
    int c = anetTcpNonBlockConnect(err, "127.0.0.1", port);
    if (c == ANET_ERR) {
        EXPECT_STREQ(err, "creating socket: Connection refused");
        EXPECT_EQ(openDescriptorCount(), before);
    } else {
        // A connect in progress becomes writable once it is settled, whether it succeeded or
        // failed. SO_ERROR then tells which, and the two-second limit keeps a lost answer from
        // hanging the test.
        struct pollfd pfd = {c, POLLOUT, 0};
        ASSERT_EQ(poll(&pfd, 1, 2000), 1);
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
        EXPECT_EQ(soerr, ECONNREFUSED);
        close(c);
    }
}

TEST(Anet, BestEffortSourceBind) {
    char err[ANET_ERR_LEN];
    int ls = anetTcpServer(err, 0, "127.0.0.1", 4);
    ASSERT_GE(ls, 0);
    int port = localPort(ls);
    char ip[NET_IP_STR_LEN];
    int peerPort;
    // A bindable source address is used.
    int c = anetTcpNonBlockBestEffortBindConnect(err, "127.0.0.1", port, "127.0.0.1");
    ASSERT_GE(c, 0) << err;
    int a = anetTcpAccept(err, ls, ip, sizeof(ip), &peerPort);
    ASSERT_GE(a, 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    close(a);
    close(c);
    // A source address of the wrong family cannot be bound: the connect is
    // made without it.
    c = anetTcpNonBlockBestEffortBindConnect(err, "127.0.0.1", port, "::1");
    ASSERT_GE(c, 0) << err;
    // Accepting proves that the fallback attempt really reached the listener, beyond merely
    // returning a descriptor.
    a = anetTcpAccept(err, ls, ip, sizeof(ip), &peerPort);
    ASSERT_GE(a, 0);
    close(a);
    close(c);
    close(ls);
}

TEST(Anet, UnixListener) {
    TempDir dir;
    std::string path = dir.path + "/sock";
    char err[ANET_ERR_LEN];
    int ls = anetUnixServer(err, path.c_str(), 0700, 4);
    ASSERT_GE(ls, 0) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type bits, so the mask leaves just the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(connect(c, (struct sockaddr *)&sa, sizeof(sa)), 0);
    int a = anetUnixAccept(err, ls);
    ASSERT_GE(a, 0) << err;
    char ip[NET_IP_STR_LEN];
    // Preset to a value that cannot be the answer, so the 0 expected below must have been stored
    // by the call.
    int port = 99;
    EXPECT_EQ(anetFdToString(a, ip, sizeof(ip), &port, FD_TO_PEER_NAME), 0);
    EXPECT_STREQ(ip, "/unixsocket");
    EXPECT_EQ(port, 0);
    char buf[64];
    anetFormatFdAddr(a, buf, sizeof(buf), FD_TO_SOCK_NAME);
    EXPECT_STREQ(buf, "/unixsocket:0");
    close(a);
    close(c);
    close(ls);
}

TEST(Anet, UnixListenerRefusesTooLongPath) {
    TempDir dir;
    struct sockaddr_un sa;
    // Exactly fills sun_path without room for the NUL.
    std::string path = dir.path + "/" + std::string(sizeof(sa.sun_path) - dir.path.size() - 1, 's');
    // On Linux sun_path has 108 bytes: 22 for the directory, 1 for the slash and 85 for the filler
    // make 108, leaving no byte for the terminator.
    ASSERT_EQ(path.size(), sizeof(sa.sun_path));
    char err[ANET_ERR_LEN];
    int before = openDescriptorCount();
    EXPECT_EQ(anetUnixServer(err, path.c_str(), 0, 4), ANET_ERR);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(std::string(err).rfind("unix socket path too long", 0), 0u) << err;
    EXPECT_EQ(openDescriptorCount(), before);
    // Nothing was created under a truncated name.
    struct stat st;
    // Looks for the first 107 characters of the path, the name that a copy cut to fit would have
    // bound.
    EXPECT_NE(stat(path.substr(0, path.size() - 1).c_str(), &st), 0);

    // One byte shorter fits.
    path.pop_back();
    int ls = anetUnixServer(err, path.c_str(), 0, 4);
    EXPECT_GE(ls, 0) << err;
    close(ls);
}

TEST(Anet, UnixListenerReportsFailingChmod) {
    TempDir dir;
    std::string path = dir.path + "/sock";
    char err[ANET_ERR_LEN];
    int before = openDescriptorCount();
    // Raised for this single call and lowered before any check, so the second attempt below gets
    // the working chmod.
    gFailChmod = 1;
    int ls = anetUnixServer(err, path.c_str(), 0770, 4);
    gFailChmod = 0;
    EXPECT_EQ(ls, ANET_ERR);
    EXPECT_STREQ(err, "chmod: Operation not permitted");
    EXPECT_EQ(openDescriptorCount(), before);
    struct stat st;
    // The file exists as soon as the socket is bound, before its mode is changed, so the failure
    // path has to unlink it. A leftover would make the next bind fail with address in use.
    EXPECT_NE(stat(path.c_str(), &st), 0); // the socket file was removed
    // The path is free for a second attempt.
    ls = anetUnixServer(err, path.c_str(), 0770, 4);
    EXPECT_GE(ls, 0) << err;
    close(ls);
}

TEST(Anet, FdToStringFailures) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing is opened after the closes, so this number stays invalid for the rest of the test.
    int closedFd = fds[0];
    close(fds[0]);
    close(fds[1]);
    char ip[NET_IP_STR_LEN] = "x";
    int port = 7;
    EXPECT_EQ(anetFdToString(closedFd, ip, sizeof(ip), &port, FD_TO_PEER_NAME), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);
    // A one-byte buffer has room for the terminator alone, so even the "?" placeholder must be
    // dropped. Starting without a terminator shows that the call wrote one.
    char one[1] = {'x'};
    EXPECT_EQ(anetFdToString(closedFd, one, 1, &port, FD_TO_PEER_NAME), -1);
    EXPECT_EQ(one[0], '\0');
    char buf[16];
    anetFormatFdAddr(closedFd, buf, sizeof(buf), FD_TO_SOCK_NAME);
    EXPECT_STREQ(buf, "?:0");
}

TEST(Anet, SocketOptions) {
    char err[ANET_ERR_LEN];
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Reads an integer option back from the kernel, so the checks rest on the socket's real state
    // and not on the helper's return value.
    auto intOpt = [&](int level, int opt) {
        int v = -1;
        socklen_t len = sizeof(v);
        EXPECT_EQ(getsockopt(s, level, opt, &v, &len), 0);
        return v;
    };

    EXPECT_EQ(anetNonBlock(err, s), ANET_OK);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(anetNonBlock(err, s), ANET_OK);
    EXPECT_EQ(anetBlock(err, s), ANET_OK);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(anetCloexec(s), ANET_OK);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(anetEnableTcpNoDelay(err, s), ANET_OK);
    EXPECT_NE(intOpt(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(anetDisableTcpNoDelay(err, s), ANET_OK);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_NODELAY), 0);

    EXPECT_EQ(anetKeepAlive(err, s, 300), ANET_OK);
    EXPECT_NE(intOpt(SOL_SOCKET, SO_KEEPALIVE), 0);
    // The interval sets the idle time directly, and the probes are spaced at a third of it: 300
    // gives 300 / 3 = 100 seconds, with 3 probes before the peer counts as dead.
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPIDLE), 300);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPINTVL), 100);
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(anetKeepAlive(err, s, 2), ANET_OK);
    // 2 / 3 is 0 in integer division, which the kernel rejects as a probe interval, so the helper
    // has to raise it to 1.
    EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_KEEPINTVL), 1);

    EXPECT_EQ(anetRecvTimeout(err, s, 1500), ANET_OK);
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // 1500 ms must be split into 1 second and 500000 microseconds, as tv_usec may not hold a full
    // second.
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_NEAR(tv.tv_usec, 500000, 10000);
    EXPECT_EQ(anetSendTimeout(err, s, 250), ANET_OK);
    getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_NEAR(tv.tv_usec, 250000, 10000); // the kernel keeps it in ticks
    // Closed on purpose before the failure checks: s keeps its number, and no later step opens a
    // descriptor that could take it over.
    close(s);

    // Failures carry the specified texts.
    struct {
        int (*fn)(char *, int);
        const char *expected;
    } failing[] = {
        {anetNonBlock, "fcntl(F_GETFL): Bad file descriptor"},
        {anetEnableTcpNoDelay, "setsockopt TCP_NODELAY: Bad file descriptor"},
    };
    // The table holds helpers that take just the buffer and descriptor; those with an extra
    // argument or no buffer are called one by one afterwards.
    for (auto &f : failing) {
        EXPECT_EQ(f.fn(err, s), ANET_ERR);
        EXPECT_STREQ(err, f.expected);
    }
    EXPECT_EQ(anetKeepAlive(err, s, 10), ANET_ERR);
    EXPECT_STREQ(err, "setsockopt SO_KEEPALIVE: Bad file descriptor");
    EXPECT_EQ(anetRecvTimeout(err, s, 10), ANET_ERR);
    EXPECT_STREQ(err, "setsockopt SO_RCVTIMEO: Bad file descriptor");
    EXPECT_EQ(anetCloexec(s), ANET_ERR);
}

} // namespace
