// Forked debugging sessions (SCRIPT DEBUG YES) touch nothing of the
// server's: the snapshot file and the AOF keep their bytes, the server's
// children (a snapshot, a rewrite, a module child, a snapshot transfer) run
// to their end, a replica attaching later gets the server's data, MIGRATE
// and the cluster commands that reach other nodes or the nodes file are
// refused, messages and replies the session buffers for others never leave,
// a server killed meanwhile restarts, and a seeded run of sessions ended
// every way leaves the server, its files and its replica as they were.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/debugger_session.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using keldotest::ChildrenOf;
using keldotest::ContextPtr;
using keldotest::DebugLog;
using keldotest::EncodeCommand;
using keldotest::ProcessState;
using keldotest::RawConnection;
using keldotest::ReadFile;
using keldotest::WaitUntil;
using std::chrono::milliseconds;

const char *kRefused = "-ERR not allowed in a forked debugging session: it would reach outside the session's "
                       "copy of the server (SCRIPT DEBUG SYNC runs in the server itself)";
const char *kNoScript = "-@user_script: 1: This Keldo command is not allowed from scripts";

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

// A file as the server left it: its bytes, inode (a rename replaces it) and
// modification time, or its absence.
struct FileState {
    bool exists = false;
    std::string bytes;
    ino_t inode = 0;
    long long mtime_ns = 0;
    bool operator==(const FileState &o) const {
        return exists == o.exists && bytes == o.bytes && inode == o.inode && mtime_ns == o.mtime_ns;
    }
};

FileState StateOf(const std::string &path) {
    FileState st;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return st;
    st.exists = true;
    st.bytes = ReadFile(path);
    st.inode = sb.st_ino;
    st.mtime_ns = (long long)sb.st_mtim.tv_sec * 1000000000LL + sb.st_mtim.tv_nsec;
    return st;
}

std::ostream &operator<<(std::ostream &os, const FileState &st) {
    if (!st.exists) return os << "(no file)";
    return os << st.bytes.size() << " bytes, inode " << st.inode << ", mtime " << st.mtime_ns;
}

bool Running(pid_t pid) {
    char st = ProcessState(pid);
    return st != 0 && st != 'Z';
}

bool Contains(const std::vector<pid_t> &v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// One reply of the debugging connection in the form Show gives.
std::string ReadReply(RawConnection *raw) {
    std::string line;
    if (!raw->ReadLine(&line, milliseconds(20000))) return "(no reply)";
    line.resize(line.size() - 2);
    if (line.empty()) return "(empty line)";
    switch (line[0]) {
        case '$': {
            long n = strtol(line.c_str() + 1, nullptr, 10);
            if (n < 0) return "(nil)";
            std::string data;
            if (!raw->ReadExact((size_t)n + 2, &data)) return "(short bulk)";
            return "\"" + data.substr(0, (size_t)n) + "\"";
        }
        case '*': {
            long n = strtol(line.c_str() + 1, nullptr, 10);
            if (n < 0) return "(nil)";
            std::string out = "[";
            for (long j = 0; j < n; j++) out += (j ? ", " : "") + ReadReply(raw);
            return out + "]";
        }
        default: return line;
    }
}

// A forked session on the server `server_pid` listens for (through port),
// stopped before the first line of its script.
struct Session {
    std::unique_ptr<RawConnection> raw;
    pid_t child = -1;
};

// Arms a connection, sends EVAL script 0 args... and finds the session's
// child among the server's children.
Session Fork(int port, pid_t server_pid, const std::string &script,
             const std::vector<std::string> &args = {}) {
    Session s;
    std::vector<pid_t> before = ChildrenOf(server_pid);
    auto raw = std::make_unique<RawConnection>();
    ::testing::AssertionResult connected = raw->Connect(port);
    if (!connected) {
        ADD_FAILURE() << connected.message();
        return s;
    }
    std::vector<std::string> eval = {"EVAL", script, "0"};
    eval.insert(eval.end(), args.begin(), args.end());
    DebugLog first;
    s.raw = keldotest::StartDebugSession(std::move(raw), "YES", eval, &first);
    EXPECT_FALSE(first.empty() || first[0] != "* Stopped at 1, stop reason = step over")
        << (first.empty() ? "(no stop)" : first[0]);
    for (pid_t p : ChildrenOf(server_pid))
        if (!Contains(before, p)) {
            EXPECT_EQ(s.child, -1) << "two new children";
            s.child = p;
        }
    EXPECT_NE(s.child, -1) << "no session child";
    return s;
}

// Continues to the end: the last log array ends the session, then the
// EVAL's reply follows.
std::string Continue(Session &s) {
    if (!s.raw) return "(no session)";
    DebugLog log = keldotest::DebugCommand(s.raw.get(), {"c"}, milliseconds(20000));
    EXPECT_FALSE(log.empty() || log.back() != "<endsession>") << (log.empty() ? "(no log)" : log.back());
    return ReadReply(s.raw.get());
}

// Waits until the server reaped the session's child.
bool WaitGone(pid_t server_pid, pid_t child) {
    return WaitUntil([&] { return !Contains(ChildrenOf(server_pid), child); });
}

// ---------------------------------------------------------------------------
// One server.

class DebuggerForkTest : public keldotest::ServerTest {
protected:
    ::testing::AssertionResult Begin(const std::vector<std::string> &config = {}) {
        options_.config = config;
        return StartLoaded(options_, &c_);
    }
    // kill -9 and a start on the same directory and port.
    ::testing::AssertionResult KillAndRestart() {
        c_.reset();
        int status = server().KillAndWait(SIGKILL);
        if (!WIFSIGNALED(status))
            return ::testing::AssertionFailure() << keldotest::DescribeWaitStatus(status);
        return StartLoaded(options_, &c_);
    }
    void TearDown() override {
        c_.reset();
        ServerTest::TearDown();
    }

    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    std::string Info(const std::string &section = "all") {
        return keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", section}));
    }
    std::string Log() { return ReadFile(server().path("keldo.log")); }

    Session ForkSession(const std::string &script, const std::vector<std::string> &args = {}) {
        return Fork(server().port(), server().pid(), script, args);
    }
    // The one child of the server that is not in `except`, waited for.
    pid_t NewChild(const std::vector<pid_t> &except) {
        pid_t found = -1;
        WaitUntil([&] {
            for (pid_t p : ChildrenOf(server().pid()))
                if (!Contains(except, p)) found = p;
            return found != -1;
        });
        return found;
    }
    bool WaitNoSnapshotChild() {
        return keldotest::WaitInfoField(c_.get(), "persistence", "ksf_bgsave_in_progress", 0, milliseconds(60000)) == 0;
    }

    keldotest::ServerOptions options_;
    ContextPtr c_;
};

// Shape A: a FLUSHALL in the session used to save the child's emptied data
// over the server's snapshot, which a restart after kill -9 then loaded.
TEST_F(DebuggerForkTest, FlushallLeavesTheSnapshotTheServerRestartsFrom) {
    ASSERT_TRUE(Begin()); // the default save points
    std::vector<std::string> mset = {"MSET"};
    for (int j = 0; j < 100; j++) {
        mset.push_back("key:" + std::to_string(j));
        mset.push_back(std::to_string(j));
    }
    ASSERT_EQ(Run(mset), "+OK");
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    FileState dump = StateOf(server().path("dump.ksf"));
    ASSERT_TRUE(dump.exists);

    Session s = ForkSession("return keldo.call('FLUSHALL')");
    EXPECT_EQ(Continue(s), "+OK");
    ASSERT_TRUE(WaitGone(server().pid(), s.child));
    EXPECT_EQ(StateOf(server().path("dump.ksf")), dump);
    EXPECT_EQ(Run({"DBSIZE"}), ":100");

    ASSERT_TRUE(KillAndRestart());
    EXPECT_EQ(Run({"DBSIZE"}), ":100");
}

// Shape C: the session's FLUSHALL used to end the server's running
// snapshot child with a signal (its pid was inherited).
TEST_F(DebuggerForkTest, FlushallLeavesARunningSnapshotToFinish) {
    ASSERT_TRUE(Begin());
    ASSERT_EQ(Run({"DEBUG", "POPULATE", "2000"}), "+OK");
    // 2000 keys at 1 ms each: the child runs for two seconds at least.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "1000"}), "+OK");
    ASSERT_EQ(Run({"BGSAVE"}), "+Background saving started");
    pid_t saver = NewChild({});
    ASSERT_GT(saver, 0);

    Session s = ForkSession("return keldo.call('FLUSHALL')");
    EXPECT_EQ(Continue(s), "+OK");
    ASSERT_TRUE(WaitGone(server().pid(), s.child));
    ASSERT_TRUE(WaitNoSnapshotChild());
    std::string log = Log();
    EXPECT_NE(log.find("Background saving terminated with success"), std::string::npos) << server().LogTail();
    EXPECT_EQ(log.find("Background saving terminated by signal"), std::string::npos) << server().LogTail();
    EXPECT_EQ(keldotest::InfoText(Info("persistence"), "ksf_last_bgsave_status"), "ok");

    // The file is the server's snapshot.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "0"}), "+OK");
    ASSERT_TRUE(KillAndRestart());
    EXPECT_EQ(Run({"DBSIZE"}), ":2000");
}

// The child of a snapshot transfer to replicas waits until every holder of
// its exit pipe's other end closed it: a session forked meanwhile used to
// hold it, so the replica was not put online (and got none of the writes)
// until the session ended.
TEST_F(DebuggerForkTest, ATransferToAReplicaEndsWhileASessionIsOpen) {
    ASSERT_TRUE(Begin({"repl-diskless-sync yes", "repl-diskless-sync-delay 0"}));
    keldotest::ServerProcess replica;
    ASSERT_TRUE(replica.Start());
    ContextPtr r = keldotest::ConnectContext(replica.port());
    ASSERT_TRUE(r);
    ASSERT_EQ(Run({"DEBUG", "POPULATE", "2000"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "1000"}), "+OK");
    ASSERT_EQ(keldotest::Show(
                  keldotest::CommandArgv(r.get(), {"REPLICAOF", "127.0.0.1", std::to_string(server().port())})
                      .get()),
              "+OK");
    pid_t transfer = NewChild({});
    ASSERT_GT(transfer, 0);

    Session s = ForkSession("return 1");
    ASSERT_NE(s.child, -1);
    // With the session still open, the transfer ends and the stream flows.
    ASSERT_EQ(Run({"SET", "after", "1"}), "+OK");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return keldotest::Show(keldotest::CommandArgv(r.get(), {"GET", "after"}).get()) == "\"1\"";
        },
        milliseconds(60000)))
        << server().LogTail();
    EXPECT_FALSE(Running(transfer));
    EXPECT_EQ(Continue(s), ":1");
    ASSERT_TRUE(WaitGone(server().pid(), s.child));
    r.reset();
    replica.Cleanup();
}

// A peer sees its connection end only once every process let go of it: a
// client the server closed while a session was open (killed, timed out)
// used to see nothing until the session ended.
TEST_F(DebuggerForkTest, AConnectionTheServerClosesEndsWhileASessionIsOpen) {
    ASSERT_TRUE(Begin());
    RawConnection other;
    ASSERT_TRUE(other.Connect(server().port()));
    ASSERT_TRUE(other.Send(EncodeCommand({"CLIENT", "ID"})));
    std::string id = ReadReply(&other);
    ASSERT_EQ(id[0], ':') << id;

    Session s = ForkSession("return 1");
    ASSERT_NE(s.child, -1);
    EXPECT_EQ(Run({"CLIENT", "KILL", "ID", id.substr(1)}), ":1");
    EXPECT_TRUE(other.ExpectClosed(milliseconds(20000)));
    EXPECT_EQ(Continue(s), ":1");
    ASSERT_TRUE(WaitGone(server().pid(), s.child));
}

// The debugger's connection is armed per client: a session used to talk
// over the connection of whichever client armed the debugger last (making
// it blocking under the server), while the EVAL's own client was closed.
TEST_F(DebuggerForkTest, TheSessionTalksToTheClientOfTheEval) {
    ASSERT_TRUE(Begin());
    RawConnection other;
    ASSERT_TRUE(other.Connect(server().port()));
    auto raw = std::make_unique<RawConnection>();
    ASSERT_TRUE(raw->Connect(server().port()));
    ASSERT_TRUE(raw->Send(EncodeCommand({"SCRIPT", "DEBUG", "YES"})));
    ASSERT_TRUE(raw->Expect("+OK\r\n"));
    ASSERT_TRUE(other.Send(EncodeCommand({"SCRIPT", "DEBUG", "YES"})));
    ASSERT_TRUE(other.Expect("+OK\r\n"));

    std::vector<pid_t> before = ChildrenOf(server().pid());
    ASSERT_TRUE(raw->Send(EncodeCommand({"EVAL", "return 'mine'", "0"})));
    EXPECT_EQ(keldotest::ReadDebugLog(raw.get()),
              (DebugLog{"* Stopped at 1, stop reason = step over", "-> 1   return 'mine'"}));
    EXPECT_EQ(keldotest::DebugCommand(raw.get(), {"c"}), DebugLog{"<endsession>"});
    EXPECT_EQ(ReadReply(raw.get()), "\"mine\"");
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(server().pid()) == before; }));

    // The other client was told nothing and runs its own session.
    EXPECT_EQ(other.ReadAvailable(milliseconds(0)), "");
    ASSERT_TRUE(other.Send(EncodeCommand({"EVAL", "return 'theirs'", "0"})));
    EXPECT_EQ(keldotest::ReadDebugLog(&other),
              (DebugLog{"* Stopped at 1, stop reason = step over", "-> 1   return 'theirs'"}));
    EXPECT_EQ(keldotest::DebugCommand(&other, {"c"}), DebugLog{"<endsession>"});
    EXPECT_EQ(ReadReply(&other), "\"theirs\"");
}

// Shape B: a replica's disk-based full synchronisation sends the snapshot
// file by name once the snapshot child is reaped. A session's FLUSHALL
// that lands in between used to send the replica the session's empty data.
// The server is held stopped to make that window certain.
TEST_F(DebuggerForkTest, AReplicaAttachingGetsTheServersDataNotTheSessions) {
    ASSERT_TRUE(Begin());
    keldotest::ServerProcess replica;
    ASSERT_TRUE(replica.Start());
    ContextPtr r = keldotest::ConnectContext(replica.port());
    ASSERT_TRUE(r);
    ASSERT_EQ(Run({"DEBUG", "POPULATE", "2000"}), "+OK");
    ASSERT_EQ(Run({"SET", "a", "1"}), "+OK");
    ASSERT_EQ(Run({"RPUSH", "b", "x", "y"}), ":2");
    std::string digest = Run({"DEBUG", "DIGEST"});

    Session s = ForkSession("return keldo.call('FLUSHALL')");
    ASSERT_NE(s.child, -1);
    // The snapshot for the replica takes a second at least.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "500"}), "+OK");
    ASSERT_EQ(keldotest::Show(
                  keldotest::CommandArgv(r.get(), {"REPLICAOF", "127.0.0.1", std::to_string(server().port())})
                      .get()),
              "+OK");
    pid_t saver = NewChild({s.child});
    ASSERT_GT(saver, 0);
    {
        keldotest::StopGuard stopped;
        stopped.Stop(server().pid());
        // The snapshot child ends (renamed its file); the stopped server
        // has not reaped it yet.
        ASSERT_TRUE(WaitUntil([&] { return ProcessState(saver) == 'Z'; }, milliseconds(60000)));
        EXPECT_EQ(Continue(s), "+OK");
    }
    ASSERT_TRUE(WaitGone(server().pid(), s.child));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return keldotest::InfoText(
                       keldotest::ReplyText(keldotest::CommandArgv(r.get(), {"INFO", "replication"})),
                       "master_link_status") == "up" &&
                   keldotest::Show(keldotest::CommandArgv(r.get(), {"DEBUG", "DIGEST"}).get()) == digest;
        },
        milliseconds(60000)))
        << "replica DBSIZE " << keldotest::Show(keldotest::CommandArgv(r.get(), {"DBSIZE"}).get());
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    r.reset();
    replica.Cleanup();
}

// Every other command a script can run that could reach outside the
// session's child, each in its own session next to what it could reach:
// the server's snapshot file and AOF, its running children, a MIGRATE
// target (fresh and over the server's cached connection), a subscriber.
// Commands that scripts may not call at all are listed too: their refusal
// is what keeps them from the child.
enum class Background { kNone, kSnapshot, kRewrite, kModuleChild };

struct OutsideCase {
    const char *name;
    Background background;
    std::string script; // ARGV[1]: the target's port; ARGV[2]: the module child's pid
    std::string reply;
};

TEST_F(DebuggerForkTest, CommandsThatCouldReachOutsideTheSession) {
    ASSERT_TRUE(Begin({"appendonly yes", "appendfsync always", "loadmodule " + modulePath("hooks"),
                       "loadmodule " + modulePath("calls")}));
    keldotest::ServerProcess target;
    ASSERT_TRUE(target.Start());
    ContextPtr t = keldotest::ConnectContext(target.port());
    ASSERT_TRUE(t);
    auto targetRun = [&](const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(t.get(), args).get());
    };
    ASSERT_EQ(Run({"DEBUG", "POPULATE", "2000"}), "+OK");
    ASSERT_EQ(Run({"SET", "ttl", "v", "EX", "100000"}), "+OK");
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    // The server's cached connection to the target, in a conversation of
    // its own.
    ASSERT_EQ(Run({"MIGRATE", "127.0.0.1", std::to_string(target.port()), "key:0", "0", "5000", "COPY"}),
              "+OK");
    RawConnection subscriber;
    ASSERT_TRUE(subscriber.Connect(server().port()));
    ASSERT_TRUE(subscriber.Send(EncodeCommand({"SUBSCRIBE", "ch"})));
    ASSERT_EQ(ReadReply(&subscriber), "[\"subscribe\", \"ch\", :1]");
    std::string digest = Run({"DEBUG", "DIGEST"});

    const std::string migrate = "return keldo.pcall('MIGRATE', '127.0.0.1', ARGV[1], 'key:1', '0', '5000'";
    const OutsideCase cases[] = {
        {"flushall", Background::kNone, "return keldo.call('FLUSHALL')", "+OK"},
        {"flushall async", Background::kNone, "return keldo.call('FLUSHALL', 'ASYNC')", "+OK"},
        {"flushall and a snapshot child", Background::kSnapshot, "return keldo.call('FLUSHALL')", "+OK"},
        {"flushall and a rewrite child", Background::kRewrite, "return keldo.call('FLUSHALL', 'SYNC')",
         "+OK"},
        {"writes and a rewrite child", Background::kRewrite,
         "for i = 1, 2000 do keldo.call('SET', 'w' .. i, i) end return keldo.call('DBSIZE')", ":4001"},
        {"flushall and a module child", Background::kModuleChild, "return keldo.call('FLUSHALL')", "+OK"},
        {"module fork", Background::kNone, "return keldo.call('hooks.fork', '0', '100')", ":-1"},
        {"module kill of the server's child", Background::kModuleChild,
         "return keldo.call('hooks.kill', ARGV[2])", ":1"},
        {"migrate", Background::kNone, migrate + ")", kRefused},
        {"migrate keys", Background::kNone,
         "return keldo.pcall('MIGRATE', '127.0.0.1', ARGV[1], '', '0', '5000', 'KEYS', 'key:1', 'key:2')",
         kRefused},
        {"migrate a missing key", Background::kNone,
         "return keldo.pcall('MIGRATE', '127.0.0.1', ARGV[1], 'nokey', '0', '5000')", kRefused},
        {"publish", Background::kNone, "return keldo.call('PUBLISH', 'ch', 'from the session')", ":1"},
        {"swapdb and flushdb", Background::kNone,
         "keldo.call('SWAPDB', '0', '1') keldo.call('FLUSHDB') return keldo.call('DBSIZE')", ":0"},
        {"save", Background::kNone, "return keldo.pcall('SAVE')", kNoScript},
        {"bgsave", Background::kNone, "return keldo.pcall('BGSAVE')", kNoScript},
        {"bgrewriteaof", Background::kNone, "return keldo.pcall('BGREWRITEAOF')", kNoScript},
        {"shutdown", Background::kNone, "return keldo.pcall('SHUTDOWN', 'NOSAVE')", kNoScript},
        {"config rewrite", Background::kNone, "return keldo.pcall('CONFIG', 'REWRITE')", kNoScript},
        {"debug reload", Background::kNone, "return keldo.pcall('DEBUG', 'RELOAD')", kNoScript},
        {"acl save", Background::kNone, "return keldo.pcall('ACL', 'SAVE')", kNoScript},
        {"replicaof", Background::kNone, "return keldo.pcall('REPLICAOF', '127.0.0.1', ARGV[1])", kNoScript},
        {"a module calling save", Background::kNone, "return keldo.pcall('calls.run', 'SAVE')",
         "-ERR This Keldo command is not allowed from scripts"},
    };
    int marker = 0;
    for (const OutsideCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "0"}), "+OK");
        size_t log_start = Log().size();
        pid_t module_child = -1;
        if (k.background == Background::kSnapshot) {
            // 2002 keys at 1 ms each.
            ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "1000"}), "+OK");
            ASSERT_EQ(Run({"BGSAVE"}), "+Background saving started");
        } else if (k.background == Background::kRewrite) {
            // The rewrite writes its preamble as a snapshot: the same delay.
            ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "1000"}), "+OK");
            ASSERT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
        } else if (k.background == Background::kModuleChild) {
            std::string pid = Run({"hooks.fork", "0", "2000"});
            ASSERT_EQ(pid[0], ':') << pid;
            module_child = (pid_t)std::stol(pid.substr(1));
        }
        pid_t background = k.background == Background::kNone ? -1 : NewChild({});
        if (k.background != Background::kNone) { ASSERT_GT(background, 0); }
        FileState dump = StateOf(server().path("dump.ksf"));
        FileState aof = StateOf(server().path("appendonly.aof"));
        std::string target_info = keldotest::ReplyText(keldotest::CommandArgv(t.get(), {"INFO", "stats"}));

        Session s = ForkSession(k.script, {std::to_string(target.port()), std::to_string(module_child)});
        EXPECT_EQ(Continue(s), k.reply);
        ASSERT_TRUE(WaitGone(server().pid(), s.child));

        // The server's children end as they would have.
        if (k.background == Background::kSnapshot) {
            ASSERT_TRUE(WaitNoSnapshotChild());
            std::string log = Log().substr(log_start);
            EXPECT_NE(log.find("Background saving terminated with success"), std::string::npos) << log;
            // Its file is the server's full snapshot.
            EXPECT_NE(ReadFile(server().path("dump.ksf")).find("key:1999"), std::string::npos);
        } else if (k.background == Background::kRewrite) {
            ASSERT_TRUE(WaitUntil(
                [&] { return keldotest::InfoField(Info("persistence"), "aof_rewrite_in_progress") == 0; },
                milliseconds(60000)));
            std::string log = Log().substr(log_start);
            EXPECT_NE(log.find("Background AOF rewrite finished successfully"), std::string::npos) << log;
            EXPECT_NE(ReadFile(server().path("appendonly.aof")).find("key:1999"), std::string::npos);
            EXPECT_EQ(ReadFile(server().path("appendonly.aof")).find("w2000"), std::string::npos);
        } else if (k.background == Background::kModuleChild) {
            std::string done;
            ASSERT_TRUE(WaitUntil([&] {
                done += Run({"hooks.log"});
                return done.find("fork-done") != std::string::npos;
            }));
            EXPECT_NE(done.find("fork-done 0 0 data"), std::string::npos) << done;
        }
        if (k.background != Background::kSnapshot) { EXPECT_EQ(StateOf(server().path("dump.ksf")), dump); }
        if (k.background != Background::kRewrite) {
            EXPECT_EQ(StateOf(server().path("appendonly.aof")), aof);
        }
        EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);

        // The target heard only from the server: one key, no new connection.
        std::string now_info = keldotest::ReplyText(keldotest::CommandArgv(t.get(), {"INFO", "stats"}));
        EXPECT_EQ(keldotest::InfoField(now_info, "total_connections_received"),
                  keldotest::InfoField(target_info, "total_connections_received"));
        EXPECT_EQ(targetRun({"DBSIZE"}), ":1");
        // The server's own conversation with it is intact.
        std::string key = "key:" + std::to_string(1000 + marker);
        EXPECT_EQ(Run({"MIGRATE", "127.0.0.1", std::to_string(target.port()), key, "0", "5000", "COPY"}),
                  "+OK");
        EXPECT_EQ(targetRun({"GET", key}), Run({"GET", key}));
        EXPECT_EQ(targetRun({"DEL", key}), ":1");

        // The subscriber's next message is the server's.
        std::string text = "marker " + std::to_string(++marker);
        EXPECT_EQ(Run({"PUBLISH", "ch", text}), ":1");
        EXPECT_EQ(ReadReply(&subscriber), "[\"message\", \"ch\", \"" + text + "\"]");
    }
    t.reset();
    target.Cleanup();
}

// A session's child ignores SIGTERM and may outlive its server: it used to
// hold the cluster nodes file's lock, so that the server restarted in the
// same directory could not start.
TEST_F(DebuggerForkTest, AServerRestartedWhileASessionLivesTakesItsNodesFile) {
    keldotest::ClusterPort port;
    ASSERT_NE(port.port(), 0);
    options_.port = port.port();
    ASSERT_TRUE(Begin({"cluster-enabled yes", "cluster-node-timeout 20000", "save \"\""}));
    std::string id = Run({"CLUSTER", "MYID"});
    Session s = ForkSession("return 1");
    ASSERT_NE(s.child, -1);
    ASSERT_TRUE(KillAndRestart());
    EXPECT_EQ(Run({"CLUSTER", "MYID"}), id);
    // The session goes on to its end by itself.
    EXPECT_EQ(Continue(s), ":1");
    EXPECT_TRUE(WaitUntil([&] { return !Running(s.child); }));
    if (Running(s.child)) kill(s.child, SIGKILL);
}

// A seeded run of sessions with writes of every kind, ended every way:
// continued, stepped, aborted, left by their client, with commands of the
// debugger's own (keldo, eval) at the prompt. The server runs with its
// save points, the AOF and a replica. Afterwards the data, the snapshot
// file, the AOF and the replica are as they were. KELDO_TEST_SEED=<n>
// repeats a run.
class SessionScript {
public:
    explicit SessionScript(std::mt19937 &rng) : rng_(rng) {}

    std::string Line() {
        std::string k = Key(), v = Word();
        switch (Pick(24)) {
            case 0: return Call({"SET", k, v});
            case 1: return Call({"SET", k, v, "PX", std::to_string(1 + Pick(100000))});
            case 2: return Call({"APPEND", k, v});
            case 3: return Call({"INCRBY", k, std::to_string(Pick(100))});
            case 4: return Call({Pick(2) ? "DEL" : "UNLINK", k, Key()});
            case 5: return Call({"EXPIRE", k, std::to_string(Pick(1000))});
            case 6: return Call({Pick(2) ? "PEXPIRE" : "PERSIST", k, std::to_string(1 + Pick(10))});
            case 7: return Call({"RPUSH", k, v, Word()});
            case 8: return Call({Pick(2) ? "LPOP" : "RPOP", k});
            case 9: return Call({"SADD", k, v, Word()});
            case 10: return Call({"SREM", k, v});
            case 11: return Call({"ZADD", k, std::to_string(Pick(50)), v});
            case 12: return Call({"ZINCRBY", k, "2", v});
            case 13: return Call({"HSET", k, v, Word()});
            case 14: return Call({"HINCRBY", k, v, "3"});
            case 15: return Call({"XADD", k, "*", v, Word()});
            case 16: return Call({"XTRIM", k, "MAXLEN", std::to_string(Pick(3))});
            case 17: return Call({Pick(2) ? "RENAME" : "COPY", k, Key()});
            case 18: return Call({"MOVE", k, std::to_string(Pick(3))});
            case 19: return Call({"SWAPDB", std::to_string(Pick(3)), std::to_string(Pick(3))});
            case 20: return Call({"SELECT", std::to_string(Pick(3))});
            case 21: {
                static const char *flushes[][2] = {{"FLUSHDB", ""},
                                                   {"FLUSHDB", "ASYNC"},
                                                   {"FLUSHALL", ""},
                                                   {"FLUSHALL", "SYNC"},
                                                   {"FLUSHALL", "ASYNC"}};
                const char *const *f = flushes[Pick(5)];
                return f[1][0] ? Call({f[0], f[1]}) : Call({f[0]});
            }
            case 22:
                return "keldo.pcall('SET', 'big:" + k +
                       "', string.rep('x', 300000)) keldo.pcall('UNLINK', 'big:" + k + "')";
            default: return "for i = 1, 50 do keldo.pcall('RPUSH', '" + k + "', i) end";
        }
    }
    // A command of the debugger's own "keldo" at the prompt.
    std::vector<std::string> PromptCommand() {
        switch (Pick(4)) {
            case 0: return {"k", "FLUSHALL"};
            case 1: return {"k", "SET", Key(), Word()};
            case 2: return {"e", "keldo.call('FLUSHALL', 'ASYNC')"};
            default: return {"k", "SWAPDB", "0", "1"};
        }
    }
    int Pick(int n) { return (int)(rng_() % (unsigned)n); }

private:
    std::string Key() {
        static const char *keys[] = {"s", "n", "l", "set", "z", "h", "x", "t", "new", "a:1", "a:2"};
        return keys[Pick(11)];
    }
    std::string Word() {
        std::string w;
        for (int j = 0, n = 1 + Pick(8); j < n; j++) w += (char)('a' + Pick(26));
        return w;
    }
    static std::string Call(const std::vector<std::string> &args) {
        std::string out = "keldo.pcall(";
        for (size_t j = 0; j < args.size(); j++) out += (j ? ", '" : "'") + args[j] + "'";
        return out + ")";
    }
    std::mt19937 &rng_;
};

TEST_F(DebuggerForkTest, SeededSessionsLeaveTheServerItsFilesAndItsReplicaAsTheyWere) {
    unsigned seed = (unsigned)std::random_device{}();
    if (const char *env = getenv("KELDO_TEST_SEED")) seed = (unsigned)strtoul(env, nullptr, 10);
    std::cout << "[ seed     ] KELDO_TEST_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("KELDO_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    SessionScript gen(rng);

    // The default save points, the AOF, a replica.
    ASSERT_TRUE(Begin({"appendonly yes", "appendfsync everysec", "lazyfree-lazy-user-del yes"}));
    keldotest::ServerProcess replica;
    ASSERT_TRUE(replica.Start());
    ContextPtr r = keldotest::ConnectContext(replica.port());
    ASSERT_TRUE(r);
    auto onReplica = [&](const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(r.get(), args).get());
    };
    const std::vector<std::vector<std::string>> data = {
        {"SET", "s", "text"},
        {"SET", "n", "10"},
        {"RPUSH", "l", "a", "b", "c"},
        {"SADD", "set", "x", "y"},
        {"ZADD", "z", "1", "m"},
        {"HSET", "h", "f", "v", "g", "w"},
        {"XADD", "x", "1-1", "f", "v"},
        {"SET", "t", "v", "EX", "100000"},
        {"SELECT", "1"},
        {"SET", "s", "one"},
        {"SADD", "set", "z"},
        {"SELECT", "2"},
        {"RPUSH", "l", "two"},
        {"SELECT", "0"},
    };
    for (const auto &cmd : data) ASSERT_NE(Run(cmd)[0], '-');
    ASSERT_EQ(onReplica({"REPLICAOF", "127.0.0.1", std::to_string(server().port())}), "+OK");
    auto caughtUp = [&] {
        long long offset = keldotest::InfoField(Info("replication"), "master_repl_offset");
        std::string info = keldotest::ReplyText(keldotest::CommandArgv(r.get(), {"INFO", "replication"}));
        return keldotest::InfoText(info, "master_link_status") == "up" &&
               keldotest::InfoField(info, "slave_repl_offset") == offset &&
               onReplica({"DEBUG", "DIGEST"}) == Run({"DEBUG", "DIGEST"});
    };
    ASSERT_TRUE(WaitUntil(caughtUp, milliseconds(60000)));
    ASSERT_TRUE(WaitNoSnapshotChild());
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    std::string digest = Run({"DEBUG", "DIGEST"});
    FileState dump = StateOf(server().path("dump.ksf"));
    FileState aof = StateOf(server().path("appendonly.aof"));
    ASSERT_TRUE(dump.exists);
    ASSERT_TRUE(aof.exists);

    const int kSessions = 14;
    for (int n = 0; n < kSessions; n++) {
        std::string script;
        for (int j = 0, lines = 1 + gen.Pick(8); j < lines; j++) script += gen.Line() + "\n";
        script += "return keldo.call('DBSIZE')";
        int ending = gen.Pick(6);
        SCOPED_TRACE("session " + std::to_string(n) + ", ending " + std::to_string(ending) + ":\n" + script);

        Session s = ForkSession(script);
        ASSERT_NE(s.child, -1);
        bool ended = false;
        if (ending == 1 || ending == 2 || ending == 3) {
            // Steps first (an abort or a hang-up then comes mid-script).
            for (int j = 0, steps = gen.Pick(4); j < steps && !ended; j++) {
                DebugLog log = keldotest::DebugCommand(s.raw.get(), {"s"}, milliseconds(20000));
                ASSERT_FALSE(log.empty());
                ended = log.back() == "<endsession>";
            }
        }
        if (ended) {
            EXPECT_EQ(ReadReply(s.raw.get())[0], ':');
        } else if (ending == 2) {
            EXPECT_EQ(keldotest::DebugCommand(s.raw.get(), {"a"}, milliseconds(20000)),
                      DebugLog{"<endsession>"});
            std::string reply = ReadReply(s.raw.get());
            EXPECT_NE(reply.find("script aborted for user request"), std::string::npos) << reply;
        } else if (ending == 3) {
            s.raw.reset(); // the client goes away: the script runs to its end
        } else {
            if (ending == 4 || ending == 5) {
                DebugLog log = keldotest::DebugCommand(s.raw.get(), gen.PromptCommand(), milliseconds(20000));
                EXPECT_FALSE(log.empty());
            }
            EXPECT_EQ(Continue(s)[0], ':');
        }
        ASSERT_TRUE(WaitGone(server().pid(), s.child));
        EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    }

    EXPECT_EQ(StateOf(server().path("dump.ksf")), dump);
    EXPECT_EQ(StateOf(server().path("appendonly.aof")), aof);
    EXPECT_TRUE(WaitUntil(caughtUp, milliseconds(60000)));
    EXPECT_EQ(onReplica({"DEBUG", "DIGEST"}), digest);
    r.reset();
    replica.Cleanup();
}

// ---------------------------------------------------------------------------
// Cluster nodes.

class DebuggerForkClusterTest : public keldotest::ClusterTest {
protected:
    // Node 0 a master with every slot, node 1 its replica; both load the
    // bus test module. A long node timeout: no failure detection changes
    // the nodes files while the cases run.
    ::testing::AssertionResult Build() {
        ::testing::AssertionResult started = StartNodes(2, {"loadmodule " + modulePath("busmodule")}, 20000);
        if (!started) return started;
        AssignAndMeet(1);
        ::testing::AssertionResult known = WaitUntil(
            [&] {
                return InfoNumber(0, "cluster_known_nodes") == 2 &&
                       InfoNumber(1, "cluster_known_nodes") == 2 &&
                       Text(0, {"CLUSTER", "NODES"}).find("handshake") == std::string::npos &&
                       Text(1, {"CLUSTER", "NODES"}).find("handshake") == std::string::npos;
            },
            20000, "both nodes know each other");
        if (!known) return known;
        id0_ = MyId(0);
        id1_ = MyId(1);
        std::string reply = Run(1, {"CLUSTER", "REPLICATE", id0_});
        if (reply != "+OK") return ::testing::AssertionFailure() << "REPLICATE: " << reply;
        return WaitUntil(
            [&] {
                return keldotest::InfoText(Text(1, {"INFO", "replication"}), "master_link_status") == "up" &&
                       FlagsOf(0, id1_).rfind("slave", 0) == 0 && State(0) == "ok" && State(1) == "ok" &&
                       Run(0, {"busmodule.send", id1_, "1", "ready"}) == "+OK" &&
                       Run(1, {"busmodule.received"}).find("ready") != std::string::npos;
            },
            30000, "node 1 replicates node 0 and the bus carries module messages");
    }
    std::string NodesFile(int i) { return Server(i).path("nodes.conf"); }
    Session ForkOn(int i, const std::string &script, const std::vector<std::string> &args = {}) {
        return Fork(Port(i), Server(i).pid(), script, args);
    }

    std::string id0_, id1_;
};

struct ClusterCase {
    const char *name;
    int node;
    std::string script; // ARGV[1]: node 0's id, ARGV[2]: node 1's id, ARGV[3]: node 0's port
    std::string reply;  // "" for any reply that is not an error
};

TEST_F(DebuggerForkClusterTest, ClusterCommandsReachNoNodeAndNoNodesFile) {
    ASSERT_TRUE(Build());
    RawConnection subscriber;
    ASSERT_TRUE(subscriber.Connect(Port(1)));
    ASSERT_TRUE(subscriber.Send(EncodeCommand({"SUBSCRIBE", "ch"})));
    ASSERT_EQ(ReadReply(&subscriber), "[\"subscribe\", \"ch\", :1]");

    const ClusterCase cases[] = {
        {"saveconfig", 1, "return keldo.pcall('CLUSTER', 'SAVECONFIG')", kRefused},
        {"failover takeover", 1, "return keldo.pcall('CLUSTER', 'FAILOVER', 'TAKEOVER')", kRefused},
        {"failover force", 1, "return keldo.pcall('CLUSTER', 'FAILOVER', 'FORCE')", kRefused},
        {"failover", 1, "return keldo.pcall('CLUSTER', 'FAILOVER')", kRefused},
        {"meet", 0, "return keldo.pcall('CLUSTER', 'MEET', '127.0.0.1', ARGV[3])", kRefused},
        {"replicate", 1, "return keldo.pcall('CLUSTER', 'REPLICATE', ARGV[1])", kRefused},
        {"publish", 0, "return keldo.call('PUBLISH', 'ch', 'from the session')", ":0"},
        {"module message", 0, "return keldo.pcall('busmodule.send', ARGV[2], '1', 'from the session')",
         "-ERR send failed"},
        {"module broadcast", 0, "return keldo.pcall('busmodule.send', '*', '1', 'from the session')",
         "-ERR send failed"},
        {"bumpepoch", 0, "return keldo.call('CLUSTER', 'BUMPEPOCH')", ""},
        {"delslots", 0, "return keldo.call('CLUSTER', 'DELSLOTS', '0', '1', '2')", "+OK"},
        {"forget", 0, "return keldo.call('CLUSTER', 'FORGET', ARGV[2])", "+OK"},
        {"reset on the replica", 1, "return keldo.call('CLUSTER', 'RESET', 'HARD')", "+OK"},
        {"reset on the master", 0, "return keldo.call('CLUSTER', 'RESET', 'SOFT')", "+OK"},
    };
    int marker = 0;
    for (const ClusterCase &k : cases) {
        SCOPED_TRACE(k.name);
        FileState file0 = StateOf(NodesFile(0)), file1 = StateOf(NodesFile(1));
        std::string epoch = std::to_string(InfoNumber(0, "cluster_current_epoch"));

        Session s = ForkOn(k.node, k.script, {id0_, id1_, std::to_string(Port(0))});
        std::string reply = Continue(s);
        if (k.reply.empty()) {
            EXPECT_NE(reply[0], '-') << reply;
        } else {
            EXPECT_EQ(reply, k.reply);
        }
        ASSERT_TRUE(WaitGone(Server(k.node).pid(), s.child));

        EXPECT_EQ(StateOf(NodesFile(0)), file0);
        EXPECT_EQ(StateOf(NodesFile(1)), file1);
        EXPECT_EQ(MyId(0), id0_);
        EXPECT_EQ(MyId(1), id1_);
        EXPECT_EQ(FlagsOf(0, id1_).rfind("slave", 0), 0u) << FlagsOf(0, id1_);
        EXPECT_EQ(FlagsOf(1, id0_).rfind("master", 0), 0u) << FlagsOf(1, id0_);
        EXPECT_EQ(std::to_string(InfoNumber(0, "cluster_current_epoch")), epoch);
        EXPECT_EQ(InfoNumber(0, "cluster_slots_assigned"), 16384);
        EXPECT_EQ(State(0), "ok");
        // The replication stream still flows (and leaves node 0 without
        // keys).
        EXPECT_EQ(Run(0, {"SET", "m", "1"}), "+OK");
        EXPECT_EQ(Run(0, {"DEL", "m"}), ":1");
        long long offset = keldotest::InfoField(Text(0, {"INFO", "replication"}), "master_repl_offset");
        EXPECT_TRUE(WaitUntil(
            [&] {
                return keldotest::InfoField(Text(1, {"INFO", "replication"}), "slave_repl_offset") >= offset;
            },
            20000, "node 1 applies node 0's stream"));

        // What node 1 hears next over the bus and on its subscriber's
        // connection is node 0's own.
        std::string text = "marker " + std::to_string(++marker);
        EXPECT_EQ(Run(0, {"busmodule.send", id1_, "1", text}), "+OK");
        EXPECT_TRUE(WaitUntil([&] { return Run(1, {"busmodule.received"}).find(text) != std::string::npos; },
                              20000, "the marker message"));
        EXPECT_EQ(Run(1, {"busmodule.received"}).find("from the session"), std::string::npos);
        EXPECT_EQ(Run(0, {"PUBLISH", "ch", text}), ":0");
        EXPECT_EQ(ReadReply(&subscriber), "[\"message\", \"ch\", \"" + text + "\"]");
    }
}

} // namespace
