// List commands through processCommand on fake clients: the keyspace events
// and change counts of each command, and the blocking forms: what a served
// pop or move replies and propagates, the immediate forms and their rewritten
// arguments, clients that may not block, deadlines, pauses, a
// destination of the wrong type, and the registry of waiting clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "server/acl/acl.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/blocked.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "types/t_list.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Sends list commands through processCommand on fake clients and compares replies, keyspace
// events, propagated commands and the server's blocking counters with what is expected. Two hooks
// append to the file-level vectors below, so a test clears them right before the step it measures.
// A blocking test parks one client with run(), pushes from a second, reads what the first received
// with take(), then calls settle() to drain the queue of unblocked clients. TearDown frees the
// clients and requires that no waiter, timeout entry or watched key is left.
std::vector<Strings> propagated;
std::vector<std::string> events;

// Copies the characters out of a decoded object, since ptr need not hold an sds string; the
// decoded reference is released only after the copy.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

// Stores copies of the arguments, not the objects, so the record stays valid when the argument
// vector is rewritten or freed afterwards.
void captureProp(keldoCommand *, int, robj **argv, int argc, int) {
    Strings v;
    for (int j = 0; j < argc; j++) v.push_back(text(argv[j]));
    propagated.push_back(v);
}

void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + text(key));
}

class ListCommandsTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The user table is global and outlives a test, so it is built only when no earlier test
        // has done so.
        if (!Users) ACLInit();
        set(server.replication_allowed, 1);
        server.list_max_ziplist_size = -2;
        server.list_compress_depth = 0;
        propagated.clear();
        events.clear();
        keyspacePropagateHook = captureProp;
        keyspaceEventHook = captureEvent;
    }

    void TearDown() override {
        // Clients go first, because one that is still blocked would keep the counters and tables
        // checked below from being empty.
        for (client *c : clients_) freeClient(c);
        clients_.clear();
        EXPECT_EQ(server.blocked_clients, 0u);
        EXPECT_EQ(raxSize(server.clients_timeout_table), 0u);
        EXPECT_EQ(listLength(server.unblocked_clients), 0u);
        EXPECT_EQ(dictSize(server.db[0].blocking_keys), 0u);
        ServerTest::TearDown();
    }

    // A fake client whose replies stay in its buffers; freed by TearDown.
    client *newClient() {
        client *c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
        clients_.push_back(c);
        return c;
    }

    // Runs a command as c through processCommand and returns its reply. The
    // argument vector the command left (what call() propagated) is in
    // argvAfter_. A blocked client keeps its arguments.
    std::string run(client *c, const Strings &args) {
        // Drops earlier output so that the returned text belongs to this command alone. A waiter's
        // pending reply would be lost here, which is why tests read it with take() first.
        keldotest::replyClear(c);
        keldotest::setClientArgs(c, args);
        server.current_client = c;
        EXPECT_EQ(processCommand(c), C_OK);
        argvAfter_.clear();
        // The arguments must be copied before commandProcessed, which may reset the client and
        // release them.
        for (int j = 0; j < c->argc; j++) argvAfter_.push_back(text(c->argv[j]));
        commandProcessed(c);
        server.current_client = NULL;
        return keldotest::replyOutput(c);
    }

    // The reply c received since it was last read, then cleared.
    std::string take(client *c) {
        std::string out = keldotest::replyOutput(c);
        keldotest::replyClear(c);
        return out;
    }

    // What the unblocked clients would do before the next sleep.
    void settle() { processUnblockedClients(); }

    std::vector<client *> clients_;
    Strings argvAfter_;
};

// Table of commands, each run against a list built afresh, with the exact reply, event order and
// growth of server.dirty.
TEST_F(ListCommandsTest, EventsAndChangeCounts) {
    struct Case {
        Strings setup; // an RPUSH of k, run first when not empty
        Strings command;
        std::string reply;
        // In order of emission: a move reports the push on the destination before the pop on the
        // source, and del comes last when the source empties.
        Strings events;
        // Counts changed elements, not commands: RPOP k 5 on two elements adds 2. LTRIM k 0 -1
        // adds 0 although its event still fires, and a move adds 1 although it touches two keys.
        long long dirty;
    } cases[] = {
        {{}, {"LPUSH", "k", "a", "b", "c"}, ":3\r\n", {"lpush:k"}, 3},
        {{}, {"RPUSHX", "k", "a"}, ":0\r\n", {}, 0},
        {{"a", "b"}, {"LPUSHX", "k", "z"}, ":3\r\n", {"lpush:k"}, 1},
        {{"a", "b"}, {"LINSERT", "k", "before", "b", "x"}, ":3\r\n", {"linsert:k"}, 1},
        {{"a", "b"}, {"LINSERT", "k", "AFTER", "q", "x"}, ":-1\r\n", {}, 0},
        {{"a", "b"}, {"LSET", "k", "-1", "z"}, "+OK\r\n", {"lset:k"}, 1},
        {{"a", "b"}, {"LPOP", "k"}, "$1\r\na\r\n", {"lpop:k"}, 1},
        {{"a", "b"}, {"RPOP", "k", "5"}, "*2\r\n$1\r\nb\r\n$1\r\na\r\n", {"rpop:k", "del:k"}, 2},
        {{"a", "b"}, {"LPOP", "k", "0"}, "*0\r\n", {}, 0},
        {{"a", "b", "c"}, {"LTRIM", "k", "5", "10"}, "+OK\r\n", {"ltrim:k", "del:k"}, 3},
        {{"a", "b", "c"}, {"LTRIM", "k", "0", "-1"}, "+OK\r\n", {"ltrim:k"}, 0},
        {{"a", "b", "c"}, {"LTRIM", "k", "1", "1"}, "+OK\r\n", {"ltrim:k"}, 2},
        {{"a", "b", "a"}, {"LREM", "k", "0", "a"}, ":2\r\n", {"lrem:k"}, 2},
        {{"a", "a"}, {"LREM", "k", "-5", "a"}, ":2\r\n", {"lrem:k", "del:k"}, 2},
        {{"a"}, {"LREM", "k", "1", "b"}, ":0\r\n", {}, 0},
        {{"a", "b"}, {"LMOVE", "k", "d", "LEFT", "RIGHT"}, "$1\r\na\r\n", {"rpush:d", "lpop:k"}, 1},
        {{"a"}, {"RPOPLPUSH", "k", "d"}, "$1\r\na\r\n", {"lpush:d", "rpop:k", "del:k"}, 1},
        // A rotation of a one-element list keeps the key.
        {{"a"}, {"LMOVE", "k", "k", "RIGHT", "LEFT"}, "$1\r\na\r\n", {"lpush:k", "rpop:k"}, 1},
    };
    client *c = newClient();
    for (const Case &k : cases) {
        run(c, {"DEL", "k", "d"});
        if (!k.setup.empty()) {
            Strings push = {"RPUSH", "k"};
            push.insert(push.end(), k.setup.begin(), k.setup.end());
            run(c, push);
        }
        // Cleared, and dirty sampled, after the DEL and RPUSH of the setup, so only the command
        // under test is measured.
        events.clear();
        long long dirty = server.dirty;
        EXPECT_EQ(run(c, k.command), k.reply) << k.command[0];
        EXPECT_EQ(events, k.events) << k.command[0];
        EXPECT_EQ(server.dirty - dirty, k.dirty) << k.command[0];
    }
    // The last case rotated a one-element list onto itself, so its key must still exist.
    EXPECT_EQ(run(c, {"LLEN", "k"}), ":1\r\n");
}

// One waiter blocks on an empty key and a second client pushes a and b; the waiter's reply, the
// propagated command and both lists are then compared.
TEST_F(ListCommandsTest, ServedPopsAndMovesReplyAndPropagateTheirImmediateForm) {
    struct Case {
        Strings waiter;
        std::string reply;
        // The blocking name, the timeout and the keys that did not serve are gone. Directions come
        // out in lower case however the client wrote them: RIGHT LEFT is propagated as right left.
        Strings propagated;
        std::string left_in_src; // the list after the push of a, b
        std::string dst;         // LRANGE of d afterwards
    } cases[] = {
        {{"BLPOP", "k", "0"}, "*2\r\n$1\r\nk\r\n$1\r\na\r\n", {"LPOP", "k"}, "*1\r\n$1\r\nb\r\n", "*0\r\n"},
        {{"BRPOP", "x", "k", "0"},
         "*2\r\n$1\r\nk\r\n$1\r\nb\r\n",
         {"RPOP", "k"},
         "*1\r\n$1\r\na\r\n",
         "*0\r\n"},
        {{"BLMOVE", "k", "d", "RIGHT", "LEFT", "0"},
         "$1\r\nb\r\n",
         {"LMOVE", "k", "d", "right", "left"},
         "*1\r\n$1\r\na\r\n",
         "*1\r\n$1\r\nb\r\n"},
        {{"BLMOVE", "k", "d", "left", "right", "0"},
         "$1\r\na\r\n",
         {"LMOVE", "k", "d", "left", "right"},
         "*1\r\n$1\r\nb\r\n",
         "*1\r\n$1\r\na\r\n"},
        {{"BRPOPLPUSH", "k", "d", "0"},
         "$1\r\nb\r\n",
         {"RPOPLPUSH", "k", "d"},
         "*1\r\n$1\r\na\r\n",
         "*1\r\n$1\r\nb\r\n"},
    };
    client *w = newClient();
    client *p = newClient();
    for (const Case &k : cases) {
        // Each case leaves an element in k, and without this the next waiter would be answered at
        // once instead of blocking.
        run(p, {"DEL", "k", "d"});
        EXPECT_EQ(run(w, k.waiter), "") << k.waiter[0];
        ASSERT_TRUE(w->flags & CLIENT_BLOCKED);
        EXPECT_EQ(server.blocked_clients_by_type[BLOCKED_LIST], 1u);
        propagated.clear();
        // Served right after the push, before its own reply is read.
        EXPECT_EQ(run(p, {"RPUSH", "k", "a", "b"}), ":2\r\n");
        // Both elements are in the list before the waiter is served: BRPOP receives b, the tail
        // after the whole push, not a.
        EXPECT_EQ(take(w), k.reply) << k.waiter[0];
        EXPECT_FALSE(w->flags & CLIENT_BLOCKED);
        EXPECT_EQ(w->argc, 0) << "reset for its next command";
        // The hook sees just the waiter's command; the RPUSH that woke it adds no entry here.
        ASSERT_EQ(propagated.size(), 1u) << k.waiter[0];
        EXPECT_EQ(propagated[0], k.propagated);
        EXPECT_EQ(run(p, {"LRANGE", "k", "0", "-1"}), k.left_in_src) << k.waiter[0];
        EXPECT_EQ(run(p, {"LRANGE", "d", "0", "-1"}), k.dst) << k.waiter[0];
        // The served client sits in server.unblocked_clients until this drains it, and the same
        // client has to block again in the next round.
        settle();
    }
}

TEST_F(ListCommandsTest, ServingEmptiesAndDeletesTheKeyWithEvents) {
    client *w = newClient();
    client *p = newClient();
    run(w, {"BLPOP", "k", "0"});
    // Cleared once the waiter is parked, so the list holds the push followed by the events of
    // serving it.
    events.clear();
    run(p, {"LPUSH", "k", "only"});
    EXPECT_EQ(take(w), "*2\r\n$1\r\nk\r\n$4\r\nonly\r\n");
    EXPECT_EQ(events, (Strings{"lpush:k", "lpop:k", "del:k"}));
    EXPECT_EQ(run(p, {"EXISTS", "k"}), ":0\r\n");
    settle();
}

// When a key already has data, the blocking form acts at once and leaves the equivalent
// non-blocking command in its argument vector.
TEST_F(ListCommandsTest, ImmediateFormsRewriteTheirArguments) {
    struct Case {
        Strings command;
        std::string reply;
        // The missing key a is skipped and the timeout dropped. Unlike a served waiter, the
        // immediate form keeps the directions as the client spelled them.
        Strings after;
    } cases[] = {
        {{"BLPOP", "a", "b", "0"}, "*2\r\n$1\r\nb\r\n$1\r\n1\r\n", {"LPOP", "b"}},
        {{"BRPOP", "a", "b", "0"}, "*2\r\n$1\r\nb\r\n$1\r\n3\r\n", {"RPOP", "b"}},
        {{"BLMOVE", "b", "d", "LEFT", "RIGHT", "0"}, "$1\r\n1\r\n", {"LMOVE", "b", "d", "LEFT", "RIGHT"}},
        {{"BRPOPLPUSH", "b", "d", "0"}, "$1\r\n3\r\n", {"RPOPLPUSH", "b", "d"}},
    };
    client *c = newClient();
    for (const Case &k : cases) {
        run(c, {"DEL", "b", "d"});
        run(c, {"RPUSH", "b", "1", "2", "3"});
        EXPECT_EQ(run(c, k.command), k.reply) << k.command[0];
        EXPECT_EQ(argvAfter_, k.after) << k.command[0];
        EXPECT_FALSE(c->flags & CLIENT_BLOCKED);
    }
}

TEST_F(ListCommandsTest, ClientsThatMayNotBlockAnswerAtOnce) {
    client *c = newClient();
    // With this flag an empty key gives the null reply at once instead of parking the client.
    c->flags |= CLIENT_DENY_BLOCKING;
    EXPECT_EQ(run(c, {"BLPOP", "k", "0"}), "*-1\r\n");
    EXPECT_EQ(run(c, {"BRPOP", "k", "j", "1"}), "*-1\r\n");
    // In protocol 2 the pops answer with a null array and the moves with a null bulk string.
    EXPECT_EQ(run(c, {"BLMOVE", "k", "d", "LEFT", "LEFT", "0"}), "$-1\r\n");
    EXPECT_EQ(run(c, {"BRPOPLPUSH", "k", "d", "0"}), "$-1\r\n");
    // KWP3 has one null for both.
    c->kwp = 3;
    EXPECT_EQ(run(c, {"BLPOP", "k", "0"}), "_\r\n");
    EXPECT_EQ(run(c, {"BRPOPLPUSH", "k", "d", "0"}), "_\r\n");
    EXPECT_EQ(run(c, {"LPOP", "k", "2"}), "_\r\n");
    c->kwp = 2;
    EXPECT_EQ(server.blocked_clients, 0u);
    // With data they act as usual.
    run(c, {"RPUSH", "k", "v"});
    EXPECT_EQ(run(c, {"BLPOP", "k", "0"}), "*2\r\n$1\r\nk\r\n$1\r\nv\r\n");
}

TEST_F(ListCommandsTest, DeadlinesTimeOutInOrderAndZeroWaitsForever) {
    client *forever = newClient();
    client *soon = newClient();
    client *later = newClient();
    run(forever, {"BLPOP", "k", "0"});
    // Timeouts are given in seconds with fractions, so 0.01 is 10 ms and the 30 ms sleep below
    // outlasts it.
    run(soon, {"BLMOVE", "k", "d", "LEFT", "LEFT", "0.01"});
    run(later, {"BRPOP", "k", "100"});
    EXPECT_EQ(server.blocked_clients, 3u);
    // A zero timeout is never entered in the table, hence two entries for three blocked clients.
    EXPECT_FALSE(forever->flags & CLIENT_IN_TIMEOUT_TABLE);
    EXPECT_TRUE(soon->flags & CLIENT_IN_TIMEOUT_TABLE);
    EXPECT_EQ(raxSize(server.clients_timeout_table), 2u);
    // The stored timeout is an absolute time in milliseconds: 100 seconds is about now + 100000,
    // and the bound leaves one second of slack for a slow run.
    EXPECT_GE(later->bpop.timeout, mstime() + 99000);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    handleBlockedClientsTimeout();
    // A move that times out gets the null array, not the null bulk string it gets when it may not
    // block.
    EXPECT_EQ(take(soon), "*-1\r\n");
    EXPECT_FALSE(soon->flags & (CLIENT_BLOCKED | CLIENT_IN_TIMEOUT_TABLE));
    EXPECT_EQ(take(later), "");
    EXPECT_EQ(raxSize(server.clients_timeout_table), 1u);
    EXPECT_EQ(server.blocked_clients, 2u);

    // The survivors leave early, as CLIENT UNBLOCK makes them.
    replyToBlockedClientTimedOut(later);
    unblockClient(later);
    EXPECT_EQ(take(later), "*-1\r\n");
    // Unblocking alone sends nothing; later got its null from the separate call before it.
    unblockClient(forever);
    EXPECT_EQ(take(forever), "");
    EXPECT_EQ(forever->argc, 0) << "reset for its next command";
    settle();
}

TEST_F(ListCommandsTest, APauseHoldsTheCommandUntilItEnds) {
    client *c = newClient();
    // The client is blocked by hand rather than through run(), so its command has to be put in
    // place first.
    keldotest::setClientArgs(c, {"SET", "k", "v"});
    c->bpop.timeout = 0;
    blockClient(c, BLOCKED_PAUSE);
    EXPECT_EQ(listLength(server.paused_clients), 1u);
    EXPECT_EQ(server.blocked_clients_by_type[BLOCKED_PAUSE], 1u);
    EXPECT_FALSE(c->flags & CLIENT_IN_TIMEOUT_TABLE);
    // The end of the pause runs the command it holds.
    unblockClient(c);
    EXPECT_EQ(listLength(server.paused_clients), 0u);
    EXPECT_EQ(c->argc, 3) << "the held command keeps its arguments";
    // Unblocking only queues the client; the SET runs when settle() processes that queue.
    EXPECT_EQ(keldotest::replyOutput(c), "");
    // settle() executes a command here, so the current client is set as run() would set it.
    server.current_client = c;
    settle();
    EXPECT_EQ(take(c), "+OK\r\n");
}

TEST_F(ListCommandsTest, WrongTypeDestinationFailsThatWaiterAndServesTheNext) {
    client *first = newClient();
    client *second = newClient();
    client *p = newClient();
    run(p, {"SET", "d1", "string"});
    // Accepted although d1 holds a string: with src absent the destination's type is not checked
    // until an element arrives. This client waits ahead of second and is tried first.
    run(first, {"BLMOVE", "src", "d1", "LEFT", "LEFT", "0"});
    run(second, {"BRPOPLPUSH", "src", "d2", "0"});
    propagated.clear();
    run(p, {"RPUSH", "src", "e"});
    EXPECT_EQ(take(first), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    EXPECT_FALSE(first->flags & CLIENT_BLOCKED);
    EXPECT_EQ(take(second), "$1\r\ne\r\n");
    // The failed move propagates nothing, and the element it could not place goes to the second
    // waiter.
    EXPECT_EQ(propagated, (std::vector<Strings>{{"RPOPLPUSH", "src", "d2"}}));
    EXPECT_EQ(run(p, {"EXISTS", "src"}), ":0\r\n");
    EXPECT_EQ(run(p, {"LRANGE", "d2", "0", "-1"}), "*1\r\n$1\r\ne\r\n");

    // Alone, the element stays in the source.
    run(first, {"BLMOVE", "src", "d1", "LEFT", "LEFT", "0"});
    run(p, {"RPUSH", "src", "e", "f"});
    EXPECT_EQ(take(first), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    EXPECT_EQ(run(p, {"LRANGE", "src", "0", "-1"}), "*2\r\n$1\r\ne\r\n$1\r\nf\r\n");
    EXPECT_EQ(server.blocked_clients, 0u);
    settle();
}

TEST_F(ListCommandsTest, RegistryFollowsWaitersThatLeave) {
    client *a = newClient();
    client *b = newClient();
    client *p = newClient();
    // A key named twice is one wait.
    run(a, {"BLPOP", "k1", "k2", "k1", "0"});
    run(b, {"BLPOP", "k2", "0"});
    // a holds two keys although it named three, and k2 is watched by both a and b.
    EXPECT_EQ(dictSize(a->bpop.keys), 2u);
    robj *k2 = createStringObject("k2", 2);
    EXPECT_EQ(listLength((list *)dictFetchValue(server.db[0].blocking_keys, k2)), 2u);

    // Served from k1: a leaves the waiting list of k2 too.
    run(p, {"RPUSH", "k1", "x"});
    EXPECT_EQ(take(a), "*2\r\n$2\r\nk1\r\n$1\r\nx\r\n");
    EXPECT_EQ(listLength((list *)dictFetchValue(server.db[0].blocking_keys, k2)), 1u);

    // A waiter that goes away leaves no trace: the element stays.
    freeClient(b);
    // TearDown frees everything in clients_, so a client freed early must be taken out or it would
    // be freed twice.
    clients_.erase(std::find(clients_.begin(), clients_.end(), b));
    // The entry disappears with its last waiter rather than staying as an empty list.
    EXPECT_EQ(dictFetchValue(server.db[0].blocking_keys, k2), nullptr);
    run(p, {"RPUSH", "k2", "y"});
    EXPECT_EQ(run(p, {"LLEN", "k2"}), ":1\r\n");
    decrRefCount(k2);
    settle();
}

TEST_F(ListCommandsTest, IdleTimeoutSparesReplicasMastersBlockedAndSubscribedClients) {
    int saved = server.maxidletime;
    server.maxidletime = 10;
    for (uint64_t flag : {CLIENT_SLAVE, CLIENT_MASTER, CLIENT_PUBSUB}) {
        // lastinteraction is in seconds and the time passed in is in milliseconds, hence the
        // factor 1000. Each client here is idle for 100 seconds against a limit of 10, and a
        // result of 0 means it was kept.
        client *c = newClient();
        c->flags |= flag;
        EXPECT_EQ(clientsCronHandleTimeout(c, (c->lastinteraction + 100) * 1000LL), 0) << flag;
        c->flags &= ~flag;
    }
    client *blocked = newClient();
    run(blocked, {"BLPOP", "k", "0"});
    EXPECT_EQ(clientsCronHandleTimeout(blocked, (blocked->lastinteraction + 100) * 1000LL), 0);

    // Created without newClient() because the last check frees it, and TearDown must not free it
    // again.
    client *idle = createClient(nullptr);
    // Idle for exactly the limit is not beyond it.
    EXPECT_EQ(clientsCronHandleTimeout(idle, (idle->lastinteraction + 10) * 1000LL), 0);
    // A limit of zero switches the idle timeout off, even after 100 seconds.
    server.maxidletime = 0;
    EXPECT_EQ(clientsCronHandleTimeout(idle, (idle->lastinteraction + 100) * 1000LL), 0);
    server.maxidletime = 10;
    EXPECT_EQ(clientsCronHandleTimeout(idle, (idle->lastinteraction + 11) * 1000LL), 1) << "freed";
    server.maxidletime = saved;
}

} // namespace
