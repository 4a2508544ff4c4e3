// Tests of the integration-test harness itself, against a small stand-in
// server: in a thread of this process (for the context and raw helpers), and
// as a child process (this executable run with --fake-server) for the
// process lifecycle: start, wait, exchange, SIGTERM, exit status, clean-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/files.h"
#include "support/fixture.h"

namespace {

using keldotest::ConnectContext;
using keldotest::ReplyPtr;
using keldotest::Show;

// ---- the stand-in server ----

int listenOn(int port) {
    // A failed bind or listen closes the socket and gives -1. Port 0 lets the kernel pick a free
    // port, which boundPort reads back.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    return ntohs(sa.sin_port);
}

// The length counts bytes, so the payload may itself hold line ends: "a\r\n" becomes
// "$3\r\na\r\n\r\n".
std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// Answers PING, ECHO, HELLO and QUIT; anything else is an error reply.
// Returns false when the connection should be closed.
bool answer(int fd, keldoReply *req) {
    std::vector<std::string> args;
    // A request that is not an array leaves args empty and so ends in the error reply. An element
    // without text becomes an empty string, which keeps the argument positions.
    for (size_t i = 0; req->type == KELDO_REPLY_ARRAY && i < req->elements; i++)
        args.emplace_back(req->element[i]->str ? std::string(req->element[i]->str, req->element[i]->len)
                                               : "");
    std::string name = args.empty() ? "" : args[0];
    for (char &ch : name) ch = (char)toupper((unsigned char)ch);
    std::string out;
    bool keep = true;
    if (name == "PING") {
        out = "+PONG\r\n";
    } else if (name == "ECHO" && args.size() == 2) {
        out = bulk(args[1]);
    } else if (name == "HELLO") {
        // A RESP3 map with one pair that repeats the version asked for: "HELLO 3" is answered with
        // proto 3, and a bare HELLO with 2.
        out = "%1\r\n" + bulk("proto") + ":" + (args.size() > 1 ? args[1] : "2") + "\r\n";
    } else if (name == "QUIT") {
        out = "+OK\r\n";
        keep = false;
    } else {
        out = "-ERR unknown command\r\n";
    }
    // A short or failed send also ends the connection. MSG_NOSIGNAL turns a write to a departed
    // peer into an error return; SIGPIPE would end the whole test process. QUIT gets its reply out
    // first and is closed by the caller through keep.
    return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size() && keep;
}

// Serves connections on the listener until stop() is true.
void serve(int lfd, const std::function<bool()> &stop) {
    // One reader per connection, because a request may arrive in pieces and its first part has to
    // wait there for the next recv.
    std::map<int, keldoReader *> clients;
    while (!stop()) {
        // Rebuilt each round with the listener at index 0, so the clients start at index 1.
        std::vector<struct pollfd> pfds = {{lfd, POLLIN, 0}};
        for (auto &[fd, reader] : clients) pfds.push_back({fd, POLLIN, 0});
        // The 20 ms timeout bounds how long a stop request goes unseen when no traffic arrives. A
        // poll interrupted by a signal returns -1 and also leads back to stop().
        if (poll(pfds.data(), pfds.size(), 20) <= 0) continue;
        if (pfds[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            // The new client is not in this round's pfds; its first bytes are read in the next
            // round.
            if (fd != -1) clients[fd] = keldoReaderCreate();
        }
        // Walks the pfds snapshot and not the map, so erasing a client inside the loop does not
        // disturb the iteration.
        for (size_t i = 1; i < pfds.size(); i++) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int fd = pfds[i].fd;
            keldoReader *reader = clients[fd];
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            bool keep = n > 0 && keldoReaderFeed(reader, buf, (size_t)n) == KELDO_OK;
            void *req = nullptr;
            // One recv may carry several pipelined requests or only part of one. The loop answers
            // each complete request and ends when the reader returns a null reply, meaning that it
            // needs more bytes.
            while (keep && keldoReaderGetReply(reader, &req) == KELDO_OK && req != nullptr) {
                keep = answer(fd, (keldoReply *)req);
                freeReplyObject(req);
                req = nullptr;
            }
            // A protocol error ends the loop above with keep still true, so the reader's error
            // state is what closes such a client.
            if (keep && reader->err) keep = false;
            if (!keep) {
                keldoReaderFree(reader);
                clients.erase(fd);
                close(fd);
            }
        }
    }
    for (auto &[fd, reader] : clients) {
        keldoReaderFree(reader);
        close(fd);
    }
}

// Runs the stand-in in a thread of the test process.
class InProcessServer {
public:
    InProcessServer() {
        lfd_ = listenOn(0);
        port_ = boundPort(lfd_);
        // The socket already listens here, so a test may connect as soon as the constructor
        // returns: the connection waits in the backlog until the thread accepts it. lfd_ must be
        // set before the thread starts, since serve reads it at once.
        thread_ = std::thread([this] { serve(lfd_, [this] { return stop_.load(); }); });
    }
    ~InProcessServer() {
        // The order matters: without the flag the join would never return, and closing the
        // listener before the join would leave serve polling a closed descriptor.
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }

private:
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the stand-in as a child process ----

volatile sig_atomic_t g_terminate = 0;
// Only sets a flag, which is allowed in a signal handler; the loops in serve and fakeServerMain
// notice it and leave in the normal way.
void onTerm(int) { g_terminate = 1; }

// Reads the configuration file the harness wrote; honours "port",
// "logfile" and its own "fake-*" lines.
int fakeServerMain(const char *confPath) {
    std::map<std::string, std::string> conf;
    std::ifstream in(confPath);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first space, so the rest of the line is the value, spaces included. Lines
        // without a space are dropped, and a repeated key keeps its last value.
        size_t sp = line.find(' ');
        if (sp != std::string::npos) conf[line.substr(0, sp)] = line.substr(sp + 1);
    }
    // Append mode keeps the lines of an earlier run when the server is restarted in the same
    // directory.
    FILE *log = fopen(conf["logfile"].c_str(), "a");
    if (log == nullptr) return 2;
    // The signal disposition is set before the port opens. A SIGTERM sent as soon as the port
    // accepts would otherwise meet the default action and end the process without its exit line
    // and chosen status.
    if (conf["fake-ignore-term"] == "yes")
        signal(SIGTERM, SIG_IGN);
    else
        signal(SIGTERM, onTerm);
    int lfd = -1;
    // With fake-no-listen the process stays alive with lfd at -1 and no open port, which is how a
    // start that times out is produced.
    if (conf["fake-no-listen"] != "yes") {
        lfd = listenOn(atoi(conf["port"].c_str()));
        if (lfd == -1) {
            fprintf(log, "cannot listen on port %s\n", conf["port"].c_str());
            fclose(log);
            return 1;
        }
    }
    fprintf(log, "fake server ready on port %s\n", conf["port"].c_str());
    // The log is buffered, and a test reads it while this process still runs, so the ready line
    // has to be pushed out now.
    fflush(log);
    if (lfd != -1) {
        serve(lfd, [] { return g_terminate != 0; });
        close(lfd);
    } else {
        while (!g_terminate) usleep(10000);
    }
    fprintf(log, "fake server exiting\n");
    fclose(log);
    return atoi(conf["fake-exit-code"].c_str());
}

std::string selfExe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink does not terminate the buffer, so the string is built from the returned length.
    return n > 0 ? std::string(buf, n) : "";
}

// Makes the harness launch this same executable. main looks for the flag in argv[2] and the
// configuration path in argv[1], so the path has to come before these args on the command line.
keldotest::ServerOptions fakeOptions(std::vector<std::string> config = {}) {
    keldotest::ServerOptions options;
    options.binary = selfExe();
    options.args = {"--fake-server"};
    options.config = std::move(config);
    return options;
}

// Signal 0 only checks that the pid exists. An exited child that nobody has waited for still
// exists, so true means that it was reaped as well.
bool processGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// ---- tests ----

TEST(Harness, ContextAndRawConnectionAgainstAnInTestListener) {
    InProcessServer server;
    keldotest::RawConnection raw;
    ASSERT_TRUE(raw.Connect(server.port()));
    ASSERT_TRUE(raw.Send("*1\r\n$4\r\nPING\r\n"));
    EXPECT_TRUE(raw.Expect("+PONG\r\n"));
    EXPECT_EQ(raw.ReadAvailable(std::chrono::milliseconds(50)), "");
    // The three payload bytes are "a\r\n". ReadLine therefore stops after the "$3" header, and the
    // Expect below takes the payload together with the line end that closes it.
    ASSERT_TRUE(raw.Send("*2\r\n$4\r\nECHO\r\n$3\r\na\r\n\r\n"));
    std::string line;
    ASSERT_TRUE(raw.ReadLine(&line));
    EXPECT_EQ(line, "$3\r\n");
    EXPECT_TRUE(raw.Expect("a\r\n\r\n"));
    // A mismatch is reported with both sides escaped.
    ASSERT_TRUE(raw.Send("*1\r\n$4\r\nPING\r\n"));
    ::testing::AssertionResult wrong = raw.Expect("+PING\r\n");
    EXPECT_FALSE(wrong);
    // The message holds backslash escapes and not raw control characters, hence the doubled
    // backslashes.
    EXPECT_NE(std::string(wrong.message()).find("got \"+PONG\\r\\n\""), std::string::npos) << wrong.message();
    ASSERT_TRUE(raw.Send("*1\r\n$4\r\nQUIT\r\n"));
    EXPECT_TRUE(raw.Expect("+OK\r\n"));
    EXPECT_TRUE(raw.ExpectClosed());

    keldotest::ContextPtr c = ConnectContext(server.port());
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(keldotest::Command(c.get(), "ECHO %s", "a b").get()), "\"a b\"");
    // The explicit length 3 keeps the NUL byte; built from the bare literal, the string would end
    // after "x".
    EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"ECHO", std::string("x\0y", 3)}).get()), "\"x\\x00y\"");
    EXPECT_EQ(Show(keldotest::Command(c.get(), "NOPE").get()), "-ERR unknown command");
    keldotest::ContextPtr c3 = ConnectContext(server.port(), 3);
    ASSERT_TRUE(c3);
    EXPECT_EQ(Show(keldotest::Command(c3.get(), "HELLO 3").get()), "{\"proto\": :3}");
}

TEST(Harness, ServerProcessStartsExchangesStopsAndCleansUp) {
    // Declared outside the block so that the directory can be checked again after the server
    // object is destroyed.
    pid_t pid;
    std::string dir;
    {
        keldotest::ServerProcess server;
        ASSERT_TRUE(server.Start(fakeOptions({"# a test line", "fake-note hello"})));
        pid = server.pid();
        dir = server.dir();
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        std::string conf = keldotest::ReadFile(server.path("keldo.conf"));
        // The whole file is compared: the harness's own four lines come first, then the given
        // config lines, in order and unchanged.
        EXPECT_EQ(conf, "port " + std::to_string(server.port()) + "\nbind 127.0.0.1\ndir " + dir +
                            "\nlogfile " + dir + "/keldo.log\n# a test line\nfake-note hello\n");
        // The port accepts as soon as the stand-in listens, a moment before
        // it writes its ready line: wait for the line, bounded.
        EXPECT_TRUE(keldotest::WaitForFileText(server.path("keldo.log"), "fake server ready"))
            << keldotest::ReadFile(server.path("keldo.log"));

        keldotest::ContextPtr c = ConnectContext(server.port());
        ASSERT_TRUE(c);
        EXPECT_EQ(Show(keldotest::Command(c.get(), "PING").get()), "+PONG");
        keldotest::RawConnection raw;
        ASSERT_TRUE(raw.Connect(server.port()));
        ASSERT_TRUE(raw.Send("*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n"));
        EXPECT_TRUE(raw.Expect("$2\r\nhi\r\n"));

        ASSERT_TRUE(server.Stop());
        EXPECT_FALSE(server.running());
        EXPECT_TRUE(processGone(pid));
        EXPECT_NE(server.LogTail().find("fake server exiting"), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(dir)) << "kept until clean-up";
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Harness, RestartKeepsDirectoryAndPort) {
    keldotest::ServerProcess server;
    ASSERT_TRUE(server.Start(fakeOptions()));
    int port = server.port();
    std::string dir = server.dir();
    pid_t first = server.pid();
    ASSERT_TRUE(server.Restart());
    EXPECT_NE(server.pid(), first);
    EXPECT_EQ(server.dir(), dir);
    EXPECT_EQ(server.port(), port);
    keldotest::ContextPtr c = ConnectContext(server.port());
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(keldotest::Command(c.get(), "PING").get()), "+PONG");
    server.Cleanup();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Harness, NonZeroExitAfterSigtermFailsWithTheLog) {
    keldotest::ServerProcess server;
    ASSERT_TRUE(server.Start(fakeOptions({"fake-exit-code 3"})));
    pid_t pid = server.pid();
    ::testing::AssertionResult stopped = server.Stop();
    EXPECT_FALSE(stopped);
    std::string msg = stopped.message();
    EXPECT_NE(msg.find("exit status 3"), std::string::npos) << msg;
    EXPECT_NE(msg.find("fake server exiting"), std::string::npos) << "the log is shown: " << msg;
    EXPECT_TRUE(processGone(pid));
}

TEST(Harness, ServerIgnoringSigtermIsKilledAfterTheBound) {
    keldotest::ServerProcess server;
    keldotest::ServerOptions options = fakeOptions({"fake-ignore-term yes"});
    options.stop_timeout = std::chrono::milliseconds(300);
    ASSERT_TRUE(server.Start(options));
    pid_t pid = server.pid();
    auto start = std::chrono::steady_clock::now();
    ::testing::AssertionResult stopped = server.Stop();
    EXPECT_FALSE(stopped);
    EXPECT_NE(std::string(stopped.message()).find("did not exit within 300 ms"), std::string::npos)
        << stopped.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(processGone(pid));
}

TEST(Harness, StartFailuresAreReported) {
    {
        keldotest::ServerProcess server;
        keldotest::ServerOptions options = fakeOptions();
        options.binary = "/nonexistent/keldo-server";
        ::testing::AssertionResult started = server.Start(options);
        EXPECT_FALSE(started);
        // A binary that cannot be executed is reported by its cause, not as a port that never
        // opened.
        EXPECT_NE(std::string(started.message()).find("exec of the server failed"), std::string::npos)
            << started.message();
    }
    {
        keldotest::ServerProcess server;
        keldotest::ServerOptions options = fakeOptions({"fake-no-listen yes"});
        options.start_timeout = std::chrono::milliseconds(300);
        ::testing::AssertionResult started = server.Start(options);
        EXPECT_FALSE(started);
        EXPECT_NE(std::string(started.message()).find("did not accept connections"), std::string::npos)
            << started.message();
        // A failed Start must not leave its child behind: this one would otherwise wait for a
        // signal indefinitely.
        EXPECT_FALSE(server.running());
    }
}

TEST(Harness, KillAndWaitReportsTheSignal) {
    keldotest::ServerProcess server;
    ASSERT_TRUE(server.Start(fakeOptions()));
    int status = server.KillAndWait(SIGKILL);
    EXPECT_EQ(keldotest::DescribeWaitStatus(status), "killed by signal 9");
    EXPECT_FALSE(server.running());
}

TEST(Harness, ExitStatusLostToAnotherReaperIsNotACleanStop) {
    // With SIGCHLD ignored the kernel reaps the server itself; the harness
    // used to take the missing status for exit status 0.
    keldotest::ServerProcess server;
    // Exit code 3 makes the lost status matter: a harness that assumed 0 would report success for
    // a failing server.
    ASSERT_TRUE(server.Start(fakeOptions({"fake-exit-code 3"})));
    pid_t pid = server.pid();
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    ::testing::AssertionResult stopped = server.Stop();
    // Restored straight after Stop, because the setting belongs to the whole process and later
    // tests need to read the exit status of their own children.
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_FALSE(stopped);
    EXPECT_NE(std::string(stopped.message()).find("exit status could not be read"), std::string::npos)
        << stopped.message();
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(server.running());
}

// The harness against this build's keldo-server: start, PING through a
// tarlink context and the raw helper, SIGTERM with exit status 0, and no
// process or file left behind.
class HarnessRealServer : public keldotest::ServerTest {};

TEST_F(HarnessRealServer, PingThroughContextAndRawThenCleanStop) {
    ASSERT_TRUE(StartServer({"save \"\"", "appendonly no"}));
    pid_t pid = server().pid();
    std::string dir = server().dir();

    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(Cmd(c, "PING").get()), "+PONG");
    // Logged before the event loop runs, so surely by the first reply.
    EXPECT_NE(keldotest::ReadFile(server().path("keldo.log")).find("Ready to accept connections"),
              std::string::npos)
        << server().LogTail();
    EXPECT_EQ(Show(Cmd(c, "PING %s", "a b").get()), "\"a b\"");
    EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"ECHO", std::string("x\0y", 3)}).get()), "\"x\\x00y\"");

    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*1\r\n$4\r\nPING\r\n"));
    EXPECT_TRUE(raw->Expect("+PONG\r\n"));
    // The inline form: a plain line without the array framing gets the same answer.
    ASSERT_TRUE(raw->Send("PING\r\n"));
    EXPECT_TRUE(raw->Expect("+PONG\r\n"));
    // An empty argument is still an argument, so the reply is an empty bulk string and not +PONG.
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nPING\r\n$0\r\n\r\n"));
    EXPECT_TRUE(raw->Expect("$0\r\n\r\n"));
    ASSERT_TRUE(raw->Send("*1\r\n$4\r\nQUIT\r\n"));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    // The context still works after the raw client left.
    EXPECT_EQ(Show(Cmd(c, "PING").get()), "+PONG");
    c.reset();

    ASSERT_TRUE(server().Stop());
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    server().Cleanup();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// The fixture as integration tests use it.
class HarnessFixture : public keldotest::ServerTest {};

TEST_F(HarnessFixture, ConnectRawAndCmd) {
    ASSERT_TRUE(StartServer(fakeOptions({"appendonly no"})));
    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(Cmd(c, "ECHO %s", "v").get()), "\"v\"");
    auto c3 = Connect(3);
    ASSERT_TRUE(c3);
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*1\r\n$4\r\nPING\r\n"));
    EXPECT_TRUE(raw->Expect("+PONG\r\n"));
}

} // namespace

int main(int argc, char **argv) {
    // Has to come before the test run: the child is this same executable, and without the check it
    // would run the tests again, starting children of its own, and never act as a server.
    if (argc >= 3 && strcmp(argv[2], "--fake-server") == 0) return fakeServerMain(argv[1]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
