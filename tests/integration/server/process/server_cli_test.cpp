// Command-line switches and program names of keldo-server.

#include <gtest/gtest.h>

#include <regex>

#include "support/checkout.h"
#include "support/server_run.h"

using namespace servertest;

namespace {

// "commit:dirty" as the build shows it.
std::string BuildCommitText() {
    keldotest::CheckoutState src = keldotest::SourceCheckout();
    return keldotest::ExpectedCommitText(src) + ":" + std::to_string(src.dirty);
}

} // namespace

TEST(ServerCli, VersionPrintsOneLineAndExitsZero) {
    for (const char *flag : {"-v", "--version"}) {
        TempDir dir;
        ServerRun p(dir, {flag});
        // Both spellings are run in a fresh directory, and the flag is added to a failure message
        // to tell them apart.
        ASSERT_EQ(p.exitCode(), 0) << flag;
        std::regex re("Keldo server v=[^ ]+ sha=" + BuildCommitText() +
                      " malloc=libc bits=64 build=[0-9a-f]+\n");
        // regex_match has to cover the whole output, so an extra line before or after the version
        // fails the test too.
        EXPECT_TRUE(std::regex_match(p.out(), re)) << p.out();
    }
}

TEST(ServerCli, HelpPrintsUsageToStandardErrorAndExitsOne) {
    const std::string usage = "Usage: ./keldo-server [/path/to/keldo.conf] [options] [-]\n"
                              "       ./keldo-server - (read config from stdin)\n"
                              "       ./keldo-server -v or --version\n"
                              "       ./keldo-server -h or --help\n"
                              "       ./keldo-server --test-memory <megabytes>\n\n"
                              "Examples:\n"
                              "       ./keldo-server (run the server with default conf)\n"
                              "       ./keldo-server /etc/keldo/6379.conf\n"
                              "       ./keldo-server --port 7777\n"
                              "       ./keldo-server --port 7777 --replicaof 127.0.0.1 8888\n"
                              "       ./keldo-server /etc/mykeldo.conf --loglevel verbose -\n"
                              "       ./keldo-server /etc/mykeldo.conf --loglevel verbose\n\n"
                              "Sentinel mode:\n"
                              "       ./keldo-server /etc/sentinel.conf --sentinel\n";
    for (const char *flag : {"-h", "--help"}) {
        TempDir dir;
        ServerRun p(dir, {flag});
        // Asking for help ends with status 1, the same as a usage error, although the full text is
        // printed.
        ASSERT_EQ(p.exitCode(), 1) << flag;
        EXPECT_EQ(p.err(), usage);
        EXPECT_EQ(p.out(), "");
    }
}

TEST(ServerCli, TestMemoryWithoutSizePrintsTheHint) {
    TempDir dir;
    ServerRun p(dir, {"--test-memory"});
    ASSERT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.err(), "Please specify the amount of memory to test in megabytes.\n"
                       "Example: ./keldo-server --test-memory 4096\n\n");
}

TEST(ServerCli, TestMemoryRunsTheTester) {
    TempDir dir;
    ServerRun p(dir, {"--test-memory", "1"});
    // The tester gets a bound of its own, 60000, because it works through a full megabyte of
    // memory before it exits.
    ASSERT_EQ(p.exitCode(60000), 0);
    EXPECT_NE(p.out().find("Your memory passed this test."), std::string::npos);
}

TEST(ServerCli, NotListeningAnywhereExitsOne) {
    TempDir dir;
    // Port 0 means no TCP port for the server, not a free one picked by the kernel; with nothing
    // else to listen on, it gives up.
    ServerRun p(dir, {"--port", "0"});
    ASSERT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("# Configured to not listen anywhere, exiting."), std::string::npos) << p.out();
}

// The other modes answer to the program name (symlinks next to the server).
TEST(ServerCli, ProgramNamesChooseTheMode) {
    std::string base = KELDO_SERVER_PATH;
    // Keeps the directory with its final slash: "/x/keldo-server" gives "/x/". Without a slash
    // rfind returns npos, adding 1 wraps to 0, and base becomes empty.
    base = base.substr(0, base.rfind('/') + 1);
    struct Case {
        const char *program;
        const char *message;
    } cases[] = {
        {"keldo-check-ksf", "<ksf-file-name>"}, // its usage line, without a file
    };
    for (const auto &c : cases) {
        TempDir dir;
        // The last argument replaces the program that is run; the server sees the symlink's name
        // there and picks its mode from it.
        ServerRun p(dir, {}, "", base + c.program);
        EXPECT_EQ(p.exitCode(), 1) << c.program;
        EXPECT_NE(p.err().find(c.message), std::string::npos) << c.program << ": " << p.err();
    }
    // Sentinel mode by name or by flag: without a configuration file it
    // cannot save its state and ends at once (the log goes to stdout).
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"--port", "0"}}) {
        TempDir dir;
        // With port 0 the complaint is still the missing configuration file and not the lack of a
        // listening port, so the outcome does not depend on the port setting.
        ServerRun p(dir, args, "", base + "keldo-sentinel");
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_NE(p.out().find("Sentinel needs config file on disk to save state. Exiting..."),
                  std::string::npos)
            << p.out();
    }
    {
        // The AOF checker without a file: its usage line.
        TempDir dir;
        ServerRun p(dir, {}, "", base + "keldo-check-aof");
        EXPECT_EQ(p.exitCode(), 1);
        // This usage line goes to standard output, while the checker in the table above writes its
        // own to standard error. It repeats the path the program was started with, so base is part
        // of the expected text.
        EXPECT_EQ(p.out(), "Usage: " + base + "keldo-check-aof [--fix] <file.aof>\n");
    }
    TempDir dir;
    // The flag form runs under the plain server name, so here only --sentinel can have chosen the
    // mode.
    ServerRun p(dir, {"--port", "0", "--sentinel"});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("Sentinel needs config file on disk to save state. Exiting..."), std::string::npos)
        << p.out();
}

