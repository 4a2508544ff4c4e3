// Background rewrites against a running server: BGREWRITEAOF and the file it
// leaves, replay of the rewritten file, records fed while the child runs,
// switching the AOF on and off at run time, the automatic rewrite on growth.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/files.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

std::string rec(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class AofRewriteTest : public keldotest::ServerTest {
public:
    std::string Run(const keldotest::ContextPtr &c, const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c.get(), args).get());
    }
    long long Info(const keldotest::ContextPtr &c, const std::string &field) {
        return keldotest::InfoField(keldotest::ReplyText(Cmd(c, "INFO persistence")), field);
    }
    // Waits, bounded, until no rewrite runs or waits to run.
    void WaitRewriteDone(const keldotest::ContextPtr &c) {
        if (!keldotest::WaitRewriteDone(c.get())) ADD_FAILURE() << "rewrite still running\n" << server().LogTail();
    }
    // Clients are served while the file loads (with -LOADING).
    void WaitLoaded(const keldotest::ContextPtr &c) {
        EXPECT_TRUE(keldotest::WaitLoaded(c.get()));
    }
    // Stops and starts again with other configuration lines, same directory.
    keldotest::ContextPtr StartAgain(const std::vector<std::string> &config) {
        EXPECT_TRUE(server().Stop());
        keldotest::ServerOptions options;
        options.config = config;
        EXPECT_TRUE(server().Start(options));
        auto c = Connect();
        if (c) WaitLoaded(c);
        return c;
    }
    // Temporary files of rewrite children left in the directory.
    std::vector<std::string> TempFiles() {
        std::vector<std::string> found;
        DIR *d = opendir(server().dir().c_str());
        if (!d) return found;
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("temp-rewriteaof-", 0) == 0) found.push_back(e->d_name);
        closedir(d);
        return found;
    }
    std::string Aof() { return keldotest::ReadFile(server().path("appendonly.aof")); }
    // The pid of the server's first child (bounded wait), -1 when none.
    pid_t Child() {
        pid_t child = -1;
        keldotest::WaitUntil([&] {
            std::ifstream in("/proc/" + std::to_string(server().pid()) + "/task/" +
                             std::to_string(server().pid()) + "/children");
            long pid;
            if (in >> pid) child = (pid_t)pid;
            return child != -1;
        });
        return child;
    }

    // When the dataset's key "ttl" was given its 1000 s.
    std::chrono::steady_clock::time_point ttl_set_;
};

// A dataset of every kind the rewrite must get right.
void fill(AofRewriteTest *t, const keldotest::ContextPtr &c) {
    std::vector<std::string> push = {"RPUSH", "list"};
    for (int j = 0; j < 130; j++) push.push_back("item" + std::to_string(j));
    EXPECT_EQ(t->Run(c, push), ":130");
    t->ttl_set_ = std::chrono::steady_clock::now();
    EXPECT_EQ(t->Run(c, {"SET", "ttl", "v", "EX", "1000"}), "+OK");
    EXPECT_EQ(t->Run(c, {"XADD", "empty", "MAXLEN", "0", "5-3", "f", "v"}), "\"5-3\"");
    // A group whose pending entries outlive their stream entries.
    EXPECT_EQ(t->Run(c, {"XADD", "st", "1-1", "a", "1"}), "\"1-1\"");
    EXPECT_EQ(t->Run(c, {"XADD", "st", "2-1", "b", "2"}), "\"2-1\"");
    EXPECT_EQ(t->Run(c, {"XGROUP", "CREATE", "st", "g", "0"}), "+OK");
    EXPECT_EQ(t->Run(c, {"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "st", ">"}),
              "[[\"st\", [[\"1-1\", [\"a\", \"1\"]], [\"2-1\", [\"b\", \"2\"]]]]]");
    EXPECT_EQ(t->Run(c, {"XGROUP", "CREATECONSUMER", "st", "g", "bob"}), ":1");
    EXPECT_EQ(t->Run(c, {"XDEL", "st", "1-1"}), ":1");
    EXPECT_EQ(t->Run(c, {"SELECT", "5"}), "+OK");
    EXPECT_EQ(t->Run(c, {"SET", "in5", "five"}), "+OK");
    EXPECT_EQ(t->Run(c, {"SELECT", "0"}), "+OK");
    // Sets, hashes and sorted sets in both encodings.
    std::vector<std::string> sadd_int = {"SADD", "iset", "-5", "7", "9223372036854775807"};
    std::vector<std::string> sadd = {"SADD", "sset"}, hset = {"HSET", "bighash"}, zadd = {"ZADD", "bigz"};
    for (int j = 0; j < 200; j++) {
        sadd.push_back("m" + std::to_string(j));
        hset.push_back("f" + std::to_string(j));
        hset.push_back(std::to_string(j));
        zadd.push_back(j % 3 ? std::to_string(j) + ".25" : "-inf");
        zadd.push_back("z" + std::to_string(j));
    }
    EXPECT_EQ(t->Run(c, sadd_int), ":3");
    EXPECT_EQ(t->Run(c, sadd), ":200");
    EXPECT_EQ(t->Run(c, hset), ":200");
    EXPECT_EQ(t->Run(c, zadd), ":200");
    EXPECT_EQ(t->Run(c, {"HSET", "smallhash", "a", "1", "b", "x"}), ":2");
    EXPECT_EQ(t->Run(c, {"ZADD", "smallz", "1.5", "a", "-2", "12"}), ":2");
    for (const char *k : {"iset", "sset", "bighash", "smallhash", "bigz", "smallz"}) {
        std::string enc = t->Run(c, {"OBJECT", "ENCODING", k});
        EXPECT_TRUE(enc == "\"intset\"" || enc == "\"hashtable\"" || enc == "\"ziplist\"" ||
                    enc == "\"skiplist\"")
            << k << " " << enc;
    }
}

void expectFilled(AofRewriteTest *t, const keldotest::ContextPtr &c) {
    EXPECT_EQ(t->Run(c, {"LLEN", "list"}), ":130");
    EXPECT_EQ(t->Run(c, {"LINDEX", "list", "129"}), "\"item129\"");
    // The time to live left: 1000 s less what passed since the SET, however
    // long the rewrite and the restart took.
    std::string ttl = t->Run(c, {"TTL", "ttl"});
    long long left = ttl[0] == ':' ? std::stoll(ttl.substr(1)) : -3;
    EXPECT_LE(left, 1000) << ttl;
    EXPECT_GE(left, keldotest::LeastTtlLeft(1000, t->ttl_set_)) << ttl;
    EXPECT_EQ(t->Run(c, {"XLEN", "empty"}), ":0");
    // The last ID survives the empty stream.
    EXPECT_EQ(t->Run(c, {"XADD", "empty", "5-3", "f", "v"}).rfind("-ERR", 0), 0u);
    EXPECT_EQ(t->Run(c, {"XLEN", "st"}), ":1");
    EXPECT_EQ(t->Run(c, {"XPENDING", "st", "g"}), "[:2, \"1-1\", \"2-1\", [[\"alice\", \"2\"]]]");
    std::string consumers = t->Run(c, {"XINFO", "CONSUMERS", "st", "g"});
    EXPECT_NE(consumers.find("\"bob\""), std::string::npos) << consumers;
    EXPECT_EQ(t->Run(c, {"SELECT", "5"}), "+OK");
    EXPECT_EQ(t->Run(c, {"GET", "in5"}), "\"five\"");
    EXPECT_EQ(t->Run(c, {"SELECT", "0"}), "+OK");
}

// Every value but the streams, by digest (a stream's groups carry times of
// their own).
std::string digests(AofRewriteTest *t, const keldotest::ContextPtr &c) {
    return t->Run(c, {"DEBUG", "DIGEST-VALUE", "list", "ttl", "iset", "sset", "bighash", "smallhash", "bigz",
                      "smallz"});
}

} // namespace

TEST_F(AofRewriteTest, BgrewriteaofWritesTheDatasetAsCommandsThatReplayTheSame) {
    ASSERT_TRUE(
        StartServer({"appendonly yes", "appendfsync always", "aof-use-ksf-preamble no", "save \"\""}));
    auto c = Connect();
    fill(this, c);
    std::string before = digests(this, c);

    // The reaping happens on the timer: both commands come before it.
    ASSERT_EQ(keldoAppendCommand(c.get(), "BGREWRITEAOF"), 0);
    ASSERT_EQ(keldoAppendCommand(c.get(), "BGREWRITEAOF"), 0);
    keldoReply *r1 = nullptr, *r2 = nullptr;
    ASSERT_EQ(keldoGetReply(c.get(), (void **)&r1), 0);
    ASSERT_EQ(keldoGetReply(c.get(), (void **)&r2), 0);
    EXPECT_EQ(Show(r1), "+Background append only file rewriting started");
    EXPECT_EQ(Show(r2), "-ERR Background append only file rewriting already in progress");
    freeReplyObject(r1);
    freeReplyObject(r2);
    // Fed while the child runs: reaches the new file through the diff.
    EXPECT_EQ(Run(c, {"SET", "after", "1"}), "+OK");
    WaitRewriteDone(c);
    std::string info = keldotest::ReplyText(Cmd(c, "INFO persistence"));
    EXPECT_NE(info.find("aof_last_bgrewrite_status:ok"), std::string::npos) << info;
    EXPECT_TRUE(TempFiles().empty());

    std::string file = Aof();
    EXPECT_EQ(file.rfind(rec({"SELECT", "0"}), 0), 0u) << file;
    // 130 items: 64, 64 and 2 per command.
    EXPECT_NE(file.find("*66\r\n$5\r\nRPUSH\r\n$4\r\nlist\r\n$5\r\nitem0\r\n"), std::string::npos);
    EXPECT_NE(file.find("*4\r\n$5\r\nRPUSH\r\n$4\r\nlist\r\n$7\r\nitem128\r\n$7\r\nitem129\r\n"),
              std::string::npos);
    EXPECT_NE(
        file.find(rec({"XADD", "empty", "MAXLEN", "0", "0-1", "x", "y"}) + rec({"XSETID", "empty", "5-3"})),
        std::string::npos);
    EXPECT_NE(file.find(rec({"SELECT", "5"}) + rec({"SET", "in5", "five"})), std::string::npos);
    EXPECT_NE(file.find(rec({"SET", "after", "1"})), std::string::npos);
    EXPECT_EQ(Info(c, "aof_current_size"), (long long)file.size());
    EXPECT_EQ(Info(c, "aof_base_size"), (long long)file.size());

    // New records after the swap start with a SELECT of their own.
    EXPECT_EQ(Run(c, {"SET", "later", "2"}), "+OK");
    EXPECT_EQ(Aof(), file + rec({"SELECT", "0"}) + rec({"SET", "later", "2"}));

    c.reset();
    c = StartAgain({"appendonly yes", "aof-use-ksf-preamble no", "save \"\""});
    expectFilled(this, c);
    EXPECT_EQ(digests(this, c), before);
    EXPECT_EQ(Run(c, {"GET", "after"}), "\"1\"");
    EXPECT_EQ(Run(c, {"GET", "later"}), "\"2\"");
}

TEST_F(AofRewriteTest, WritesDuringARewriteAreKept) {
    ASSERT_TRUE(StartServer({"appendonly yes", "aof-use-ksf-preamble no", "save \"\""}));
    auto c = Connect();
    // Enough keys that the child takes a while.
    for (int batch = 0; batch < 20; batch++) {
        std::vector<std::string> mset = {"MSET"};
        for (int j = 0; j < 1000; j++) {
            mset.push_back("key:" + std::to_string(batch * 1000 + j));
            mset.push_back(std::string(100, 'v'));
        }
        ASSERT_EQ(Run(c, mset), "+OK");
    }
    EXPECT_EQ(Run(c, {"BGREWRITEAOF"}), "+Background append only file rewriting started");
    long long incrs = 0, during = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Info(c, "aof_rewrite_in_progress") == 1 && std::chrono::steady_clock::now() < deadline) {
        for (int j = 0; j < 20; j++) {
            EXPECT_EQ(Run(c, {"INCR", "counter"}), ":" + std::to_string(++incrs));
            during++;
        }
    }
    WaitRewriteDone(c);
    EXPECT_GT(during, 0);
    for (int j = 0; j < 10; j++) EXPECT_EQ(Run(c, {"INCR", "counter"}), ":" + std::to_string(++incrs));

    c.reset();
    c = StartAgain({"appendonly yes", "aof-use-ksf-preamble no", "save \"\""});
    EXPECT_EQ(Run(c, {"GET", "counter"}), "\"" + std::to_string(incrs) + "\"");
    EXPECT_EQ(Run(c, {"DBSIZE"}), ":20001");
}

TEST_F(AofRewriteTest, SwitchedOnAtRunTimeTheFirstRewriteHoldsTheDataset) {
    ASSERT_TRUE(StartServer({"appendonly no", "aof-use-ksf-preamble no", "save \"\""}));
    auto c = Connect();
    fill(this, c);
    std::string before = digests(this, c);
    EXPECT_EQ(Run(c, {"CONFIG", "SET", "appendonly", "yes"}), "+OK");
    // Fed while waiting for the first rewrite: only through the rewrite buffer.
    EXPECT_EQ(Run(c, {"SET", "during", "1"}), "+OK");
    WaitRewriteDone(c);
    EXPECT_EQ(Info(c, "aof_enabled"), 1);
    EXPECT_EQ(Run(c, {"SET", "after", "2"}), "+OK");

    c.reset();
    c = StartAgain({"appendonly yes", "aof-use-ksf-preamble no", "save \"\""});
    expectFilled(this, c);
    EXPECT_EQ(digests(this, c), before);
    EXPECT_EQ(Run(c, {"GET", "during"}), "\"1\"");
    EXPECT_EQ(Run(c, {"GET", "after"}), "\"2\"");
}

TEST_F(AofRewriteTest, ShutdownWhileTheFirstRewriteRunsFailsAndSwitchingOffKillsIt) {
    ASSERT_TRUE(StartServer({"appendonly no", "save \"\""}));
    auto c = Connect();
    EXPECT_EQ(Run(c, {"SET", "k", "v"}), "+OK");
    // Each pair is processed before the timer reaps the child.
    ASSERT_EQ(keldoAppendCommand(c.get(), "CONFIG SET appendonly yes"), 0);
    ASSERT_EQ(keldoAppendCommand(c.get(), "SHUTDOWN"), 0);
    ASSERT_EQ(keldoAppendCommand(c.get(), "CONFIG SET appendonly no"), 0);
    const char *expected[] = {"+OK", "-ERR Errors trying to SHUTDOWN. Check logs.", "+OK"};
    for (const char *e : expected) {
        keldoReply *r = nullptr;
        ASSERT_EQ(keldoGetReply(c.get(), (void **)&r), 0);
        EXPECT_EQ(Show(r), e);
        freeReplyObject(r);
    }
    std::string log = server().LogTail();
    EXPECT_NE(log.find("Writing initial AOF, can't exit."), std::string::npos) << log;
    EXPECT_NE(log.find("Killing running AOF rewrite child: "), std::string::npos) << log;
    EXPECT_EQ(Info(c, "aof_rewrite_in_progress"), 0);
    EXPECT_EQ(Info(c, "aof_enabled"), 0);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(AofRewriteTest, WithTheAofOffTheRewrittenFileIsLeftButNotAdopted) {
    ASSERT_TRUE(StartServer({"appendonly no", "aof-use-ksf-preamble no", "save \"\""}));
    auto c = Connect();
    EXPECT_EQ(Run(c, {"SET", "k", "v"}), "+OK");
    EXPECT_EQ(Run(c, {"BGREWRITEAOF"}), "+Background append only file rewriting started");
    WaitRewriteDone(c);
    EXPECT_EQ(Aof(), rec({"SELECT", "0"}) + rec({"SET", "k", "v"}));
    EXPECT_EQ(Run(c, {"SET", "k2", "v"}), "+OK");
    EXPECT_EQ(Aof(), rec({"SELECT", "0"}) + rec({"SET", "k", "v"}));
}

TEST_F(AofRewriteTest, TheFileIsRewrittenWhenItGrows) {
    ASSERT_TRUE(StartServer({"appendonly yes", "aof-use-ksf-preamble no", "save \"\"",
                             "auto-aof-rewrite-min-size 4kb", "auto-aof-rewrite-percentage 100"}));
    auto c = Connect();
    // The writes grow the file all at once (a transaction): the rewrite the
    // growth starts finds them done, and none reaches the new file after it
    // through the rewrite buffer, however long the child takes.
    EXPECT_EQ(Run(c, {"MULTI"}), "+OK");
    for (int j = 0; j < 100; j++) EXPECT_EQ(Run(c, {"SET", "k", std::string(100, 'a' + j % 26)}), "+QUEUED");
    EXPECT_EQ(Run(c, {"EXEC"}).substr(0, 6), "[+OK, ");
    EXPECT_TRUE(
        keldotest::WaitForFileText(server().path("keldo.log"), "Starting automatic rewriting of AOF on"));
    WaitRewriteDone(c);
    long long base = Info(c, "aof_base_size");
    EXPECT_GT(base, 0);
    EXPECT_LT(base, 4096);
    c.reset();
    c = StartAgain({"appendonly yes", "save \"\""});
    EXPECT_EQ(Run(c, {"GET", "k"}), "\"" + std::string(100, 'a' + 99 % 26) + "\"");
}

TEST_F(AofRewriteTest, AStoppedRewriteKeepsTheOldFileAndOnlySigusr1IsNoFailure) {
    ASSERT_TRUE(StartServer({"appendonly yes", "save \"\""}));
    auto c = Connect();
    for (int j = 0; j < 300; j++) ASSERT_EQ(Run(c, {"SET", "k" + std::to_string(j), "v"}), "+OK");
    const std::string before = Aof();
    // A slow child: 300 keys of the preamble at 10 ms each.
    ASSERT_EQ(Run(c, {"CONFIG", "SET", "ksf-key-save-delay", "10000"}), "+OK");
    const struct {
        int sig;
        const char *status;
    } cases[] = {{SIGUSR1, "ok"}, {SIGKILL, "err"}, {SIGUSR1, "err"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.sig);
        EXPECT_EQ(Run(c, {"BGREWRITEAOF"}), "+Background append only file rewriting started");
        pid_t child = Child();
        ASSERT_GT(child, 0);
        ASSERT_EQ(kill(child, k.sig), 0);
        WaitRewriteDone(c);
        std::string info = keldotest::ReplyText(Cmd(c, "INFO persistence"));
        EXPECT_EQ(keldotest::InfoText(info, "aof_last_bgrewrite_status"), k.status);
        EXPECT_NE(
            server().LogTail().find("Background AOF rewrite terminated by signal " + std::to_string(k.sig)),
            std::string::npos);
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(Aof(), before);
    }
    // A rewrite that completes clears the failure.
    ASSERT_EQ(Run(c, {"CONFIG", "SET", "ksf-key-save-delay", "0"}), "+OK");
    EXPECT_EQ(Run(c, {"BGREWRITEAOF"}), "+Background append only file rewriting started");
    WaitRewriteDone(c);
    EXPECT_EQ(
        keldotest::InfoText(keldotest::ReplyText(Cmd(c, "INFO persistence")), "aof_last_bgrewrite_status"),
        "ok");
    c.reset();
    c = StartAgain({"appendonly yes", "save \"\""});
    EXPECT_EQ(Run(c, {"DBSIZE"}), ":300");
}
