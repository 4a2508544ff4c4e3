// BZPOPMIN and BZPOPMAX end to end on raw connections: immediate pops,
// waiters served by a later ZADD in arrival order with the end each asked
// for, waits on several keys, time-outs and their errors.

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

// A command in the multi-bulk encoding.
std::string Req(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class ZsetBlockingTest : public keldotest::ConnectedServerTest {
protected:
    // A raw connection that sent args and now waits for the reply.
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

TEST_F(ZsetBlockingTest, ImmediatePopsAndErrors) {
    Check({
        {{"ZADD", "b", "1", "x", "2", "y"}, ":2"},
        {{"BZPOPMIN", "a", "b", "0"}, "[\"b\", \"x\", \"1\"]"},
        {{"BZPOPMAX", "b", "0"}, "[\"b\", \"y\", \"2\"]"},
        {{"EXISTS", "b"}, ":0"},
        {{"BZPOPMIN", "a", "-1"}, "-ERR timeout is negative"},
        {{"BZPOPMIN", "a", "soon"}, "-ERR timeout is not a float or out of range"},
        {{"SET", "s", "v"}, "+OK"},
        {{"ZADD", "z", "1", "m"}, ":1"},
        {{"BZPOPMAX", "s", "z", "0"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"ZCARD", "z"}, ":1"},
    });
}

TEST_F(ZsetBlockingTest, WaitersAreServedInOrderWithTheirOwnEnd) {
    auto first = Waiter({"BZPOPMAX", "z", "0"});
    ASSERT_EQ(WaitBlocked(1), 1);
    auto second = Waiter({"BZPOPMIN", "other", "z", "0"});
    ASSERT_EQ(WaitBlocked(2), 2);
    auto third = Waiter({"BZPOPMIN", "z", "0"});
    ASSERT_EQ(WaitBlocked(3), 3);

    EXPECT_EQ(Run({"ZADD", "z", "1", "a", "2", "b"}), ":2");
    EXPECT_TRUE(first->Expect("*3\r\n$1\r\nz\r\n$1\r\nb\r\n$1\r\n2\r\n"));
    EXPECT_TRUE(second->Expect("*3\r\n$1\r\nz\r\n$1\r\na\r\n$1\r\n1\r\n"));
    EXPECT_EQ(WaitBlocked(1), 1);
    EXPECT_EQ(third->ReadAvailable(milliseconds(100)), "");
    EXPECT_EQ(Run({"EXISTS", "z"}), ":0");

    // The second no longer waits on "other".
    EXPECT_EQ(Run({"ZADD", "other", "5", "kept"}), ":1");
    EXPECT_EQ(Run({"ZCARD", "other"}), ":1");

    EXPECT_EQ(Run({"ZINCRBY", "z", "0.25", "c"}), "\"0.25\"");
    EXPECT_TRUE(third->Expect("*3\r\n$1\r\nz\r\n$1\r\nc\r\n$4\r\n0.25\r\n"));
    EXPECT_EQ(WaitBlocked(0), 0);

    // A served connection goes on with its next command.
    ASSERT_TRUE(first->Send(Req({"ZPOPMIN", "other"})));
    EXPECT_TRUE(first->Expect("*2\r\n$4\r\nkept\r\n$1\r\n5\r\n"));
}

TEST_F(ZsetBlockingTest, TimeOutWithTheNullArray) {
    auto w = Waiter({"BZPOPMIN", "z", "0.1"});
    ASSERT_EQ(WaitBlocked(1), 1);
    EXPECT_TRUE(w->Expect("*-1\r\n"));
    EXPECT_EQ(WaitBlocked(0), 0);
    // Nothing is left waiting on the key.
    EXPECT_EQ(Run({"ZADD", "z", "1", "a"}), ":1");
    EXPECT_EQ(Run({"ZCARD", "z"}), ":1");
}

} // namespace

namespace {

class ZsetProtocolTest : public keldotest::ConnectedServerTest {};

// Inside MULTI nothing may block: a pop with nothing to pop answers the null
// array at once.
TEST_F(ZsetProtocolTest, BlockingPopInsideMultiDoesNotBlock) {
    Check({
        {{"MULTI"}, "+OK"},
        {{"BZPOPMIN", "a", "b", "0"}, "+QUEUED"},
        {{"ZADD", "b", "1", "x"}, "+QUEUED"},
        {{"BZPOPMAX", "a", "b", "0"}, "+QUEUED"},
        {{"EXEC"}, "[(nil), :1, [\"b\", \"x\", \"1\"]]"},
    });
}

// KWP3 replies end to end: doubles, nested score pairs, the pops' shapes.
TEST_F(ZsetProtocolTest, Kwp3Shapes) {
    auto c3 = Connect(3);
    ASSERT_TRUE(c3);
    auto run3 = [&](const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c3.get(), args).get());
    };
    EXPECT_EQ(run3({"ZADD", "z", "0.1", "a", "3.0", "b", "5", "c"}), ":3");
    EXPECT_EQ(run3({"ZSCORE", "z", "a"}), ",0.10000000000000001");
    EXPECT_EQ(run3({"ZSCORE", "z", "b"}), ",3");
    EXPECT_EQ(run3({"ZRANGE", "z", "0", "1", "WITHSCORES"}), "[[\"a\", ,0.10000000000000001], [\"b\", ,3]]");
    EXPECT_EQ(run3({"ZUNION", "1", "z", "WITHSCORES"}),
              "[[\"a\", ,0.10000000000000001], [\"b\", ,3], [\"c\", ,5]]");
    EXPECT_EQ(run3({"ZRANDMEMBER", "z", "-1", "WITHSCORES"}).substr(0, 2), "[[");
    EXPECT_EQ(run3({"ZPOPMIN", "z"}), "[\"a\", ,0.10000000000000001]");
    EXPECT_EQ(run3({"ZPOPMIN", "z", "1"}), "[[\"b\", ,3]]");
    EXPECT_EQ(run3({"BZPOPMAX", "z", "0"}), "[\"z\", \"c\", ,5]");
    EXPECT_EQ(run3({"ZSCORE", "z", "a"}), "(nil)");
    // The same pops in KWP2 are flat.
    Check({
        {{"ZADD", "z", "1", "a", "2", "b"}, ":2"},
        {{"ZPOPMIN", "z", "1"}, "[\"a\", \"1\"]"},
        {{"ZPOPMIN", "z"}, "[\"b\", \"2\"]"},
    });
}

} // namespace
