// Clients blocked on keys that become ready while clients are paused: a
// pause issued inside a transaction takes effect after it, so the waiters
// of the keys the transaction made ready are not served (a pop is a write)
// until the pause ends, by CLIENT UNPAUSE or by its time-out. They are then
// served in the order they blocked, before the commands the pause held, and
// the append-only file and the replicas get the pops in that order. A
// stream reader without a group writes nothing: a write pause serves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using keldotest::EncodeCommand;
using keldotest::RawConnection;
using keldotest::Show;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// The commands of a multi-bulk stream (the append-only file, a replica's
// stream), without the SELECT, PING and REPLCONF lines around them.
std::vector<Args> ParseCommands(const std::string &bytes) {
    std::vector<Args> out;
    size_t p = 0;
    auto number = [&](char prefix, long long *n) {
        if (p >= bytes.size() || bytes[p] != prefix) return false;
        size_t end = bytes.find("\r\n", p);
        if (end == std::string::npos) return false;
        *n = std::stoll(bytes.substr(p + 1, end - p - 1));
        p = end + 2;
        return true;
    };
    while (p < bytes.size()) {
        if (bytes[p] == '\n') { // a replica's keep-alive
            p++;
            continue;
        }
        long long argc, len;
        if (!number('*', &argc)) break;
        Args cmd;
        for (long long i = 0; i < argc; i++) {
            if (!number('$', &len) || p + (size_t)len + 2 > bytes.size()) return out;
            cmd.push_back(bytes.substr(p, (size_t)len));
            p += (size_t)len + 2;
        }
        const std::string &name = cmd.empty() ? "" : cmd[0];
        if (name != "SELECT" && name != "PING" && name != "REPLCONF") out.push_back(cmd);
    }
    return out;
}

std::string Render(const std::vector<Args> &cmds) {
    std::string out;
    for (const Args &cmd : cmds) {
        out += "[";
        for (size_t i = 0; i < cmd.size(); i++) out += (i ? " " : "") + cmd[i];
        out += "]";
    }
    return out;
}

// The commands match the expected ones, each expected command being a
// prefix of the one found (a stream group's XCLAIM carries a time).
::testing::AssertionResult SameCommands(const std::vector<Args> &got, const std::vector<Args> &want) {
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); i++) {
        same = got[i].size() >= want[i].size();
        for (size_t j = 0; same && j < want[i].size(); j++) same = got[i][j] == want[i][j];
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << Render(got) << ", want " << Render(want);
}

// A server with the append-only file on and a fake replica that took a
// full synchronisation: every command propagated can be read from both.
class PauseBlockedTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync no", "save \"\""}));
        c_ = Connect();
        ASSERT_TRUE(c_);
        replica_ = Raw();
        ASSERT_TRUE(replica_);
        ASSERT_TRUE(replica_->Send(EncodeCommand({"REPLCONF", "listening-port", "7001"})));
        ASSERT_TRUE(replica_->Expect("+OK\r\n"));
        ASSERT_TRUE(replica_->Send(EncodeCommand({"PSYNC", "?", "-1"})));
        std::string line;
        ASSERT_TRUE(replica_->ReadLine(&line));
        ASSERT_EQ(line.substr(0, 12), "+FULLRESYNC ") << keldotest::Escape(line);
        // Keep-alive newlines, then "$<size>" and the snapshot.
        do {
            ASSERT_TRUE(replica_->ReadLine(&line, milliseconds(10000)));
        } while (line.find('$') == std::string::npos);
        std::string snapshot;
        ASSERT_TRUE(replica_->ReadExact(std::stoull(line.substr(line.find('$') + 1)), &snapshot));
        Mark();
    }
    void TearDown() override {
        replica_.reset();
        c_.reset();
        ServerTest::TearDown();
    }

    std::string Run(const Args &args) { return Show(keldotest::CommandArgv(c_.get(), args).get()); }

    // From here on Propagated reports what the file and the replica get.
    void Mark() {
        aof_seen_ = keldotest::ReadFile(server().path("appendonly.aof")).size();
        replica_->ReadAvailable(milliseconds(20));
    }
    // What was propagated since Mark, checked to be the same for the file
    // and the replica, then marked. Call it once the last reply arrived:
    // the file and the replicas are written before the replies.
    std::vector<Args> Propagated() {
        std::string aof = keldotest::ReadFile(server().path("appendonly.aof"));
        std::vector<Args> from_file = ParseCommands(aof.substr(std::min(aof_seen_, aof.size())));
        std::vector<Args> from_replica = ParseCommands(replica_->ReadAvailable(milliseconds(100)));
        EXPECT_TRUE(SameCommands(from_replica, from_file)) << "replica vs file";
        aof_seen_ = aof.size();
        return from_file;
    }

    // A raw connection that sent args.
    std::unique_ptr<RawConnection> Send(const Args &args) {
        auto raw = Raw();
        if (raw && !raw->Send(EncodeCommand(args))) return nullptr;
        return raw;
    }

    // blocked_clients of INFO once it equals want (bounded wait).
    long long WaitBlocked(long long want) {
        return keldotest::WaitInfoField(c_.get(), "clients", "blocked_clients", want);
    }

    // Runs cmds as one transaction on a new connection; the EXEC reply.
    std::string Transaction(const std::vector<Args> &cmds) {
        auto raw = Send({"MULTI"});
        if (!raw) return "";
        std::string req, queued = "+OK\r\n";
        for (const Args &cmd : cmds) {
            req += EncodeCommand(cmd);
            queued += "+QUEUED\r\n";
        }
        EXPECT_TRUE(raw->Send(req + EncodeCommand({"EXEC"})));
        EXPECT_TRUE(raw->Expect(queued));
        std::string header;
        EXPECT_TRUE(raw->ReadLine(&header)) << "no EXEC reply: the server ended?\n" << server().LogTail();
        return header + raw->ReadAvailable(milliseconds(50));
    }

    keldotest::ContextPtr c_;
    std::unique_ptr<RawConnection> replica_;
    size_t aof_seen_ = 0;
};

// ---------------------------------------------------------------------------
// Every blocking command, both pause types, every way the key can become
// ready while clients are paused.

struct Blocker {
    const char *name;
    Args prepare;             // before the waiter blocks
    Args wait;                // the blocking command
    Args push;                // makes its key ready with one entry
    std::string reply;        // the waiter's reply
    std::vector<Args> served; // what serving it propagates
    bool reads_only;          // serving writes nothing
};

const std::string kStreamReply =
    "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n";

const Blocker kBlockers[] = {
    {"BLPOP",
     {},
     {"BLPOP", "l", "0"},
     {"LPUSH", "l", "m"},
     "*2\r\n$1\r\nl\r\n$1\r\nm\r\n",
     {{"LPOP", "l"}},
     false},
    {"BRPOP",
     {},
     {"BRPOP", "l", "0"},
     {"LPUSH", "l", "m"},
     "*2\r\n$1\r\nl\r\n$1\r\nm\r\n",
     {{"RPOP", "l"}},
     false},
    {"BLMOVE",
     {},
     {"BLMOVE", "l", "d", "LEFT", "RIGHT", "0"},
     {"RPUSH", "l", "m"},
     "$1\r\nm\r\n",
     {{"LMOVE", "l", "d", "left", "right"}},
     false},
    {"BRPOPLPUSH",
     {},
     {"BRPOPLPUSH", "l", "d", "0"},
     {"RPUSH", "l", "m"},
     "$1\r\nm\r\n",
     {{"RPOPLPUSH", "l", "d"}},
     false},
    {"BZPOPMIN",
     {},
     {"BZPOPMIN", "z", "0"},
     {"ZADD", "z", "1", "m"},
     "*3\r\n$1\r\nz\r\n$1\r\nm\r\n$1\r\n1\r\n",
     {{"ZPOPMIN", "z"}},
     false},
    {"BZPOPMAX",
     {},
     {"BZPOPMAX", "z", "0"},
     {"ZADD", "z", "1", "m"},
     "*3\r\n$1\r\nz\r\n$1\r\nm\r\n$1\r\n1\r\n",
     {{"ZPOPMAX", "z"}},
     false},
    {"XREAD",
     {},
     {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"},
     {"XADD", "s", "1-1", "f", "v"},
     kStreamReply,
     {},
     true},
    {"XREADGROUP",
     {"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"},
     {"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"},
     {"XADD", "s", "1-1", "f", "v"},
     kStreamReply,
     {{"XCLAIM", "s", "g", "c"}},
     false},
};

// How the key becomes ready while clients are paused.
enum class How {
    kPauseThenPush,       // MULTI, CLIENT PAUSE, the push, EXEC
    kPushThenPause,       // MULTI, the push, CLIENT PAUSE, EXEC
    kPauseThenScriptPush, // MULTI, CLIENT PAUSE, EVAL of the push, EXEC
    kScriptPushThenPause, // MULTI, EVAL of the push, CLIENT PAUSE, EXEC
    kPushHeld,            // outside a transaction the push itself is held:
                          // no key becomes ready while writes are paused
};

struct Round {
    How how;
    bool by_timeout; // the pause ends by its time-out, not CLIENT UNPAUSE
};

// A write pause ends by CLIENT UNPAUSE (and once by its time-out); an ALL
// pause holds CLIENT UNPAUSE as well: only its time-out ends it.
const Round kRounds[] = {
    {How::kPauseThenPush, false},       {How::kPushThenPause, false}, {How::kPauseThenScriptPush, false},
    {How::kScriptPushThenPause, false}, {How::kPushHeld, false},      {How::kPauseThenPush, true},
};

constexpr long long kShortPauseMs = 300;

class PauseBlockedTableTest : public PauseBlockedTest,
                              public ::testing::WithParamInterface<std::tuple<int, const char *>> {};

TEST_P(PauseBlockedTableTest, ReadiedWaitersAreServedWhenThePauseEnds) {
    const Blocker &b = kBlockers[std::get<0>(GetParam())];
    const std::string mode = std::get<1>(GetParam());
    const bool all = mode == "ALL";
    const std::string script = "return keldo.call(unpack(ARGV))";
    Args eval_push = {"EVAL", script, "0"};
    eval_push.insert(eval_push.end(), b.push.begin(), b.push.end());

    for (const Round &round : kRounds) {
        const bool by_timeout = all || round.by_timeout;
        if (all && round.by_timeout) continue; // every ALL round is one
        SCOPED_TRACE(std::string(b.name) + " " + mode + " round " + std::to_string((int)round.how) +
                     (by_timeout ? " by time-out" : ""));
        EXPECT_EQ(Run({"DEL", "l", "d", "z", "s"}).substr(0, 1), ":");
        if (!b.prepare.empty()) { EXPECT_EQ(Run(b.prepare), "+OK"); }
        auto waiter = Send(b.wait);
        ASSERT_TRUE(waiter);
        ASSERT_EQ(WaitBlocked(1), 1);
        Mark();

        const Args pause = {"CLIENT", "PAUSE", by_timeout ? std::to_string(kShortPauseMs) : "100000", mode};
        const bool transaction = round.how != How::kPushHeld;
        auto start = Clock::now();
        std::unique_ptr<RawConnection> pusher;
        std::string exec;
        switch (round.how) {
            case How::kPauseThenPush: exec = Transaction({pause, b.push}); break;
            case How::kPushThenPause: exec = Transaction({b.push, pause}); break;
            case How::kPauseThenScriptPush: exec = Transaction({pause, eval_push}); break;
            case How::kScriptPushThenPause: exec = Transaction({eval_push, pause}); break;
            case How::kPushHeld:
                EXPECT_EQ(Run(pause), "+OK");
                pusher = Send(b.push);
                ASSERT_TRUE(pusher);
                break;
        }
        if (transaction) {
            EXPECT_EQ(exec.substr(0, 4), "*2\r\n") << keldotest::Escape(exec);
            EXPECT_EQ(exec.find("\r\n-"), std::string::npos) << keldotest::Escape(exec);
        }

        // A reader without a group reads now under a write pause; every
        // other waiter waits for the end of the pause.
        if (b.reads_only && !all && transaction) {
            EXPECT_TRUE(waiter->Expect(b.reply));
            if (by_timeout) {
                std::this_thread::sleep_for(milliseconds(kShortPauseMs)); // its end
            } else {
                EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
            }
        } else {
            EXPECT_EQ(waiter->ReadAvailable(milliseconds(100)), "");
            if (pusher) { EXPECT_EQ(pusher->ReadAvailable(milliseconds(1)), ""); }
            if (!by_timeout) {
                EXPECT_EQ(Run({"PING"}), "+PONG");
                EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
            }
            EXPECT_TRUE(waiter->Expect(b.reply));
            if (by_timeout) { EXPECT_GE(Clock::now() - start, milliseconds(kShortPauseMs - 20)); }
        }
        if (pusher) { EXPECT_TRUE(pusher->Expect(b.push[0] == "XADD" ? "$3\r\n1-1\r\n" : ":1\r\n")); }
        EXPECT_EQ(Run({"PING"}), "+PONG");

        // The pop follows the transaction (or the held push) that made the
        // key ready; nothing else follows it.
        std::vector<Args> got = Propagated();
        std::vector<Args> want;
        if (transaction) want.push_back({"MULTI"});
        want.push_back(b.push);
        if (transaction) want.push_back({"EXEC"});
        want.insert(want.end(), b.served.begin(), b.served.end());
        EXPECT_TRUE(SameCommands(got, want));
        EXPECT_EQ(WaitBlocked(0), 0);
    }

    // The file loads to the same data.
    std::string digest = Run({"DEBUG", "DIGEST"});
    c_.reset();
    replica_.reset();
    ASSERT_TRUE(server().Restart());
    c_ = Connect();
    ASSERT_TRUE(c_);
    // Clients connect while the file still loads.
    EXPECT_TRUE(keldotest::WaitLoaded(c_.get()));
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
}

INSTANTIATE_TEST_SUITE_P(Blockers, PauseBlockedTableTest,
                         ::testing::Combine(::testing::Range(0,
                                                             (int)(sizeof(kBlockers) / sizeof(kBlockers[0]))),
                                            ::testing::Values("WRITE", "ALL")),
                         [](const ::testing::TestParamInfo<std::tuple<int, const char *>> &info) {
                             return std::string(kBlockers[std::get<0>(info.param)].name) + "_" +
                                    std::get<1>(info.param);
                         });

// ---------------------------------------------------------------------------
// Order, and waiters and keys that change while the pause lasts.

// Three waiters on one list, and a client whose LPOP the pause held: the
// waiters get the elements in the order they blocked, then the held LPOP
// runs, whether CLIENT UNPAUSE or the time-out ends the pause.
TEST_F(PauseBlockedTest, WaitersGoFirstInOrderThenHeldCommands) {
    for (bool by_timeout : {false, true}) {
        SCOPED_TRACE(by_timeout ? "by time-out" : "by CLIENT UNPAUSE");
        auto w1 = Send({"BLMOVE", "l", "d", "LEFT", "RIGHT", "0"});
        ASSERT_TRUE(w1);
        ASSERT_EQ(WaitBlocked(1), 1);
        auto w2 = Send({"BLMOVE", "l", "e", "LEFT", "RIGHT", "0"});
        ASSERT_TRUE(w2);
        ASSERT_EQ(WaitBlocked(2), 2);
        auto w3 = Send({"BLPOP", "l", "0"});
        ASSERT_TRUE(w3);
        ASSERT_EQ(WaitBlocked(3), 3);
        Mark();

        std::string ms = by_timeout ? "500" : "100000";
        std::string exec =
            Transaction({{"CLIENT", "PAUSE", ms, "WRITE"}, {"RPUSH", "l", "a", "b", "c", "d"}});
        EXPECT_EQ(exec, "*2\r\n+OK\r\n:4\r\n");
        auto held = Send({"LPOP", "l"});
        ASSERT_TRUE(held);
        EXPECT_EQ(WaitBlocked(4), 4);
        EXPECT_EQ(Run({"LRANGE", "l", "0", "-1"}), "[\"a\", \"b\", \"c\", \"d\"]");
        for (auto *w : {w1.get(), w2.get(), w3.get(), held.get()})
            EXPECT_EQ(w->ReadAvailable(milliseconds(20)), "");
        if (!by_timeout) { EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK"); }

        EXPECT_TRUE(w1->Expect("$1\r\na\r\n"));
        EXPECT_TRUE(w2->Expect("$1\r\nb\r\n"));
        EXPECT_TRUE(w3->Expect("*2\r\n$1\r\nl\r\n$1\r\nc\r\n"));
        EXPECT_TRUE(held->Expect("$1\r\nd\r\n"));
        EXPECT_TRUE(SameCommands(Propagated(), {{"MULTI"},
                                                {"RPUSH", "l", "a", "b", "c", "d"},
                                                {"EXEC"},
                                                {"LMOVE", "l", "d", "left", "right"},
                                                {"LMOVE", "l", "e", "left", "right"},
                                                {"LPOP", "l"},
                                                {"LPOP", "l"}}));
        EXPECT_EQ(Run({"LRANGE", "d", "0", "-1"}), "[\"a\"]");
        EXPECT_EQ(Run({"LRANGE", "e", "0", "-1"}), "[\"b\"]");
        EXPECT_EQ(Run({"DEL", "d", "e"}), ":2");
    }
}

// The transaction that made the key ready also took its data away, or
// gave the key another type: after the pause the waiter still waits, and a
// later push serves it.
TEST_F(PauseBlockedTest, KeysEmptiedOrReplacedBeforeThePauseEnds) {
    const std::vector<std::vector<Args>> cases = {
        {{"LPUSH", "l", "m"}, {"DEL", "l"}},
        {{"LPUSH", "l", "m"}, {"LPOP", "l"}},
        {{"LPUSH", "l", "m"}, {"DEL", "l"}, {"SET", "l", "text"}},
        {{"LPUSH", "l", "m"}, {"DEL", "l"}, {"ZADD", "l", "1", "m"}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        auto waiter = Send({"BLPOP", "l", "0"});
        ASSERT_TRUE(waiter);
        ASSERT_EQ(WaitBlocked(1), 1);
        std::vector<Args> tx = {{"CLIENT", "PAUSE", "100000", "WRITE"}};
        tx.insert(tx.end(), cases[i].begin(), cases[i].end());
        EXPECT_EQ(Transaction(tx).substr(0, 1), "*");
        EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
        EXPECT_EQ(waiter->ReadAvailable(milliseconds(100)), "");
        EXPECT_EQ(WaitBlocked(1), 1);
        EXPECT_EQ(Run({"DEL", "l"}).substr(0, 1), ":");
        EXPECT_EQ(Run({"LPUSH", "l", "x"}), ":1");
        EXPECT_TRUE(waiter->Expect("*2\r\n$1\r\nl\r\n$1\r\nx\r\n"));
        EXPECT_EQ(WaitBlocked(0), 0);
    }
}

// A waiter that times out, or is unblocked, during the pause is gone when
// it ends: the element stays, and nothing is popped.
TEST_F(PauseBlockedTest, WaitersThatLeaveDuringThePause) {
    auto timed = Send({"BLPOP", "l", "0.2"});
    ASSERT_TRUE(timed);
    ASSERT_EQ(WaitBlocked(1), 1);
    auto unblocked = Send({"BRPOP", "l", "0"});
    ASSERT_TRUE(unblocked);
    ASSERT_EQ(WaitBlocked(2), 2);
    Mark();

    EXPECT_EQ(Transaction({{"CLIENT", "PAUSE", "100000", "WRITE"}, {"LPUSH", "l", "m"}}),
              "*2\r\n+OK\r\n:1\r\n");
    EXPECT_TRUE(timed->Expect("*-1\r\n"));
    EXPECT_EQ(WaitBlocked(1), 1);
    std::string list = keldotest::ReplyText(keldotest::Command(c_.get(), "CLIENT LIST"));
    size_t at = list.find("cmd=brpop");
    ASSERT_NE(at, std::string::npos) << list;
    std::string id = list.substr(list.rfind("id=", at) + 3);
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id.substr(0, id.find(' '))}), ":1");
    EXPECT_TRUE(unblocked->Expect("*-1\r\n"));
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    EXPECT_EQ(Run({"LRANGE", "l", "0", "-1"}), "[\"m\"]");
    EXPECT_TRUE(SameCommands(Propagated(), {{"MULTI"}, {"LPUSH", "l", "m"}, {"EXEC"}}));
    EXPECT_EQ(WaitBlocked(0), 0);
}

// BLMOVE into a key another client waits on: after the pause the first
// waiter moves the element, which then serves the second.
TEST_F(PauseBlockedTest, MoveIntoAWaitedKey) {
    auto mover = Send({"BLMOVE", "l", "d", "LEFT", "RIGHT", "0"});
    ASSERT_TRUE(mover);
    ASSERT_EQ(WaitBlocked(1), 1);
    auto popper = Send({"BLPOP", "d", "0"});
    ASSERT_TRUE(popper);
    ASSERT_EQ(WaitBlocked(2), 2);
    Mark();
    EXPECT_EQ(Transaction({{"CLIENT", "PAUSE", "100000", "WRITE"}, {"RPUSH", "l", "m"}}),
              "*2\r\n+OK\r\n:1\r\n");
    EXPECT_EQ(mover->ReadAvailable(milliseconds(100)), "");
    EXPECT_EQ(popper->ReadAvailable(milliseconds(1)), "");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    EXPECT_TRUE(mover->Expect("$1\r\nm\r\n"));
    EXPECT_TRUE(popper->Expect("*2\r\n$1\r\nd\r\n$1\r\nm\r\n"));
    EXPECT_TRUE(SameCommands(
        Propagated(),
        {{"MULTI"}, {"RPUSH", "l", "m"}, {"EXEC"}, {"LMOVE", "l", "d", "left", "right"}, {"LPOP", "d"}}));
    EXPECT_EQ(WaitBlocked(0), 0);
}

// A write pause serves the readers of a stream without a group at once;
// the group readers of the same stream wait for its end, in their order.
TEST_F(PauseBlockedTest, StreamReadersReadAndGroupReadersWait) {
    EXPECT_EQ(Run({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}), "+OK");
    auto g1 = Send({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "1", "BLOCK", "0", "STREAMS", "s", ">"});
    ASSERT_TRUE(g1);
    ASSERT_EQ(WaitBlocked(1), 1);
    auto reader = Send({"XREAD", "COUNT", "1", "BLOCK", "0", "STREAMS", "s", "$"});
    ASSERT_TRUE(reader);
    ASSERT_EQ(WaitBlocked(2), 2);
    auto g2 = Send({"XREADGROUP", "GROUP", "g", "c2", "COUNT", "1", "BLOCK", "0", "STREAMS", "s", ">"});
    ASSERT_TRUE(g2);
    ASSERT_EQ(WaitBlocked(3), 3);
    Mark();

    EXPECT_EQ(Transaction({{"CLIENT", "PAUSE", "100000", "WRITE"},
                           {"XADD", "s", "1-1", "f", "v"},
                           {"XADD", "s", "1-2", "f", "w"}}),
              "*3\r\n+OK\r\n$3\r\n1-1\r\n$3\r\n1-2\r\n");
    EXPECT_TRUE(reader->Expect(kStreamReply));
    EXPECT_EQ(g1->ReadAvailable(milliseconds(100)), "");
    EXPECT_EQ(g2->ReadAvailable(milliseconds(1)), "");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    EXPECT_TRUE(g1->Expect(kStreamReply));
    std::string second = kStreamReply;
    second.replace(second.find("1-1"), 3, "1-2");
    second.replace(second.find("$1\r\nv"), 5, "$1\r\nw");
    EXPECT_TRUE(g2->Expect(second));
    EXPECT_TRUE(SameCommands(Propagated(), {{"MULTI"},
                                            {"XADD", "s", "1-1"},
                                            {"XADD", "s", "1-2"},
                                            {"EXEC"},
                                            {"XCLAIM", "s", "g", "c1", "0", "1-1"},
                                            {"XCLAIM", "s", "g", "c2", "0", "1-2"}}));
    EXPECT_EQ(WaitBlocked(0), 0);
}

// Scripts may not pause clients.
TEST_F(PauseBlockedTest, ScriptsCannotPause) {
    std::string err = Run({"EVAL", "return keldo.call('CLIENT', 'PAUSE', '100000', 'WRITE')", "0"});
    EXPECT_NE(err.find("This Keldo command is not allowed from scripts"), std::string::npos) << err;
    EXPECT_EQ(Run({"SET", "k", "v"}), "+OK");
}

} // namespace
