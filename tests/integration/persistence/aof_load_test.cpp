// The append-only file against a running server: the exact records a
// command leaves in the file, the file's mode, replay at start-up, torn
// tails (accepted and cut, or refused), malformed files, and write failures
// at shutdown.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::Show;
using namespace servertest;

namespace {

// Lengths count bytes and the arguments go in unescaped, so the sizes of these strings can be used
// directly as file offsets.
std::string rec(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// Sends the arguments as separate strings and returns the reply as text: "+OK" for a status, a
// leading "-" for an error, quotes around a string and (nil) for a missing key.
std::string cmd(keldotest::ContextPtr &c, const std::vector<std::string> &args) {
    return Show(keldotest::CommandArgv(c.get(), args).get());
}

// Clients are served while the file loads (with -LOADING): waits, bounded,
// until the load is over.
void waitLoaded(keldotest::ContextPtr &c) { EXPECT_TRUE(keldotest::WaitLoaded(c.get())) << "still loading"; }

// A server run in a directory prepared by the test, configured with
// appendonly yes; it logs to standard output.
class AofDir {
public:
    // The port is picked once, so a second start in the same directory reuses it; the earlier
    // server must have exited by then.
    AofDir() : port_(FreePort()) {}

    std::string aofPath() const { return dir_.file("appendonly.aof"); }
    void writeAof(const std::string &content) { WriteFile(aofPath(), content); }

    std::unique_ptr<ServerRun> start(const std::vector<std::string> &config = {}) {
        std::string conf = "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_.path() +
                           "\nappendonly yes\nsave \"\"\n";
        for (const std::string &line : config) conf += line + "\n";
        // The configuration is written anew for each start, so extra lines given to one run do not
        // carry over to the next.
        WriteFile(dir_.file("keldo.conf"), conf);
        // The output of an earlier run must not be taken for this one's.
        unlink(dir_.file("stdout.log").c_str());
        // The caller owns the run. The tests declare their AofDir before it, so the run is
        // destroyed first and the directory after it.
        return std::make_unique<ServerRun>(dir_, std::vector<std::string>{dir_.file("keldo.conf")});
    }

    // Starts, waits until ready and connects; null context on failure.
    keldotest::ContextPtr startAndConnect(std::unique_ptr<ServerRun> *run,
                                          const std::vector<std::string> &config = {}) {
        *run = start(config);
        // ADD_FAILURE records the failure and lets the function return null; an ASSERT would not
        // compile here, as it returns no value. Callers therefore assert on the context.
        if (!(*run)->waitForOutput("Ready to accept connections")) {
            ADD_FAILURE() << "server did not start:\n" << (*run)->out() << (*run)->err();
            return nullptr;
        }
        // Being ready to accept connections does not mean that the data is in, so the load is
        // waited for as well before a test reads any key.
        keldotest::ContextPtr c = keldotest::ConnectContext(port_);
        if (c) waitLoaded(c);
        return c;
    }

    // SIGTERM and a clean exit.
    static void stop(std::unique_ptr<ServerRun> &run) {
        // The run object is kept after the exit, so its output can still be read. Only for servers
        // expected to shut down without an error.
        kill(run->pid(), SIGTERM);
        EXPECT_EQ(run->exitCode(), 0) << run->out();
    }

    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    int port_;
};

// The sound record, 27 bytes, that the damaged files start with; what becomes of key a and of
// these bytes shows how the loader treated the part before the damage.
const std::string kSetA = rec({"SET", "a", "1"});

} // namespace

class AofFileTest : public keldotest::ServerTest {};

TEST_F(AofFileTest, RecordsAsWrittenAndReplayedAfterRestart) {
    // The file is read straight after a reply below, which relies on the record being in it by the
    // time the client is answered.
    ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync always"}));
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "SET k v").get()), "+OK");
    std::string path = server().path("appendonly.aof");
    // The first write is preceded by a SELECT, since the record of the SET does not name its
    // database.
    EXPECT_EQ(ReadFile(path), "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // Relative expiry times are written as absolute milliseconds.
    auto expiry_set = std::chrono::steady_clock::now();
    // time() drops the fraction of a second, so t0 is rounded down and t1 up. At 1000.7 s they are
    // 1000000 and 1001000, and an expiry of 1100700 lies between the two bounds.
    long long t0 = (long long)time(NULL) * 1000;
    EXPECT_EQ(Show(Cmd(c, "EXPIRE k 100").get()), ":1");
    EXPECT_EQ(Show(Cmd(c, "SET j v EX 100").get()), "+OK");
    long long t1 = ((long long)time(NULL) + 1) * 1000;
    std::string tail = ReadFile(path).substr(23 + 27); // after SELECT 0 and SET k v
    std::string pexpireat = "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n$13\r\n";
    // This has to hold before the number is parsed: with another record here, stoll would read
    // unrelated bytes or throw.
    ASSERT_EQ(tail.compare(0, pexpireat.size(), pexpireat), 0) << tail;
    long long when = std::stoll(tail.substr(pexpireat.size(), 13));
    EXPECT_GE(when, t0 + 100000);
    EXPECT_LE(when, t1 + 100000);
    // Skips the 13 digits of the time and their CR LF, 15 bytes, to reach the record of the second
    // command.
    tail = tail.substr(pexpireat.size() + 15);
    std::string pxat = "*5\r\n$3\r\nSET\r\n$1\r\nj\r\n$1\r\nv\r\n$4\r\nPXAT\r\n$13\r\n";
    ASSERT_EQ(tail.compare(0, pxat.size(), pxat), 0) << tail;
    // Nothing may follow the 13 digits and their line end: the expiry of j is part of its SET and
    // gets no record of its own.
    EXPECT_EQ(tail.size(), pxat.size() + 15);

    EXPECT_EQ(Show(Cmd(c, "SELECT 3").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "RPUSH l x y z").get()), ":3");
    // The queued commands change both keys, so a transaction replayed twice or not at all would
    // show in n and in what is left of l.
    EXPECT_EQ(Show(Cmd(c, "MULTI").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "INCR n").get()), "+QUEUED");
    EXPECT_EQ(Show(Cmd(c, "LPOP l").get()), "+QUEUED");
    EXPECT_EQ(Show(Cmd(c, "EXEC").get()), "[:1, \"x\"]");
    c.reset();

    ASSERT_TRUE(server().Restart());
    c = Connect();
    waitLoaded(c);
    EXPECT_EQ(Show(Cmd(c, "GET k").get()), "\"v\"");
    // What is left of the 100 s: they less the time that passed since,
    // however long the restart took.
    EXPECT_GE(keldotest::Command(c.get(), "TTL k")->integer, keldotest::LeastTtlLeft(100, expiry_set));
    EXPECT_GE(keldotest::Command(c.get(), "TTL j")->integer, keldotest::LeastTtlLeft(100, expiry_set));
    // A new connection starts in database 0, where k and j are; l and n were written in database
    // 3, and finding them there shows that the switch was replayed too.
    EXPECT_EQ(Show(Cmd(c, "SELECT 3").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "LRANGE l 0 -1").get()), "[\"y\", \"z\"]");
    EXPECT_EQ(Show(Cmd(c, "GET n").get()), "\"1\"");
    std::string info = keldotest::ReplyText(Cmd(c, "INFO persistence"));
    // Only reads were sent since the restart, so both sizes still equal the length of the file.
    EXPECT_EQ(keldotest::InfoField(info, "aof_current_size"), (long long)ReadFile(path).size());
    EXPECT_EQ(keldotest::InfoField(info, "aof_base_size"), (long long)ReadFile(path).size());
}

TEST(AofLoad, TornTailsAreCutAtTheLastCompleteCommand) {
    struct Case {
        const char *name;
        std::string tail;
        std::string kept; // what stays after kSetA
    };
    // Each tail ends before its command or transaction does, which sets it apart from the
    // malformed ones further down. In "the last line end cut" 26 of 27 bytes remain, so just the
    // final LF is missing.
    const Case cases[] = {
        {"cut after the command name", "*3\r\n$3\r\nSET\r\n", ""},
        {"a lone *", "*", ""},
        {"a count no file could hold", "*2147483647\r\n$3\r\nSET\r\n", ""},
        {"a length beyond the end of the file", "*3\r\n$3\r\nSET\r\n$999999999999\r\nab", ""},
        {"the last line end cut", rec({"SET", "b", "2"}).substr(0, 26), ""},
        {"MULTI without EXEC", rec({"MULTI"}) + rec({"SET", "b", "2"}), ""},
        {"a complete transaction, then one torn inside a command",
         rec({"MULTI"}) + rec({"SET", "b", "2"}) + "*1",
         rec({"MULTI"}) + rec({"SET", "c", "3"}) + rec({"EXEC"})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        AofDir d;
        d.writeAof(kSetA + k.kept + k.tail);
        std::unique_ptr<ServerRun> run;
        auto c = d.startAndConnect(&run);
        ASSERT_TRUE(c);
        EXPECT_EQ(cmd(c, {"GET", "a"}), "\"1\"");
        // Where a tail sets a key it is b, partly in a complete SET inside an open MULTI; it must
        // not survive, as no EXEC follows.
        EXPECT_EQ(cmd(c, {"GET", "b"}), "(nil)");
        EXPECT_EQ(cmd(c, {"GET", "c"}), k.kept.empty() ? "(nil)" : "\"3\"");
        // The cut is 27 when nothing is kept. With the complete transaction it is 27 + 15 + 27 +
        // 14 = 83, before the second MULTI and not after the whole SET that follows it.
        size_t cut = kSetA.size() + k.kept.size();
        EXPECT_EQ(ReadFile(d.aofPath()), kSetA + k.kept);
        std::string out = run->out();
        EXPECT_NE(out.find("!!! Truncating the AOF at offset " + std::to_string(cut) + " !!!"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("AOF loaded anyway because aof-load-truncated is enabled"), std::string::npos);
        // New records go after the cut.
        EXPECT_EQ(cmd(c, {"SET", "d", "4"}), "+OK");
        c.reset();
        AofDir::stop(run);
        // The new process writes its own SELECT before its first record, although the database is
        // still 0.
        EXPECT_EQ(ReadFile(d.aofPath()), kSetA + k.kept + rec({"SELECT", "0"}) + rec({"SET", "d", "4"}));
    }
}

TEST(AofLoad, TornTailWithoutAofLoadTruncatedEndsTheProcess) {
    AofDir d;
    std::string file = kSetA + "*3\r\n$3\r\nSET\r\n";
    d.writeAof(file);
    // Uses start() and not startAndConnect(), because this server is expected to exit instead of
    // becoming ready.
    auto run = d.start({"aof-load-truncated no"});
    EXPECT_EQ(run->exitCode(), 1);
    EXPECT_NE(run->out().find(
                  "Unexpected end of file reading the append only file. You can: 1) Make a backup of your "
                  "AOF file, then use ./keldo-check-aof --fix <filename>. 2) Alternatively you can set "
                  "the 'aof-load-truncated' configuration option to yes and restart the server."),
              std::string::npos)
        << run->out();
    // The refused file keeps all its 40 bytes, the torn ones included.
    EXPECT_EQ(ReadFile(d.aofPath()), file);
}

TEST(AofLoad, MalformedFilesEndTheProcess) {
    const std::string bad =
        "Bad file format reading the append only file: make a backup of your AOF file, then use "
        "./keldo-check-aof --fix <filename>";
    struct Case {
        const char *name;
        std::string tail;
        std::string message;
    };
    // Here bytes are wrong and not just missing. The last case and the SET with too few arguments
    // are well-formed records that fail only as commands; the unknown one is named in its own
    // message.
    const Case cases[] = {
        {"a status line", "+OK\r\n", bad},
        {"a count of zero", "*0\r\n", bad},
        {"a count that is no number", "*3x\r\n", bad},
        {"a count line without CR", "*1\n$4\r\nPING\r\n", bad},
        {"a negative length", "*1\r\n$-1\r\n", bad},
        {"a length without its $", "*1\r\n4\r\nPING\r\n", bad},
        {"bytes after a bulk that are no CR LF", "*1\r\n$4\r\nPINGXX*1\r\n$4\r\nPING\r\n", bad},
        {"too few arguments for the command", "*2\r\n$3\r\nSET\r\n$1\r\nk\r\n", bad},
        {"an overlong count line", "*" + std::string(200, '1') + "\r\n", bad},
        {"an unknown command", rec({"NOSUCHCMD", "x"}),
         "Unknown command 'NOSUCHCMD' reading the append only file"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        AofDir d;
        d.writeAof(kSetA + k.tail);
        auto run = d.start(); // aof-load-truncated yes does not help
        EXPECT_EQ(run->exitCode(), 1);
        EXPECT_NE(run->out().find(k.message), std::string::npos) << run->out();
        // Nothing is cut, not even back to the sound record in front.
        EXPECT_EQ(ReadFile(d.aofPath()), kSetA + k.tail);
    }
}

TEST(AofLoad, AnEmptyFileWhileASnapshotExistsIsWarnedAbout) {
    AofDir d;
    d.writeAof("");
    // These 9 bytes are the size named in the warning. The content need not be a whole snapshot,
    // since the server does not load it.
    WriteFile(d.dir().file("dump.ksf"), "KELDO0009");
    std::unique_ptr<ServerRun> run;
    auto c = d.startAndConnect(&run);
    ASSERT_TRUE(c);
    std::string out = run->out();
    EXPECT_NE(out.find("the snapshot dump.ksf (9 bytes) exists and is NOT loaded"), std::string::npos) << out;
    EXPECT_EQ(out.find("DB loaded from append only file"), std::string::npos);
    c.reset();
    AofDir::stop(run);

    // Without a snapshot there is nothing to warn about.
    unlink(d.dir().file("dump.ksf").c_str());
    d.writeAof("");
    c = d.startAndConnect(&run);
    ASSERT_TRUE(c);
    // Both runs log to the same directory and the first one did print this text, so the check
    // depends on start() removing the old log.
    EXPECT_EQ(run->out().find("NOT loaded"), std::string::npos);
    c.reset();
    AofDir::stop(run);
}

TEST(AofLoad, AFailedFinalWriteFailsTheShutdown) {
    AofDir d;
    // Every write to the file fails with ENOSPC.
    ASSERT_EQ(symlink("/dev/full", d.aofPath().c_str()), 0);
    std::unique_ptr<ServerRun> run;
    auto c = d.startAndConnect(&run);
    ASSERT_TRUE(c);
    // The default sync policy is in force here, under which the failed write does not hold back
    // the reply; the error shows from the next write on.
    EXPECT_EQ(cmd(c, {"SET", "k", "v"}), "+OK");
    // The failed write refuses further writes.
    EXPECT_EQ(cmd(c, {"SET", "k", "w"}).rfind("-MISCONF Errors writing to the AOF file: ", 0), 0u);
    EXPECT_EQ(cmd(c, {"SHUTDOWN"}), "-ERR Errors trying to SHUTDOWN. Check logs.");
    // Answering at all shows that the refused shutdown left the process running, and "v" shows
    // that the refused SET changed nothing.
    EXPECT_EQ(cmd(c, {"GET", "k"}), "\"v\"");
    EXPECT_NE(run->out().find("Error writing the AOF file before exiting"), std::string::npos) << run->out();
}

TEST(AofLoad, UnderAlwaysAFailedWriteEndsTheProcess) {
    AofDir d;
    ASSERT_EQ(symlink("/dev/full", d.aofPath().c_str()), 0);
    std::unique_ptr<ServerRun> run;
    // The server still starts and takes a connection on the full device; the first write command
    // is what ends it.
    auto c = d.startAndConnect(&run, {"appendfsync always"});
    ASSERT_TRUE(c);
    // Sent without the cmd helper because null is the expected result here: the connection closes
    // before any reply.
    keldoReply *r = (keldoReply *)keldoContextCommand(c.get(), "SET k v");
    if (r) freeReplyObject(r); // the reply never comes: the process is gone
    EXPECT_EQ(run->exitCode(), 1);
    EXPECT_NE(run->out().find(
                  "Can't recover from AOF write error when the AOF fsync policy is 'always'. Exiting..."),
              std::string::npos)
        << run->out();
}
