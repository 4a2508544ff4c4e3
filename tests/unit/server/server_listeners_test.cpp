// Listening sockets, the open-files limit and the child signal handler.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/io/ae.h"
#include "server/config/config.h"
#include "server/net/listeners.h"
#include "server/process/server.h"
#include "server/process/startup.h"
#include "unit/server_fixture.h"

namespace {

// Binds to port 0 on loopback, so the kernel picks an unused port, and getsockname reads the
// choice back. The socket is closed before returning, which leaves the number free for the caller
// to bind.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// The kernel completes a loopback connection from the listen backlog, so this gives true as soon
// as a socket listens on the port, without the event loop running or an accept handler being
// called.
bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// Every option at its default, for this test only.
class DefaultConfigTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        useDefaultConfig();
    }
};

class ListenersTest : public DefaultConfigTest {
protected:
    void SetUp() override {
        DefaultConfigTest::SetUp();
        // The field holds a heap string, so the old one is freed and a zstrdup copy takes its
        // place. Binds that are meant to fail then log to /dev/null.
        zfree(server.logfile);
        server.logfile = zstrdup("/dev/null");
        set(server.el, aeCreateEventLoop(1024));
        onTearDown([] { aeDeleteEventLoop(server.el); });
        keep(server.ipfd);
        keep(server.tlsfd);
        keep(server.sofd);
        // Each test starts from an empty set, so the counts checked later cover only the sockets
        // it opened itself.
        server.ipfd.count = 0;
        server.tlsfd.count = 0;
        server.sofd = -1;
        server.set_proc_title = 0;
    }
    // The listeners are closed before the base teardown, while server.ipfd still names the
    // descriptors this test opened.
    void TearDown() override {
        closeSocketListeners(&server.ipfd);
        DefaultConfigTest::TearDown();
    }
    // Replaces the whole bind list. The literals are copied with zstrdup because entries are
    // released with zfree, here on the next call. A leading "-" stays part of the stored string.
    void setBind(std::initializer_list<const char *> addrs) {
        for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
        server.bindaddr_count = 0;
        for (const char *a : addrs) server.bindaddr[server.bindaddr_count++] = zstrdup(a);
    }
};

// These fixtures add nothing to DefaultConfigTest; they only give each group of tests its own
// name.
class OpenFilesLimit : public DefaultConfigTest {};
class ChildSignals : public DefaultConfigTest {};
class ShutdownSignals : public DefaultConfigTest {};
class Restart : public DefaultConfigTest {};
class OOMScore : public DefaultConfigTest {};

TEST_F(ListenersTest, OptionalAddressesThatAreNotLocalAreSkipped) {
    int port = freePort();
    setBind({"127.0.0.1", "-192.0.2.1"});
    ASSERT_EQ(listenToPort(port, &server.ipfd), C_OK);
    EXPECT_EQ(server.ipfd.count, 1);
    EXPECT_TRUE(canConnect(port));
}

TEST_F(ListenersTest, MandatoryAddressThatIsNotLocalFailsAndClosesTheSet) {
    int port = freePort();
    setBind({"127.0.0.1", "192.0.2.1"});
    EXPECT_EQ(listenToPort(port, &server.ipfd), C_ERR);
    EXPECT_EQ(server.ipfd.count, 0);
    EXPECT_FALSE(canConnect(port));
}

TEST_F(ListenersTest, ChangeListenPortMovesTheSetAndKeepsItOnFailure) {
    int port = freePort();
    setBind({"127.0.0.1"});
    ASSERT_EQ(listenToPort(port, &server.ipfd), C_OK);
    // The first set gets its accept handler too, so changeListenPort has to replace sockets that
    // are already registered with the event loop.
    ASSERT_EQ(createSocketAcceptHandler(&server.ipfd, acceptTcpHandler), C_OK);

    // Picked while the first port is still listening, so the kernel cannot hand out the same
    // number twice.
    int other = freePort();
    ASSERT_EQ(changeListenPort(other, &server.ipfd, acceptTcpHandler), C_OK);
    EXPECT_TRUE(canConnect(other));
    EXPECT_FALSE(canConnect(port));

    // A port that is taken: the old set stays.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the bind succeed even if old connections on this port still linger in TIME_WAIT.
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ASSERT_EQ(bind(blocker, (sockaddr *)&sa, sizeof(sa)), 0);
    // Binding alone would not be enough: on Linux two sockets that both set SO_REUSEADDR can share
    // an address and port as long as neither of them listens.
    ASSERT_EQ(listen(blocker, 1), 0);
    EXPECT_EQ(changeListenPort(port, &server.ipfd, acceptTcpHandler), C_ERR);
    EXPECT_TRUE(canConnect(other));
    close(blocker);

    // Port 0 means no listening at all: the call succeeds, closes the current sockets and leaves
    // an empty set.
    ASSERT_EQ(changeListenPort(0, &server.ipfd, acceptTcpHandler), C_OK);
    EXPECT_EQ(server.ipfd.count, 0);
    EXPECT_FALSE(canConnect(other));
}

TEST_F(ListenersTest, ChangeBindAddrRestoresTheOldListOnFailure) {
    // changeBindAddr takes only addresses, so the port to reopen has to be in server.port. A TLS
    // port of 0 keeps TLS listeners out of the test.
    server.port = freePort();
    server.tls_port = 0;
    setBind({"127.0.0.1"});
    ASSERT_EQ(listenToPort(server.port, &server.ipfd), C_OK);

    sds bad[] = {sdsnew("192.0.2.1")};
    // A failed change must leave both halves as they were: the configured list and a socket that
    // accepts on the old address.
    EXPECT_EQ(changeBindAddr(bad, 1), C_ERR);
    ASSERT_EQ(server.bindaddr_count, 1);
    EXPECT_STREQ(server.bindaddr[0], "127.0.0.1");
    EXPECT_TRUE(canConnect(server.port));
    // The strings passed in still belong to the caller, after a failure as well as after a
    // success, so the test frees them in both cases.
    sdsfree(bad[0]);

    sds good[] = {sdsnew("-192.0.2.1"), sdsnew("127.0.0.1")};
    EXPECT_EQ(changeBindAddr(good, 2), C_OK);
    // This counts configured addresses, not open sockets: the optional address that could not be
    // bound stays in the list.
    EXPECT_EQ(server.bindaddr_count, 2);
    EXPECT_TRUE(canConnect(server.port));
    sdsfree(good[0]);
    sdsfree(good[1]);
}

// With a descriptor limit of 256 that cannot be raised, maxclients 10000
// shrinks to 224. Runs in a death-test child: it lowers its own limits.
void shrinkMaxclientsAndCheck() {
    server.logfile = zstrdup("");
    server.maxclients = 10000;
    // The limit must cover maxclients plus 32 more descriptors: 10000 + 32 = 10032 is requested,
    // and with 256 available 256 - 32 = 224 clients remain. The hard limit is lowered as well,
    // otherwise the soft one could simply be raised.
    struct rlimit rl = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    if (getuid() == 0 && setuid(65534) != 0) _exit(3); // give up the right to raise it
    testing::internal::CaptureStdout();
    adjustOpenFilesLimit();
    std::string out = testing::internal::GetCapturedStdout();
    bool ok =
        server.maxclients == 224 &&
        out.find("You requested maxclients of 10000 requiring at least 10032 max file descriptors.") !=
            std::string::npos &&
        out.find("Server can't set maximum open files to 10032 because of OS error: ") != std::string::npos &&
        out.find("Current maximum open files is 256. maxclients has been reduced to 224 to compensate for "
                 "low ulimit. If you need higher maxclients increase 'ulimit -n'.") != std::string::npos;
    // The verdict travels as the exit status, because the parent sees only how the child ended.
    // Status 1 means a failed check, while 2 and 3 mark a setup step that did not work.
    _exit(ok ? 0 : 1);
}

TEST_F(OpenFilesLimit, TooLowLimitShrinksMaxclients) {
    EXPECT_EXIT(shrinkMaxclientsAndCheck(), ::testing::ExitedWithCode(0), "");
}

// A soft limit below the need with room under the hard limit is raised.
void raiseSoftLimitAndCheck() {
    server.logfile = zstrdup("");
    // Needs 1000 + 32 = 1032 descriptors, the number expected in the log line below.
    server.maxclients = 1000;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < 1032) _exit(0); // nothing to raise into
    // Only the soft limit drops; rlim_max keeps the value just read, so even an unprivileged
    // process may raise the soft limit again.
    rl.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    testing::internal::CaptureStdout();
    adjustOpenFilesLimit();
    std::string out = testing::internal::GetCapturedStdout();
    bool ok = server.maxclients == 1000 &&
              out.find("Increased maximum number of open files to 1032 (it was originally set to 256).") !=
                  std::string::npos;
    _exit(ok ? 0 : 1);
}

TEST_F(OpenFilesLimit, SoftLimitIsRaisedWhenPossible) {
    EXPECT_EXIT(raiseSoftLimitAndCheck(), ::testing::ExitedWithCode(0), "");
}

// The largest maxclients values: the wanted limit is computed without
// wrapping around, and the start does not spend minutes trying candidates
// the kernel refuses anyway. An alarm bounds the child.
void hugeMaxclientsAndCheck(unsigned int maxclients) {
    // SIGALRM kills the child after 20 seconds. That is not an exit with status 0, so a slow
    // search for a limit fails the test instead of hanging it.
    alarm(20);
    server.logfile = zstrdup("");
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    rl.rlim_cur = 256;
    rl.rlim_max = 256; // this process cannot raise it again
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    server.maxclients = maxclients;
    testing::internal::CaptureStdout();
    adjustOpenFilesLimit();
    std::string out = testing::internal::GetCapturedStdout();
    // Added in 64 bits: 4294967295 + 32 is 4294967327, while 32-bit arithmetic would wrap around
    // to 31.
    std::string wanted = std::to_string((unsigned long long)maxclients + 32);
    bool ok = server.maxclients == 224 &&
              out.find("Server can't set maximum open files to " + wanted + " because of OS error: ") !=
                  std::string::npos &&
              out.find("Current maximum open files is 256. maxclients has been reduced to 224") !=
                  std::string::npos;
    _exit(ok ? 0 : 1);
}

TEST_F(OpenFilesLimit, HugeMaxclientsIsReducedQuickly) {
    // The first value overflows 32 bits once 32 is added. The second still fits, as 4294967232,
    // but only unsigned. The third is the first value beyond a signed 32-bit int.
    for (unsigned int maxclients : {4294967295u, 4294967200u, 2147483648u}) {
        EXPECT_EXIT(hugeMaxclientsAndCheck(maxclients), ::testing::ExitedWithCode(0), "") << maxclients;
    }
}

TEST_F(OpenFilesLimit, LimitAboveTheNeedChangesNothing) {
    // Needs only 42 descriptors, which an ordinary limit already covers, so the call can run in
    // the test process itself.
    server.maxclients = 10;
    adjustOpenFilesLimit();
    EXPECT_EQ(server.maxclients, 10u);
}

TEST_F(ChildSignals, SigusrOneEndsAChildWithStatus255) {
    pid_t pid = fork();
    if (pid == 0) {
        server.logfile = zstrdup("/dev/null");
        setupChildSignalHandlers();
        raise(SIGUSR1);
        // Reached only if the handler returns; status 0 would then fail the check for 255.
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The default action of SIGUSR1 kills the process, which WIFEXITED tells apart from the
    // handler ending it with an exit status.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
}

// The shutdown handler runs inside a signal: its immediate exits use _exit,
// so exit handlers never run. An exit handler that ends the process with
// status 7 would change the status if exit() were called.
void exitHandlerThatChangesTheStatus() { _exit(7); }

struct ShutdownSignalCase {
    const char *name;
    int sig;
    // This and loading are the server state set up before the signal arrives.
    int shutdown_asap;
    int loading;
    int exit_status; // -1: the handler returns and schedules the shutdown
    const char *message;
};

// With a shutdown pending, a second SIGINT forces an exit with status 1, while SIGTERM is just
// scheduled again. During loading both signals exit at once with status 0.
const ShutdownSignalCase kShutdownSignalCases[] = {
    {"first SIGINT", SIGINT, 0, 0, -1, "Received SIGINT scheduling shutdown..."},
    {"first SIGTERM", SIGTERM, 0, 0, -1, "Received SIGTERM scheduling shutdown..."},
    {"other signal", SIGHUP, 0, 0, -1, "Received shutdown signal, scheduling shutdown..."},
    {"SIGTERM while pending", SIGTERM, 1, 0, -1, "Received SIGTERM scheduling shutdown..."},
    {"second SIGINT", SIGINT, 1, 0, 1, "You insist... exiting now."},
    {"SIGTERM during loading", SIGTERM, 0, 1, 0, "Received shutdown signal during loading, exiting now."},
    {"SIGINT during loading", SIGINT, 0, 1, 0, "Received shutdown signal during loading, exiting now."},
};

TEST_F(ShutdownSignals, HandlerSchedulesOrExitsWithoutExitHandlers) {
    for (const auto &c : kShutdownSignalCases) {
        int out[2];
        // The handler may end the process at once, so its output goes through a pipe that the
        // parent can read after the child is gone.
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            dup2(out[1], STDOUT_FILENO);
            server.logfile = zstrdup(""); // lines go to standard output
            // The signal-safe writer drops its lines when a daemonized server logs to standard
            // output.
            server.daemonize = 0;
            server.verbosity = LL_NOTICE;
            server.shutdown_asap = c.shutdown_asap;
            server.loading = c.loading;
            atexit(exitHandlerThatChangesTheStatus);
            sigShutdownHandler(c.sig);
            // Reached only if the handler returned. 100 and 101 differ from the handler's own
            // statuses 0 and 1 and from the exit handler's 7.
            _exit(server.shutdown_asap == 1 ? 100 : 101);
        }
        // The parent has to drop its write end, or read would never report end of file and the
        // loop below would not finish.
        close(out[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
        close(out[0]);
        int st;
        // Reaping comes after the pipe is drained, so the child cannot block on a full pipe while
        // the parent waits for it.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << c.name;
        EXPECT_EQ(WEXITSTATUS(st), c.exit_status == -1 ? 100 : c.exit_status) << c.name;
        // The line must begin with the child's pid; rfind with position 0 matches only at the
        // start of the text.
        std::string want = std::to_string(pid) + ":signal-handler (";
        EXPECT_EQ(text.rfind(want, 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find(") " + std::string(c.message) + "\n"), std::string::npos)
            << c.name << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    }
}

// Restart replaces the process image with the executable and the kept
// command line; an executable it may not run refuses the restart.
TEST_F(Restart, ExecutesTheExecutableOrRefuses) {
    char *argv0 = zstrdup("keldo-server");
    char *exec_argv[] = {argv0, nullptr};
    set(server.exec_argv, exec_argv);
    keep(server.executable);
    server.maxclients = 64;

    server.executable = zstrdup("/nonexistent/keldo-server");
    testing::internal::CaptureStdout();
    zfree(server.logfile);
    server.logfile = zstrdup("");
    // A refused restart returns before the process image is touched, so this call can run in the
    // test process itself.
    EXPECT_EQ(restartServer(0, 0), C_ERR);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find(" # Can't restart: this process has no permissions to execute /nonexistent/keldo-server\n"),
        std::string::npos)
        << out;
    zfree(server.executable);

    // A program that exits 0 stands in for the server; a delay is slept first.
    server.executable = zstrdup("/bin/true");
    // A successful restart never returns, so it needs a child. Status 0 comes from /bin/true; if
    // restartServer returned instead, EXPECT_EXIT would fail.
    EXPECT_EXIT(restartServer(0, 10), ::testing::ExitedWithCode(0), "");
    zfree(server.executable);
    server.executable = nullptr;
    zfree(argv0);
}

TEST_F(OOMScore, OnlyNoSucceeds) {
    server.oom_score_adj = OOM_SCORE_ADJ_NO;
    // With adjustment turned off there is nothing to do and the call succeeds; the relative mode
    // below fails for the same argument.
    EXPECT_EQ(setOOMScoreAdj(-1), C_OK);
    server.oom_score_adj = OOM_SCORE_RELATIVE;
    EXPECT_EQ(setOOMScoreAdj(-1), C_ERR);
    EXPECT_EQ(setOOMScoreAdj(CONFIG_OOM_BGCHILD), C_ERR);
    // Valid classes run from 0 to CONFIG_OOM_COUNT - 1, so the count itself is the first value to
    // trip the assertion. The -1 used above does not trip it, although the condition asks for a
    // value of at least 0.
    EXPECT_DEATH(setOOMScoreAdj(CONFIG_OOM_COUNT), "process_class >= 0 && process_class < CONFIG_OOM_COUNT");
    server.oom_score_adj = OOM_SCORE_ADJ_NO;
}

} // namespace
