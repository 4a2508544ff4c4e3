// The fatal-signal report of a running server: its register section, the
// switch that turns it off at run time, the alarm that ends a report that
// cannot finish, and the executable's empty export table.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "server/process/crashreport.h"
#include "support/client.h"
#include "support/server_run.h"

using servertest::FreePort;
using servertest::ServerRun;
using servertest::TempDir;

namespace {

// Starts a server with its standard output and error on a pipe of the
// smallest size, reads that pipe until the server is ready, and leaves the
// pipe full behind it: from then on every write of the server blocks.
class StuckOutputServer {
public:
    ~StuckOutputServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_fd_ != -1) close(read_fd_);
    }

    ::testing::AssertionResult Start(int port) {
        int fds[2];
        if (pipe(fds) == -1) return ::testing::AssertionFailure() << "pipe";
        fcntl(fds[0], F_SETPIPE_SZ, 4096);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            setenv("LC_ALL", "C", 1);
            execl(KELDO_SERVER_PATH, KELDO_SERVER_PATH, "--port", std::to_string(port).c_str(), "--bind",
                  "127.0.0.1", (char *)nullptr);
            _exit(127);
        }
        read_fd_ = fds[0];
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (out.find("Ready to accept connections") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return ::testing::AssertionFailure() << "not ready:\n" << out;
            pollfd pfd{read_fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(read_fd_, buf, sizeof(buf));
            if (n <= 0) return ::testing::AssertionFailure() << "output closed:\n" << out;
            out.append(buf, (size_t)n);
        }
        // Fill the pipe through a second, non-blocking open of its write
        // end (the server's own stays blocking).
        std::string self = "/proc/self/fd/" + std::to_string(fds[1]);
        int filler = open(self.c_str(), O_WRONLY | O_NONBLOCK);
        close(fds[1]);
        if (filler == -1) return ::testing::AssertionFailure() << "cannot reopen the pipe";
        char junk[512] = {0};
        while (write(filler, junk, sizeof(junk)) > 0) {}
        close(filler);
        return ::testing::AssertionSuccess();
    }

    // The wait status within the bound, or -1.
    int Wait(std::chrono::seconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

TEST(CrashReport, SegvReportShowsRegistersAndStackWords) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    kill(p.pid(), SIGSEGV);
    int st = p.wait(30000);
    ASSERT_NE(st, -1) << p.out();
    ASSERT_TRUE(WIFSIGNALED(st)) << p.out();
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    std::string out = p.out();
    EXPECT_NE(out.find("crashed by signal: 11"), std::string::npos) << out;
    EXPECT_NE(out.find("Killed by PID: " + std::to_string(getpid())), std::string::npos) << out;
    size_t regs = out.find("\n------ REGISTERS ------\n");
    ASSERT_NE(regs, std::string::npos) << out;
    const std::regex dump(
        "\nRAX:[0-9a-f]{16} RBX:[0-9a-f]{16}\nRCX:[0-9a-f]{16} RDX:[0-9a-f]{16}\n"
        "RDI:[0-9a-f]{16} RSI:[0-9a-f]{16}\nRBP:[0-9a-f]{16} RSP:([0-9a-f]{16})\n"
        "R8 :[0-9a-f]{16} R9 :[0-9a-f]{16}\nR10:[0-9a-f]{16} R11:[0-9a-f]{16}\n"
        "R12:[0-9a-f]{16} R13:[0-9a-f]{16}\nR14:[0-9a-f]{16} R15:[0-9a-f]{16}\n"
        "RIP:[0-9a-f]{16} EFL:[0-9a-f]{16}\nCS :[0-9a-f]{16} FS:[0-9a-f]{16}  GS:[0-9a-f]{16}\n");
    std::smatch m;
    std::string tail = out.substr(regs);
    ASSERT_TRUE(std::regex_search(tail, m, dump)) << tail;
    // Then the 16 words above the stack pointer, highest address first.
    unsigned long sp = std::stoul(m[1].str(), nullptr, 16);
    size_t at = (size_t)(m.position(0) + m.length(0));
    for (int i = 15; i >= 0; i--) {
        char addr[32];
        snprintf(addr, sizeof(addr), "(%016lx) -> ", sp + 8UL * (unsigned long)i);
        size_t found = tail.find(addr, at);
        ASSERT_NE(found, std::string::npos) << addr << "\n" << tail;
        at = found;
    }
    // The rest of the report follows the registers.
    EXPECT_NE(tail.find("\n------ INFO OUTPUT ------\n"), std::string::npos);
    EXPECT_NE(tail.find("\n=== KELDO BUG REPORT END."), std::string::npos);
}

TEST(CrashReport, TurnedOffAtRunTimeWritesNothing) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    {
        keldotest::ContextPtr c = keldotest::ConnectContext(port);
        ASSERT_TRUE(c);
        EXPECT_EQ(keldotest::Show(keldotest::Command(c.get(), "CONFIG SET crash-log-enabled no").get()),
                  "+OK");
    }
    kill(p.pid(), SIGSEGV);
    int st = p.wait(30000);
    ASSERT_NE(st, -1) << p.out();
    ASSERT_TRUE(WIFSIGNALED(st)) << p.out();
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(p.out().find("BUG REPORT"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("crashed by signal"), std::string::npos) << p.out();
}

// A report that cannot be written (here: its output never drains; in real
// life a lock the crashed code held) does not keep the process, and its
// port, alive: an alarm ends it by the crash signal.
TEST(CrashReport, AReportThatHangsStillEndsTheProcess) {
    StuckOutputServer s;
    int port = FreePort();
    ASSERT_TRUE(s.Start(port));
    auto start = std::chrono::steady_clock::now();
    kill(s.pid(), SIGSEGV);
    int st = s.Wait(std::chrono::seconds(CRASH_REPORT_TIMEOUT_SECONDS + 30));
    ASSERT_NE(st, -1) << "the process still runs with its report stuck";
    ASSERT_TRUE(WIFSIGNALED(st)) << keldotest::DescribeWaitStatus(st);
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    // It was the alarm that ended it, not a report that got through.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(CRASH_REPORT_TIMEOUT_SECONDS - 1));
    EXPECT_FALSE(keldotest::AcceptsConnections(port));
}

// Extension modules define names of their own (API pointers, their copies
// of common helpers); an exported server symbol would take their place when
// a module is loaded. The executable exports none of its functions.
TEST(CrashReport, ServerExportsNoFunctions) {
    std::string cmd = std::string("nm -D --defined-only '") + KELDO_SERVER_PATH + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    if (rc != 0 && out.empty()) GTEST_SKIP() << "nm is not available";
    const std::regex text_symbol(R"(^[0-9a-f]+ [TtWi] )");
    for (const auto &line : servertest::lines(out)) {
        EXPECT_FALSE(std::regex_search(line, text_symbol)) << "exported function: " << line;
        EXPECT_EQ(line.find("KeldoModule_"), std::string::npos) << line;
    }
}

} // namespace
