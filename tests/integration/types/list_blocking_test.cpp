// Blocking list commands end to end, on raw connections: time-outs and their
// argument errors, arrival order of waiters, waits on several keys, a
// destination of the wrong type, waiters that disconnect, the INFO counters,
// and the `timeout` option closing idle clients but not blocked ones.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::RawConnection;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A command in the multi-bulk encoding.
std::string Req(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class ListBlockingTest : public keldotest::ConnectedServerTest {
protected:
    // A raw connection that sent args and is now waiting for the reply.
    std::unique_ptr<RawConnection> Waiter(const std::vector<std::string> &args) {
        auto raw = Raw();
        if (raw && !raw->Send(Req(args))) return nullptr;
        return raw;
    }

    // The blocked_clients figure of INFO, once it equals want (bounded wait).
    long long WaitBlocked(long long want) {
        return keldotest::WaitInfoField(c_.get(), "clients", "blocked_clients", want);
    }
};

TEST_F(ListBlockingTest, TimeoutsAndTheirErrors) {
    Check({
        {{"BLPOP", "k", "-1"}, "-ERR timeout is negative"},
        {{"BLPOP", "k", "abc"}, "-ERR timeout is not a float or out of range"},
        {{"BRPOP", "k", "1e400"}, "-ERR timeout is out of range"},
        // Deadlines beyond the clock's range are refused, never wrapped.
        {{"BLPOP", "k", "9223372036854775807"}, "-ERR timeout is out of range"},
        {{"BLMOVE", "k", "d", "LEFT", "RIGHT", "9223372036854775"}, "-ERR timeout is out of range"},
        {{"BRPOPLPUSH", "k", "d", "-0.5"}, "-ERR timeout is negative"},
        {{"BLMOVE", "k", "d", "UP", "RIGHT", "0"}, "-ERR syntax error"},
    });
    EXPECT_EQ(WaitBlocked(0), 0);

    for (const char *cmd : {"BLPOP", "BRPOPLPUSH"}) {
        std::vector<std::string> args = {cmd, "k"};
        if (std::string(cmd) == "BRPOPLPUSH") args.push_back("d");
        args.push_back("0.5");
        auto start = Clock::now();
        auto w = Waiter(args);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->Expect("*-1\r\n", milliseconds(3000))) << cmd;
        auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        EXPECT_GE(ms, 450) << cmd;
        EXPECT_LT(ms, 2000) << cmd;
    }
    EXPECT_EQ(WaitBlocked(0), 0);
}

TEST_F(ListBlockingTest, WaitersAreServedInArrivalOrder) {
    auto first = Waiter({"BLPOP", "q", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    auto second = Waiter({"BRPOP", "q", "0"});
    ASSERT_EQ(WaitBlocked(2), 2);
    auto info = keldotest::ReplyText(keldotest::Command(c_.get(), "INFO clients"));
    EXPECT_EQ(keldotest::InfoField(info, "clients_in_timeout_table"), 0);

    // One element serves the first waiter only.
    EXPECT_EQ(Run({"RPUSH", "q", "1"}), ":1");
    EXPECT_TRUE(first->Expect("*2\r\n$1\r\nq\r\n$1\r\n1\r\n"));
    EXPECT_EQ(WaitBlocked(1), 1);
    EXPECT_EQ(second->ReadAvailable(milliseconds(100)), "");
    EXPECT_EQ(Run({"EXISTS", "q"}), ":0");

    EXPECT_EQ(Run({"RPUSH", "q", "2", "3"}), ":2");
    EXPECT_TRUE(second->Expect("*2\r\n$1\r\nq\r\n$1\r\n3\r\n"));
    EXPECT_EQ(Run({"LRANGE", "q", "0", "-1"}), "[\"2\"]");

    // The served connection goes on with its next command.
    ASSERT_TRUE(first->Send(Req({"LPOP", "q"})));
    EXPECT_TRUE(first->Expect("$1\r\n2\r\n"));
    EXPECT_EQ(WaitBlocked(0), 0);
}

TEST_F(ListBlockingTest, AWaiterOnSeveralKeysIsServedByTheFirstReady) {
    // A list that already has data answers at once, whichever position.
    Check({{{"RPUSH", "b", "x", "y"}, ":2"}});
    auto now = Waiter({"BLPOP", "a", "b", "0"});
    EXPECT_TRUE(now->Expect("*2\r\n$1\r\nb\r\n$1\r\nx\r\n"));

    auto w = Waiter({"BRPOP", "a", "c", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    EXPECT_EQ(Run({"LPUSH", "c", "1"}), ":1");
    EXPECT_TRUE(w->Expect("*2\r\n$1\r\nc\r\n$1\r\n1\r\n"));
    EXPECT_EQ(WaitBlocked(0), 0);
    // It no longer waits on a.
    EXPECT_EQ(Run({"LPUSH", "a", "kept"}), ":1");
    EXPECT_EQ(Run({"LLEN", "a"}), ":1");
}

TEST_F(ListBlockingTest, MovesWaitForTheSource) {
    auto w = Waiter({"BLMOVE", "src", "dst", "RIGHT", "LEFT", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    EXPECT_EQ(Run({"RPUSH", "src", "a", "b"}), ":2");
    EXPECT_TRUE(w->Expect("$1\r\nb\r\n"));
    Check({
        {{"LRANGE", "src", "0", "-1"}, "[\"a\"]"},
        {{"LRANGE", "dst", "0", "-1"}, "[\"b\"]"},
    });
    // Source and destination may be the same list.
    auto self = Waiter({"BRPOPLPUSH", "ring", "ring", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    EXPECT_EQ(Run({"RPUSH", "ring", "1", "2"}), ":2");
    EXPECT_TRUE(self->Expect("$1\r\n2\r\n"));
    EXPECT_EQ(Run({"LRANGE", "ring", "0", "-1"}), "[\"2\", \"1\"]");
}

TEST_F(ListBlockingTest, WrongTypeDestinationEndsThatWaitAndServesTheNext) {
    Check({{{"SET", "notalist", "v"}, "+OK"}});
    auto bad = Waiter({"BLMOVE", "src", "notalist", "LEFT", "LEFT", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    auto good = Waiter({"BLPOP", "src", "0"});
    ASSERT_EQ(WaitBlocked(2), 2);

    EXPECT_EQ(Run({"RPUSH", "src", "e"}), ":1");
    EXPECT_TRUE(bad->Expect("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"));
    EXPECT_TRUE(good->Expect("*2\r\n$3\r\nsrc\r\n$1\r\ne\r\n"));
    EXPECT_EQ(WaitBlocked(0), 0);
    EXPECT_EQ(Run({"GET", "notalist"}), "\"v\"");

    // Alone, it gets the error and the element stays in the source.
    bad = Waiter({"BRPOPLPUSH", "src", "notalist", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    EXPECT_EQ(Run({"RPUSH", "src", "f"}), ":1");
    EXPECT_TRUE(bad->Expect("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"));
    EXPECT_EQ(WaitBlocked(0), 0);
    EXPECT_EQ(Run({"LRANGE", "src", "0", "-1"}), "[\"f\"]");
    // The connection is usable again.
    ASSERT_TRUE(bad->Send(Req({"LLEN", "src"})));
    EXPECT_TRUE(bad->Expect(":1\r\n"));
}

TEST_F(ListBlockingTest, AWaiterThatDisconnectsLeavesTheElement) {
    auto gone = Waiter({"BLPOP", "k", "j", "100"});
    ASSERT_EQ(WaitBlocked(1), 1);
    gone->Close();
    EXPECT_EQ(WaitBlocked(0), 0);
    auto info = keldotest::ReplyText(keldotest::Command(c_.get(), "INFO clients"));
    EXPECT_EQ(keldotest::InfoField(info, "clients_in_timeout_table"), 0);
    EXPECT_EQ(Run({"RPUSH", "k", "v"}), ":1");
    EXPECT_EQ(Run({"LLEN", "k"}), ":1");
}

class ListIdleTimeoutTest : public keldotest::ServerTest {};

// The time limit is set once both clients are in, so that a busy machine
// cannot leave one of them idle for the limit before its first request is
// read. The idle one is closed, and not before the limit since its request;
// the blocked one stays.
TEST_F(ListIdleTimeoutTest, IdleClientsCloseButBlockedOnesStay) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    auto idle = Raw();
    auto blocked = Raw();
    ASSERT_TRUE(c && idle && blocked);
    auto start = Clock::now();
    ASSERT_TRUE(idle->Send(Req({"PING"})));
    EXPECT_TRUE(idle->Expect("+PONG\r\n"));
    ASSERT_TRUE(blocked->Send(Req({"BLPOP", "k", "0"})));
    ASSERT_EQ(keldotest::WaitInfoField(c.get(), "clients", "blocked_clients", 1), 1);
    EXPECT_EQ(keldotest::Show(Cmd(c, "CONFIG SET timeout 1").get()), "+OK");
    c.reset();

    EXPECT_TRUE(idle->ExpectClosed(keldotest::kWaitBound));
    EXPECT_GT(Clock::now() - start, milliseconds(1000));
    // Still there well past the limit, and served when data comes.
    std::this_thread::sleep_for(milliseconds(1500));
    c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(keldotest::Show(Cmd(c, "RPUSH k v").get()), ":1");
    EXPECT_TRUE(blocked->Expect("*2\r\n$1\r\nk\r\n$1\r\nv\r\n"));
}

} // namespace
