// Snapshot files against a running server: SAVE's file, restarts that
// restore every type, headers the loader refuses, BGSAVE and its children,
// save points, kill -9 while a child writes, and the temporary file and
// target never followed through a planted link.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "support/client.h"
#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::ChildrenOf;
using keldotest::FileExists;
using keldotest::InfoField;
using keldotest::InfoText;
using keldotest::ReadFile;
using keldotest::ReplyText;
using keldotest::Show;

namespace {

// Tests snapshots from two sides: files a running server writes, and files built here byte by byte
// for a server to load at startup. The fixture tests send commands over c_, then look at dump.ksf,
// the INFO persistence fields, the log and the data after a restart. The startup tests assemble a
// file with StrRec and File, whose trailer comes from Crc and Le64, and PreparedRun puts it in
// place before launching the server. Tests that start a background child wait for it to end before
// they read its status, and a restarted server needs a new connection.
std::string Le64(uint64_t v) {
    std::string out;
    // Lowest byte first: 0x0102 becomes 02 01 and six zero bytes.
    for (int j = 0; j < 8; j++) out += (char)((v >> (8 * j)) & 0xff);
    return out;
}

uint64_t Crc(const std::string &bytes) {
    static bool init = false;
    // The checksum tables have to be set up before the first crc64 call; later calls skip this.
    if (!init) {
        crc64Init();
        init = true;
    }
    // The start value 0 has to match the server's, or files built here would fail its check and
    // the layout test would not match.
    return crc64(0, (const unsigned char *)bytes.data(), bytes.size());
}

class KsfSaveTest : public keldotest::ServerTest {
protected:
    std::string Run(const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    std::string Info() { return ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "persistence"})); }
    std::string Digest() { return Run({"DEBUG", "DIGEST"}); }

    ::testing::AssertionResult Begin(const std::vector<std::string> &config = {}) {
        options_.config = config;
        return StartLoaded(options_, &c_);
    }
    ::testing::AssertionResult Reconnect() { return ConnectLoaded(&c_); }
    // Waits, bounded, until no snapshot child runs.
    bool WaitNoChild() {
        // The comparison turns a wait that ended with another value into false, so callers can
        // assert on it.
        return keldotest::WaitInfoField(c_.get(), "persistence", "ksf_bgsave_in_progress", 0) == 0;
    }
    // The server's child, waited for (bounded); -1 when none came.
    pid_t SnapshotChild() {
        pid_t child = -1;
        keldotest::WaitUntil([&] {
            std::vector<pid_t> kids = ChildrenOf(server().pid());
            // Taking the first entry is enough because the tests have one child running at a time;
            // with two, the choice would be arbitrary.
            if (!kids.empty()) child = kids[0];
            return child != -1;
        });
        return child;
    }
    void Fill(int n, const std::string &prefix = "key:") {
        for (int j = 0; j < n; j += 100) {
            std::vector<std::string> args = {"MSET"};
            // The second bound trims the last batch: n = 250 sends 100, 100 and 50 keys.
            for (int k = j; k < j + 100 && k < n; k++) {
                args.push_back(prefix + std::to_string(k));
                args.push_back("value-" + std::to_string(k));
            }
            ASSERT_EQ(Run(args), "+OK");
        }
    }
    void TearDown() override {
        // The client goes before the base class takes the server down.
        c_.reset();
        ServerTest::TearDown();
    }

    keldotest::ContextPtr c_;
    // Kept so that the kill -9 test can start the dead server again with the same settings.
    keldotest::ServerOptions options_;
};

TEST_F(KsfSaveTest, SaveWritesTheSpecifiedLayout) {
    ASSERT_TRUE(Begin());
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK");
    ASSERT_EQ(Run({"SELECT", "3"}), "+OK");
    ASSERT_EQ(Run({"SET", "k3", "v"}), "+OK");
    // The two SETs count as changes, the SELECT does not.
    EXPECT_EQ(InfoText(Info(), "ksf_changes_since_last_save"), "2");
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    std::string info = Info();
    EXPECT_EQ(InfoText(info, "ksf_changes_since_last_save"), "0");
    EXPECT_EQ(InfoText(info, "ksf_last_bgsave_status"), "ok");
    EXPECT_NEAR((double)InfoField(info, "ksf_last_save_time"), (double)time(NULL), 5);

    std::string f = ReadFile(server().path("dump.ksf"));
    ASSERT_GT(f.size(), 40u);
    EXPECT_EQ(f.substr(0, 9), "KELDO0009");
    // Fourteen bytes: the aux opcode, the length 10, the ten letters of the name, an integer
    // marker and 0x40, which is 64.
    EXPECT_NE(f.find(std::string("\xfa\x0akeldo-bits\xc0\x40", 14)), std::string::npos);
    // The explicit length 3 matters: database number 0 is a zero byte, at which a plain C string
    // would end.
    size_t aof = f.find("aof-preamble"), db0 = f.find(std::string("\xfe\x00\xfb", 3));
    size_t db3 = f.find(std::string("\xfe\x03\xfb", 3));
    ASSERT_NE(aof, std::string::npos);
    EXPECT_LT(f.find("keldo-ver"), f.find("keldo-bits"));
    EXPECT_LT(f.find("ctime"), f.find("used-mem"));
    EXPECT_LT(f.find("used-mem"), aof);
    EXPECT_LT(aof, db0);
    EXPECT_LT(db0, db3);
    // Database 1 holds no keys, so it must not get a section at all.
    EXPECT_EQ(f.find(std::string("\xfe\x01", 2)), std::string::npos);
    // The file ends in nine bytes: the end opcode, then the eight-byte checksum.
    EXPECT_EQ((unsigned char)f[f.size() - 9], 0xff);
    // The checksum covers everything before itself, the signature and the end opcode included.
    EXPECT_EQ(f.substr(f.size() - 8), Le64(Crc(f.substr(0, f.size() - 8))));
    // No temporary file stays behind.
    EXPECT_FALSE(FileExists(server().path("temp-" + std::to_string(server().pid()) + ".ksf")));
}

TEST_F(KsfSaveTest, WithoutChecksumsTheTrailerIsZero) {
    ASSERT_TRUE(Begin({"ksfchecksum no"}));
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK");
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    std::string f = ReadFile(server().path("dump.ksf"));
    ASSERT_GT(f.size(), 9u);
    // Turning checksums off keeps the trailer's eight bytes, so the file layout stays the same.
    EXPECT_EQ(f.substr(f.size() - 9), std::string("\xff", 1) + std::string(8, '\0'));
    // And it loads.
    ASSERT_TRUE(server().Restart());
    ASSERT_TRUE(Reconnect());
    EXPECT_EQ(Run({"GET", "k"}), "\"v\"");
}

TEST_F(KsfSaveTest, RestartRestoresEveryTypeWithItsTtl) {
    ASSERT_TRUE(Begin());
    std::vector<std::vector<std::string>> setup = {
        {"SET", "str", "hello"},
        {"SET", "int", "123456"},
        {"SET", "big", std::string(300, 'z')},
        {"RPUSH", "list", "a", "b", "1", "2"},
        {"SADD", "intset", "1", "2", "3"},
        {"SADD", "set", "a", "b", "c"},
        {"ZADD", "zset", "1.5", "a", "2", "b"},
        {"HSET", "hash", "f1", "v1", "f2", "v2"},
        {"XADD", "stream", "1-1", "f", "v"},
        {"XADD", "stream", "2-1", "f", "w"},
        {"XGROUP", "CREATE", "stream", "g", "0"},
        {"XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "stream", ">"},
        {"PEXPIRE", "list", "5000000"},
        {"PEXPIRE", "hash", "6000000"},
        {"SELECT", "7"},
        {"SET", "other", "db"},
        {"SELECT", "0"},
    };
    for (const auto &cmd : setup) ASSERT_EQ(Run(cmd).substr(0, 1) == "-", false) << cmd[0];
    // Large encodings too.
    for (int j = 0; j < 300; j++) {
        std::string n = std::to_string(j);
        ASSERT_EQ(Show(keldotest::CommandArgv(c_.get(), {"RPUSH", "biglist", "item" + n}).get()).substr(0, 1),
                  ":");
        Run({"SADD", "bigset", "m" + n});
        Run({"ZADD", "bigzset", n, "m" + n});
        Run({"HSET", "bighash", "f" + n, std::string(70, 'v')});
    }
    // Taken before the save, so it describes the live data that the reloaded data has to equal.
    std::string before = Digest();
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    ASSERT_TRUE(server().Restart());
    ASSERT_TRUE(Reconnect());
    EXPECT_EQ(Digest(), before);
    // Run gives the number as ":4999000", so the colon is cut off before parsing. The lower bound
    // leaves 1000 seconds for a slow run.
    long long pttl = std::stoll(Run({"PTTL", "list"}).substr(1));
    EXPECT_GT(pttl, 4000000);
    EXPECT_LE(pttl, 5000000);
    EXPECT_EQ(Run({"TTL", "str"}), ":-1");
    // alice read one entry without acknowledging it; finding her shows that the group's pending
    // list was saved too.
    EXPECT_NE(Run({"XPENDING", "stream", "g"}).find("alice"), std::string::npos);
    // Nine keys come from the setup in database 0 (the two XADDs share one), one from database 7
    // and four from the loop: 14.
    EXPECT_NE(server().LogTail().find("Done loading KSF, keys loaded: 14, keys expired: 0."),
              std::string::npos)
        << server().LogTail();
}

// A server started by hand in a directory holding a prepared dump.ksf.
struct PreparedRun {
    // Declared before run, so it is destroyed after it and the directory outlives the server
    // object.
    servertest::TempDir dir;
    int port = servertest::FreePort();
    std::unique_ptr<servertest::ServerRun> run;
    // The dump has to be on disk before the process starts, since it is read during startup.
    void Start(const std::string &dump) {
        servertest::WriteFile(dir.file("dump.ksf"), dump);
        servertest::WriteFile(dir.file("keldo.conf"),
                              "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " + dir.path() + "\n");
        run = std::make_unique<servertest::ServerRun>(dir, std::vector<std::string>{dir.file("keldo.conf")});
    }
};

// StrRec("k", "v") is the five bytes 00 01 6b 01 76: type, key length, key, value length, value.
// Keep both strings under 64 bytes, because a larger length byte would set one of the top two
// bits, which mark other length forms.
std::string StrRec(const std::string &key, const std::string &val) {
    return std::string("\x00", 1) + (char)key.size() + key + (char)val.size() + val;
}

std::string File(const std::string &records, const std::string &version = "0009") {
    // No database selector is written, so records land in database 0 unless the caller puts a
    // selector in front. File(StrRec("k", "v")) is 9 + 5 + 1 + 8 = 23 bytes.
    std::string body = "KELDO" + version + records + "\xff";
    return body + Le64(Crc(body));
}

TEST(KsfStartupTest, BadFilesEndTheServerInsteadOfAnEmptyStart) {
    // Expected log lines show how far the loader got. Changing the signature or version leaves the
    // old checksum behind, but the load stops long before the trailer. Cutting at 14 keeps the
    // 9-byte header and the 5-byte record, so the file ends where the next opcode should be.
    // Selector 0x10 asks for database 16, one past the last of 0 to 15.
    struct {
        std::string dump;
        std::string log;
    } cases[] = {
        {"KELDA" + File(StrRec("k", "v")).substr(5), "Wrong signature trying to load DB from file"},
        {"KELDO0010" + File(StrRec("k", "v")).substr(9), "Can't handle KSF format version 10"},
        {File(StrRec("k", "v")).substr(0, 14), "Short read or OOM loading DB"},
        // Lengths the rest of the file cannot hold: a key length near 2^64
        // (the whole 24-byte file) and a value length of 2^40.
        {std::string("KELDO0009\xfe\x00\x00\x81\xff\xff\xff\xff\xff\xff\xff\xff"
                     "abc",
                     24),
         "Short read or OOM loading DB"},
        {File(std::string("\x00\x01k\x81\x00\x00\x01\x00\x00\x00\x00\x00v", 13)), "Short read or OOM loading DB"},
        {File(std::string("\xfe\x10", 2) + StrRec("k", "v")),
         "FATAL: Data file was created with a Keldo server configured to handle more than 16 databases. "
         "Exiting"},
        {File(std::string("\xfa\x03lua\x05x = (", 11)), "Can't load Lua script from KSF file! BODY: x = ("},
        // Module aux data (type id of the name "AAAAAAAAA", when opcode 2)
        // that no loaded module claims.
        {File(std::string("\xf7\x81\x00\x00\x00\x00\x00\x00\x01\x02\x02", 11)),
         "The KSF file contains AUX module data I can't load: no matching module 'AAAAAAAAA'"},
    };
    for (const auto &c : cases) {
        // A new directory and port for each case, so no dump or server carries over from the one
        // before.
        PreparedRun p;
        p.Start(c.dump);
        // Exit code 1 means the server gave up by itself; a crash would end it with a signal
        // instead.
        EXPECT_EQ(p.run->exitCode(), 1) << c.log;
        EXPECT_NE(p.run->out().find(c.log), std::string::npos) << p.run->out();
    }
}

// Aux values whose arithmetic would overflow: a creation time of -2^63 (its
// age) and a replication offset past 64 bits. The file loads.
TEST(KsfStartupTest, AuxValuesOutOfRangeStillLoad) {
    // Both lengths are written as one byte, which holds here: the longest value is the
    // 40-character repl-id.
    auto aux = [](const std::string &k, const std::string &v) {
        return "\xfa" + std::string(1, (char)k.size()) + k + std::string(1, (char)v.size()) + v;
    };
    PreparedRun p;
    p.Start(File(aux("ctime", "-9223372036854775808") + aux("repl-offset", "99999999999999999999") +
                 aux("repl-id", std::string(40, 'a')) + aux("repl-stream-db", "0") + StrRec("k", "v")));
    ASSERT_TRUE(p.run->waitForOutput("Ready to accept connections")) << p.run->out();
    // Now minus -2^63 does not fit in 64 bits; the age is expected to be reported as 0.
    EXPECT_NE(p.run->out().find("KSF age 0 seconds"), std::string::npos) << p.run->out();
    keldotest::ContextPtr c = keldotest::ConnectContext(p.port);
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"GET", "k"}).get()), "\"v\"");
    kill(p.run->pid(), SIGTERM);
    // A normal exit after SIGTERM shows that the server was still healthy after loading these
    // values.
    EXPECT_EQ(p.run->exitCode(), 0) << p.run->out();
}

TEST(KsfStartupTest, DuplicatedKeyEndsInAPanic) {
    PreparedRun p;
    p.Start(File(StrRec("k", "v") + StrRec("k", "w")));
    // This is the raw wait status, not an exit code, so -1 has to be ruled out before the signal
    // macros read it.
    int st = p.run->wait(15000);
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
    EXPECT_NE(p.run->out().find("KSF has duplicated key 'k' in DB 0"), std::string::npos) << p.run->out();
    EXPECT_NE(p.run->out().find("Guru Meditation: Duplicated key found in KSF file"), std::string::npos);
}

TEST(KsfStartupTest, ZeroTrailerLoadsWithAWarning) {
    std::string f = File(StrRec("k", "v"));
    PreparedRun p;
    // The first 15 of the 23 bytes stay as they were; just the checksum is replaced by zeros.
    p.Start(f.substr(0, f.size() - 8) + std::string(8, '\0'));
    ASSERT_TRUE(p.run->waitForOutput("Ready to accept connections")) << p.run->out();
    EXPECT_NE(p.run->out().find("KSF file was saved with checksum disabled: no check performed."),
              std::string::npos);
    keldotest::ContextPtr c = keldotest::ConnectContext(p.port);
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"GET", "k"}).get()), "\"v\"");
    kill(p.run->pid(), SIGTERM);
    EXPECT_EQ(p.run->exitCode(), 0);
}

TEST_F(KsfSaveTest, BgsaveRepliesAndItsChildEnds) {
    ASSERT_TRUE(Begin());
    Fill(2000);
    EXPECT_EQ(Run({"BGSAVE", "foo"}), "-ERR syntax error");
    EXPECT_EQ(Run({"BGSAVE", "SCHEDULE", "x"}), "-ERR syntax error");

    // A slow child: 2000 keys at 1 ms each.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "1000"}), "+OK");
    EXPECT_EQ(Run({"BGSAVE"}), "+Background saving started");
    // This and the following SAVE are refused because the first child is still running, which is
    // why it was slowed down.
    EXPECT_EQ(Run({"BGSAVE"}), "-ERR Background save already in progress");
    EXPECT_EQ(Run({"SAVE"}), "-ERR Background save already in progress");
    EXPECT_EQ(InfoText(Info(), "ksf_bgsave_in_progress"), "1");
    pid_t child = SnapshotChild();
    ASSERT_GT(child, 0);
    // A background child names its temporary file after its own pid, not the server's.
    std::string temp = server().path("temp-" + std::to_string(child) + ".ksf");

    // Stopped with SIGUSR1: not a failure, and its file goes.
    keldotest::WaitUntil([&] { return FileExists(temp); });
    // Sent once the file was seen, so that its absence below means it was removed, not that it was
    // never created.
    ASSERT_EQ(kill(child, SIGUSR1), 0);
    ASSERT_TRUE(WaitNoChild());
    EXPECT_EQ(InfoText(Info(), "ksf_last_bgsave_status"), "ok");
    EXPECT_FALSE(FileExists(temp));
    // SIGUSR1 is number 10 on the usual Linux platforms.
    EXPECT_NE(server().LogTail().find("Background saving terminated by signal 10"), std::string::npos);

    // Killed otherwise: a failure.
    EXPECT_EQ(Run({"BGSAVE"}), "+Background saving started");
    // The previous child was waited for, so the one found here belongs to the new BGSAVE.
    child = SnapshotChild();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(WaitNoChild());
    EXPECT_EQ(InfoText(Info(), "ksf_last_bgsave_status"), "err");

    // A child that finishes resets the status and the change counter.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksf-key-save-delay", "0"}), "+OK");
    EXPECT_EQ(Run({"BGSAVE"}), "+Background saving started");
    ASSERT_TRUE(WaitNoChild());
    std::string info = Info();
    EXPECT_EQ(InfoText(info, "ksf_last_bgsave_status"), "ok");
    EXPECT_EQ(InfoText(info, "ksf_changes_since_last_save"), "0");
    EXPECT_NE(InfoText(info, "ksf_last_bgsave_time_sec"), "-1");
    EXPECT_NE(server().LogTail().find("Background saving terminated with success"), std::string::npos);
    ASSERT_TRUE(server().Restart());
    ASSERT_TRUE(Reconnect());
    EXPECT_EQ(Run({"DBSIZE"}), ":2000");
}

TEST_F(KsfSaveTest, SavePointsFire) {
    // One second and at least two changes: the two SETs below just reach the limit.
    ASSERT_TRUE(Begin({"save 1 2"}));
    ASSERT_EQ(Run({"SET", "a", "1"}), "+OK");
    ASSERT_EQ(Run({"SET", "b", "2"}), "+OK");
    std::string log;
    // No BGSAVE is sent, so this log line can come only from the save point.
    ASSERT_TRUE(servertest::WaitForFileText(server().path("keldo.log"),
                                            "Background saving terminated with success",
                                            std::chrono::milliseconds(10000), &log))
        << server().LogTail();
    EXPECT_NE(log.find("2 changes in 1 seconds. Saving..."), std::string::npos);
    EXPECT_TRUE(FileExists(server().path("dump.ksf")));
}

TEST_F(KsfSaveTest, KillNineDuringBgsaveKeepsThePreviousSnapshot) {
    // 400 keys at 2.5 ms each: every child runs for about a second.
    ASSERT_TRUE(Begin({"ksf-key-save-delay 2500", "save \"\""}));
    Fill(400);
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    const std::string saved = ReadFile(server().path("dump.ksf"));
    // Taken before "later" is set, so a restart that loads the old snapshot gives this digest
    // again.
    const std::string digest = Digest();
    ASSERT_EQ(Run({"SET", "later", "x"}), "+OK"); // never in a finished snapshot

    // The fixed seed repeats the same sequence of delays on every run.
    std::mt19937 rng(7);
    const int kTrials = 24;
    for (int t = 0; t < kTrials; t++) {
        SCOPED_TRACE("trial " + std::to_string(t));
        ASSERT_EQ(Run({"BGSAVE"}), "+Background saving started");
        pid_t child = SnapshotChild();
        ASSERT_GT(child, 0);
        // Between 0 and 399 ms, well inside the child's run of about a second, so the kill comes
        // before the snapshot is complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        if (t % 2 == 0) {
            ASSERT_EQ(kill(child, SIGKILL), 0);
            // The next trial's BGSAVE would be refused while the server still counts this child.
            ASSERT_TRUE(WaitNoChild());
        } else {
            // The server dies first; its orphaned child is then killed too.
            ASSERT_NE(server().KillAndWait(SIGKILL), -1);
            // The result is ignored, since the child may be gone already.
            kill(child, SIGKILL);
            // Signal 0 delivers nothing and just asks whether the pid exists. The orphan has to be
            // gone before a new server starts in the same directory.
            keldotest::WaitUntil([&] { return kill(child, 0) != 0; });
        }
        // Byte equality is stricter than loading: a partly written or replaced file would show
        // here at once.
        ASSERT_EQ(ReadFile(server().path("dump.ksf")), saved);
        if (t % 2 == 1) {
            ASSERT_TRUE(StartLoaded(options_, &c_));
            ASSERT_EQ(Digest(), digest);
            // The reload dropped this key; setting it again makes the live data differ from the
            // snapshot for the next trial.
            ASSERT_EQ(Run({"SET", "later", "x"}), "+OK");
        }
    }
    // Nothing but the snapshot is left in the directory.
    for (pid_t p : ChildrenOf(server().pid())) ADD_FAILURE() << "child still running: " << p;
}

TEST_F(KsfSaveTest, PlantedLinksAreNeverFollowed) {
    ASSERT_TRUE(Begin());
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK");
    servertest::TempDir outside;
    std::string victim = outside.file("victim"), victim2 = outside.file("victim2");
    servertest::WriteFile(victim, "precious");
    servertest::WriteFile(victim2, "precious too");
    // SAVE runs in the server process, so its temporary name carries the server's pid and can be
    // planted in advance.
    std::string temp = server().path("temp-" + std::to_string(server().pid()) + ".ksf");
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    ASSERT_EQ(symlink(victim2.c_str(), server().path("dump.ksf").c_str()), 0);

    ASSERT_EQ(Run({"SAVE"}), "+OK");
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(victim2), "precious too");
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(lstat(server().path("dump.ksf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The planted link is gone as well: the temporary name no longer exists after the save.
    EXPECT_EQ(lstat(temp.c_str(), &st), -1);
    EXPECT_EQ(ReadFile(server().path("dump.ksf")).substr(0, 9), "KELDO0009");

    // The file name cannot lead elsewhere.
    std::string reply = Run({"CONFIG", "SET", "dbfilename", "../elsewhere.ksf"});
    EXPECT_NE(reply.find("dbfilename can't be a path, just a filename"), std::string::npos) << reply;
}

} // namespace
