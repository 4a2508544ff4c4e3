// Admission of new connections: the client limit, protected mode (refusing
// non-loopback peers when no bind address and no password are configured)
// and the Unix socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/server_run.h"
#include "support/files.h"
#include "support/fixture.h"

namespace {

using keldotest::milliseconds;

// Reads until EOF or the bound; what arrived, and whether EOF was seen.
std::string readUntilClosed(int fd, bool *closed, int timeout_ms = 5000) {
    std::string out;
    *closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) {
            *closed = true;
            break;
        }
        if (n < 0) break;
        out.append(buf, n);
    }
    return out;
}

// Sends a request and reads one reply line within the bound.
std::string roundTrip(int fd, const std::string &req, size_t want) {
    if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) return "";
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, n);
    }
    return out;
}

// A TCP connection from a chosen loopback source address; -1 on failure.
int connectFrom(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, (sockaddr *)&src, sizeof(src)) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd, (sockaddr *)&dst, sizeof(dst)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The one write a peer refused by protected mode gets.
std::string deniedText() {
    return "-DENIED Keldo is running in protected mode because protected mode is enabled, no bind address "
           "was specified, no authentication password is requested to clients. In this mode connections are "
           "only accepted from the loopback interface. If you want to connect from external computers to "
           "Keldo you may adopt one of the following solutions: 1) Just disable protected mode sending the "
           "command 'CONFIG SET protected-mode no' from the loopback interface by connecting to Keldo from "
           "the same host the server is running, however MAKE SURE Keldo is not publicly accessible from "
           "internet if you do so. Use CONFIG REWRITE to make this change permanent. 2) Alternatively you "
           "can just disable the protected mode by editing the Keldo configuration file, and setting the "
           "protected mode option to 'no', and then restarting the server. 3) If you started the server "
           "manually just for testing, restart it with the '--protected-mode no' option. 4) Setup a bind "
           "address or an authentication password. NOTE: You only need to do one of the above things in "
           "order for the server to start accepting connections from the outside.\r\n";
}

class ClientsAdmissionTest : public keldotest::ServerTest {};

TEST_F(ClientsAdmissionTest, ClientLimit) {
    ASSERT_TRUE(StartServer({"save \"\"", "maxclients 2"}));
    // The harness's readiness probe may still count for a moment after it
    // closed: a refused attempt is retried.
    auto admitted = [&]() -> std::unique_ptr<keldotest::RawConnection> {
        std::unique_ptr<keldotest::RawConnection> served;
        keldotest::WaitUntil(
            [&] {
                auto c = Raw();
                if (!c) return true;
                std::string got;
                if (c->Send("PING\r\n") && c->ReadExact(7, &got, milliseconds(1000)) && got == "+PONG\r\n")
                    served = std::move(c);
                return served != nullptr;
            },
            keldotest::kWaitBound, std::chrono::milliseconds(20));
        return served;
    };
    auto a = admitted();
    ASSERT_TRUE(a);
    auto b = admitted();
    ASSERT_TRUE(b);

    auto third = Raw();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->Expect("-ERR max number of clients reached\r\n"));
    EXPECT_TRUE(third->ExpectClosed());

    // The refusal is counted.
    ASSERT_TRUE(b->Send("INFO stats\r\n"));
    std::string header;
    ASSERT_TRUE(b->ReadLine(&header));
    ASSERT_EQ(header[0], '$');
    std::string info;
    ASSERT_TRUE(b->ReadExact(std::stoul(header.substr(1)) + 2, &info));
    EXPECT_NE(info.find("\r\nrejected_connections:"), std::string::npos) << info;
    EXPECT_EQ(info.find("\r\nrejected_connections:0\r\n"), std::string::npos) << info;

    // A freed slot is available again.
    a->Close();
    EXPECT_TRUE(admitted());
}

TEST_F(ClientsAdmissionTest, UnixSocket) {
    ASSERT_TRUE(StartServer({"save \"\"", "unixsocket keldo.sock", "unixsocketperm 700"}));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = server().path("keldo.sock");
    ASSERT_LT(path.size(), sizeof(sa.sun_path));
    strcpy(sa.sun_path, path.c_str());
    int rc = -1;
    keldotest::WaitUntil([&] { return (rc = connect(fd, (sockaddr *)&sa, sizeof(sa))) == 0; },
                         keldotest::kWaitBound, std::chrono::milliseconds(20));
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(roundTrip(fd, "*1\r\n$4\r\nPING\r\nECHO unix\r\n", 17), "+PONG\r\n$4\r\nunix\r\n");
    close(fd);
}

TEST(ClientsProtectedModeTest, OnlyLoopbackPeersWithoutBindOrPassword) {
    const std::string denied = deniedText();
    ASSERT_EQ(denied.size(), 1101u);

    servertest::TempDir dir;
    int port = servertest::FreePort();
    // No bind address: the default listeners.
    servertest::ServerRun run(
        dir, {"--port", std::to_string(port), "--save", "", "--unixsocket", dir.file("p.sock")});
    ASSERT_TRUE(servertest::WaitForPort(port)) << run.out();

    int other = connectFrom("127.0.0.2", port);
    if (other == -1) GTEST_SKIP() << "127.0.0.2 is not usable as a source address here";
    bool closed = false;
    EXPECT_EQ(readUntilClosed(other, &closed), denied);
    EXPECT_TRUE(closed);
    close(other);

    int local = connectFrom("127.0.0.1", port);
    ASSERT_NE(local, -1);
    EXPECT_EQ(roundTrip(local, "PING\r\n", 7), "+PONG\r\n");
    close(local);

    // The Unix socket is always served.
    int ufd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = dir.file("p.sock");
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(connect(ufd, (sockaddr *)&sa, sizeof(sa)), 0) << strerror(errno);
    EXPECT_EQ(roundTrip(ufd, "PING\r\n", 7), "+PONG\r\n");
    close(ufd);
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exitCode(), 0);
}

TEST(ClientsProtectedModeTest, PasswordOrProtectedModeOffServesEveryone) {
    for (auto extra : {std::vector<std::string>{"--requirepass", "pw"},
                       std::vector<std::string>{"--protected-mode", "no"}}) {
        SCOPED_TRACE(extra[0]);
        servertest::TempDir dir;
        int port = servertest::FreePort();
        std::vector<std::string> args = {"--port", std::to_string(port), "--save", ""};
        args.insert(args.end(), extra.begin(), extra.end());
        servertest::ServerRun run(dir, args);
        ASSERT_TRUE(servertest::WaitForPort(port)) << run.out();
        int other = connectFrom("127.0.0.2", port);
        if (other == -1) GTEST_SKIP() << "127.0.0.2 is not usable as a source address here";
        std::string want = extra[0] == "--requirepass" ? "-NOAUTH Authentication required.\r\n" : "+PONG\r\n";
        EXPECT_EQ(roundTrip(other, "PING\r\n", want.size()), want);
        close(other);
        kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.exitCode(), 0);
    }
}

// A network namespace joined to this one by a veth pair: a socket made
// inside it reaches the server from a private address that is not loopback.
// Names and addresses are derived from the pid so that parallel runs do not
// meet; the links and the namespace go away with the object, also after a
// failed assertion. Needs root and the ip tool; skipped() says why not.
class PeerNamespace {
public:
    PeerNamespace() {
        std::string id = std::to_string(getpid());
        ns_ = "keldopm" + id;
        host_if_ = "kpa" + id;
        peer_if_ = "kpb" + id;
        // The pid picks one /30 of 10.213.0.0/16: .1 here, .2 inside.
        unsigned base = (unsigned)(getpid() % 16384) * 4;
        std::string net = "10.213." + std::to_string(base / 256) + ".";
        host_ip_ = net + std::to_string(base % 256 + 1);
        peer_ip_ = net + std::to_string(base % 256 + 2);
        if (geteuid() != 0) {
            why_ = "not root: cannot make a network namespace";
            return;
        }
        if (std::system("ip -V >/dev/null 2>&1") != 0) {
            why_ = "the ip tool is missing";
            return;
        }
        RemoveAll(); // leftovers of an earlier run with the same pid
        made_ = true;
        for (const std::string &cmd : {
                 "ip netns add " + ns_,
                 "ip link add " + host_if_ + " type veth peer name " + peer_if_,
                 "ip link set " + peer_if_ + " netns " + ns_,
                 "ip addr add " + host_ip_ + "/30 dev " + host_if_,
                 "ip link set " + host_if_ + " up",
                 "ip -n " + ns_ + " addr add " + peer_ip_ + "/30 dev " + peer_if_,
                 "ip -n " + ns_ + " link set " + peer_if_ + " up",
             }) {
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
                why_ = "cannot set up a network namespace here (" + cmd + " failed)";
                return;
            }
        }
    }
    ~PeerNamespace() {
        if (made_) RemoveAll();
    }
    PeerNamespace(const PeerNamespace &) = delete;
    PeerNamespace &operator=(const PeerNamespace &) = delete;

    const std::string &skipped() const { return why_; }
    const std::string &peer_ip() const { return peer_ip_; }

    // A TCP connection from inside the namespace to this side's address on
    // port, retried (bounded) while the link comes up; -1 on failure.
    int ConnectToHost(int port) const {
        int connected = -1;
        keldotest::WaitUntil(
            [&] {
                int fd = SocketInside();
                if (fd == -1) return true;
                timeval tv = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                sockaddr_in dst{};
                dst.sin_family = AF_INET;
                dst.sin_port = htons(port);
                inet_pton(AF_INET, host_ip_.c_str(), &dst.sin_addr);
                if (connect(fd, (sockaddr *)&dst, sizeof(dst)) == 0) {
                    connected = fd;
                    return true;
                }
                close(fd);
                return false;
            },
            keldotest::kWaitBound, std::chrono::milliseconds(50));
        return connected;
    }

private:
    // A socket of the namespace: this thread enters it, makes the socket and
    // comes back.
    int SocketInside() const {
        int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int inside = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (self != -1 && inside != -1 && setns(inside, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (setns(self, CLONE_NEWNET) != 0) std::abort(); // never stay inside
        }
        if (self != -1) close(self);
        if (inside != -1) close(inside);
        return fd;
    }
    void RemoveAll() {
        // Deleting one end of the pair deletes both.
        (void)std::system(("ip link del " + host_if_ + " >/dev/null 2>&1").c_str());
        (void)std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
    }

    std::string ns_, host_if_, peer_if_, host_ip_, peer_ip_, why_;
    bool made_ = false;
};

// A default user without a password keeps protected mode on even when it is
// disabled: other password-free users would otherwise be open to anyone.
// The peer is a real second address, in a namespace of its own.
TEST(ClientsProtectedModeTest, DefaultUserWithoutPasswordIsRefusedFromAnotherAddress) {
    PeerNamespace peer;
    if (!peer.skipped().empty()) GTEST_SKIP() << peer.skipped();
    const std::string guest = "user guest on nopass ~* &* +@all";
    struct Case {
        std::string default_user;
        std::string reply; // to AUTH guest x and PING; empty: refused
    };
    const Case cases[] = {
        {"user default off nopass ~* &* +@all", ""},
        {"user default on nopass ~* &* +@all", ""},
        // With a password nothing is refused: the peer really gets through.
        {"user default on >secret ~* &* +@all", "+OK\r\n+PONG\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.default_user);
        keldotest::ServerOptions options;
        options.bind_loopback = false; // listen on every address
        options.config = {"save \"\"", k.default_user, guest};
        keldotest::ServerProcess srv;
        ASSERT_TRUE(srv.Start(options));
        int fd = peer.ConnectToHost(srv.port());
        ASSERT_NE(fd, -1) << "from " << peer.peer_ip();
        if (k.reply.empty()) {
            bool closed = false;
            EXPECT_EQ(readUntilClosed(fd, &closed), deniedText());
            EXPECT_TRUE(closed);
        } else {
            EXPECT_EQ(roundTrip(fd, "AUTH guest x\r\nPING\r\n", k.reply.size()), k.reply);
        }
        close(fd);
        srv.Cleanup();
    }
}

} // namespace

namespace {

// Waits until the server log contains the text (bounded).
bool logContains(keldotest::ServerProcess &server, const std::string &text) {
    return keldotest::WaitForFileText(server.path("keldo.log"), text);
}

class ClientsBufferLimitsTest : public keldotest::ServerTest {};

TEST_F(ClientsBufferLimitsTest, OutputOverTheHardLimitClosesTheClient) {
    ASSERT_TRUE(StartServer({"save \"\"", "client-output-buffer-limit normal 1mb 0 0"}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Replies the client does not read pile up beyond 1 MiB.
    std::string arg(100000, 'e');
    std::string req = "*2\r\n$4\r\nECHO\r\n$100000\r\n" + arg + "\r\n";
    std::string pipeline;
    for (int i = 0; i < 60; i++) pipeline += req;
    // The server may close the connection before everything is sent.
    (void)raw->Send(pipeline, keldotest::milliseconds(10000));
    EXPECT_TRUE(logContains(server(), "scheduled to be closed ASAP for overcoming of output buffer limits."));
    // The connection ends, after at most part of the replies.
    std::string got;
    bool closed = false;
    for (int i = 0; i < 200 && !closed; i++) {
        std::string more = raw->ReadAvailable(keldotest::milliseconds(50));
        got += more;
        if (more.empty()) closed = (bool)raw->ExpectClosed(keldotest::milliseconds(10));
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), 60 * (arg.size() + 12));
    // Others are still served.
    auto other = Raw();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send("PING\r\n"));
    EXPECT_TRUE(other->Expect("+PONG\r\n"));
}

TEST_F(ClientsBufferLimitsTest, QueryBufferOverTheLimitClosesTheClient) {
    ASSERT_TRUE(StartServer({"save \"\"", "client-query-buffer-limit 1mb"}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // The server may close the connection before everything is sent.
    (void)raw->Send("*2\r\n$4\r\nECHO\r\n$3000000\r\n" + std::string(1100000, 'q'));
    EXPECT_TRUE(raw->ExpectClosed(keldotest::milliseconds(10000)));
    EXPECT_TRUE(logContains(server(), "Closing client that reached max query buffer length: "));
    EXPECT_TRUE(logContains(server(), "(qbuf initial bytes: \"qqqq"));
}

} // namespace
