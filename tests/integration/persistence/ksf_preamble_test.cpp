// The KSF preamble of a rewritten AOF: what the rewrite writes, a restart
// that reads preamble and tail, a torn tail cut right after the preamble,
// and BGSAVE while the rewrite child runs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/client.h"
#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::ReadFile;
using keldotest::Show;
using keldotest::WriteFile;

namespace {

// Runs a server with the append-only file on, rewrites that file, and checks its bytes, the log
// and the data loaded from it. Tests begin with Begin and send commands over the shared connection
// c_ through Run. The two restart tests take a DEBUG DIGEST beforehand and compare it afterwards.
// BGREWRITEAOF only announces a start, so the file is read after WaitRewriteDone. The connection
// is dropped before the server goes down and has to be remade before the next Run.
long long FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

const std::vector<std::string> kConfig = {"appendonly yes", "save \"\""};

class KsfPreambleTest : public keldotest::ServerTest {
protected:
    // Gives the reply as text: +OK, -ERR ..., :3, or a bulk string in quotes. The temporary reply
    // lives until Show has returned.
    std::string Run(const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c_.get(), args).get());
    }

    ::testing::AssertionResult Begin(const std::vector<std::string> &config) {
        // Kept in the fixture because the torn-tail test starts the server again from the same
        // options.
        options_.config = config;
        return StartLoaded(options_, &c_);
    }
    ::testing::AssertionResult Reconnect() { return ConnectLoaded(&c_); }
    ::testing::AssertionResult Restart() {
        c_.reset();
        ::testing::AssertionResult restarted = server().Restart();
        if (!restarted) return restarted;
        return Reconnect();
    }
    // The namespace is needed: inside the class the plain name finds this member, which takes no
    // argument.
    bool WaitRewriteDone() { return keldotest::WaitRewriteDone(c_.get()); }
    void Populate() {
        std::vector<std::vector<std::string>> setup = {
            {"SET", "s", "v"},          {"RPUSH", "l", "a", "b", "c"},
            {"SADD", "set", "x", "y"},  {"ZADD", "z", "1", "m"},
            {"HSET", "h", "f", "v"},    {"XADD", "x", "1-1", "f", "v"},
            {"PEXPIRE", "l", "900000"}, {"SELECT", "2"},
            {"SET", "in2", "v"},        {"SELECT", "0"},
        };
        // Success replies differ by command (RPUSH of a, b, c gives :3), so just a leading minus
        // counts as a failure.
        for (const auto &cmd : setup) ASSERT_NE(Run(cmd).substr(0, 1), "-") << cmd[0];
    }
    void TearDown() override {
        c_.reset();
        ServerTest::TearDown();
    }

    keldotest::ContextPtr c_;
    keldotest::ServerOptions options_;
};

TEST_F(KsfPreambleTest, RewriteWritesAPreambleAndARestartReadsIt) {
    ASSERT_TRUE(Begin(kConfig));
    Populate();
    EXPECT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
    ASSERT_TRUE(WaitRewriteDone());
    std::string aof = ReadFile(server().path("appendonly.aof"));
    ASSERT_GT(aof.size(), 20u);
    EXPECT_EQ(aof.substr(0, 9), "KELDO0009");
    size_t pre = aof.find("aof-preamble");
    ASSERT_NE(pre, std::string::npos);
    // The 12 skips the name "aof-preamble" itself; behind it comes its value, an integer marker
    // byte and then 1.
    EXPECT_EQ(aof.substr(pre + 12, 2), std::string("\xc0\x01", 2));

    // Commands after the rewrite follow the KSF trailer.
    const long long preamble_size = (long long)aof.size();
    ASSERT_EQ(Run({"SET", "after", "rewrite"}), "+OK");
    // Taken after the SET, so the digest matches only if the restart applied both the preamble and
    // the tail.
    std::string digest = Run({"DEBUG", "DIGEST"});
    ASSERT_TRUE(Restart());
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    EXPECT_EQ(Run({"GET", "after"}), "\"rewrite\"");
    std::string log = server().LogTail(1 << 20);
    EXPECT_NE(log.find("Reading KSF preamble from AOF file..."), std::string::npos);
    EXPECT_NE(log.find("KSF has an AOF tail"), std::string::npos);
    EXPECT_NE(log.find("Reading the remaining AOF tail..."), std::string::npos);
    EXPECT_GT(FileSize(server().path("appendonly.aof")), preamble_size);
}

TEST_F(KsfPreambleTest, ATornTailIsCutAfterThePreambleNeverToZero) {
    ASSERT_TRUE(Begin(kConfig));
    Populate();
    EXPECT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
    ASSERT_TRUE(WaitRewriteDone());
    std::string digest = Run({"DEBUG", "DIGEST"});
    c_.reset();
    ASSERT_TRUE(server().Stop());
    std::string path = server().path("appendonly.aof");
    // No write came after the rewrite, so the whole file is preamble and its size is the expected
    // cut offset.
    std::string preamble = ReadFile(path);
    ASSERT_EQ(preamble.substr(0, 5), "KELDO");
    // Only the preamble, then half a command.
    WriteFile(path, preamble + "*3\r\n$3\r\nSET\r\n$1\r\nk");
    // The appended 18 bytes announce three arguments and end inside the second, so no command is
    // complete.
    ASSERT_TRUE(server().Start(options_));
    ASSERT_TRUE(Reconnect());
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    EXPECT_EQ(FileSize(path), (long long)preamble.size());
    EXPECT_EQ(ReadFile(path).substr(0, preamble.size()), preamble);
    EXPECT_NE(
        server().LogTail(1 << 20).find("!!! Truncating the AOF at offset " + std::to_string(preamble.size())),
        std::string::npos);
}

TEST_F(KsfPreambleTest, BgsaveWhileTheRewriteChildRuns) {
    ASSERT_TRUE(Begin(kConfig));
    // Twenty MSETs of 100 keys make 2000 keys, which at 1000 microseconds each gives the two
    // seconds.
    for (int j = 0; j < 2000; j += 100) {
        std::vector<std::string> args = {"MSET"};
        for (int k = j; k < j + 100; k++) {
            args.push_back("key:" + std::to_string(k));
            args.push_back("v");
        }
        ASSERT_EQ(Run(args), "+OK");
    }
    // The preamble writer honours the per-key delay: a rewrite of about 2 s.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "1000"}), "+OK");
    EXPECT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
    EXPECT_EQ(Run({"BGSAVE"}),
              "-ERR Another child process is active (AOF?): can't BGSAVE right now. Use BGSAVE "
              "SCHEDULE in order to schedule a BGSAVE whenever possible.");
    EXPECT_EQ(Run({"BGSAVE", "schedule"}), "+Background saving scheduled");
    // The running child keeps the delay it was forked with, so it is still busy while SAVE and the
    // scheduled snapshot become fast.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "0"}), "+OK");
    // SAVE still works in the foreground.
    EXPECT_EQ(Run({"SAVE"}), "+OK");
    std::string log;
    // The scheduled snapshot has to wait for the rewrite child to end, hence the generous limit.
    EXPECT_TRUE(servertest::WaitForFileText(server().path("keldo.log"),
                                            "Background saving terminated with success",
                                            std::chrono::milliseconds(20000), &log))
        << server().LogTail();
    ASSERT_TRUE(WaitRewriteDone());
}

} // namespace
