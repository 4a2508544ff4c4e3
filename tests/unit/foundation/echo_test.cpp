// A small echo server built on the event loop, socket helpers and the
// connection layer, serving many concurrent loopback clients.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/io/anet.h"
#include "foundation/io/connection.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/io/syncio.h"

namespace {

// ---- The server ----

struct EchoServer {
    aeEventLoop *el = nullptr;
    int listener = -1;
    int port = 0;
    int accepted = 0;
    int closed = 0;
};
EchoServer *gServer;

// Per-connection state: bytes read but not yet echoed.
struct EchoClient {
    std::string pending;
};

void echoClose(connection *conn) {
    delete static_cast<EchoClient *>(connGetPrivateData(conn));
    connClose(conn);
    gServer->closed++;
}

void echoWrite(connection *conn) {
    auto *c = static_cast<EchoClient *>(connGetPrivateData(conn));
    int n = connWrite(conn, c->pending.data(), c->pending.size());
    if (n > 0) c->pending.erase(0, n);
    if (n == -1 && connGetState(conn) != CONN_STATE_CONNECTED) {
        echoClose(conn);
        return;
    }
    if (c->pending.empty()) connSetWriteHandler(conn, nullptr);
}

void echoRead(connection *conn) {
    auto *c = static_cast<EchoClient *>(connGetPrivateData(conn));
    char buf[4096];
    int n = connRead(conn, buf, sizeof(buf));
    if (n == 0 || (n == -1 && connGetState(conn) != CONN_STATE_CONNECTED)) {
        echoClose(conn);
        return;
    }
    if (n < 0) return; // nothing there after all
    c->pending.append(buf, n);
    // Reply before reading more from the same peer.
    connSetWriteHandlerWithBarrier(conn, echoWrite, 1);
}

void echoAccepted(connection *conn) {
    connSetPrivateData(conn, new EchoClient);
    ASSERT_EQ(connSetReadHandler(conn, echoRead), C_OK);
}

void acceptHandler(aeEventLoop *, int fd, void *, int) {
    char ip[NET_IP_STR_LEN];
    int port;
    for (int max = 1000; max--;) {
        int cfd = anetTcpAccept(nullptr, fd, ip, sizeof(ip), &port);
        if (cfd == ANET_ERR) return; // EAGAIN: all taken
        anetNonBlock(nullptr, cfd);
        anetEnableTcpNoDelay(nullptr, cfd);
        connection *conn = connCreateAcceptedSocket(cfd);
        gServer->accepted++;
        if (connAccept(conn, echoAccepted) == C_ERR) connClose(conn);
    }
}

// ---- The clients (on their own thread, plain blocking I/O) ----

constexpr int kClients = 200;
constexpr int kRounds = 3;

// Connects every client first, then sends each round to all clients before
// reading any answer, so all 200 are in flight together.
void runClients(int port, std::atomic<int> *okCount, std::atomic<bool> *done) {
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
        int fd = anetTcpNonBlockConnect(nullptr, "127.0.0.1", port);
        if (fd == -1 || aeWait(fd, AE_WRITABLE, 5000) != AE_WRITABLE) {
            if (fd != -1) close(fd);
            break;
        }
        fds.push_back(fd);
    }
    int ok = 0;
    if ((int)fds.size() == kClients) {
        for (int round = 0; round < kRounds; round++) {
            for (int i = 0; i < kClients; i++) {
                std::string msg = "client " + std::to_string(i) + " round " + std::to_string(round) +
                                  std::string(i * 7, '.') + "\r\n";
                syncWrite(fds[i], msg.data(), msg.size(), 5000);
            }
            for (int i = 0; i < kClients; i++) {
                std::string want = "client " + std::to_string(i) + " round " + std::to_string(round) +
                                   std::string(i * 7, '.');
                char line[2048];
                ssize_t n = syncReadLine(fds[i], line, sizeof(line), 5000);
                if (n == (ssize_t)want.size() + 1 && want == line) ok++;
            }
        }
    }
    for (int fd : fds) close(fd);
    okCount->store(ok);
    done->store(true);
}

int heartbeat(aeEventLoop *, long long, void *) { return 10; }

TEST(EchoServer, ServesConcurrentLoopbackClients) {
    EchoServer server;
    gServer = &server;
    server.el = aeCreateEventLoop(4096);
    ASSERT_NE(server.el, nullptr);
    aeEventLoop *previous_el = connGetEventLoop();
    connSetEventLoop(server.el);
    char err[ANET_ERR_LEN];
    server.listener = anetTcpServer(err, 0, "127.0.0.1", 511);
    ASSERT_GE(server.listener, 0) << err;
    anetNonBlock(nullptr, server.listener);
    int port;
    char ip[NET_IP_STR_LEN];
    anetFdToString(server.listener, ip, sizeof(ip), &port, FD_TO_SOCK_NAME);
    ASSERT_EQ(aeCreateFileEvent(server.el, server.listener, AE_READABLE, acceptHandler, nullptr), AE_OK);

    std::atomic<int> okCount{0};
    std::atomic<bool> done{false};
    std::thread clients(runClients, port, &okCount, &done);

    // Serve until the clients finished and every connection was closed, or
    // give up after a bounded time.
    // A 10 ms heartbeat timer bounds each blocking pass.
    aeCreateTimeEvent(server.el, 10, heartbeat, nullptr, nullptr);
    monotime start = getMonotonicUs();
    while ((!done || server.closed < server.accepted) && getMonotonicUs() - start < 30000000ull)
        aeProcessEvents(server.el, AE_ALL_EVENTS);
    clients.join();

    EXPECT_EQ(server.accepted, kClients);
    EXPECT_EQ(okCount.load(), kClients * kRounds);
    EXPECT_EQ(server.closed, server.accepted);
    EXPECT_EQ(aeGetFileEvents(server.el, server.listener), AE_READABLE);
    aeDeleteFileEvent(server.el, server.listener, AE_READABLE);
    EXPECT_EQ(server.el->maxfd, -1); // every connection unregistered itself
    close(server.listener);
    connSetEventLoop(previous_el);
    aeDeleteEventLoop(server.el);
}

} // namespace
