// Start-up, log lines, listeners, the process title and shutdown of
// keldo-server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "support/checkout.h"
#include "support/files.h"
#include "support/server_run.h"

using namespace servertest;

namespace {

// "pid:role dd Mon yyyy hh:mm:ss.mmm mark message"
const std::regex kLogLine(
    R"((\d+):([XCSM]) (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) ([.\-*#]) (.*))");

// One parsed log line. The date and time must match the pattern but are not kept, since no test
// compares them.
struct LogLine {
    int pid;
    // One of X, C, S or M; the tests here expect M for a master and S for a replica.
    char role;
    // The level mark, one of ".", "-", "*" and "#".
    char mark;
    std::string message;
};

// Lines that do not fit the pattern are dropped without a word, among them the signal handler's
// lines and the banner. An index into the result therefore counts log lines, not lines of the
// text, and a test that needs the dropped ones must search the raw output.
std::vector<LogLine> parseLog(const std::string &text) {
    std::vector<LogLine> res;
    for (const auto &l : lines(text)) {
        std::smatch m;
        // The whole line has to match. Groups 3 to 9 are the date and time, so the mark is group
        // 10 and the message group 11.
        if (std::regex_match(l, m, kLogLine))
            res.push_back({std::stoi(m[1]), m[2].str()[0], m[10].str()[0], m[11].str()});
    }
    return res;
}

// Index of the first log line whose message contains text, or -1.
int findLine(const std::vector<LogLine> &log, const std::string &text) {
    // Only the first match counts, so a text that is logged twice gives the earlier position.
    // Tests compare these indexes to check the order of events.
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].message.find(text) != std::string::npos) return (int)i;
    return -1;
}

} // namespace

TEST(ServerStartup, ConfigFromStdinAndOptionsTakeEffect) {
    TempDir dir;
    int port = FreePort();
    // The "-" makes the server read the text in the last argument from its standard input. The
    // options still apply on top of it: the port comes from one and the log level from the other.
    ServerRun p(dir, {"-", "--loglevel", "verbose"}, "port " + std::to_string(port) + "\nbind 127.0.0.1\n");
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out() << p.err();
    // This connection is what makes the server write the "Accepted" line, so it has to come before
    // the wait for that line.
    ASSERT_TRUE(AcceptsConnections(port));
    // Verbose lines are written only with loglevel verbose.
    ASSERT_TRUE(p.waitForOutput("- Accepted 127.0.0.1:")) << p.out();
    auto log = parseLog(p.out());
    EXPECT_GE(findLine(log, "Reading config from stdin"), 0);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(ServerStartup, LogLinesHaveTheFormatAndStartLinesComeInOrder) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out() << p.err();
    kill(p.pid(), SIGTERM);
    // The output is read only after the exit, so that it holds the shutdown lines and the signal
    // handler's line too.
    ASSERT_EQ(p.exitCode(), 0);

    auto text = p.out();
    auto log = parseLog(text);
    // Every line of the output is a log line (no banner without a terminal),
    // except the one the signal handler writes with its own safe writer.
    std::regex handler_line(std::to_string(p.pid()) + R"(:signal-handler \(\d+\) .*)");
    size_t handler_lines = 0;
    for (const auto &l : lines(text)) handler_lines += std::regex_match(l, handler_line);
    EXPECT_EQ(handler_lines, 1u) << text;
    // Nothing may be lost: with one handler line, a text of 20 lines must give 19 parsed ones. A
    // stray line in any other format breaks the sum.
    EXPECT_EQ(log.size() + handler_lines, lines(text).size()) << text;
    for (const auto &l : log) {
        EXPECT_EQ(l.pid, p.pid());
        EXPECT_EQ(l.role, 'M');
    }
    int starting = findLine(log, "oO0OoO0OoO0Oo Keldo is starting oO0OoO0OoO0Oo");
    keldotest::CheckoutState src = keldotest::SourceCheckout();
    // The commit and the modified flag come from the state of the source checkout, so the server
    // must have been built from that same state for this line to be found.
    int started = findLine(log, "Keldo version=1.0.0, bits=64, commit=" + keldotest::ExpectedCommitText(src) +
                                    ", modified=" + std::to_string(src.dirty) + ", pid=");
    int loaded = findLine(log, "Configuration loaded");
    int initialized = findLine(log, "Server initialized");
    int ready = findLine(log, "Ready to accept connections");
    // Each line is looked at below: a missing one ends the test here.
    for (int found : {starting, started, loaded, initialized, ready}) ASSERT_GE(found, 0) << text;
    // These comparisons need only the relative order, so further lines in between do no harm.
    EXPECT_LT(starting, started);
    EXPECT_NE(log[started].message.find(", just started"), std::string::npos);
    EXPECT_LT(started, loaded);
    EXPECT_LT(loaded, initialized);
    EXPECT_LT(initialized, ready);
    EXPECT_EQ(log[started].mark, '#');
    EXPECT_EQ(log[initialized].mark, '#');
    EXPECT_EQ(log[ready].mark, '*');
    EXPECT_GE(findLine(log, "Running mode=standalone, port=" + std::to_string(port) + "."), 0);
}

TEST(ServerStartup, OptionalBindAddressOnlyWarns) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "-192.0.2.1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out() << p.err();
    EXPECT_TRUE(AcceptsConnections(port));
    auto log = parseLog(p.out());
    // The text stops after the colon because the system's reason follows there and is not part of
    // the check.
    int warn = findLine(log, "Warning: Could not create server TCP listening socket 192.0.2.1:" +
                                 std::to_string(port) + ": ");
    ASSERT_GE(warn, 0) << p.out();
    EXPECT_EQ(log[warn].mark, '#');
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

// The same address as in the test above but without the "-", so the failed bind is now fatal.
TEST(ServerStartup, MandatoryBindAddressThatIsNotLocalStopsTheStart) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "192.0.2.1"});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("Failed listening on port " + std::to_string(port) + " (TCP), aborting."),
              std::string::npos)
        << p.out();
}

TEST(ServerStartup, SigtermShutsDownAndRemovesPidAndSocketFiles) {
    TempDir dir;
    int port = FreePort();
    std::string pidfile = dir.file("keldo.pid");
    std::string sock = dir.file("keldo.sock");
    // The empty --save value removes the save points, which is why no final snapshot is expected
    // further down.
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--pidfile", pidfile,
                      "--unixsocket", sock, "--save", ""});
    // The socket's line is awaited, not the one for the port, because the checks below need the
    // socket and the pid file to be in place.
    ASSERT_TRUE(p.waitForOutput("The server is now ready to accept connections at " + sock)) << p.out();
    EXPECT_EQ(ReadFile(pidfile), std::to_string(p.pid()) + "\n");
    EXPECT_TRUE(FileExists(sock));

    kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.exitCode(), 0);
    EXPECT_FALSE(FileExists(pidfile));
    EXPECT_FALSE(FileExists(sock));

    // The search runs over the raw output, because parseLog() drops the handler's line. In the raw
    // string "\n" is the regex escape for a newline, so nothing may follow the three dots on that
    // line.
    std::regex handler_line(std::to_string(p.pid()) +
                            R"(:signal-handler \(\d+\) Received SIGTERM scheduling shutdown\.\.\.\n)");
    EXPECT_TRUE(std::regex_search(p.out(), handler_line)) << p.out();
    auto log = parseLog(p.out());
    const char *expected[] = {"User requested shutdown...", "Removing the pid file.",
                              "Removing the unix socket file.", "Keldo is now ready to exit, bye bye..."};
    // Starts below the lowest index, so that a first message at index 0 would pass too. Each
    // message must then come strictly after the one before it.
    int prev = -1;
    for (const char *e : expected) {
        int at = findLine(log, e);
        // Has to end the test when the message is missing: the lookup of "bye bye" after the loop
        // uses its index without a check.
        ASSERT_GE(at, 0) << e << "\n" << p.out();
        EXPECT_GT(at, prev) << e;
        prev = at;
    }
    EXPECT_EQ(findLine(log, "Saving the final KSF snapshot before exiting."), -1);
    EXPECT_EQ(log[findLine(log, "bye bye")].mark, '#');
}

// No --save option is given, so the default save points stay in force and the stop must write a
// snapshot, in contrast to the SIGTERM test above.
TEST(ServerStartup, SigintWithSavePointsSavesBeforeExiting) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    kill(p.pid(), SIGINT);
    ASSERT_EQ(p.exitCode(), 0);
    auto log = parseLog(p.out());
    EXPECT_NE(p.out().find(":signal-handler ("), std::string::npos);
    EXPECT_NE(p.out().find(") Received SIGINT scheduling shutdown...\n"), std::string::npos);
    EXPECT_GE(findLine(log, "Saving the final KSF snapshot before exiting."), 0);
    EXPECT_GE(findLine(log, "Keldo is now ready to exit, bye bye..."), 0);
}

// The second address is optional, so the test also passes on a machine without an IPv6 loopback.
TEST(ServerStartup, ProcessTitleFollowsTheDefaultTemplate) {
    TempDir dir;
    int port = FreePort();
    // Loopback only: the first bind address is what the title shows.
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "-::1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    std::string cmdline = ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline");
    // On Linux this file holds the argument area with NUL bytes between the strings. The title is
    // the part before the first NUL, and what follows is cut off.
    std::string title = cmdline.substr(0, cmdline.find('\0'));
    EXPECT_EQ(title, std::string(KELDO_SERVER_PATH) + " 127.0.0.1:" + std::to_string(port));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

// Covers the template's special cases: "{{" stands for a literal brace, so "{{x}" gives "{x}", the
// port is printed as 0 when TCP is off, and a missing configuration file shows as "-".
TEST(ServerStartup, ProcessTitleWithUnixSocketOnlyAndCustomTemplate) {
    TempDir dir;
    std::string sock = dir.file("t.sock");
    ServerRun p(dir, {"--port", "0", "--unixsocket", sock, "--proc-title-template",
                      "{title} {listen-addr} {{x} {port} {config-file}"});
    ASSERT_TRUE(p.waitForOutput("The server is now ready to accept connections at")) << p.out();
    std::string cmdline = ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline");
    std::string title = cmdline.substr(0, cmdline.find('\0'));
    // Without a TCP listener the address variable falls back to "unixsocket:" and the path.
    EXPECT_EQ(title, std::string(KELDO_SERVER_PATH) + " unixsocket:" + sock + " {x} 0 -");
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(ServerStartup, LogFileReceivesTheLines) {
    TempDir dir;
    int port = FreePort();
    std::string logfile = dir.file("server.log");
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--logfile", logfile});
    // With a log file the lines do not reach standard output, so the wait has to watch the file
    // and not p.
    WaitForFileText(logfile, "Ready to accept connections");
    ASSERT_NE(ReadFile(logfile).find("Ready to accept connections"), std::string::npos);
    kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.exitCode(), 0);
    auto log = parseLog(ReadFile(logfile));
    // The signal handler has its own writer, and its line must reach the same file as the ordinary
    // ones.
    EXPECT_NE(ReadFile(logfile).find(") Received SIGTERM scheduling shutdown...\n"), std::string::npos);
    EXPECT_GE(findLine(log, "bye bye"), 0);
    // Standard output must stay empty to the end, the handler's line included.
    EXPECT_EQ(p.out(), "");
}

TEST(ServerStartup, MaxmemoryBelowOneMegabyteWarns) {
    TempDir dir;
    int port = FreePort();
    // The value has no unit, so it is 100 bytes. The limit is accepted and the server starts, as
    // the stop with status 0 shows.
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--maxmemory", "100"});
    ASSERT_TRUE(
        p.waitForOutput("WARNING: You specified a maxmemory value that is less than 1MB (current value is "
                        "100 bytes). Are you sure this is what you really want?"))
        << p.out();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

// Two unrelated conditions share one start: a snapshot that must be loaded, and a pid file whose
// directory does not exist. The second must not stop the server.
TEST(ServerStartup, ExistingSnapshotFileIsOpenedAndUnwritablePidFileIsNotFatal) {
    TempDir dir;
    int port = FreePort();
    // An empty snapshot: header, end opcode, a zero (unchecked) trailer.
    WriteFile(dir.file("dump.ksf"), std::string("KELDO0009\xff", 10) + std::string(8, '\0'));
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--pidfile",
                      dir.file("missing-dir/keldo.pid")});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    EXPECT_NE(p.out().find("DB loaded from disk: "), std::string::npos);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

// A second SIGINT before the timer acts on the first ends the process at
// once with status 1. The timer runs once a second here; on a loaded machine
// it may still act on the first SIGINT before the second one arrives, which
// ends the run in an orderly way with a single "Received SIGINT" line (and
// "bye bye"): such a run proves nothing and is repeated (bounded). A pending shutdown that
// ignores the second SIGINT shows two such lines and fails.
TEST(ServerStartup, SecondSigintExitsAtOnce) {
    const std::string scheduled = "Received SIGINT scheduling shutdown...";
    // Five attempts bound the repetition. The first attempt that proves something returns from the
    // test.
    for (int attempt = 1; attempt <= 5; attempt++) {
        TempDir dir;
        int port = FreePort();
        // One tick a second leaves the widest gap for the second signal, and --dynamic-hz no keeps
        // the server from changing that rate.
        ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--hz", "1", "--dynamic-hz",
                          "no", "--pidfile", dir.file("k.pid")});
        ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
        kill(p.pid(), SIGINT);
        // The first signal must have been handled before the second is sent. Ordinary signals do
        // not queue, so two sent in a row could merge into one.
        ASSERT_TRUE(p.waitForOutput(scheduled)) << p.out();
        kill(p.pid(), SIGINT);
        int st = p.wait();
        // -1 means that the process did not end in time, and the status macros below would make no
        // sense on it.
        ASSERT_NE(st, -1) << "no exit within the bound\n" << p.out();
        ASSERT_TRUE(WIFEXITED(st)) << p.out();
        std::string out = p.out();
        size_t first = out.find(scheduled);
        // Searching from one past the first hit finds only a second occurrence.
        bool two_scheduled = out.find(scheduled, first + 1) != std::string::npos;
        EXPECT_FALSE(two_scheduled) << "the second SIGINT scheduled the shutdown again\n" << out;
        if (!two_scheduled && out.find("bye bye") != std::string::npos) {
            // The timer came first (the second SIGINT may still have landed
            // while the process was exiting).
            continue;
        }
        // Status 1 tells the forced exit from an orderly one, which ends with 0.
        EXPECT_EQ(WEXITSTATUS(st), 1) << out;
        EXPECT_NE(out.find(":signal-handler ("), std::string::npos);
        EXPECT_NE(out.find(") You insist... exiting now.\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("bye bye"), std::string::npos);
        // The immediate exit skips the orderly shutdown: the pid file stays.
        EXPECT_TRUE(FileExists(dir.file("k.pid")));
        return;
    }
    // Skipped and not passed, because no attempt got as far as testing the second signal.
    GTEST_SKIP() << "the timer acted on the first SIGINT in every attempt";
}

// SIGINT and SIGTERM (and the watchdog's SIGALRM) reach the main thread
// only: every background thread of the server blocks them. Delivered to a
// background thread, a second SIGINT could run its handler beside the first
// one's, before that one had asked for the shutdown, and schedule it again
// instead of ending the process.
TEST(ServerStartup, BackgroundThreadsLeaveTheShutdownSignalsToTheMainThread) {
    TempDir dir;
    int port = FreePort();
    // The main thread counts as one of the three I/O threads, so two extra ones are started. With
    // the three bio threads that makes the 5 expected below.
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--io-threads", "3"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    // In the kernel's mask, signal n is bit n - 1. On Linux SIGINT is 2, SIGALRM 14 and SIGTERM
    // 15, which gives 0x2, 0x2000 and 0x4000, together 0x6002.
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGALRM - 1));
    int background = 0;
    // Linux lists one directory here for each thread of the process, the main thread included.
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) {
        std::string name = keldotest::ReadFile(task.path() / "comm");
        // Threads are told apart by name prefix, and others are passed over: the main thread must
        // not block these signals. A renamed background thread would be skipped here and then be
        // missed in the count at the end.
        if (name.rfind("bio_", 0) != 0 && name.rfind("io_thd_", 0) != 0) continue;
        background++;
        std::string status = keldotest::ReadFile(task.path() / "status");
        size_t at = status.find("\nSigBlk:\t");
        ASSERT_NE(at, std::string::npos) << status;
        // The searched text "\nSigBlk:\t" is 9 characters long, so the mask starts at at + 9, and
        // it is written as 16 hexadecimal digits.
        unsigned long long blocked = std::stoull(status.substr(at + 9, 16), nullptr, 16);
        // Further blocked signals are allowed, only the three wanted bits must be set. The 25
        // characters shown on failure are the label with its tab (8), the digits (16) and the
        // newline.
        EXPECT_EQ(blocked & wanted, wanted) << name << status.substr(at + 1, 25);
    }
    // Without this count the loop would also pass if it found no background thread at all.
    EXPECT_EQ(background, 5) << "three bio threads and two io threads";
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0) << p.out();
}

// Each fatal signal writes the crash report and ends the process by that
// signal; the faulting address is shown for SIGSEGV and SIGBUS only.
TEST(ServerStartup, FatalSignalWritesTheCrashReport) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        // Names the signal in each failure message of this round, as all five share the same
        // checks.
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        int port = FreePort();
        ServerRun p(dir,
                    {"--port", std::to_string(port), "--bind", "127.0.0.1", "--pidfile", dir.file("k.pid")});
        ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
        // A connected client for the client list.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
        // Its PING answered: the server has accepted it.
        ASSERT_EQ(write(fd, "PING\r\n", 6), 6);
        pollfd pfd{fd, POLLIN, 0};
        // Waits at most 10 seconds, so a server that does not answer fails the test and does not
        // block it in read().
        ASSERT_EQ(poll(&pfd, 1, 10000), 1);
        char pong[8];
        // The reply "+PONG\r\n" is 7 bytes long.
        ASSERT_EQ(read(fd, pong, sizeof(pong)), 7);
        kill(p.pid(), sig);
        int st = p.wait(30000);
        close(fd);
        ASSERT_NE(st, -1) << p.out();
        // After the report the process must still die by the signal itself and not through exit(),
        // so that its parent sees the true cause.
        ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1) << "\n"
                                     << p.out();
        EXPECT_EQ(WTERMSIG(st), sig);
        std::string out = p.out();
        auto log = parseLog(out);
        EXPECT_NE(out.find("\n\n=== KELDO BUG REPORT START: Cut & paste starting from here ===\n"),
                  std::string::npos);
        // si_code is 0 (SI_USER on Linux) because the signal comes from kill() and not from a real
        // fault.
        EXPECT_GE(findLine(log, "Keldo 1.0.0 crashed by signal: " + std::to_string(sig) + ", si_code: 0"), 0)
            << out;
        bool with_address = sig == SIGSEGV || sig == SIGBUS;
        EXPECT_EQ(findLine(log, "Accessing address: ") >= 0, with_address) << out;
        // The sender is this test process, so its own pid and user id must be in the report.
        EXPECT_GE(findLine(log, "Killed by PID: " + std::to_string(getpid()) +
                                    ", UID: " + std::to_string(getuid())),
                  0);
        EXPECT_NE(out.find("\n------ STACK TRACE ------\n"), std::string::npos);
        EXPECT_NE(out.find("\nBacktrace:\n"), std::string::npos);
        // The report: INFO, the client list (the test's idle connection),
        // the modules' section, in this order.
        size_t info = out.find("\n------ INFO OUTPUT ------\n# Server\r\n");
        size_t clients = out.find("\n------ CLIENT LIST OUTPUT ------\nid=");
        size_t modules = out.find("\n------ MODULES INFO OUTPUT ------\n");
        // The three positions are checked for npos before their order: npos is the largest size_t,
        // so a missing last section would pass the comparison alone.
        EXPECT_NE(info, std::string::npos) << out;
        EXPECT_NE(clients, std::string::npos) << out;
        EXPECT_NE(modules, std::string::npos) << out;
        EXPECT_LT(info, clients);
        EXPECT_LT(clients, modules);
        // INFO ends its lines with "\r\n", also inside the crash report.
        EXPECT_NE(out.find("\r\nprocess_id:" + std::to_string(p.pid()) + "\r\n"), std::string::npos);
        EXPECT_NE(out.find("\n=== KELDO BUG REPORT END. Make sure to include from START to END. ===\n\n"),
                  std::string::npos);
        EXPECT_NE(out.find("  Suspect RAM error? Use keldo-server --test-memory to verify it.\n"),
                  std::string::npos);
        // Only an orderly shutdown removes the pid file.
        EXPECT_TRUE(FileExists(dir.file("k.pid")));
    }
}

TEST(ServerStartup, CrashLogDisabledLeavesTheDefaultAction) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--crash-log-enabled", "no"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    kill(p.pid(), SIGILL);
    int st = p.wait();
    // The -1 of a wait that ran out is ruled out first, because it is not a status the macro can
    // read.
    ASSERT_TRUE(st != -1 && WIFSIGNALED(st));
    EXPECT_EQ(p.out().find("BUG REPORT"), std::string::npos);
}

// Kills, when the scope ends, the daemonized server named by a pid file if
// it still runs: a failed assertion must not leave it behind. Only a
// keldo-server is killed (a stale pid may belong to another process by
// then).
struct DaemonGuard {
    // Only the path is kept. The file is read in the destructor, since it does not exist yet when
    // the guard is created.
    std::string pidfile;
    ~DaemonGuard() {
        pid_t pid = atoi(ReadFile(pidfile).c_str());
        // atoi() gives 0 for text without a leading number. kill() must not get such a value: 0
        // would signal the test's own process group, and -1 every process it is allowed to signal.
        if (pid <= 0) return;
        std::error_code ec;
        // The overloads with an error_code do not throw for file system errors, which matters in a
        // destructor, where an escaping exception ends the program. The link fails to resolve if
        // the process is already gone.
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        // The link holds a resolved path, so the configured one is resolved too before the two are
        // compared.
        if (!ec && exe == std::filesystem::weakly_canonical(KELDO_SERVER_PATH, ec)) kill(pid, SIGKILL);
    }
};

TEST(ServerStartup, DaemonizeWritesThePidFileAndShutsDownCleanly) {
    TempDir dir;
    int port = FreePort();
    std::string pidfile = dir.file("d.pid");
    std::string logfile = dir.file("d.log");
    // Declared after dir and so destroyed before it, as the destructor still has to read the pid
    // file in that directory.
    DaemonGuard guard{pidfile};
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--daemonize", "yes",
                      "--pidfile", pidfile, "--logfile", logfile});
    ASSERT_EQ(p.exitCode(), 0); // the parent leaves at once
    std::string log;
    // The daemon is a different process from p, so its progress can be followed only through its
    // log file.
    WaitForFileText(logfile, "Ready to accept connections", keldotest::kWaitBound, &log);
    ASSERT_NE(log.find("Ready to accept connections"), std::string::npos) << log;
    pid_t daemon_pid = atoi(ReadFile(pidfile).c_str());
    ASSERT_GT(daemon_pid, 0);
    // The pid file must name the process that stays, not the parent that has just left.
    EXPECT_NE(daemon_pid, p.pid());
    ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
    // The daemon is not a child of the test and cannot be waited for. Signal 0 only asks whether
    // the pid exists, and ESRCH says that it is gone.
    ASSERT_TRUE(keldotest::WaitUntil([&] { return kill(daemon_pid, 0) == -1 && errno == ESRCH; }));
    EXPECT_FALSE(FileExists(pidfile));
    EXPECT_NE(ReadFile(logfile).find("Keldo is now ready to exit, bye bye..."), std::string::npos);
}

// Expects a server built without libsystemd. The request is then answered with a warning and the
// start goes on.
TEST(ServerStartup, SupervisionWithoutSupportOnlyWarns) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--supervised", "systemd"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    EXPECT_NE(p.out().find(" # systemd supervision requested or auto-detected, but Keldo is compiled without "
                           "libsystemd support!\n"),
              std::string::npos)
        << p.out();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(ServerStartup, AlwaysShowLogoPrintsTheBanner) {
    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--always-show-logo", "yes"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    std::string out = p.out();
    keldotest::CheckoutState src = keldotest::SourceCheckout();
    EXPECT_NE(out.find("Keldo 1.0.0 (" + keldotest::ExpectedCommitText(src) + "/" +
                       std::to_string(src.dirty) + ") 64 bit"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Running in standalone mode"), std::string::npos);
    EXPECT_NE(out.find("Port: " + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(out.find("PID: " + std::to_string(p.pid()) + "\n"), std::string::npos);
    // The banner takes the place of the one-line "Running mode=" message that the start-up test
    // above expects without it.
    EXPECT_EQ(out.find("Running mode="), std::string::npos);
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

// Only a snapshot that does not exist is skipped; any other failure to open
// it ends the start.
TEST(ServerStartup, SnapshotThatCannotBeOpenedIsFatalButAMissingOneIsNot) {
    {
        TempDir dir;
        int port = FreePort();
        // The two links point at each other, so opening the snapshot fails with ELOOP, an error
        // other than "no such file". Relative targets are resolved in the directory that holds the
        // link.
        ASSERT_EQ(symlink("loop-b", dir.file("dump.ksf").c_str()), 0);
        ASSERT_EQ(symlink("dump.ksf", dir.file("loop-b").c_str()), 0);
        ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1"});
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_NE(
            p.out().find(" # Fatal error loading the DB: Too many levels of symbolic links. Exiting.\n"),
            std::string::npos)
            << p.out();
    }
    {
        TempDir dir;
        int port = FreePort();
        ASSERT_EQ(symlink("nowhere", dir.file("dump.ksf").c_str()), 0); // dangling: no such file
        ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1"});
        ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
        // Ready without this line means that the snapshot was skipped and not read as an empty
        // one.
        EXPECT_EQ(p.out().find("DB loaded from disk"), std::string::npos);
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.exitCode(), 0);
    }
}

TEST(ServerStartup, QueuedModuleThatFailsToLoadEndsTheStart) {
    TempDir dir;
    int port = FreePort();
    // The "a" after the path is an argument for the module. The path does not exist, so the
    // dynamic loader refuses it, and both its reason and the server's decision to abort must be
    // logged.
    ServerRun p(dir,
                {"--port", std::to_string(port), "--bind", "127.0.0.1", "--loadmodule", "/x/mod.so", "a"});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("Module /x/mod.so failed to load: /x/mod.so: cannot open shared object file"),
              std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find("Can't load module from /x/mod.so: server aborting"), std::string::npos)
        << p.out();
}

TEST(ServerStartup, AppendonlyOpensTheFileAndFsyncsItAtShutdown) {
    TempDir dir;
    int port = FreePort();
    // Save points are turned off, so the stop has no snapshot to write and the append-only file is
    // what remains to be flushed.
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--appendonly", "yes",
                      "--appendfilename", "a.aof", "--save", ""});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    // The file must be there before any write command has been sent: the start creates it.
    EXPECT_TRUE(FileExists(dir.file("a.aof")));
    kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.exitCode(), 0);
    EXPECT_NE(p.out().find(" * Calling fsync() on the AOF file.\n"), std::string::npos) << p.out();
}

// An existing file at the socket path is never removed: the start fails.
TEST(ServerStartup, ExistingFileAtTheSocketPathStopsTheStart) {
    TempDir dir;
    int port = FreePort();
    // An ordinary file is enough, as bind() reports "Address already in use" for any existing
    // path.
    WriteFile(dir.file("busy.sock"), "keep me");
    ServerRun p(
        dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--unixsocket", dir.file("busy.sock")});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("Failed opening Unix socket: bind: Address already in use"), std::string::npos)
        << p.out();
    // The content is compared and not just the presence, so a file removed and created again would
    // be noticed.
    EXPECT_EQ(ReadFile(dir.file("busy.sock")), "keep me");
}

// An address with ":" is bound as IPv6 (skipped when the machine has no IPv6
// loopback).
TEST(ServerStartup, ListensOnIpv6Loopback) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // The port is still 0 here, so the system picks a free one and a failure points to the
    // address. A failed socket() call skips the bind.
    bool have_ipv6 = probe != -1 && bind(probe, (sockaddr *)&sa, sizeof(sa)) == 0;
    if (probe != -1) close(probe);
    if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback";

    TempDir dir;
    int port = FreePort();
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "::1"});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    // The address of the probe is used again, now with the server's port filled in.
    sa.sin6_port = htons(port);
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    close(fd);
    EXPECT_FALSE(AcceptsConnections(port)); // not on IPv4
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
}

// A configured master makes this server a replica: its lines carry "S".
TEST(ServerStartup, ReplicaLinesCarryTheReplicaRole) {
    TempDir dir;
    int port = FreePort();
    // The master's port is one just found to be free, so nothing is expected to answer there. The
    // replica must become ready all the same.
    ServerRun p(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--replicaof", "127.0.0.1",
                      std::to_string(FreePort())});
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
    kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.exitCode(), 0);
    auto log = parseLog(p.out());
    // An empty log would let the loop below pass without checking a single line.
    ASSERT_FALSE(log.empty());
    for (const auto &l : log) EXPECT_EQ(l.role, 'S') << l.message;
}
