// Sorted-set command handlers run directly on a fake client: the exact KWP2
// and KWP3 bytes of their replies, the keyspace events they fire, whether
// they count as changes (and so propagate), and plain sets as inputs of the
// multi-key operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/zset/t_zset.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Filled by the event hook in firing order, as "event:key". It lives outside the fixture because
// the hook is a plain function.
std::vector<std::string> events;

// Decoding gives integer-encoded strings a readable sds; the extra reference is released after the
// copy.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + text(key));
}

// Calls handlers directly, without the checks and propagation of processCommand. The growth of
// server.dirty therefore stands for "this command would propagate".
class ZsetCommandsTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server.zset_max_ziplist_entries = 128;
        server.zset_max_ziplist_value = 64;
        // One client serves the whole test, so its database carries over from one Run to the next.
        c_ = fakeClient();
        events.clear();
        keyspaceEventHook = captureEvent;
    }

    // Runs one command through its handler in protocol kwp; returns the
    // reply bytes. dirty_ is how much the change counter grew.
    std::string Run(const Strings &args, int kwp = 2) {
        keldotest::replyClear(c_);
        c_->kwp = kwp;
        // Allocated with zmalloc and not freed here, because the client takes over the vector and
        // the references in it.
        robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
        // Also resolves the command from the first argument, which is what sets the c_->cmd called
        // below.
        replaceClientCommandVector(c_, (int)args.size(), argv);
        // The counter is never reset, so the change is measured as a difference.
        long long dirty = server.dirty;
        c_->cmd->proc(c_);
        dirty_ = server.dirty - dirty;
        return keldotest::replyOutput(c_);
    }

    client *c_ = nullptr;
    long long dirty_ = 0;
};

TEST_F(ZsetCommandsTest, RepliesInBothProtocols) {
    // The cases run in order on one key: the first creates a, b and c, and the later ones leave
    // those scores alone (ZINCRBY adds 0, XX adds nothing). Scores print with 17 significant
    // digits, so 0.1 becomes the 19 characters of 0.10000000000000001.
    struct Case {
        Strings args;
        std::string kwp2, kwp3;
    } cases[] = {
        {{"ZADD", "z", "0.1", "a", "3", "b", "5", "c"}, ":3\r\n", ":3\r\n"},
        {{"ZSCORE", "z", "a"}, "$19\r\n0.10000000000000001\r\n", ",0.10000000000000001\r\n"},
        {{"ZSCORE", "z", "b"}, "$1\r\n3\r\n", ",3\r\n"},
        {{"ZSCORE", "z", "x"}, "$-1\r\n", "_\r\n"},
        {{"ZRANK", "missing", "x"}, "$-1\r\n", "_\r\n"},
        {{"ZADD", "z", "XX", "INCR", "1", "x"}, "$-1\r\n", "_\r\n"},
        {{"ZINCRBY", "z", "0", "b"}, "$1\r\n3\r\n", ",3\r\n"},
        {{"ZMSCORE", "z", "b", "x"}, "*2\r\n$1\r\n3\r\n$-1\r\n", "*2\r\n,3\r\n_\r\n"},
        {{"ZRANGE", "z", "0", "1", "WITHSCORES"},
         "*4\r\n$1\r\na\r\n$19\r\n0.10000000000000001\r\n$1\r\nb\r\n$1\r\n3\r\n",
         "*2\r\n*2\r\n$1\r\na\r\n,0.10000000000000001\r\n*2\r\n$1\r\nb\r\n,3\r\n"},
        {{"ZRANGEBYSCORE", "z", "(1", "+inf", "WITHSCORES"},
         "*4\r\n$1\r\nb\r\n$1\r\n3\r\n$1\r\nc\r\n$1\r\n5\r\n",
         "*2\r\n*2\r\n$1\r\nb\r\n,3\r\n*2\r\n$1\r\nc\r\n,5\r\n"},
        {{"ZRANGEBYSCORE", "z", "(1", "+inf"},
         "*2\r\n$1\r\nb\r\n$1\r\nc\r\n",
         "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZUNION", "1", "z", "WITHSCORES"},
         "*6\r\n$1\r\na\r\n$19\r\n0.10000000000000001\r\n$1\r\nb\r\n$1\r\n3\r\n$1\r\nc\r\n$1\r\n5\r\n",
         "*3\r\n*2\r\n$1\r\na\r\n,0.10000000000000001\r\n*2\r\n$1\r\nb\r\n,3\r\n*2\r\n$1\r\nc\r\n,5\r\n"},
        {{"ZINTER", "1", "z"},
         "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n",
         "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANDMEMBER", "z", "-2", "WITHSCORES"}, "", ""}, // shape checked below
    };
    for (int kwp : {2, 3}) {
        // Starts each protocol from an absent key; otherwise the first ZADD would answer 0 instead
        // of 3 in the second pass.
        Run({"DEL", "z"});
        for (const Case &c : cases) {
            std::string out = Run(c.args, kwp);
            // An empty expectation marks a random reply: the command is run, but its bytes are not
            // compared.
            if (c.kwp2.empty()) continue;
            std::string cmd;
            for (auto &a : c.args) cmd += a + " ";
            EXPECT_EQ(out, kwp == 2 ? c.kwp2 : c.kwp3) << cmd << "kwp " << kwp;
        }
    }
    // The pops: without a count flat in both protocols, with a count nested
    // in KWP3.
    Run({"ZADD", "p", "1", "a", "2", "b", "3", "c", "4", "d"});
    // Each pop works on what the previous one left: a and then b from the low end, d and then c
    // from the high end.
    EXPECT_EQ(Run({"ZPOPMIN", "p"}, 3), "*2\r\n$1\r\na\r\n,1\r\n");
    EXPECT_EQ(Run({"ZPOPMIN", "p", "1"}, 3), "*1\r\n*2\r\n$1\r\nb\r\n,2\r\n");
    EXPECT_EQ(Run({"ZPOPMAX", "p", "1"}, 2), "*2\r\n$1\r\nd\r\n$1\r\n4\r\n");
    EXPECT_EQ(Run({"ZPOPMAX", "p"}, 2), "*2\r\n$1\r\nc\r\n$1\r\n3\r\n");
    // Random members with scores: four flat elements in KWP2, two pairs in KWP3.
    Run({"ZADD", "r", "1", "a", "2", "b"});
    // The order of the members is random, so only the array header is fixed.
    EXPECT_EQ(Run({"ZRANDMEMBER", "r", "2", "WITHSCORES"}, 2).substr(0, 4), "*4\r\n");
    std::string three = Run({"ZRANDMEMBER", "r", "2", "WITHSCORES"}, 3);
    // A count equal to the set's size returns both members once, in either order.
    EXPECT_TRUE(three == "*2\r\n*2\r\n$1\r\na\r\n,1\r\n*2\r\n$1\r\nb\r\n,2\r\n" ||
                three == "*2\r\n*2\r\n$1\r\nb\r\n,2\r\n*2\r\n$1\r\na\r\n,1\r\n")
        << three;
    // A negative count allows repeats, so a set of two members still yields three pairs.
    EXPECT_EQ(Run({"ZRANDMEMBER", "r", "-3", "WITHSCORES"}, 3).substr(0, 8), "*3\r\n*2\r\n");
}

TEST_F(ZsetCommandsTest, EventsAndChanges) {
    // The rows form one sequence and depend on their order. After ZREM, z holds c 3, a 6 and d 9;
    // the score and rank removals then take c and a, so the stores that follow copy the single
    // member d.
    struct Case {
        Strings args;
        // In firing order: when a removal empties the key, "del" follows the command's own event.
        Strings events;
        // Removals count members, and a store or the deletion of its destination counts 1. With CH
        // row 5 a, 9 d, one score changes and one member is new, giving 2. Adding -inf to inf
        // would give NaN, so that row changes nothing.
        long long dirty;
    } cases[] = {
        {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}, {"zadd:z"}, 3},
        {{"ZADD", "z", "1", "a"}, {}, 0},
        {{"ZADD", "z", "XX", "1", "new"}, {}, 0},
        {{"ZADD", "missing", "XX", "1", "a"}, {}, 0},
        {{"ZADD", "z", "CH", "5", "a", "9", "d"}, {"zadd:z"}, 2},
        {{"ZINCRBY", "z", "1", "a"}, {"zincr:z"}, 1},
        {{"ZADD", "z", "inf", "top"}, {"zadd:z"}, 1},
        {{"ZINCRBY", "z", "-inf", "top"}, {}, 0},
        {{"ZREM", "z", "x"}, {}, 0},
        {{"ZREM", "z", "top", "b"}, {"zrem:z"}, 2},
        {{"ZREMRANGEBYSCORE", "z", "100", "200"}, {}, 0},
        {{"ZREMRANGEBYSCORE", "z", "3", "3"}, {"zremrangebyscore:z"}, 1},
        {{"ZREMRANGEBYRANK", "z", "0", "0"}, {"zremrangebyrank:z"}, 1},
        {{"ZUNIONSTORE", "u", "1", "z"}, {"zunionstore:u"}, 1},
        {{"ZINTERSTORE", "u", "2", "z", "missing"}, {"del:u"}, 1},
        {{"ZINTERSTORE", "u", "2", "z", "missing"}, {}, 0},
        {{"ZDIFFSTORE", "u", "1", "z"}, {"zdiffstore:u"}, 1},
        {{"ZRANGESTORE", "r", "z", "0", "-1"}, {"zrangestore:r"}, 1},
        {{"ZRANGESTORE", "r", "missing", "0", "-1"}, {"del:r"}, 1},
        {{"ZREMRANGEBYLEX", "u", "-", "+"}, {"zremrangebylex:u", "del:u"}, 1},
        {{"ZADD", "p", "1", "a", "2", "b", "3", "c"}, {"zadd:p"}, 3},
        {{"ZPOPMIN", "p", "0"}, {}, 0},
        {{"ZPOPMAX", "p", "10"}, {"zpopmax:p", "del:p"}, 3},
        {{"ZADD", "q", "1", "a", "2", "b"}, {"zadd:q"}, 2},
        {{"ZPOPMIN", "q"}, {"zpopmin:q"}, 1},
        {{"ZREM", "q", "b", "never-looked-at"}, {"zrem:q", "del:q"}, 1},
    };
    for (const Case &c : cases) {
        // Only the recording is cleared between rows; the keys must survive for the next one.
        events.clear();
        Run(c.args);
        std::string cmd;
        for (auto &a : c.args) cmd += a + " ";
        EXPECT_EQ(events, c.events) << cmd;
        EXPECT_EQ(dirty_, c.dirty) << cmd;
    }
}

// Plain sets join the multi-key operations with every member scored 1.
TEST_F(ZsetCommandsTest, PlainSetsAsInputs) {
    robj *is = createIntsetObject();
    // intsetAdd may reallocate the set, so its result has to be stored back each time.
    for (int64_t v : {1, 2, 30}) is->ptr = intsetAdd((intset *)is->ptr, v, NULL);
    robj *hs = createSetObject();
    // The dict takes ownership of each new sds, and a NULL value makes it a plain set.
    for (const char *m : {"x", "2", "y"}) dictAdd((dict *)hs->ptr, sdsnew(m), NULL);
    robj *key = createStringObject("iset", 4);
    // The database takes over the reference to the value, while the key's own reference is
    // released here. Going through dbAdd lets the test choose each set's encoding.
    dbAdd(c_->db, key, is);
    decrRefCount(key);
    key = createStringObject("hset", 4);
    dbAdd(c_->db, key, hs);
    decrRefCount(key);
    Run({"ZADD", "z", "5", "x", "7", "2", "9", "zz"});
    ASSERT_EQ(c_->db->id, 0);

    // Sums with 1 for each hset member: y is 1, x is 1 + 5 = 6, "2" is 1 + 7 = 8, and zz keeps its
    // 9. The reply is ordered by these sums.
    EXPECT_EQ(
        Run({"ZUNION", "2", "hset", "z", "WITHSCORES"}),
        "*8\r\n$1\r\ny\r\n$1\r\n1\r\n$1\r\nx\r\n$1\r\n6\r\n$1\r\n2\r\n$1\r\n8\r\n$2\r\nzz\r\n$1\r\n9\r\n");
    // Only "2" is in all three, scoring 1 + 7 + 1 = 9. It is an integer in iset and a string in
    // the others, so the match must be by text.
    EXPECT_EQ(Run({"ZINTER", "3", "iset", "z", "hset", "WITHSCORES"}), "*2\r\n$1\r\n2\r\n$1\r\n9\r\n");
    // Weights apply to the implied score: 1 * 3 + 1 * 4 = 7.
    EXPECT_EQ(Run({"ZINTER", "2", "iset", "hset", "WEIGHTS", "3", "4", "WITHSCORES"}),
              "*2\r\n$1\r\n2\r\n$1\r\n7\r\n");
    // Scores come from the first input, so 1 and 30 keep the implied 1; equal scores fall back to
    // member order.
    EXPECT_EQ(Run({"ZDIFF", "2", "iset", "z", "WITHSCORES"}),
              "*4\r\n$1\r\n1\r\n$1\r\n1\r\n$2\r\n30\r\n$1\r\n1\r\n");
    // iset removes "2" and hset removes x, leaving zz.
    EXPECT_EQ(Run({"ZDIFF", "3", "z", "iset", "hset"}), "*1\r\n$2\r\nzz\r\n");
    // The union is 1, 2, 30, x and y. Only "2" is in both sets, so with score 2 it ranks last in
    // the check below.
    EXPECT_EQ(Run({"ZUNIONSTORE", "dst", "2", "iset", "hset"}), ":5\r\n");
    EXPECT_EQ(Run({"ZRANGE", "dst", "-1", "-1", "WITHSCORES"}), "*2\r\n$1\r\n2\r\n$1\r\n2\r\n");
    // Sets are accepted only by these operations.
    EXPECT_EQ(Run({"ZRANGE", "iset", "0", "-1"}),
              "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
}

// A sorted set with no member (of either encoding) is never stored, but a
// command that meets one answers as for a missing key instead of reading a
// member that is not there.
TEST_F(ZsetCommandsTest, ZeroMemberSetsReadAsMissing) {
    // "K" is a placeholder, replaced below by the empty set's key or by an absent one. No store
    // command here has a member to write to d.
    const std::vector<Strings> commands = {
        {"ZCARD", "K"},
        {"ZSCORE", "K", "a"},
        {"ZMSCORE", "K", "a"},
        {"ZRANK", "K", "a"},
        {"ZREVRANK", "K", "a"},
        {"ZRANGE", "K", "0", "-1", "WITHSCORES"},
        {"ZREVRANGE", "K", "0", "-1"},
        {"ZRANGEBYSCORE", "K", "-inf", "+inf"},
        {"ZREVRANGEBYSCORE", "K", "+inf", "-inf"},
        {"ZRANGEBYLEX", "K", "-", "+"},
        {"ZREVRANGEBYLEX", "K", "+", "-"},
        {"ZCOUNT", "K", "-inf", "+inf"},
        {"ZLEXCOUNT", "K", "-", "+"},
        {"ZSCAN", "K", "0"},
        {"ZRANDMEMBER", "K"},
        {"ZRANDMEMBER", "K", "1"},
        {"ZRANDMEMBER", "K", "-1"},
        {"ZRANDMEMBER", "K", "3"},
        {"ZRANDMEMBER", "K", "-3", "WITHSCORES"},
        {"ZRANDMEMBER", "K", "2", "WITHSCORES"},
        {"ZPOPMIN", "K"},
        {"ZPOPMAX", "K", "3"},
        {"ZUNION", "1", "K", "WITHSCORES"},
        {"ZINTER", "1", "K"},
        {"ZDIFF", "1", "K"},
        {"ZREMRANGEBYRANK", "K", "0", "-1"},
        {"ZREMRANGEBYSCORE", "K", "-inf", "+inf"},
        {"ZREMRANGEBYLEX", "K", "-", "+"},
        {"ZREM", "K", "a"},
        {"ZUNIONSTORE", "d", "1", "K"},
        {"ZDIFFSTORE", "d", "1", "K"},
        {"ZRANGESTORE", "d", "K", "0", "-1"},
    };
    for (bool compact : {false, true}) {
        // Removes the one-member set that the previous encoding's pass left behind.
        Run({"DEL", "z"});
        robj *zero = compact ? createZsetZiplistObject() : createZsetObject();
        robj *key = createStringObject("z", 1);
        // Inserted directly, since no command would store a set without members.
        dbAdd(c_->db, key, zero);
        decrRefCount(key);
        for (int kwp : {2, 3}) {
            for (const Strings &cmd : commands) {
                // Two copies of the same command, differing only in the key they name.
                Strings on_zero = cmd, on_missing = cmd;
                std::string shown;
                for (size_t j = 0; j < cmd.size(); j++) {
                    if (cmd[j] != "K") continue;
                    on_zero[j] = "z";
                    on_missing[j] = "missing";
                }
                for (auto &a : cmd) shown += a + " ";
                // The missing key's own reply is the expectation, so one table covers both
                // protocols without spelling out any bytes.
                EXPECT_EQ(Run(on_zero, kwp), Run(on_missing, kwp))
                    << shown << (compact ? "compact" : "skiplist") << ", kwp " << kwp;
            }
        }
        // After all those commands, an add to z must still give an ordinary set with exactly one
        // member.
        EXPECT_EQ(Run({"ZADD", "z", "1", "a"}), ":1\r\n");
        EXPECT_EQ(Run({"ZRANGE", "z", "0", "-1"}), "*1\r\n$1\r\na\r\n");
    }
}

} // namespace
