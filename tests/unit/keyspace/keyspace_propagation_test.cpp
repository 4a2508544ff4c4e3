// What the string, key and TTL commands hand on for propagation (their
// argument vector after the handler ran, and what the keyspace gives
// propagate() directly), the keyspace events they fire, the WRONGTYPE
// paths, and the deadline parser of the blocking commands.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/encodings/intset.h"
#include "foundation/clocks/ustime.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/notify.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// The two hooks are plain functions that get no fixture pointer, so what they see is kept at file
// scope. The lists outlive a single test, which is why SetUp empties them.
std::vector<Strings> propagated;
std::vector<std::string> events;

// getDecodedObject yields a string form for integer-encoded values too, so 10 and "10" compare
// alike. The length comes from sdslen, so zero bytes inside a value survive, and the bytes are
// copied before the reference is dropped.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

// Copies the arguments into strings at once, so a test can compare them after the objects are
// gone. The command pointer and the two unnamed integers are dropped, so tests see only the
// argument vectors and their order.
void captureProp(keldoCommand *, int, robj **argv, int argc, int) {
    Strings v;
    for (int j = 0; j < argc; j++) v.push_back(text(argv[j]));
    propagated.push_back(v);
}

// Records "event:key", for example "set:k". The two integers are not kept, so the pair
// "move_from:n", "move_to:n" does not show which database each one belongs to.
void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + text(key));
}

// Tests feed commands to Run() and watch two separate outlets: argvAfter_ with dirtied_ for what
// the command itself would hand on, and the file-level lists for what the keyspace propagates or
// announces while the handler is running.
class PropagationTest : public keldotest::ServerTest {
protected:
    PropagationTest() : ServerTest(2) {}

    void SetUp() override {
        ServerTest::SetUp();
        c_ = fakeClient();
        // Emptied before the hooks go in, so a test starts with nothing but what its own commands
        // produce.
        propagated.clear();
        events.clear();
        keyspacePropagateHook = captureProp;
        keyspaceEventHook = captureEvent;
    }

    // Runs one command through its handler; returns its reply. The argument
    // vector afterwards (what call() propagates when dirty grew) is in
    // argvAfter_, and dirtied_ tells whether it would be propagated.
    std::string Run(const Strings &args) {
        // Without this the returned string would also hold the replies of earlier commands.
        keldotest::replyClear(c_);
        // The array and its objects are not released here: the client takes them over as its
        // argument vector.
        robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
        // This must come before the call below, which relies on the client's cmd matching the new
        // vector.
        replaceClientCommandVector(c_, (int)args.size(), argv);
        long long dirty = server.dirty;
        // The handler is called directly, not through call(), so the command itself never reaches
        // captureProp. Whatever lands in `propagated` was sent by code below the handler, such as
        // the deletion of an expired key.
        c_->cmd->proc(c_);
        dirtied_ = server.dirty > dirty;
        argvAfter_.clear();
        // Both argc and argv are read again from the client because a handler may swap the vector
        // for one of another length: SETEX k 10 v goes in with four arguments and comes out as SET
        // k v PX 10000 with five.
        for (int j = 0; j < c_->argc; j++) argvAfter_.push_back(text(c_->argv[j]));
        return keldotest::replyOutput(c_);
    }

    client *c_ = nullptr;
    Strings argvAfter_;
    bool dirtied_ = false;
};

// One row of the rewrite table. An empty `propagated` checks only that dirty did not grow; the
// vector is then not compared, since call() would not send it.
struct RewriteCase {
    Strings setup; // run first (may be empty)
    Strings command;
    Strings propagated; // empty: not propagated (dirty unchanged)
};

TEST_F(PropagationTest, CommandRewrites) {
    // Whole seconds, so that t * 1000 is the exact millisecond value expected after EXAT becomes
    // PXAT. The deadline lies 1000 seconds ahead because one already past would turn GETEX into a
    // DEL.
    long long t = mstime() / 1000 + 1000;
    std::string ts = std::to_string(t);
    std::vector<RewriteCase> cases = {
        {{}, {"SET", "k", "v", "EX", "100"}, {"SET", "k", "v", "PX", "100000"}},
        {{}, {"set", "k", "v", "px", "1500"}, {"SET", "k", "v", "PX", "1500"}},
        {{}, {"SET", "k", "v", "EXAT", ts}, {"SET", "k", "v", "PXAT", std::to_string(t * 1000)}},
        {{}, {"SET", "k", "v", "NX", "KEEPTTL"}, {"SET", "k", "v", "NX", "KEEPTTL"}},
        {{"SET", "k", "old"}, {"SET", "k", "v", "GET", "XX", "get"}, {"SET", "k", "v", "XX"}},
        {{"SET", "k", "old"}, {"SET", "k", "v", "GET", "EX", "10"}, {"SET", "k", "v", "PX", "10000"}},
        {{}, {"SETEX", "k", "10", "v"}, {"SET", "k", "v", "PX", "10000"}},
        {{}, {"PSETEX", "k", "10", "v"}, {"SET", "k", "v", "PX", "10"}},
        {{}, {"SETNX", "k", "v"}, {"SETNX", "k", "v"}},
        {{"SET", "k", "old"}, {"SETNX", "k", "v"}, {}},
        {{}, {"GETSET", "k", "v"}, {"SET", "k", "v"}},
        {{"SET", "k", "v"}, {"GETDEL", "k"}, {"DEL", "k"}},
        {{}, {"GETDEL", "k"}, {}},
        {{"SET", "k", "v"}, {"GETEX", "k", "PX", "5000"}, {"PEXPIRE", "k", "5000"}},
        {{"SET", "k", "v"}, {"GETEX", "k", "EX", "5"}, {"PEXPIRE", "k", "5000"}},
        {{"SET", "k", "v"}, {"GETEX", "k", "EXAT", ts}, {"PEXPIREAT", "k", std::to_string(t * 1000)}},
        {{"SET", "k", "v"}, {"GETEX", "k", "PXAT", "1"}, {"DEL", "k"}},
        {{"SET", "k", "v"}, {"GETEX", "k", "PERSIST"}, {}},
        {{"SET", "k", "v", "EX", "100"}, {"GETEX", "k", "PERSIST"}, {"PERSIST", "k"}},
        {{"SET", "k", "v"}, {"GETEX", "k"}, {}},
        {{"SET", "k", "1"}, {"INCRBYFLOAT", "k", "1.5"}, {"SET", "k", "2.5", "KEEPTTL"}},
        {{"SET", "k", "v"}, {"EXPIRE", "k", "0"}, {"DEL", "k"}},
        {{"SET", "k", "v"}, {"EXPIRE", "k", "100"}, {"EXPIRE", "k", "100"}},
        {{"SET", "k", "v"}, {"MSET", "a", "1", "b", "2"}, {"MSET", "a", "1", "b", "2"}},
        {{},
         {"SET", "k", "v", "PXAT", std::to_string(t * 1000)},
         {"SET", "k", "v", "PXAT", std::to_string(t * 1000)}},
        {{"SET", "k", "old", "EX", "100"}, {"SET", "k", "v", "KEEPTTL", "GET"}, {"SET", "k", "v", "KEEPTTL"}},
        {{}, {"SET", "k", "v", "GET"}, {"SET", "k", "v"}},
        {{}, {"SET", "k", "v", "XX"}, {}},
        {{"SET", "k", "v"}, {"SET", "k", "w", "NX"}, {}},
        {{}, {"INCRBYFLOAT", "k", "1.5"}, {"SET", "k", "1.5", "KEEPTTL"}},
        {{"SET", "k", "v"},
         {"GETEX", "k", "PXAT", std::to_string(t * 1000)},
         {"PEXPIREAT", "k", std::to_string(t * 1000)}},
        {{}, {"GETEX", "k", "PX", "100"}, {}},
        {{"SET", "k", "v"}, {"PEXPIREAT", "k", "1"}, {"DEL", "k"}},
        {{"SET", "k", "v"}, {"EXPIREAT", "k", ts}, {"EXPIREAT", "k", ts}},
        {{"SET", "k", "v", "EX", "100"}, {"PERSIST", "k"}, {"PERSIST", "k"}},
        {{"SET", "k", "v"}, {"PERSIST", "k"}, {}},
        {{"SET", "k", "1"}, {"DECRBY", "k", "5"}, {"DECRBY", "k", "5"}},
        {{}, {"MSETNX", "a", "1", "b", "2"}, {"MSETNX", "a", "1", "b", "2"}},
        {{"SET", "b", "x"}, {"MSETNX", "a", "1", "b", "2"}, {}},
        {{}, {"SETRANGE", "k", "0", ""}, {}},
        {{"SET", "k", "v"}, {"RENAME", "k", "k"}, {}},
        // Only GET options are dropped, not a key or value spelled "get".
        {{}, {"SET", "get", "get", "GET", "gEt"}, {"SET", "get", "get"}},
        {{}, {"SET", "k", "v", "NX", "EX", "10"}, {"SET", "k", "v", "PX", "10000"}},
        {{}, {"SET", "k", "v", "EX", "10", "EX", "20"}, {"SET", "k", "v", "PX", "20000"}},
    };
    for (const RewriteCase &rc : cases) {
        // Rows must not see each other's keys: GETDEL k without a setup, for instance, expects k
        // to be missing.
        emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
        // This run also fills argvAfter_ and dirtied_, but the next Run() overwrites both, so the
        // checks concern only the command under test.
        if (!rc.setup.empty()) Run(rc.setup);
        std::string reply = Run(rc.command);
        std::string cmd;
        for (auto &a : rc.command) cmd += a + " ";
        // An error reply starts with "-". Without this check a refused command would leave dirty
        // unchanged and pass as a row that expects no propagation.
        EXPECT_NE(reply.substr(0, 1), "-") << cmd << " replied " << reply;
        if (rc.propagated.empty()) {
            EXPECT_FALSE(dirtied_) << cmd;
        } else {
            EXPECT_TRUE(dirtied_) << cmd;
            EXPECT_EQ(argvAfter_, rc.propagated) << cmd;
        }
    }

    // Lazy variants use UNLINK.
    server.lazyfree_lazy_user_del = 1;
    // The key is set again before each variant because the previous one removed it.
    Run({"SET", "k", "v"});
    Run({"GETDEL", "k"});
    EXPECT_EQ(argvAfter_, (Strings{"UNLINK", "k"}));
    server.lazyfree_lazy_user_del = 0;
    // A deadline already in the past follows this switch and not the one for user deletes, which
    // is back at 0 by now.
    server.lazyfree_lazy_expire = 1;
    Run({"SET", "k", "v"});
    Run({"GETEX", "k", "PXAT", "1"});
    EXPECT_EQ(argvAfter_, (Strings{"UNLINK", "k"}));
    Run({"SET", "k", "v"});
    // A relative TTL of -1 ms gives a deadline before the current time, so the key is deleted at
    // once rather than given a TTL.
    Run({"PEXPIRE", "k", "-1"});
    EXPECT_EQ(argvAfter_, (Strings{"UNLINK", "k"}));
    // The switches live in the global server state, so they are put back for whatever runs next.
    server.lazyfree_lazy_expire = 0;
}

TEST_F(PropagationTest, ExpiredOnAccessPropagatesDel) {
    Run({"SET", "k", "v", "PX", "1"});
    // 5000 microseconds are 5 ms, well past the 1 ms TTL, so the GET below is the access that
    // finds the key expired.
    usleep(5000);
    EXPECT_EQ(Run({"GET", "k"}), "$-1\r\n");
    // Exactly one entry: the SET is not in the list because Run() bypasses call(). ASSERT stops
    // the test here, since the next line indexes the list.
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0], (Strings{"DEL", "k"}));
    EXPECT_EQ(events, (Strings{"set:k", "expire:k", "expired:k", "keymiss:k"}));
}

TEST_F(PropagationTest, KeyspaceEvents) {
    struct EventCase {
        Strings command;
        Strings events;
    };
    // The rows run in order on one keyspace and build on each other, so they cannot be moved
    // freely. Key n, for example, goes from 1 to 3 (INCRBY), 5 (INCRBYFLOAT), "5x" (APPEND) and
    // "yx" (SETRANGE) before MOVE takes it away. In DEL a a missing, only the first a still
    // exists, hence a single event.
    std::vector<EventCase> cases = {
        {{"SET", "k", "v"}, {"set:k"}},
        {{"EXPIRE", "k", "100"}, {"expire:k"}},
        {{"PERSIST", "k"}, {"persist:k"}},
        {{"RENAME", "k", "k2"}, {"rename_from:k", "rename_to:k2"}},
        {{"RENAME", "k2", "k2"}, {}},
        {{"EXPIRE", "k2", "0"}, {"del:k2"}},
        {{"SET", "n", "1"}, {"set:n"}},
        {{"INCRBY", "n", "2"}, {"incrby:n"}},
        {{"INCRBYFLOAT", "n", "2"}, {"incrbyfloat:n"}},
        {{"APPEND", "n", "x"}, {"append:n"}},
        {{"SETRANGE", "n", "0", "y"}, {"setrange:n"}},
        {{"SETRANGE", "n", "0", ""}, {}},
        {{"MOVE", "n", "1"}, {"move_from:n", "move_to:n"}},
        {{"MSET", "a", "1", "b", "2"}, {"set:a", "set:b"}},
        {{"COPY", "a", "c"}, {"copy_to:c"}},
        {{"DEL", "a", "a", "missing"}, {"del:a"}},
        {{"GET", "missing"}, {"keymiss:missing"}},
        {{"EXISTS", "missing"}, {"keymiss:missing"}},
        {{"SET", "t", "v", "EX", "10"}, {"set:t", "expire:t"}},
        {{"GETDEL", "t"}, {"del:t"}},
        {{"SETEX", "t", "10", "v"}, {"set:t", "expire:t"}},
        {{"SETNX", "t", "v"}, {}},
        {{"GETSET", "t", "w"}, {"set:t"}},
        {{"GETEX", "t", "PX", "5000"}, {"expire:t"}},
        {{"GETEX", "t", "PERSIST"}, {"persist:t"}},
        {{"GETEX", "t", "PERSIST"}, {}},
        {{"GETEX", "t", "EXAT", "1"}, {"del:t"}},
        {{"MSETNX", "m1", "1", "m2", "2"}, {"set:m1", "set:m2"}},
        {{"DECR", "m1"}, {"incrby:m1"}},
        {{"UNLINK", "m1", "m2"}, {"del:m1", "del:m2"}},
        {{"TOUCH", "nothere"}, {"keymiss:nothere"}},
        {{"TTL", "nothere"}, {"keymiss:nothere"}},
    };
    for (const EventCase &ec : cases) {
        events.clear();
        std::string reply = Run(ec.command);
        std::string cmd;
        for (auto &a : ec.command) cmd += a + " ";
        // Needed for the rows that expect no events, which a command refused with an error would
        // satisfy too.
        EXPECT_NE(reply.substr(0, 1), "-") << cmd << " replied " << reply;
        EXPECT_EQ(events, ec.events) << cmd;
    }
}

// Adds key "v" to database 0 with a TTL that has already passed.
void addExpired(const char *name) {
    robj *key = createStringObject(name, strlen(name));
    // Written straight into the keyspace because the commands cannot produce this state on a
    // master: EXPIRE or PEXPIREAT with a past deadline deletes the key instead of storing the
    // deadline.
    dbAdd(&server.db[0], key, createStringObject("v", 1));
    setExpire(NULL, &server.db[0], key, mstime() - 10);
    // Only the key's reference is dropped; the value's now belongs to the database.
    decrRefCount(key);
}

TEST_F(PropagationTest, ExpiredKeysAreMissingToEveryCommand) {
    // KEYS skips an expired key without deleting it; DBSIZE still counts it.
    addExpired("gone");
    // Tried with a bare star and with a pattern that has to be matched against the name, since
    // both must skip the key.
    EXPECT_EQ(Run({"KEYS", "*"}), "*0\r\n");
    EXPECT_EQ(Run({"KEYS", "g*"}), "*0\r\n");
    EXPECT_EQ(Run({"DBSIZE"}), ":1\r\n");
    EXPECT_TRUE(propagated.empty());

    // DEL expires it (propagated as a DEL of its own, "expired" fired) and
    // does not count it.
    events.clear();
    EXPECT_EQ(Run({"DEL", "gone"}), ":0\r\n");
    // Removing the expired key does not count as a change made by this DEL, so call() would not
    // send the command as well. The deletion goes out once, through the hook.
    EXPECT_FALSE(dirtied_);
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0], (Strings{"DEL", "gone"}));
    EXPECT_EQ(events, (Strings{"expired:gone"}));

    // Every other command sees no key (the value "v" is not an integer:
    // INCR would fail if it read it).
    struct Case {
        Strings command;
        std::string reply;
    };
    // The replies tell a missing key from the stale "v": INCR starts from 0 and gives 1, APPEND of
    // "xy" gives length 2 where the old value would make it 3, and SETNX succeeds with 1.
    std::vector<Case> cases = {
        {{"EXISTS", "gone"}, ":0\r\n"},
        {{"TYPE", "gone"}, "+none\r\n"},
        {{"TTL", "gone"}, ":-2\r\n"},
        {{"PTTL", "gone"}, ":-2\r\n"},
        {{"GET", "gone"}, "$-1\r\n"},
        {{"STRLEN", "gone"}, ":0\r\n"},
        {{"GETEX", "gone", "PERSIST"}, "$-1\r\n"},
        {{"RENAME", "gone", "x"}, "-ERR no such key\r\n"},
        {{"MOVE", "gone", "1"}, ":0\r\n"},
        {{"COPY", "gone", "x"}, ":0\r\n"},
        {{"EXPIRE", "gone", "100"}, ":0\r\n"},
        {{"PERSIST", "gone"}, ":0\r\n"},
        {{"SETNX", "gone", "w"}, ":1\r\n"},
        {{"SET", "gone", "w", "XX"}, "$-1\r\n"},
        {{"INCR", "gone"}, ":1\r\n"},
        {{"APPEND", "gone", "xy"}, ":2\r\n"},
        {{"SETRANGE", "gone", "2", "x"}, ":3\r\n"},
        {{"TOUCH", "gone", "gone"}, ":0\r\n"},
        {{"MGET", "gone"}, "*1\r\n$-1\r\n"},
    };
    for (const Case &k : cases) {
        // Each command deletes or replaces the expired key, so the next one needs a new one, and
        // an empty list to make entry 0 its own.
        emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
        addExpired("gone");
        propagated.clear();
        EXPECT_EQ(Run(k.command), k.reply) << k.command[0];
        // The expired key was deleted and that was propagated first.
        ASSERT_FALSE(propagated.empty()) << k.command[0];
        // Only the first entry is fixed: the deletion has to go out ahead of anything the command
        // itself leads to.
        EXPECT_EQ(propagated[0], (Strings{"DEL", "gone"})) << k.command[0];
    }
    // A new value written over an expired key carries no TTL.
    emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    addExpired("gone");
    Run({"INCR", "gone"});
    // -1 means the key exists without a TTL. Had the old deadline stayed on the new value, the key
    // would have counted as expired and the reply would be -2.
    EXPECT_EQ(Run({"TTL", "gone"}), ":-1\r\n");
}

TEST_F(PropagationTest, ReadOnlyKeyCommandsDoNotTouchTheAccessStamp) {
    Run({"SET", "k", "v"});
    robj *key = createStringObject("k", 1);
    // Fetched without touching the stamp. The pointer stays usable through both loops because the
    // commands there only read, so the value object is not replaced.
    robj *val = lookupKey(&server.db[0], key, LOOKUP_NOTOUCH);
    ASSERT_NE(val, nullptr);
    // Under an LRU policy the lru field holds a clock value, so a touched object can be recognised
    // by the fixed clock set below.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    unsigned int saved_clock = server.lruclock;
    server.lruclock = 777;
    for (const Strings &cmd :
         std::vector<Strings>{{"TTL", "k"}, {"PTTL", "k"}, {"EXISTS", "k"}, {"TYPE", "k"}}) {
        val->lru = 0;
        Run(cmd);
        EXPECT_EQ(val->lru, 0u) << cmd[0];
    }
    for (const Strings &cmd : std::vector<Strings>{{"TOUCH", "k"}, {"GET", "k"}, {"STRLEN", "k"}}) {
        // Reset for each command; otherwise the 777 left by TOUCH would let GET and STRLEN pass
        // without stamping anything.
        val->lru = 0;
        Run(cmd);
        EXPECT_EQ(val->lru, 777u) << cmd[0];
    }
    // Clock and policy are global and are put back. `val` belongs to the database, so only the key
    // object is released.
    server.lruclock = saved_clock;
    server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
    decrRefCount(key);
}

TEST_F(PropagationTest, WrongTypeIsRefusedAndMgetGivesNull) {
    robj *key = createStringObject("s", 1);
    // The set is placed directly in the database, which takes over its reference, so no set
    // command is involved.
    dbAdd(&server.db[0], key, createSetObject());
    decrRefCount(key);
    const std::string wrongtype = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
    // SET appears here with GET, since it would have to return the old value as a string. The
    // plain SET at the end of the test has no such need and succeeds.
    for (const Strings &cmd : std::vector<Strings>{{"GET", "s"},
                                                   {"SET", "s", "v", "GET"},
                                                   {"GETSET", "s", "v"},
                                                   {"GETDEL", "s"},
                                                   {"GETEX", "s", "PX", "100"},
                                                   {"INCR", "s"},
                                                   {"INCRBYFLOAT", "s", "1"},
                                                   {"APPEND", "s", "x"},
                                                   {"SETRANGE", "s", "0", "x"},
                                                   {"GETRANGE", "s", "0", "1"},
                                                   {"STRLEN", "s"}}) {
        EXPECT_EQ(Run(cmd), wrongtype) << cmd[0];
        // A refusal must leave the key alone as well: the set has to outlast GETSET and GETDEL for
        // the later commands to meet the wrong type.
        EXPECT_FALSE(dirtied_) << cmd[0];
    }
    // MGET does not fail as a whole; the set and the missing key both come back as null.
    EXPECT_EQ(Run({"MGET", "s", "missing"}), "*2\r\n$-1\r\n$-1\r\n");
    EXPECT_EQ(Run({"TYPE", "s"}), "+set\r\n");
    // A plain SET replaces a value of any type.
    EXPECT_EQ(Run({"SET", "s", "v"}), "+OK\r\n");
    EXPECT_EQ(Run({"TYPE", "s"}), "+string\r\n");
}

TEST_F(PropagationTest, StringEncodingsAfterEdits) {
    Run({"SET", "k", "12"});
    EXPECT_EQ(Run({"APPEND", "k", "3"}), ":3\r\n");
    robj *key = createStringObject("k", 1);
    robj *o = lookupKeyRead(&server.db[0], key);
    ASSERT_NE(o, nullptr);
    // "123" would fit an integer encoding, but after an APPEND the value stays a raw string.
    EXPECT_EQ(o->encoding, OBJ_ENCODING_RAW);

    // INCR changes a private integer in place, but not a shared one.
    Run({"SET", "k", "10000"});
    // 10000 is the first integer without a shared object and 9999, used below, the last one with
    // it. The same pointer after INCR shows that the edit was made in place.
    o = lookupKeyRead(&server.db[0], key);
    Run({"INCR", "k"});
    EXPECT_EQ(lookupKeyRead(&server.db[0], key), o);
    // An integer-encoded object keeps the number in the pointer field itself, so ptr is cast and
    // not followed.
    EXPECT_EQ((long)o->ptr, 10001);
    Run({"SET", "k", "9999"});
    o = lookupKeyRead(&server.db[0], key);
    EXPECT_EQ(Run({"INCR", "k"}), ":10000\r\n");
    // A shared object may stand behind many keys, so raising it in place would change them all;
    // INCR has to store another object instead.
    EXPECT_NE(lookupKeyRead(&server.db[0], key), o);
    decrRefCount(key);
}

TEST_F(PropagationTest, TtlOfAFarPastTimeKeptByAReplica) {
    Run({"SET", "k", "v"});
    char host[] = "127.0.0.1";
    // With a master host set the server acts as a replica, which keeps a past deadline and leaves
    // the deletion to its master. Otherwise PEXPIREAT would delete k and there would be no TTL to
    // ask for.
    server.masterhost = host;
    // What a replica stores for PEXPIREAT k <smallest 64-bit value>.
    Run({"PEXPIREAT", "k", "-9223372036854775808"});
    // Subtracting the current time from the smallest 64-bit value leaves the 64-bit range. The
    // reply has to be 0, not a huge wrapped number, and not -1 or -2, which mean no TTL and no
    // key.
    EXPECT_EQ(Run({"PTTL", "k"}), ":0\r\n");
    EXPECT_EQ(Run({"TTL", "k"}), ":0\r\n");
    // `host` is a local array, so the pointer must not outlive this test.
    server.masterhost = NULL;
}

// One SCAN step over a value object, with the arguments a type command
// would have (name, key, cursor, options).
std::string scanValue(client *c, robj *o, const Strings &args) {
    keldotest::replyClear(c);
    robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
    for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
    // The scan engine reads MATCH, COUNT and TYPE from the client's arguments, so they have to be
    // in place before the call.
    replaceClientCommandVector(c, (int)args.size(), argv);
    // The object is passed in directly and need not be in any database; the caller keeps its
    // reference. The cursor is given as 0 here, apart from the "0" in the arguments.
    scanGenericCommand(c, o, 0);
    return keldotest::replyOutput(c);
}

TEST_F(PropagationTest, ScanEngineOverValueEncodings) {
    // Compact encodings come back whole, with cursor 0, whatever COUNT says.
    robj *is = createIntsetObject();
    uint8_t ok;
    // intsetAdd may move the set to a new block, so its result must be stored back. An intset is
    // kept sorted, which is why 3, 1, 2 is listed as 1, 2, 3 below.
    for (int64_t v : {3, 1, 2}) is->ptr = intsetAdd((intset *)is->ptr, v, &ok);
    EXPECT_EQ(scanValue(c_, is, {"SSCAN", "k", "0", "COUNT", "1"}),
              "*2\r\n$1\r\n0\r\n*3\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n3\r\n");
    EXPECT_EQ(scanValue(c_, is, {"SSCAN", "k", "0", "MATCH", "2"}), "*2\r\n$1\r\n0\r\n*1\r\n$1\r\n2\r\n");
    decrRefCount(is);

    // A ziplist hash is a flat run of field, value, field, value, so two pairs make the four reply
    // elements expected below.
    robj *zh = createHashObject();
    for (const char *e : {"f1", "v1", "f2", "10"})
        zh->ptr = ziplistPush((unsigned char *)zh->ptr, (unsigned char *)e, strlen(e), ZIPLIST_TAIL);
    EXPECT_EQ(scanValue(c_, zh, {"HSCAN", "k", "0", "COUNT", "1"}),
              "*2\r\n$1\r\n0\r\n*4\r\n$2\r\nf1\r\n$2\r\nv1\r\n$2\r\nf2\r\n$2\r\n10\r\n");
    // MATCH tests the field only; its value goes with it.
    EXPECT_EQ(scanValue(c_, zh, {"HSCAN", "k", "0", "MATCH", "*2"}),
              "*2\r\n$1\r\n0\r\n*2\r\n$2\r\nf2\r\n$2\r\n10\r\n");
    // TYPE filters keys in a scan of the keyspace; inside a single value it is refused as a syntax
    // error.
    EXPECT_EQ(scanValue(c_, zh, {"HSCAN", "k", "0", "TYPE", "string"}), "-ERR syntax error\r\n");
    decrRefCount(zh);

    // Hash-table encodings go through dictScan.
    robj *hs = createSetObject();
    // The dict takes over each new string. Members 0 to 49 are stored, and "4?" needs exactly one
    // character after the 4, so 40 to 49 match, ten in all, and "4" does not.
    for (int j = 0; j < 50; j++) dictAdd((dict *)hs->ptr, sdsfromlonglong(j), NULL);
    std::string r = scanValue(c_, hs, {"SSCAN", "k", "0", "COUNT", "1000", "MATCH", "4?"});
    // Hash order is not fixed, so only the element count is looked for. COUNT 1000 is far above
    // the 50 members, so one step covers the table.
    EXPECT_NE(r.find("*10\r\n"), std::string::npos) << r;
    decrRefCount(hs);

    robj *hh = createObject(OBJ_HASH, dictCreate(&hashFieldDictType, NULL));
    // createObject is given only a type and a pointer, so the encoding has to be set by hand for
    // the dict to be read as a hash table.
    hh->encoding = OBJ_ENCODING_HT;
    dictAdd((dict *)hh->ptr, sdsnew("a"), sdsnew("1"));
    dictAdd((dict *)hh->ptr, sdsnew("b"), sdsnew("2"));
    r = scanValue(c_, hh, {"HSCAN", "k", "0", "MATCH", "b"});
    EXPECT_EQ(r, "*2\r\n$1\r\n0\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n");
    decrRefCount(hh);
}

TEST_F(PropagationTest, FlushallSavesYetStaysPropagated) {
    // The snapshot is written for real: into a directory of its own.
    char dir[] = "/tmp/keldo-flushall-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so `dir` must be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The snapshot name is relative, so the working directory decides where it lands. If this
    // fails the test must stop, or the save and the unlink below would act on the original
    // directory.
    ASSERT_EQ(chdir(dir), 0);
    set(server.ksf_filename, (char *)"dump.ksf");
    Run({"MSET", "a", "1", "b", "2"});
    set(server.saveparamslen, 1); // a save point is configured
    // Above 2147483647, the largest signed 32-bit value, so a counter passed through an int on the
    // way would not come back intact.
    server.dirty = 3000000000LL;
    set(server.lastsave, 0);
    EXPECT_EQ(Run({"FLUSHALL"}), "+OK\r\n");
    // The save resets the counter; it is restored exactly (beyond 2^31),
    // plus the two keys removed and one for FLUSHALL itself.
    EXPECT_EQ(server.dirty, 3000000000LL + 2 + 1);
    // lastsave was 0 before the command, so any later time shows that a save did take place.
    EXPECT_GT(server.lastsave, 0);
    EXPECT_EQ(Run({"DBSIZE"}), ":0\r\n");
    // rmdir removes only an empty directory, so the snapshot goes first and the test steps out of
    // the directory before deleting it.
    unlink("dump.ksf");
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rmdir(dir), 0);
}

TEST_F(PropagationTest, BlockingDeadlinesRefuseOverflow) {
    struct Case {
        std::string arg;
        int unit;
        std::string error; // "" when accepted
    };
    // The large values fail at different points. 9223372036854775 seconds is 9223372036854775000
    // ms, which still fits in 64 bits with 807 to spare, so it is adding the current time that
    // overflows. Fractions are allowed in seconds but not in milliseconds.
    std::vector<Case> cases = {
        {"0", UNIT_SECONDS, ""},
        {"1.5", UNIT_SECONDS, ""},
        {"-1", UNIT_SECONDS, "-ERR timeout is negative\r\n"},
        {"abc", UNIT_SECONDS, "-ERR timeout is not a float or out of range\r\n"},
        {"9223372036854775807", UNIT_SECONDS, "-ERR timeout is out of range\r\n"},
        {"1e300", UNIT_SECONDS, "-ERR timeout is out of range\r\n"},
        {"9223372036854775", UNIT_SECONDS, "-ERR timeout is out of range\r\n"},
        {"100", UNIT_MILLISECONDS, ""},
        {"1.5", UNIT_MILLISECONDS, "-ERR timeout is not an integer or out of range\r\n"},
        {"-5", UNIT_MILLISECONDS, "-ERR timeout is negative\r\n"},
        {"9223372036854775807", UNIT_MILLISECONDS, "-ERR timeout is out of range\r\n"},
    };
    for (const Case &k : cases) {
        keldotest::replyClear(c_);
        robj *o = createStringObject(k.arg.data(), k.arg.size());
        // A marker no accepted case can produce, used below to show that a failed call leaves the
        // output untouched.
        long long timeout = -7;
        int rc = getTimeoutFromObjectOrReply(c_, o, &timeout, k.unit);
        decrRefCount(o);
        if (k.error.empty()) {
            EXPECT_EQ(rc, C_OK) << k.arg;
            // 0 stays 0 and is not turned into a deadline. Other accepted values become absolute
            // times in milliseconds: a bare duration such as 1500 would fall far below the current
            // time and fail. The 1000 ms of slack allows for a slow run, where the 100 ms deadline
            // may already have passed.
            if (k.arg == "0")
                EXPECT_EQ(timeout, 0);
            else
                EXPECT_GT(timeout, mstime() - 1000) << k.arg;
        } else {
            EXPECT_EQ(rc, C_ERR) << k.arg;
            EXPECT_EQ(timeout, -7) << k.arg;
            EXPECT_EQ(keldotest::replyOutput(c_), k.error) << k.arg;
        }
    }
}

} // namespace
