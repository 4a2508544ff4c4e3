// Configuration errors of keldo-server: each bad line ends the start with the
// four-line fatal report on standard error and exit status 1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_run.h"

using namespace servertest;

namespace {

// Starts one keldo-server process per configuration and checks how the start ends. For a bad
// directive the whole of standard error must equal the report built here, so a change to its
// wording or version breaks these comparisons at once. The table-driven test covers single lines
// of a file, while the tests after it cover options from the command line, includes and conflicts
// between directives, where the point is which line number gets reported. Failures that belong to
// no line, such as a missing file, are looked for on standard output instead. One test goes the
// other way and proves that unusual but valid forms let the server start and stop with status 0.
std::string fatalReport(int line, const std::string &text, const std::string &err) {
    return "\n*** FATAL CONFIG FILE ERROR (Keldo 1.0.0) ***\n"
           "Reading the configuration file, at line " +
           std::to_string(line) + "\n>>> '" + text + "'\n" + err + "\n";
}

struct ErrorCase {
    // The directive exactly as the report quotes it, so without surrounding blanks: the test adds
    // those itself and expects them to be gone.
    const char *line;
    // The last line of the report without its newline, which fatalReport() adds.
    const char *error;
};

// Many rows sit just past a limit. The bind row lists 17 addresses, 4294967296 is 2^32, and
// 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. 17179869184gb is 2^34
// times 2^30, or 2^64, which would wrap to 0 if the multiplication were not checked. The row "save
// 1O 1" has a capital letter O in place of a zero.
const ErrorCase kErrorCases[] = {
    {"foo bar", "Bad directive or wrong number of arguments"},
    {"port", "wrong number of arguments"},
    {"port 1 2", "wrong number of arguments"},
    {"bind 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9 "
     "127.0.0.10 127.0.0.11 127.0.0.12 127.0.0.13 127.0.0.14 127.0.0.15 127.0.0.16 127.0.0.17",
     "Too many bind addresses specified"},
    {"bind \"unbalanced", "Unbalanced quotes in configuration line"},
    // Booleans.
    {"daemonize maybe", "argument must be 'yes' or 'no'"},
    {"daemonize 1", "argument must be 'yes' or 'no'"},
    {"slave-read-only 0", "argument must be 'yes' or 'no'"},
    // Enums.
    {"maxmemory-policy foo",
     "argument must be one of the following: volatile-lru, volatile-lfu, volatile-random, volatile-ttl, "
     "allkeys-lru, allkeys-lfu, allkeys-random, noeviction"},
    {"loglevel loud", "argument must be one of the following: debug, verbose, notice, warning"},
    {"oom-score-adj sometimes", "argument must be one of the following: no, yes, relative, absolute"},
    {"syslog-facility local9",
     "argument must be one of the following: user, local0, local1, local2, local3, local4, local5, local6, "
     "local7"},
    // Memory values.
    {"maxmemory 5x", "argument must be a memory value"},
    {"maxmemory -1", "argument must be a memory value"},
    {"maxmemory 17179869184gb", "argument must be a memory value"},
    {"maxmemory 9223372036854775808", "argument must be a memory value"},
    {"proto-max-bulk-len 1kb", "argument must be between 1048576 and 9223372036854775807 inclusive"},
    // Integers and their bounds.
    {"port abc", "argument couldn't be parsed into an integer"},
    {"port 007", "argument couldn't be parsed into an integer"},
    {"port 65536", "argument must be between 0 and 65535 inclusive"},
    {"port -1", "argument must be between 0 and 65535 inclusive"},
    {"databases 0", "argument must be between 1 and 2147483647 inclusive"},
    {"maxclients 0", "argument must be between 1 and 4294967295 inclusive"},
    {"maxclients 4294967296", "argument must be between 1 and 4294967295 inclusive"},
    {"hash-max-ziplist-entries -1", "argument must be between 0 and 9223372036854775807 inclusive"},
    {"slowlog-log-slower-than -2", "argument must be between -1 and 9223372036854775807 inclusive"},
    {"active-expire-effort 11", "argument must be between 1 and 10 inclusive"},
    // Validation callbacks.
    {"activedefrag yes",
     "Active defragmentation cannot be enabled: it requires a Keldo server compiled with a modified Jemalloc "
     "like the one shipped by default with the Keldo source distribution"},
    {"dbfilename dir/dump.ksf", "dbfilename can't be a path, just a filename"},
    {"appendfilename dir/a.aof", "appendfilename can't be a path, just a filename"},
    {"proc-title-template {nosuchvar}", "template format is invalid or contains unknown variables"},
    {"proc-title-template \"  \"", "template format is invalid or contains unknown variables"},
    // Special directives.
    {"unixsocketperm 1000", "Invalid socket file permissions"},
    {"unixsocketperm 7a", "Invalid socket file permissions"},
    {"save 0 1", "Invalid save parameters"},
    {"save 10 -1", "Invalid save parameters"},
    {"save 10 x", "Invalid save parameters"},
    {"save 1O 1", "Invalid save parameters"},
    // A save list that is not whole pairs stops the start (it would
    // otherwise leave no save point at all).
    {"save 3600", "Invalid save parameters"},
    {"save 3600 1 300", "Invalid save parameters"},
    {"save \"3600 1 300\"", "Invalid save parameters"},
    {"save 3600 1 300 -100", "Invalid save parameters"},
    {"save", "Invalid save parameters"},
    {"save \" \"", "Invalid save parameters"},
    // The empty argument turns saving off only alone; beside pairs the line
    // is ambiguous. Quotes inside an argument are not read again.
    {"save \"\" 3600 1", "Invalid save parameters"},
    {"save 3600 1 \"\"", "Invalid save parameters"},
    {"save \"'60' 5\"", "Invalid save parameters"},
    {"replicaof 127.0.0.1 70000", "Invalid master port"},
    {"replicaof 127.0.0.1 port", "Invalid master port"},
    {"rename-command nosuchcommand foo", "No such command in rename-command"},
    {"rename-command get set", "Target command name already exists"},
    {"client-output-buffer-limit master 0 0 0",
     "Unrecognized client limit class: the user specified an invalid one, or 'master' which has no buffer "
     "limits."},
    {"client-output-buffer-limit nobody 0 0 0",
     "Unrecognized client limit class: the user specified an invalid one, or 'master' which has no buffer "
     "limits."},
    {"client-output-buffer-limit normal 0 0 -1", "Negative number of seconds in soft limit is invalid"},
    {"client-output-buffer-limit normal 1x 0 0",
     "Invalid client-output-buffer-limit value: the limits must be memory values and the soft seconds an "
     "integer"},
    {"client-output-buffer-limit pubsub 0 17179869184gb 0",
     "Invalid client-output-buffer-limit value: the limits must be memory values and the soft seconds an "
     "integer"},
    {"client-output-buffer-limit replica 0 0 ten",
     "Invalid client-output-buffer-limit value: the limits must be memory values and the soft seconds an "
     "integer"},
    {"oom-score-adj-values 0 200 3000",
     "Invalid oom-score-adj-values, elements must be between -2000 and 2000."},
    {"oom-score-adj-values 0 x 800",
     "Invalid oom-score-adj-values, elements must be between -2000 and 2000."},
    {"notify-keyspace-events KEq", "Invalid event class character. Use 'g$lshzxeA'."},
    {"sentinel monitor mymaster 127.0.0.1 6379 2", "sentinel directive while not in sentinel mode"},
    {"logfile /nonexistent-keldo-dir/keldo.log", "Can't open the log file: No such file or directory"},
};

} // namespace

// Each row gets its own directory and process, because the first bad line ends the server and a
// second one in the same file would not be reached.
TEST(ServerConfig, EveryErrorPrintsTheFatalReportNamingTheLine) {
    for (const auto &c : kErrorCases) {
        TempDir dir;
        std::string conf = dir.file("keldo.conf");
        WriteFile(conf, "# leading comment\n\n  " + std::string(c.line) + "  \r\nport 0\n");
        ServerRun p(dir, {conf});
        // The row's text is added to the message because EXPECT_EQ lets the loop go on, and a
        // failure would otherwise not tell which row it came from.
        EXPECT_EQ(p.exitCode(), 1) << c.line;
        EXPECT_EQ(p.err(), fatalReport(3, c.line, c.error)) << c.line;
    }
}

TEST(ServerConfig, CommandLineOptionsAreLinesAfterTheFile) {
    TempDir dir;
    std::string conf = dir.file("keldo.conf");
    WriteFile(conf, "port 0\n");
    // The file has one line, the options text follows after a newline.
    ServerRun p(dir, {conf, "--loglevel", "verbose", "--port", "70000"});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.err(), fatalReport(4, "port \"70000\"", "argument must be between 0 and 65535 inclusive"));
}

// Shows that argument boundaries survive the way from the command line to the parser, since the
// report quotes each argument separately.
TEST(ServerConfig, AMalformedSaveListOnTheCommandLineStopsTheStart) {
    struct Case {
        std::vector<std::string> args;
        // The line the server is expected to build from args, with the leading dashes gone and
        // each value in quotes.
        const char *line;
    };
    // In the first case three numbers are one argument and stay inside one pair of quotes. In the
    // second the empty argument must be kept as "" and not dropped, otherwise the rest would read
    // as the valid pair 3600 1.
    const Case cases[] = {
        {{"--save", "3600 1 300"}, "save \"3600 1 300\""},
        {{"--save", "", "3600", "1"}, "save \"\" \"3600\" \"1\""},
    };
    for (const Case &k : cases) {
        TempDir dir;
        std::string conf = dir.file("keldo.conf");
        WriteFile(conf, "port 0\n");
        std::vector<std::string> args = {conf};
        // The configuration path has to stay first, with the options after it.
        args.insert(args.end(), k.args.begin(), k.args.end());
        ServerRun p(dir, args);
        EXPECT_EQ(p.exitCode(), 1) << k.line;
        EXPECT_EQ(p.err(), fatalReport(3, k.line, "Invalid save parameters")) << k.line;
    }
}

// A "-" given as the first argument means that the configuration comes from standard input. After
// an option name it must be an ordinary value, which the enum check then refuses.
TEST(ServerConfig, DashValueInTheMiddleIsPassedOnAsAValue) {
    TempDir dir;
    ServerRun p(dir, {"--loglevel", "-", "--port", "0"});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.err(), fatalReport(2, "loglevel \"-\"",
                                   "argument must be one of the following: debug, verbose, notice, warning"));
}

TEST(ServerConfig, ReplicaofIsRefusedInClusterModeAtItsLine) {
    TempDir dir;
    std::string conf = dir.file("keldo.conf");
    WriteFile(conf, "replicaof 127.0.0.1 7000\ncluster-enabled yes\n");
    ServerRun p(dir, {conf});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.err(),
              fatalReport(1, "replicaof 127.0.0.1 7000", "replicaof directive not allowed in cluster mode"));
}

TEST(ServerConfig, FileIncludingItselfIsAnErrorNotACrash) {
    TempDir dir;
    std::string conf = dir.file("self.conf");
    // The path is absolute in the expected text as well, because the report quotes the include
    // line as written.
    WriteFile(conf, "include " + conf + "\n");
    ServerRun p(dir, {conf});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.err(), fatalReport(1, "include " + conf, "Too many nested includes (the limit is 16)"));
}

TEST(ServerConfig, IncludedFileErrorsNameTheirOwnLine) {
    TempDir dir;
    std::string inner = dir.file("inner.conf");
    WriteFile(inner, "\nhz 100\nbogus directive\n");
    std::string conf = dir.file("keldo.conf");
    WriteFile(conf, "include " + inner + "\nport 0\n");
    ServerRun p(dir, {conf});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(p.err(), fatalReport(3, "bogus directive", "Bad directive or wrong number of arguments"));
}

TEST(ServerConfig, MissingConfigFileIsFatal) {
    TempDir dir;
    ServerRun p(dir, {dir.file("nope.conf")});
    EXPECT_EQ(p.exitCode(), 1);
    // This failure has no configuration line to name, so the message is searched for in standard
    // output and not compared with the fatal report.
    EXPECT_NE(p.out().find("Fatal error, can't open config file '" + dir.file("nope.conf") +
                           "': No such file or directory"),
              std::string::npos)
        << p.out();
}

TEST(ServerConfig, UnreachableDirIsFatal) {
    TempDir dir;
    // The directory is never created, so the option itself is valid and the failure comes from
    // changing into it.
    ServerRun p(dir, {"--dir", dir.file("missing")});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("Can't chdir to '" + dir.file("missing") + "': No such file or directory"),
              std::string::npos)
        << p.out();
}

// Accepted forms: aliases, case-insensitive names and values, units,
// ignored directives. The server starts and stops normally.
TEST(ServerConfig, AcceptedFormsStartTheServer) {
    TempDir dir;
    int port = FreePort();
    std::string conf = dir.file("keldo.conf");
    // The order of the two save lines counts: the pair 900 1 adds a save point and the empty
    // argument after it clears the list again, which the last check of this test relies on. A bare
    // "sentinel" passes, unlike "sentinel monitor ..." in the error table, and "replicaof no one"
    // names no master.
    WriteFile(conf, "PORT " + std::to_string(port) +
                        "\n"
                        "bind 127.0.0.1\n"
                        "slave-read-only No\n"
                        "DAEMONIZE no\n"
                        "maxmemory 1gb\n"
                        "maxmemory-policy ALLKEYS-LRU\n"
                        "oom-score-adj relative\n"
                        "hz 1000\n"
                        "save 900 1\n"
                        "save \"\"\n"
                        "list-max-ziplist-entries 512\n"
                        "list-max-ziplist-value 64\n"
                        "client-output-buffer-limit replica 256mb 64mb 60\n"
                        "notify-keyspace-events KEA\n"
                        "unixsocketperm 700\n"
                        "sentinel\n"
                        "replicaof no one\n"
                        "rename-command get myget\n"
                        "rename-command flushall \"\"\n"
                        "   # indented comment\n");
    ServerRun p(dir, {conf});
    // Being ready proves that the whole file was accepted. The signal is sent only after that, so
    // it cannot hit a process that is still starting.
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out() << p.err();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0);
    // With save points left, a stop would write a snapshot first. The missing line shows that save
    // "" cleared the earlier save 900 1.
    EXPECT_EQ(p.out().find("Saving the final KSF snapshot"), std::string::npos);
}

// Joins the two cases above: the conflicting setting stands in the outer file, after the include,
// and the report must still name the line inside the included file.
TEST(ServerConfig, ReplicaofFromAnIncludedFileIsRefusedInClusterMode) {
    TempDir dir;
    std::string inner = dir.file("inner.conf");
    WriteFile(inner, "# replica\nslaveof 127.0.0.1 7000\n");
    std::string conf = dir.file("keldo.conf");
    WriteFile(conf, "include " + inner + "\ncluster-enabled yes\nport 0\n");
    ServerRun p(dir, {conf});
    EXPECT_EQ(p.exitCode(), 1);
    // The quoted line keeps the alias slaveof as written, while the message uses the name
    // replicaof for both spellings.
    EXPECT_EQ(p.err(),
              fatalReport(2, "slaveof 127.0.0.1 7000", "replicaof directive not allowed in cluster mode"));
}
