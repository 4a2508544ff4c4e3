// MIGRATE against a scripted target: connections that break or stall, the
// error texts they give, the retry that must not report keys which did
// arrive as refused, and a slow target met by a script past its time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using keldotest::EncodeBulk;
using keldotest::EncodeCommand;

const char kBusy[] = "-BUSYKEY Target key name already exists.\r\n";

class MigrateFaultsTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
    }
    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    std::string Dump(const std::string &key) {
        return keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"DUMP", key}));
    }
    long long CachedSockets() {
        return keldotest::InfoField(keldotest::ReplyText(Cmd(c_, "INFO stats")), "migrate_cached_sockets");
    }
    // Sends MIGRATE to the target on a connection of its own and returns at
    // once: the server blocks while it talks to the target, which the test
    // plays meanwhile.
    ::testing::AssertionResult SendMigrate(const keldotest::PeerListener &target,
                                           const std::vector<std::string> &rest) {
        raw_ = Raw();
        if (!raw_) return ::testing::AssertionFailure() << "no connection";
        std::vector<std::string> args = {"MIGRATE", "127.0.0.1", std::to_string(target.port())};
        args.insert(args.end(), rest.begin(), rest.end());
        return raw_->Send(EncodeCommand(args));
    }
    std::string MigrateReply() {
        std::string line;
        if (!raw_ || !raw_->ReadLine(&line, std::chrono::milliseconds(10000))) return "(no reply)";
        return line;
    }

    keldotest::ContextPtr c_;
    std::unique_ptr<keldotest::RawConnection> raw_;
};

// The first attempt's RESTOREs reach the target but the connection breaks
// before any reply; the retry meets the keys that arrived. The target is
// asked for each key it refused with BUSYKEY: a key whose value (DUMP) and
// expiry match what was sent has moved, any other stays refused.
TEST_F(MigrateFaultsTest, RetryAfterLostRepliesCountsArrivedKeysAsMoved) {
    struct Busy {
        // The target's answers: dump "" is the payload sent for key, a key
        // name the payload sent for that key, else the reply as given.
        std::string key, dump, pttl;
    };
    struct Case {
        const char *what;
        std::vector<std::string> restore_replies; // for a, b, c
        std::vector<Busy> checks;                 // what the target is asked, in order
        std::string reply;
        std::string local_left; // keys still on the source without COPY
        bool connection_kept;
    } cases[] = {
        {"all arrived",
         {kBusy, kBusy, kBusy},
         {{"a", "", ":-1"}, {"b", "", ":-1"}, {"c", "", ":-1"}},
         "+OK\r\n",
         "",
         true},
        {"b holds another value",
         {kBusy, kBusy, "+OK\r\n"},
         {{"a", "", ":-1"}, {"b", "c", ":-1"}},
         "-ERR Target instance replied with error: BUSYKEY Target key name already exists.\r\n",
         "b",
         true},
        {"the first refused key names the error; an expiry nothing sent",
         {kBusy, "-ERR other\r\n", kBusy},
         {{"a", "", ":-1"}, {"c", "", ":5000"}},
         "-ERR Target instance replied with error: ERR other\r\n",
         "bc",
         true},
        {"a is gone, b's value has another length",
         {kBusy, kBusy, "+OK\r\n"},
         {{"a", "$-1\r\n", ":-1"}, {"b", "$3\r\nabc\r\n", ":-1"}},
         "-ERR Target instance replied with error: BUSYKEY Target key name already exists.\r\n",
         "ab",
         false},
    };
    for (bool copy : {false, true}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (copy ? " (COPY)" : ""));
            ASSERT_EQ(Run({"FLUSHALL"}), "+OK");
            ASSERT_EQ(Run({"MSET", "a", "1", "b", "2", "c", "3"}), "+OK");
            // Asked while the server is free: it blocks during MIGRATE.
            std::map<std::string, std::string> payload;
            std::string restores;
            for (const char *key : {"a", "b", "c"}) {
                payload[key] = Dump(key);
                restores += EncodeCommand({"RESTORE", key, "0", payload[key]});
            }

            keldotest::PeerListener target; // a new port each time: no cached connection
            long long cached = CachedSockets();
            std::vector<std::string> args = {"", "0", "5000"};
            if (copy) args.push_back("COPY");
            for (const char *key : {"KEYS", "a", "b", "c"}) args.push_back(key);
            ASSERT_TRUE(SendMigrate(target, args));
            for (int attempt = 0; attempt < 2; attempt++) {
                ASSERT_TRUE(target.Accept());
                ASSERT_TRUE(target.Expect(EncodeCommand({"SELECT", "0"})));
                target.Send("+OK\r\n");
                ASSERT_TRUE(target.Expect(restores));
            }
            for (const std::string &r : k.restore_replies) target.Send(r);
            std::string questions, answers;
            for (const Busy &b : k.checks) {
                questions += EncodeCommand({"DUMP", b.key}) + EncodeCommand({"PTTL", b.key});
                answers += (b.dump.empty()     ? EncodeBulk(payload[b.key])
                            : b.dump[0] == '$' ? b.dump
                                               : EncodeBulk(payload[b.dump])) +
                           b.pttl + "\r\n";
            }
            if (!questions.empty()) {
                ASSERT_TRUE(target.Expect(questions));
                target.Send(answers);
            }
            EXPECT_EQ(MigrateReply(), k.reply);
            std::string left;
            for (const char *key : {"a", "b", "c"})
                if (Run({"EXISTS", key}) == ":1") left += key;
            EXPECT_EQ(left, copy ? "abc" : k.local_left);
            // A reply that could not be followed closes the connection.
            EXPECT_EQ(CachedSockets(), cached + (k.connection_kept ? 1 : 0));
        }
    }
}

// A target that stalls gives the time-out text at once (no retry); one that
// closes the connection is tried once more, then the reading text. The keys
// stay and the connection is not kept.
TEST_F(MigrateFaultsTest, BrokenOrSilentTargetsGiveIoErrors) {
    enum Play { kSilent, kCloses, kStopsReading };
    struct Case {
        const char *what;
        Play play;
        const char *timeout;
        std::chrono::milliseconds at_least; // before the reply comes
        std::string reply;
    } cases[] = {
        {"never answers (time-out 0 is 1000 ms)", kSilent, "0", std::chrono::milliseconds(900),
         "-IOERR error or timeout reading to target instance\r\n"},
        {"closes the connection", kCloses, "300", std::chrono::milliseconds(0),
         "-IOERR error or timeout reading to target instance\r\n"},
        {"stops reading", kStopsReading, "300", std::chrono::milliseconds(250),
         "-IOERR error or timeout writing to target instance\r\n"},
    };
    // More than the socket buffers of both ends hold, uncompressed.
    ASSERT_EQ(Run({"CONFIG", "SET", "ksfcompression", "no"}), "+OK");
    ASSERT_EQ(Run({"SETRANGE", "big", "16777215", "x"}), ":16777216");
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        keldotest::PeerListener target;
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendMigrate(target, {k.play == kStopsReading ? "big" : "k", "0", k.timeout}));
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(target.Expect(EncodeCommand({"SELECT", "0"})));
        if (k.play == kCloses) {
            target.Drop();
            ASSERT_TRUE(target.Accept()) << "no second attempt";
            ASSERT_TRUE(target.Expect(EncodeCommand({"SELECT", "0"})));
            target.Drop();
        } else if (k.play == kStopsReading) {
            target.Send("+OK\r\n");
        }
        EXPECT_EQ(MigrateReply(), k.reply);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, k.at_least);
        if (k.play != kCloses) { EXPECT_FALSE(target.Accept(300)) << "a time-out is not retried"; }
        EXPECT_EQ(Run({"EXISTS", "k", "big"}), ":2");
        EXPECT_EQ(CachedSockets(), 0);
    }
}

// Once a reply was read the request did reach the target: a connection lost
// after it is not retried. The key it accepted has moved (unless COPY), the
// other stays.
TEST_F(MigrateFaultsTest, ConnectionLostAfterAReplyIsNotRetried) {
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "COPY" : "no COPY");
        ASSERT_EQ(Run({"FLUSHALL"}), "+OK");
        ASSERT_EQ(Run({"MSET", "a", "1", "b", "2"}), "+OK");
        std::string restores =
            EncodeCommand({"RESTORE", "a", "0", Dump("a")}) + EncodeCommand({"RESTORE", "b", "0", Dump("b")});
        keldotest::PeerListener target;
        std::vector<std::string> args = {"", "0", "5000"};
        if (copy) args.push_back("COPY");
        for (const char *word : {"KEYS", "a", "b"}) args.push_back(word);
        ASSERT_TRUE(SendMigrate(target, args));
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(target.Expect(EncodeCommand({"SELECT", "0"})));
        target.Send("+OK\r\n");
        ASSERT_TRUE(target.Expect(restores));
        target.Send("+OK\r\n");
        target.Drop();
        EXPECT_EQ(MigrateReply(), "-IOERR error or timeout reading to target instance\r\n");
        EXPECT_FALSE(target.Accept(300)) << "retried";
        EXPECT_EQ(Run({"EXISTS", "a"}), copy ? ":1" : ":0");
        EXPECT_EQ(Run({"EXISTS", "b"}), ":1");
    }
}

// MIGRATE called by a script past its time limit: the watcher's signals land
// while MIGRATE waits for a slow target, and the key still moves.
TEST_F(MigrateFaultsTest, ScriptPastItsTimeLimitMigratesToASlowTarget) {
    ASSERT_EQ(Run({"CONFIG", "SET", "lua-time-limit", "100"}), "+OK");
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK");
    std::string restore = EncodeCommand({"RESTORE", "k", "0", Dump("k")});
    keldotest::PeerListener target;
    raw_ = Raw();
    ASSERT_TRUE(raw_);
    // Spins until it has answered another client BUSY (so it is past its
    // limit), then migrates.
    const char *script = "local function now() local t = keldo.call('TIME') return t[1] * 1000000 + t[2] end "
                         "local s = now() "
                         "repeat until keldo.call('INFO', 'errorstats'):find('errorstat_BUSY', 1, true) "
                         "or now() - s > 30000000 "
                         "return keldo.call('MIGRATE', '127.0.0.1', ARGV[1], 'k', '0', '30000')";
    ASSERT_TRUE(raw_->Send(EncodeCommand({"EVAL", script, "0", std::to_string(target.port())})));
    // A PING read before the EVAL gets its PONG; the next one waits for the
    // script's first look at other clients, past its limit.
    std::string ping;
    EXPECT_TRUE(keldotest::WaitUntil([&] { return (ping = Run({"PING"})) != "+PONG"; }));
    EXPECT_EQ(ping,
              "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.");
    ASSERT_TRUE(target.Accept());
    ASSERT_TRUE(target.Expect(EncodeCommand({"SELECT", "0"})));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    target.Send("+OK\r\n");
    ASSERT_TRUE(target.Expect(restore));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    target.Send("+OK\r\n");
    EXPECT_EQ(MigrateReply(), "+OK\r\n");
    EXPECT_EQ(Run({"EXISTS", "k"}), ":0");
}

// On a cluster node the keys go as RESTORE-ASKING, and the questions of the
// retry are each preceded by ASKING: the key may be in a slot the target is
// still importing.
class MigrateFaultsClusterTest : public keldotest::ClusterTest {};

TEST_F(MigrateFaultsClusterTest, RetryAsksWithAsking) {
    ASSERT_TRUE(StartNodes(1));
    AssignAndMeet(1);
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "ok"; }, "cluster ok"));
    ASSERT_EQ(Run(0, {"SET", "k", "v"}), "+OK");
    std::string payload = Text(0, {"DUMP", "k"});
    std::string restore = EncodeCommand({"RESTORE-ASKING", "k", "0", payload});

    keldotest::PeerListener target;
    keldotest::RawConnection raw;
    ASSERT_TRUE(raw.Connect(Port(0)));
    ASSERT_TRUE(
        raw.Send(EncodeCommand({"MIGRATE", "127.0.0.1", std::to_string(target.port()), "k", "0", "5000"})));
    for (int attempt = 0; attempt < 2; attempt++) {
        ASSERT_TRUE(target.Accept());
        ASSERT_TRUE(target.Expect(EncodeCommand({"SELECT", "0"})));
        target.Send("+OK\r\n");
        ASSERT_TRUE(target.Expect(restore));
    }
    target.Send(kBusy);
    ASSERT_TRUE(target.Expect(EncodeCommand({"ASKING"}) + EncodeCommand({"DUMP", "k"}) +
                              EncodeCommand({"ASKING"}) + EncodeCommand({"PTTL", "k"})));
    target.Send("+OK\r\n" + EncodeBulk(payload) + "+OK\r\n:-1\r\n");
    std::string line;
    ASSERT_TRUE(raw.ReadLine(&line, std::chrono::milliseconds(10000)));
    EXPECT_EQ(line, "+OK\r\n");
    EXPECT_EQ(Run(0, {"EXISTS", "k"}), ":0");
}

} // namespace
