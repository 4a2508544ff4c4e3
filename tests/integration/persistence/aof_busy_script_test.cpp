// The append-only file while a script runs past its time limit. Other
// clients are served meanwhile, and the replies they get may acknowledge
// writes that ran in the same loop pass just before the script: under
// appendfsync always those writes are in the file before the replies leave,
// under everysec within the usual second or two. A script that writes keeps
// its own records out of the file until its EXEC, so that a kill -9 or
// SHUTDOWN NOSAVE in its middle leaves none of it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::EncodeCommand;
using keldotest::Show;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char *kBusy = "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.";

// Spins until ARGV[1] ms of the server's clock have passed.
const std::string kSpin =
    "local function now() local t = keldo.call('TIME') return t[1] * 1000 + math.floor(t[2] / 1000) end "
    "local t0 = now() while now() - t0 < tonumber(ARGV[1]) do end ";
// Writes KEYS[1], spins ARGV[1] ms, writes KEYS[2].
const std::string kWriteSpin =
    "keldo.call('SET', KEYS[1], '1') " + kSpin + "keldo.call('SET', KEYS[2], '1') return 1";

// A's pipeline: a plain write, a counter and a transaction, and its eight
// replies.
const std::string kPipeline = EncodeCommand({"SET", "k", "v"}) + EncodeCommand({"INCR", "k:ctr"}) +
                              EncodeCommand({"MULTI"}) + EncodeCommand({"SET", "k:tx1", "1"}) +
                              EncodeCommand({"SET", "k:tx2", "2"}) + EncodeCommand({"EXEC"});
const std::string kPipelineReplies = "+OK\r\n:1\r\n+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n+OK\r\n";

class AofBusyScriptTest : public keldotest::ServerTest {
protected:
    // The shape of the pass: C's script (300 ms, under the 400 ms limit)
    // keeps the server from reading while A's pipeline and then B's script
    // arrive; when C's ends, one loop pass runs A's commands and then B's
    // script, which passes the limit. A's replies then leave from inside B's
    // script. Returns B's connection once A has all its replies; b_writes
    // makes B a script that wrote "half:a" before it spins (6 s) and would
    // write "half:b" after.
    std::unique_ptr<keldotest::RawConnection> AcknowledgeDuringBusyScript(bool b_writes) {
        c_ = Raw();
        a_ = Raw();
        auto b = Raw();
        if (!c_ || !a_ || !b) return nullptr;
        EXPECT_TRUE(
            c_->Send(EncodeCommand({"EVAL", "keldo.log(keldo.LOG_WARNING, 'C runs') " + kSpin, "0", "300"})));
        // A and B arrive while C's script runs, in this order.
        if (!keldotest::WaitForFileText(server().path("keldo.log"), "C runs")) {
            ADD_FAILURE() << "C's script did not start";
            return nullptr;
        }
        Clock::time_point c_runs = Clock::now();
        EXPECT_TRUE(a_->Send(kPipeline));
        std::this_thread::sleep_for(milliseconds(20));
        if (b_writes)
            EXPECT_TRUE(b->Send(EncodeCommand({"EVAL", kWriteSpin, "2", "half:a", "half:b", "6000"})));
        else
            EXPECT_TRUE(b->Send(EncodeCommand({"EVAL", kSpin, "0", "6000"})));
        if (!a_->Expect(kPipelineReplies, milliseconds(5000))) {
            ADD_FAILURE() << "A's replies";
            return nullptr;
        }
        // The replies left from inside B's script: past its limit, not in a
        // pass of their own when C's script ended.
        EXPECT_GE(Clock::now() - c_runs, milliseconds(400)) << "the pass did not take the expected shape";
        EXPECT_EQ(Probe(), kBusy);
        return b;
    }

    // PING on a new connection (BUSY while the script runs).
    std::string Probe() {
        keldotest::ContextPtr p = Connect();
        return p ? Show(Cmd(p, "PING").get()) : "(no connection)";
    }

    // Starts the server again on its files and waits (bounded) until it
    // has loaded them.
    void Restart() {
        ASSERT_TRUE(server().Start(options_));
        keldotest::ContextPtr c = Connect();
        ASSERT_TRUE(c);
        EXPECT_TRUE(keldotest::WaitLoaded(c.get())) << "still loading";
    }

    std::string Aof() { return keldotest::ReadFile(server().path("appendonly.aof")); }

    // A's writes are all there, and nothing of B's script.
    void ExpectAcknowledgedAndNoHalf() {
        keldotest::ContextPtr c = Connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(Show(Cmd(c, "MGET k k:ctr k:tx1 k:tx2").get()), "[\"v\", \"1\", \"1\", \"2\"]");
        EXPECT_EQ(Show(Cmd(c, "EXISTS half:a half:b").get()), ":0");
    }

    keldotest::ServerOptions options_;
    std::unique_ptr<keldotest::RawConnection> c_, a_;
};

struct KillCase {
    const char *name;
    const char *fsync;
    bool b_writes;
    milliseconds settle; // from A's replies to the kill
};

void PrintTo(const KillCase &k, std::ostream *os) { *os << k.name; }

class AofBusyScriptKillTest : public AofBusyScriptTest, public ::testing::WithParamInterface<KillCase> {};

// A kill -9 while B's script still runs: the restart loads every write A
// was told about and nothing of B's script.
TEST_P(AofBusyScriptKillTest, AcknowledgedWritesSurviveAKillDuringTheScript) {
    const KillCase &k = GetParam();
    options_.config = {"appendonly yes", std::string("appendfsync ") + k.fsync, "lua-time-limit 400",
                       "save \"\""};
    ASSERT_TRUE(StartServer(options_));
    auto b = AcknowledgeDuringBusyScript(k.b_writes);
    ASSERT_TRUE(b);
    // Under always the file held the writes before their replies left.
    if (k.settle.count() == 0) { EXPECT_NE(Aof().find("k:tx2"), std::string::npos); }
    std::this_thread::sleep_for(k.settle);
    EXPECT_EQ(Probe(), kBusy) << "B's script ended before the kill";
    std::string aof = Aof();
    EXPECT_NE(aof.find("k:tx2"), std::string::npos);
    EXPECT_EQ(aof.find("half:a"), std::string::npos) << "B's first write reached the file before its EXEC";

    int status = server().KillAndWait(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status)) << keldotest::DescribeWaitStatus(status);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectAcknowledgedAndNoHalf();
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AofBusyScriptKillTest,
    ::testing::Values(KillCase{"AlwaysReadOnlyScript", "always", false, milliseconds(0)},
                      KillCase{"AlwaysWriteScript", "always", true, milliseconds(0)},
                      // The usual second's schedule, and some room for the
                      // fsync.
                      KillCase{"EverysecReadOnlyScript", "everysec", false, milliseconds(2500)},
                      KillCase{"EverysecWriteScript", "everysec", true, milliseconds(2500)}),
    [](const ::testing::TestParamInfo<KillCase> &info) { return info.param.name; });

class AofBusyScriptShutdownTest : public AofBusyScriptTest,
                                  public ::testing::WithParamInterface<const char *> {};

// SHUTDOWN NOSAVE ends a script past its limit after it wrote: the file
// keeps what A was told about and none of the script, which a server that
// refuses a truncated file (aof-load-truncated no) loads too.
TEST_P(AofBusyScriptShutdownTest, ShutdownNosaveKeepsNoneOfTheScript) {
    options_.config = {"appendonly yes", "lua-time-limit 400", "save \"\"",
                       std::string("aof-load-truncated ") + GetParam()};
    ASSERT_TRUE(StartServer(options_));
    auto b = AcknowledgeDuringBusyScript(true);
    ASSERT_TRUE(b);
    auto k = Raw();
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->Send(EncodeCommand({"SHUTDOWN", "NOSAVE"})));
    EXPECT_TRUE(k->ExpectClosed());
    int status = server().KillAndWait(0);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << keldotest::DescribeWaitStatus(status);

    std::string aof = Aof();
    EXPECT_NE(aof.find("k:tx2"), std::string::npos);
    EXPECT_EQ(aof.find("half:a"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ExpectAcknowledgedAndNoHalf();
}

INSTANTIATE_TEST_SUITE_P(LoadTruncated, AofBusyScriptShutdownTest, ::testing::Values("yes", "no"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string("AofLoadTruncated_") + info.param;
                         });

// ---------------------------------------------------------------------------
// Kill -9 at random moments while clients mix plain writes, transactions,
// scripts that write (some past the limit) and read-only scripts past the
// limit (during which the others' replies leave from inside the script).

// One group of writes a client sent: a plain SET of one key, or two keys
// written together (by MULTI/EXEC or by one script).
struct Sent {
    std::string key1, key2; // key2 empty for a plain SET
    bool acked = false;
};

class Writer {
public:
    Writer(int port, unsigned seed, const std::string &prefix) : rng_(seed), prefix_(prefix) {
        ctx_ = keldotest::ConnectContext(port);
    }

    // Sends groups until the connection fails (the server was killed).
    void Run() {
        if (!ctx_) return;
        while (Step()) {}
    }

    std::vector<Sent> sent;

private:
    using Args = std::vector<std::string>;

    // Sends the commands as one pipeline; false when any reply is missing.
    bool Pipeline(const std::vector<Args> &cmds, std::vector<keldotest::ReplyPtr> *replies) {
        for (const Args &a : cmds) {
            std::vector<const char *> argv;
            std::vector<size_t> lens;
            for (const std::string &s : a) {
                argv.push_back(s.data());
                lens.push_back(s.size());
            }
            if (keldoAppendCommandArgv(ctx_.get(), (int)argv.size(), argv.data(), lens.data()) != KELDO_OK)
                return false;
        }
        for (size_t i = 0; i < cmds.size(); i++) {
            void *r = nullptr;
            if (keldoGetReply(ctx_.get(), &r) != KELDO_OK || r == nullptr) return false;
            replies->emplace_back((keldoReply *)r);
        }
        return true;
    }

    std::string Key() { return prefix_ + std::to_string(next_++); }

    bool Step() {
        std::vector<keldotest::ReplyPtr> replies;
        switch (rng_() % 8) {
            case 0:
            case 1:
            case 2: { // one to four plain writes
                size_t first = sent.size();
                std::vector<Args> cmds;
                for (unsigned n = 1 + rng_() % 4; n > 0; n--) {
                    sent.push_back({Key(), "", false});
                    cmds.push_back({"SET", sent.back().key1, "1"});
                }
                bool ok = Pipeline(cmds, &replies);
                for (size_t i = 0; i < replies.size(); i++)
                    sent[first + i].acked = Show(replies[i].get()) == "+OK";
                return ok;
            }
            case 3:
            case 4: { // a transaction of two writes
                sent.push_back({Key(), Key(), false});
                Sent &s = sent.back();
                bool ok =
                    Pipeline({{"MULTI"}, {"SET", s.key1, "1"}, {"SET", s.key2, "1"}, {"EXEC"}}, &replies);
                if (!ok) return false;
                s.acked = Show(replies[3].get()) == "[+OK, +OK]";
                // EXEC refused while a script was busy leaves the transaction
                // open.
                if (replies[3]->type != KELDO_REPLY_ARRAY) return Pipeline({{"DISCARD"}}, &replies);
                return true;
            }
            case 5:
            case 6: { // a script of two writes, some spinning past the limit
                static const char *kSpins[] = {"0", "0", "20", "80", "150"};
                sent.push_back({Key(), Key(), false});
                Sent &s = sent.back();
                bool ok = Pipeline({{"EVAL", kWriteSpin, "2", s.key1, s.key2, kSpins[rng_() % 5]}}, &replies);
                if (ok) s.acked = Show(replies[0].get()) == ":1";
                return ok;
            }
            default: { // a read-only script past the limit
                static const char *kSpins[] = {"80", "150"};
                return Pipeline({{"EVAL", kSpin, "0", kSpins[rng_() % 2]}}, &replies);
            }
        }
    }

    keldotest::ContextPtr ctx_;
    std::mt19937 rng_;
    std::string prefix_;
    unsigned next_ = 0;
};

// EXISTS of each group's keys as one pipeline: the counts, empty on a
// failed connection.
std::vector<long long> CountExisting(keldoContext *c, const std::vector<Sent> &groups) {
    for (const Sent &s : groups) {
        const char *argv[3] = {"EXISTS", s.key1.c_str(), s.key2.c_str()};
        if (keldoAppendCommandArgv(c, s.key2.empty() ? 2 : 3, argv, nullptr) != KELDO_OK) return {};
    }
    std::vector<long long> counts;
    for (size_t i = 0; i < groups.size(); i++) {
        void *r = nullptr;
        if (keldoGetReply(c, &r) != KELDO_OK || r == nullptr) return {};
        keldotest::ReplyPtr reply((keldoReply *)r);
        counts.push_back(reply->type == KELDO_REPLY_INTEGER ? reply->integer : -1);
    }
    return counts;
}

class AofBusyScriptRandomTest : public AofBusyScriptTest {};

TEST_F(AofBusyScriptRandomTest, KillsAtRandomMomentsLoseNoAcknowledgedWriteAndShowNoHalf) {
    options_.config = {"appendonly yes", "appendfsync always", "lua-time-limit 50", "save \"\""};
    ASSERT_TRUE(StartServer(options_));
    std::mt19937 rng(61);
    std::vector<Sent> all;
    const int kWriters = 4;
    for (int trial = 0; trial < 6 && !HasFailure(); trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<std::unique_ptr<Writer>> writers;
        for (int w = 0; w < kWriters; w++) {
            std::string prefix = "t" + std::to_string(trial) + ":w" + std::to_string(w) + ":";
            writers.push_back(std::make_unique<Writer>(server().port(), (unsigned)rng(), prefix));
        }
        std::vector<std::thread> threads;
        for (auto &w : writers) threads.emplace_back([&w] { w->Run(); });
        std::this_thread::sleep_for(milliseconds(150 + rng() % 450));
        if (trial % 2) {
            // Half the kills come while a script is past its limit, when the
            // others' replies leave from inside it.
            keldotest::ContextPtr probe = Connect();
            for (int i = 0; probe && i < 200 && Show(Cmd(probe, "PING").get()) != kBusy; i++)
                std::this_thread::sleep_for(milliseconds(5));
            std::this_thread::sleep_for(milliseconds(rng() % 40));
        }
        int status = server().KillAndWait(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(status)) << keldotest::DescribeWaitStatus(status);
        for (auto &t : threads) t.join();
        for (auto &w : writers) all.insert(all.end(), w->sent.begin(), w->sent.end());

        ASSERT_NO_FATAL_FAILURE(Restart());
        keldotest::ContextPtr c = Connect();
        ASSERT_TRUE(c);
        std::vector<long long> counts = CountExisting(c.get(), all);
        ASSERT_EQ(counts.size(), all.size());
        size_t acked = 0;
        for (size_t i = 0; i < all.size(); i++) {
            const Sent &s = all[i];
            long long whole = s.key2.empty() ? 1 : 2;
            if (s.acked) {
                acked++;
                EXPECT_EQ(counts[i], whole) << "acknowledged write lost: " << s.key1;
            } else {
                EXPECT_TRUE(counts[i] == 0 || counts[i] == whole) << "half of a group: " << s.key1;
            }
        }
        EXPECT_GT(acked, 0u);
    }
}

} // namespace
