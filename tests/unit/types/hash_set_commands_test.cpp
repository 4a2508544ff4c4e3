// What the hash and set commands hand on for propagation (their argument
// vector after the handler, the extra operations they queue, whether they
// suppress their own) and the keyspace events they fire.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Keyspace events as "event:key" in firing order. The hook is a plain function with no fixture to
// write to, so the list lives at file level; SetUp empties it for each test.
std::vector<std::string> events;

// Text of a string object, integer-encoded ones included. getDecodedObject hands back a reference
// that must be released, and the explicit length keeps zero bytes in the copy.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + text(key));
}

class HashSetCommandsTest : public keldotest::ServerTest {
protected:
    // The base runs first because it prepares the server state the rest builds on. The limits
    // decide which encodings the tests meet: 100 integers stay below 512 and remain an intset,
    // while names such as "m0" need a hash table.
    void SetUp() override {
        ServerTest::SetUp();
        server.hash_max_ziplist_entries = 512;
        server.hash_max_ziplist_value = 64;
        server.set_max_intset_entries = 512;
        keldoOpArrayInit(&server.also_propagate);
        c_ = fakeClient();
        events.clear();
        keyspaceEventHook = captureEvent;
    }

    void TearDown() override {
        // Releases what the last command queued while the server state is still up.
        keldoOpArrayFree(&server.also_propagate);
        ServerTest::TearDown();
    }

    // Runs one command through its handler and returns its reply. Afterwards
    // argvAfter_ is the argument vector call() would propagate when dirtied_
    // and not prevented_, and extra_ the operations queued besides.
    std::string Run(const Strings &args) {
        keldotest::replyClear(c_);
        // Drops what the previous command queued; otherwise extra_ would report it again for this
        // one.
        keldoOpArrayFree(&server.also_propagate);
        keldoOpArrayInit(&server.also_propagate);
        // The handler is called directly, so nothing else resets this flag between commands. Left
        // over from an SPOP with a count, it would make the next command look prevented too.
        c_->flags &= ~CLIENT_PREVENT_PROP;
        // The vector is on the heap because the client takes it over along with the references in
        // it; nothing is released here. Replacing it also selects the c_->cmd that is called
        // below.
        robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
        replaceClientCommandVector(c_, (int)args.size(), argv);
        long long dirty = server.dirty;
        c_->cmd->proc(c_);
        // server.dirty is a running total, so only the difference belongs to this command.
        dirtied_ = server.dirty - dirty;
        prevented_ = (c_->flags & CLIENT_PREVENT_PROP) != 0;
        argvAfter_.clear();
        for (int j = 0; j < c_->argc; j++) argvAfter_.push_back(text(c_->argv[j]));
        extra_.clear();
        for (int j = 0; j < server.also_propagate.numops; j++) {
            keldoOp *op = &server.also_propagate.ops[j];
            Strings v;
            for (int k = 0; k < op->argc; k++) v.push_back(text(op->argv[k]));
            // Each queued operation has to reach both the append-only file and the replicas, or
            // the two would drift apart.
            EXPECT_EQ(op->target, PROPAGATE_AOF | PROPAGATE_REPL);
            extra_.push_back(v);
        }
        return keldotest::replyOutput(c_);
    }

    // Fills key with n members: integers 0..n-1, or "m0".."m<n-1>".
    void Fill(const std::string &key, int n, bool integers) {
        // Everything goes into one SADD, which records its own events and results. Tests that
        // check events clear the list after filling.
        Strings args = {"SADD", key};
        for (int i = 0; i < n; i++) args.push_back((integers ? "" : "m") + std::to_string(i));
        Run(args);
    }

    // Reads the set by running SMEMBERS, so it overwrites argvAfter_, extra_, dirtied_ and
    // prevented_. Check or copy those of an earlier command before calling it.
    std::set<std::string> Members(const std::string &key) {
        std::set<std::string> out;
        robj *k = createStringObject(key.data(), key.size());
        robj *o = lookupKeyRead(&server.db[0], k);
        decrRefCount(k);
        // A missing key yields an empty set, the same as a set without members.
        if (!o) return out;
        keldotest::replyClear(c_);
        Strings args = {"SMEMBERS", key};
        Run(args);
        std::string r = keldotest::replyOutput(c_);
        // "*N\r\n" then "$len\r\nmember\r\n" per member.
        size_t pos = r.find("\r\n") + 2;
        // Walks by the announced lengths, so a member may itself contain line ends. For
        // "$2\r\nm1\r\n" at pos, eol is pos + 2, the member starts at pos + 4 and the next entry
        // at pos + 8.
        while (pos < r.size()) {
            size_t eol = r.find("\r\n", pos);
            size_t len = std::stoul(r.substr(pos + 1, eol - pos - 1));
            out.insert(r.substr(eol + 2, len));
            pos = eol + 2 + len + 2;
        }
        return out;
    }

    client *c_ = nullptr;
    Strings argvAfter_;
    std::vector<Strings> extra_;
    long long dirtied_ = 0;
    bool prevented_ = false;
};

TEST_F(HashSetCommandsTest, HincrbyfloatPropagatesTheStoredTextAsHset) {
    // An empty start means the field does not exist and counts from 0. The results carry no
    // trailing zeros ("10.50" plus 0.1 is "10.6"), a sum of zero is stored as "0", and large
    // values are written out in digits and not with an exponent.
    struct Case {
        std::string start, incr, result;
    } cases[] = {
        {"10.50", "0.1", "10.6"},
        {"5", "-5", "0"},
        {"", "3.0e3", "3000"},
        {"1.5", "1e15", "1000000000000001.5"},
    };
    for (const Case &k : cases) {
        // Empties all databases (-1), so the case without a start value finds no field left by the
        // one before.
        emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
        if (!k.start.empty()) Run({"HSET", "h", "f", k.start});
        std::string reply = Run({"HINCRBYFLOAT", "h", "f", k.incr});
        EXPECT_EQ(reply, "$" + std::to_string(k.result.size()) + "\r\n" + k.result + "\r\n") << k.incr;
        EXPECT_EQ(dirtied_, 1);
        // Replaying an HSET stores exactly this text, whereas repeating the float addition
        // elsewhere could round differently.
        EXPECT_EQ(argvAfter_, (Strings{"HSET", "h", "f", k.result})) << k.incr;
        // The command pointer must change together with the vector, or HSET arguments would go out
        // under the old command.
        EXPECT_EQ(c_->cmd, lookupCommandByCString("hset"));
        EXPECT_EQ(Run({"HGET", "h", "f"}), reply);
    }
}

TEST_F(HashSetCommandsTest, SpopOfOneMemberPropagatesItsSrem) {
    // Three integers form an intset and three names a hash table, so both ways of removing a
    // member are run.
    for (bool integers : {true, false}) {
        emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
        Fill("s", 3, integers);
        std::set<std::string> before = Members("s");
        std::string reply = Run({"SPOP", "s"});
        // Fatal on mismatch, because the next lines index the vector.
        ASSERT_EQ(argvAfter_.size(), 3u);
        EXPECT_EQ(argvAfter_[0], "SREM");
        EXPECT_EQ(argvAfter_[1], "s");
        // A copy, since Members below runs another command and overwrites argvAfter_.
        const std::string popped = argvAfter_[2];
        EXPECT_EQ(reply, "$" + std::to_string(popped.size()) + "\r\n" + popped + "\r\n");
        EXPECT_EQ(dirtied_, 1);
        EXPECT_TRUE(before.count(popped));
        before.erase(popped);
        EXPECT_EQ(Members("s"), before);
    }
    // The last member takes the key with it.
    emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    Run({"SADD", "s", "only"});
    // Removes the event of the SADD, so that only those of the pop are compared.
    events.clear();
    EXPECT_EQ(Run({"SPOP", "s"}), "$4\r\nonly\r\n");
    EXPECT_EQ(events, (Strings{"spop:s", "del:s"}));
    EXPECT_EQ(Run({"EXISTS", "s"}), ":0\r\n");
}

TEST_F(HashSetCommandsTest, SpopOfTheWholeSetPropagatesDel) {
    Fill("s", 3, false);
    events.clear();
    // A count at or above the size takes the whole set. One DEL then stands for all removals and
    // nothing is queued, but the change count is still 3, one per member.
    std::string reply = Run({"SPOP", "s", "10"});
    EXPECT_EQ(reply.substr(0, 4), "*3\r\n");
    EXPECT_EQ(argvAfter_, (Strings{"DEL", "s"}));
    EXPECT_TRUE(extra_.empty());
    EXPECT_FALSE(prevented_);
    EXPECT_EQ(dirtied_, 3);
    EXPECT_EQ(events, (Strings{"spop:s", "del:s"}));
    EXPECT_EQ(Run({"EXISTS", "s"}), ":0\r\n");
}

// Both strategies (pick the members that go, or the ones that stay) on both
// encodings: one SREM per popped member, the SPOP itself not propagated, the
// TTL kept.
TEST_F(HashSetCommandsTest, SpopWithCountPropagatesOneSremPerMember) {
    for (bool integers : {true, false}) {
        // Popping 2 of 100 leaves 98 and popping 90 leaves 10, so the two counts fall on either
        // side of the choice between the strategies.
        for (int count : {2, 90}) {
            emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
            Fill("s", 100, integers);
            robj *key = createStringObject("s", 1);
            // The expiry is 100 seconds ahead, so it cannot pass during the test. Keeping the few
            // members that stay may put a new set under the key, and the expiry has to survive
            // that.
            setExpire(NULL, &server.db[0], key, mstime() + 100000);
            std::set<std::string> before = Members("s");
            events.clear();
            std::string reply = Run({"SPOP", "s", std::to_string(count)});
            EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "*" + std::to_string(count));
            EXPECT_TRUE(prevented_);
            EXPECT_EQ(dirtied_, count);
            EXPECT_EQ(events, (Strings{"spop:s"}));
            ASSERT_EQ(extra_.size(), (size_t)count);
            std::set<std::string> popped;
            // extra_ is read here, before the next call to Members clears it.
            for (const Strings &op : extra_) {
                ASSERT_EQ(op.size(), 3u);
                EXPECT_EQ(op[0], "SREM");
                EXPECT_EQ(op[1], "s");
                EXPECT_TRUE(before.count(op[2])) << op[2];
                popped.insert(op[2]);
            }
            // The set drops duplicates, so a full count shows that no member was popped twice.
            EXPECT_EQ(popped.size(), (size_t)count);
            std::set<std::string> after = Members("s");
            EXPECT_EQ(after.size(), (size_t)(100 - count));
            for (const std::string &m : popped) EXPECT_EQ(after.count(m), 0u);
            EXPECT_GT(getExpire(&server.db[0], key), 0) << count;
            decrRefCount(key);
        }
    }
}

TEST_F(HashSetCommandsTest, KeyspaceEvents) {
    // One command with the write events it must fire, in order, and the change count it must add.
    // The count is per field or member for most writes, but a store into dst adds 1 whatever its
    // size.
    struct EventCase {
        Strings command;
        Strings events;
        long long dirty;
    };
    // The cases run in order on the same keys, and each relies on what the earlier ones left. When
    // HDEL names c, z and c again, only c and z remain, so it counts 2 and deletes the key. The
    // second SMOVE finds 2 already in d: nothing is added there, so it fires no sadd and counts 1.
    // The repeated SDIFFSTORE has no dst left to delete and changes nothing.
    std::vector<EventCase> cases = {
        {{"HSET", "h", "a", "1", "b", "2"}, {"hset:h"}, 2},
        {{"HMSET", "h", "a", "1"}, {"hset:h"}, 1},
        {{"HSETNX", "h", "a", "1"}, {}, 0},
        {{"HSETNX", "h", "c", "1"}, {"hset:h"}, 1},
        {{"HINCRBY", "h", "a", "5"}, {"hincrby:h"}, 1},
        {{"HINCRBY", "h", "z", "0"}, {"hincrby:h"}, 1},
        {{"HINCRBYFLOAT", "h", "a", "0.5"}, {"hincrbyfloat:h"}, 1},
        {{"HDEL", "h", "nothere"}, {}, 0},
        {{"HDEL", "h", "a", "b"}, {"hdel:h"}, 2},
        {{"HDEL", "h", "c", "z", "c"}, {"hdel:h", "del:h"}, 2},
        {{"SADD", "s", "1", "2"}, {"sadd:s"}, 2},
        {{"SADD", "s", "1"}, {}, 0},
        {{"SREM", "s", "9"}, {}, 0},
        {{"SPOP", "s", "0"}, {}, 0},
        {{"SPOP", "nokey", "0"}, {}, 0},
        {{"SMOVE", "s", "s", "1"}, {}, 0},
        {{"SMOVE", "s", "d", "1"}, {"srem:s", "sadd:d"}, 2},
        {{"SADD", "d", "2"}, {"sadd:d"}, 1},
        {{"SMOVE", "s", "d", "2"}, {"srem:s", "del:s"}, 1},
        {{"SINTERSTORE", "dst", "d", "d"}, {"sinterstore:dst"}, 1},
        {{"SINTERSTORE", "dst", "d", "nokey"}, {"del:dst"}, 1},
        {{"SUNIONSTORE", "dst", "d", "nokey"}, {"sunionstore:dst"}, 1},
        {{"SDIFFSTORE", "dst", "d", "d"}, {"del:dst"}, 1},
        {{"SDIFFSTORE", "dst", "d", "d"}, {}, 0},
        {{"SREM", "d", "1", "2", "3"}, {"srem:d", "del:d"}, 2},
    };
    for (const EventCase &ec : cases) {
        events.clear();
        std::string reply = Run(ec.command);
        std::string cmd;
        for (auto &a : ec.command) cmd += a + " ";
        // An error reply also fires no events and changes nothing, so without this check a refused
        // command would pass as one of the quiet cases.
        EXPECT_NE(reply.substr(0, 1), "-") << cmd << " replied " << reply;
        // Lookups of missing keys fire "keymiss"; only the writes matter here.
        Strings writes;
        for (auto &e : events)
            if (e.rfind("keymiss:", 0) != 0) writes.push_back(e);
        EXPECT_EQ(writes, ec.events) << cmd;
        EXPECT_EQ(dirtied_, ec.dirty) << cmd;
    }
}

// Fake clients (scripts, modules) have no output limit at all: a huge
// negative count must still be refused at once.
TEST_F(HashSetCommandsTest, HugeNegativeCountsAreRefusedBeforeAnyWork) {
    // Keys with a single member keep the replies to the accepted counts at the end short.
    Run({"SADD", "s", "a"});
    Run({"HSET", "h", "f", "v"});
    const std::string refused =
        "-ERR value is out of range, value must between -10000000 and 9223372036854775807\r\n";
    // A negative count asks for that many picks with repeats, so the reply grows with the count
    // and not with the set.
    EXPECT_EQ(Run({"SRANDMEMBER", "s", "-9223372036854775807"}), refused);
    EXPECT_EQ(Run({"SRANDMEMBER", "s", "-10000001"}), refused);
    EXPECT_EQ(Run({"HRANDFIELD", "h", "-9223372036854775807"}), refused);
    // With values each pick yields two entries, so the upper bound shown is halved:
    // 9223372036854775807 / 2 = 4611686018427387903.
    EXPECT_EQ(Run({"HRANDFIELD", "h", "-4611686018427387903", "WITHVALUES"}),
              "-ERR value is out of range, value must between -10000000 and 4611686018427387903\r\n");
    // At the bound and for any positive count the command runs.
    EXPECT_EQ(Run({"SRANDMEMBER", "s", "-3"}), "*3\r\n$1\r\na\r\n$1\r\na\r\n$1\r\na\r\n");
    // A positive count returns distinct members, so the size of the set limits it.
    EXPECT_EQ(Run({"SRANDMEMBER", "s", "9223372036854775807"}), "*1\r\n$1\r\na\r\n");
    EXPECT_EQ(Run({"HRANDFIELD", "h", "9223372036854775807"}), "*1\r\n$1\r\nf\r\n");
}

// Protocol 3 forms of every reply shape: maps, sets with "~", the null
// "_", pairs with values as arrays of two.
TEST_F(HashSetCommandsTest, Kwp3Forms) {
    // Set directly on the client, so it holds for every command of this test.
    c_->kwp = 3;
    // The cases run in order: HSET and SADD must come before the reads of h and s, and the last
    // SPOP empties s. For HRANDFIELD on one field, -2 repeats the pair while 3 returns it once.
    // SRANDMEMBER with a count replies with an array, while SPOP with a count replies with a set.
    // The integer member 7 is still sent as a string.
    struct Case {
        Strings command;
        std::string reply;
    } cases[] = {
        {{"HGETALL", "missing"}, "%0\r\n"},
        {{"HGET", "missing", "f"}, "_\r\n"},
        {{"HMGET", "missing", "f"}, "*1\r\n_\r\n"},
        {{"HRANDFIELD", "missing"}, "_\r\n"},
        {{"SMEMBERS", "missing"}, "~0\r\n"},
        {{"SPOP", "missing"}, "_\r\n"},
        {{"SPOP", "missing", "3"}, "~0\r\n"},
        {{"SRANDMEMBER", "missing"}, "_\r\n"},
        {{"SRANDMEMBER", "missing", "3"}, "*0\r\n"},
        {{"SINTER", "missing", "x"}, "~0\r\n"},
        {{"SUNION", "missing"}, "~0\r\n"},
        {{"HSET", "h", "a", "1"}, ":1\r\n"},
        {{"HGETALL", "h"}, "%1\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"HRANDFIELD", "h", "1", "WITHVALUES"}, "*1\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"HRANDFIELD", "h", "-2", "WITHVALUES"},
         "*2\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"HRANDFIELD", "h", "3", "WITHVALUES"}, "*1\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"HRANDFIELD", "h", "3"}, "*1\r\n$1\r\na\r\n"},
        {{"SADD", "s", "7"}, ":1\r\n"},
        {{"SMEMBERS", "s"}, "~1\r\n$1\r\n7\r\n"},
        {{"SINTER", "s", "s"}, "~1\r\n$1\r\n7\r\n"},
        {{"SUNION", "s", "missing"}, "~1\r\n$1\r\n7\r\n"},
        {{"SDIFF", "s", "missing"}, "~1\r\n$1\r\n7\r\n"},
        {{"SRANDMEMBER", "s", "2"}, "*1\r\n$1\r\n7\r\n"},
        {{"SPOP", "s", "5"}, "~1\r\n$1\r\n7\r\n"},
    };
    for (const Case &k : cases) EXPECT_EQ(Run(k.command), k.reply) << k.command[0] << " " << k.command[1];
}

} // namespace
