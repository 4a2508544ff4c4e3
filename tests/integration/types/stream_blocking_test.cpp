// Blocking stream readers: XREAD and XREADGROUP with BLOCK woken by XADD,
// timed out, served in arrival order, capped at 1000 entries per wake-up,
// and told when the group they wait on is destroyed.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::CommandArgv;
using keldotest::Show;

// Checks clients that wait on streams, using two kinds of connection. The fixture's own connection
// issues the writes that should wake them, while raw connections send a blocking read and later
// have their reply bytes compared. Blocked waits until the server counts the expected number of
// waiting clients, which fixes the arrival order and lets a following XADD find the reader already
// waiting. After a wake-up, WaitBlocked confirms how many clients are still blocked.
class StreamBlockingTest : public keldotest::ConnectedServerTest {
protected:
    // Builds the multi-bulk form: an argument count, then every argument behind its byte length.
    // {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    static std::string Request(const std::vector<std::string> &args) {
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (auto &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        return out;
    }

    // A raw connection that sent args and is now blocked (checked through
    // INFO's blocked_clients reaching `blocked`, bounded).
    std::unique_ptr<keldotest::RawConnection> Blocked(const std::vector<std::string> &args, int blocked) {
        auto raw = Raw();
        if (!raw) return nullptr;
        EXPECT_TRUE(raw->Send(Request(args)));
        // The number is the server-wide total and not an increase, so the second waiter of a test
        // passes 2.
        WaitBlocked(blocked);
        return raw;
    }

    void WaitBlocked(int blocked) {
        if (keldotest::WaitInfoField(c_.get(), "clients", "blocked_clients", blocked) != blocked)
            ADD_FAILURE() << "blocked_clients never reached " << blocked;
    }
};

TEST_F(StreamBlockingTest, XaddWakesReaders) {
    Run({"XADD", "s", "1-1", "f", "old"});
    auto a = Blocked({"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, 1);
    // "other" does not exist, so its ID 0 has nothing to return and the client waits; the reply
    // then names only s.
    auto b = Blocked({"XREAD", "COUNT", "5", "BLOCK", "0", "STREAMS", "other", "s", "0", "$"}, 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Run({"XADD", "s", "2-1", "f", "new"}), "\"2-1\"");
    const std::string served =
        "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n2-1\r\n*2\r\n$1\r\nf\r\n$3\r\nnew\r\n";
    EXPECT_TRUE(a->Expect(served));
    EXPECT_TRUE(b->Expect(served));
    WaitBlocked(0);

    // A timed-out wait gets the null array.
    auto t = Raw();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Send(Request({"XREAD", "BLOCK", "50", "STREAMS", "s", "$"})));
    EXPECT_TRUE(t->Expect("*-1\r\n"));
}

// A group hands a new entry to one consumer, unlike XREAD above, where one XADD serves both
// readers.
TEST_F(StreamBlockingTest, GroupReadersAndDestroyedGroups) {
    Run({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
    auto a = Blocked({"XREADGROUP", "GROUP", "g", "alice", "BLOCK", "0", "STREAMS", "s", ">"}, 1);
    auto b = Blocked({"XREADGROUP", "GROUP", "g", "bob", "BLOCK", "0", "STREAMS", "s", ">"}, 2);
    ASSERT_TRUE(a && b);
    // One entry: the first waiter gets it, the second keeps waiting.
    Run({"XADD", "s", "1-1", "f", "v"});
    EXPECT_TRUE(a->Expect("*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n"));
    WaitBlocked(1);
    // Delivery on wake-up records a pending entry for alice just as a direct read does.
    EXPECT_EQ(Run({"XPENDING", "s", "g"}), "[:1, \"1-1\", \"1-1\", [[\"alice\", \"1\"]]]");

    // The group goes: the waiter is told.
    EXPECT_EQ(Run({"XGROUP", "DESTROY", "s", "g"}), ":1");
    EXPECT_TRUE(b->Expect("-NOGROUP the consumer group this client was blocked on no longer exists\r\n"));
    WaitBlocked(0);
}

TEST_F(StreamBlockingTest, NoackWaiterCreatesNoPendingEntries) {
    Run({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
    auto a = Blocked({"XREADGROUP", "GROUP", "g", "alice", "NOACK", "BLOCK", "0", "STREAMS", "s", ">"}, 1);
    ASSERT_TRUE(a);
    Run({"XADD", "s", "1-1", "f", "v"});
    EXPECT_TRUE(a->Expect("*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n"));
    // NOACK moves the group on to 1-1 without leaving anything to acknowledge.
    EXPECT_EQ(Run({"XPENDING", "s", "g"}), "[:0, (nil), (nil), (nil)]");
    EXPECT_EQ(Run({"XINFO", "GROUPS", "s"}),
              "[[\"name\", \"g\", \"consumers\", :1, \"pending\", :0, \"last-delivered-id\", \"1-1\"]]");
}

TEST_F(StreamBlockingTest, AWakeUpServesAtMostAThousandEntries) {
    Run({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
    for (int i = 1; i <= 1500; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
    // Moves the group to 1500-0. With a backlog, the read below would return at once and not
    // block.
    Run({"XGROUP", "SETID", "s", "g", "$"});
    auto a = Blocked({"XREADGROUP", "GROUP", "g", "alice", "BLOCK", "0", "STREAMS", "s", ">"}, 1);
    ASSERT_TRUE(a);
    // The group goes back while the reader waits: the next entry wakes it
    // with the backlog, but no more than 1000 of it.
    Run({"XGROUP", "SETID", "s", "g", "0"});
    Run({"XADD", "s", "1501-0", "f", "v"});
    // 1501 entries are now due. The expected bytes stop after the count of 1000 and the first ID;
    // XINFO below confirms where delivery ended.
    EXPECT_TRUE(a->Expect("*1\r\n*2\r\n$1\r\ns\r\n*1000\r\n*2\r\n$3\r\n1-0\r\n"));
    WaitBlocked(0);
    EXPECT_EQ(
        Run({"XINFO", "GROUPS", "s"}),
        "[[\"name\", \"g\", \"consumers\", :1, \"pending\", :1000, \"last-delivered-id\", \"1000-0\"]]");
}

TEST_F(StreamBlockingTest, OtherTypesDoNotWakeStreamReaders) {
    auto a = Blocked({"XREAD", "BLOCK", "0", "STREAMS", "k", "$"}, 1);
    ASSERT_TRUE(a);
    Run({"SET", "k", "v"});
    // XADD on a string would fail with a type error, so the key has to go before the stream is
    // made.
    Run({"DEL", "k"});
    // WaitBlocked(1) passes as soon as it sees one waiter, so the pause gives a wrong wake-up time
    // to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WaitBlocked(1);
    Run({"XADD", "k", "1-1", "f", "v"});
    EXPECT_TRUE(a->Expect("*1\r\n*2\r\n$1\r\nk\r\n*1\r\n"));
}

TEST_F(StreamBlockingTest, InsideATransactionNothingBlocks) {
    EXPECT_EQ(Run({"MULTI"}), "+OK");
    EXPECT_EQ(Run({"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}), "+QUEUED");
    EXPECT_EQ(Run({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}), "+QUEUED");
    // BLOCK 0 would wait without end, but inside EXEC the empty read gives nil at once and the
    // absent group gives an error.
    EXPECT_EQ(Run({"EXEC"}),
              "[(nil), -NOGROUP No such key 's' or consumer group 'g' in XREADGROUP with GROUP option]");
    Run({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Request({"MULTI"}) +
                          Request({"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}) +
                          Request({"EXEC"})));
    // The one result in EXEC's array is the null array, not a null bulk string.
    EXPECT_TRUE(raw->Expect("+OK\r\n+QUEUED\r\n*1\r\n*-1\r\n"));
}

TEST_F(StreamBlockingTest, XsetidTouchesWatchedKeys) {
    Run({"XADD", "s", "1-0", "f", "v"});
    auto other = Connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(Run({"WATCH", "s"}), "+OK");
    // XSETID moves only the last ID and touches no entry, yet it counts as a change to the key, so
    // EXEC gives nil.
    EXPECT_EQ(Show(CommandArgv(other.get(), {"XSETID", "s", "5-0"}).get()), "+OK");
    EXPECT_EQ(Run({"MULTI"}), "+OK");
    EXPECT_EQ(Run({"XLEN", "s"}), "+QUEUED");
    EXPECT_EQ(Run({"EXEC"}), "(nil)");
    // Group reads change no key for WATCH.
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    // EXEC dropped the earlier watch. XGROUP CREATE comes before this new one so that only the
    // group read falls in the watched period.
    EXPECT_EQ(Run({"WATCH", "s"}), "+OK");
    Show(CommandArgv(other.get(), {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}).get());
    EXPECT_EQ(Run({"MULTI"}), "+OK");
    EXPECT_EQ(Run({"XLEN", "s"}), "+QUEUED");
    EXPECT_EQ(Run({"EXEC"}), "[:1]");
}

TEST_F(StreamBlockingTest, KeyspaceEventsArePublished) {
    // E selects the keyevent channels and t the stream events.
    EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "Et"}), "+OK");
    auto sub = Raw();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->Send(Request({"SUBSCRIBE", "__keyevent@0__:xadd", "__keyevent@0__:xtrim"})));
    // Reading both confirmations first ensures that the subscription is active before XADD runs.
    EXPECT_TRUE(sub->Expect("*3\r\n$9\r\nsubscribe\r\n$19\r\n__keyevent@0__:xadd\r\n:1\r\n"
                            "*3\r\n$9\r\nsubscribe\r\n$20\r\n__keyevent@0__:xtrim\r\n:2\r\n"));
    // MAXLEN 0 removes the entry as soon as it is added, so one command publishes both events,
    // xadd first.
    Run({"XADD", "s", "MAXLEN", "0", "1-1", "f", "v"});
    EXPECT_TRUE(sub->Expect("*3\r\n$7\r\nmessage\r\n$19\r\n__keyevent@0__:xadd\r\n$1\r\ns\r\n"
                            "*3\r\n$7\r\nmessage\r\n$20\r\n__keyevent@0__:xtrim\r\n$1\r\ns\r\n"));
}

} // namespace
