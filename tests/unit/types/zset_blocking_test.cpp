// BZPOPMIN and BZPOPMAX through processCommand on fake clients: waiters
// served by a later ZADD (reply, propagation as ZPOPMIN/ZPOPMAX, events),
// each waiter getting its own end, the immediate form and its rewritten
// arguments, a wrong type among the keys, clients that may not block, and
// deadlines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "server/acl/acl.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/blocked.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "types/zset/t_zset.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Hooks are plain functions with no fixture to hold their results, so both recordings live at
// namespace scope; SetUp empties them so that a test sees only its own.
std::vector<Strings> propagated;
std::vector<std::string> events;

// Goes through the decoded object because an integer-encoded string has no sds behind ptr. The
// reference this takes is dropped only once the bytes are copied out.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

// Keeps the words as owned strings, so a record stays valid whatever later happens to argv.
void captureProp(keldoCommand *, int, robj **argv, int argc, int) {
    Strings v;
    for (int j = 0; j < argc; j++) v.push_back(text(argv[j]));
    propagated.push_back(v);
}

void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + text(key));
}

class ZsetBlockingTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The user table outlives a test, so it is built only when no earlier test has done so.
        if (!Users) ACLInit();
        set(server.replication_allowed, 1);
        server.zset_max_ziplist_entries = 128;
        server.zset_max_ziplist_value = 64;
        propagated.clear();
        events.clear();
        keyspacePropagateHook = captureProp;
        keyspaceEventHook = captureEvent;
    }

    // Freeing the clients comes first: the counters below must then be zero even for a test that
    // ends with a waiter still blocked, which shows that freeClient takes it out of every blocking
    // structure.
    void TearDown() override {
        for (client *c : clients_) freeClient(c);
        clients_.clear();
        EXPECT_EQ(server.blocked_clients, 0u);
        EXPECT_EQ(raxSize(server.clients_timeout_table), 0u);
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

    // Runs a command as c through processCommand and returns its reply; the
    // argument vector it left (what call() propagates) is in argvAfter_.
    std::string run(client *c, const Strings &args) {
        // Old output is dropped first, so the returned text belongs to this command alone. An
        // empty string from a blocking command means that the client is now waiting.
        keldotest::replyClear(c);
        keldotest::setClientArgs(c, args);
        server.current_client = c;
        EXPECT_EQ(processCommand(c), C_OK);
        argvAfter_.clear();
        // Copied before commandProcessed, which finishes with the command and may reset the
        // vector.
        for (int j = 0; j < c->argc; j++) argvAfter_.push_back(text(c->argv[j]));
        commandProcessed(c);
        server.current_client = NULL;
        return keldotest::replyOutput(c);
    }

    // The reply c received since it was last read, then cleared.
    std::string take(client *c) {
        // Needed for waiters, whose reply is written while another client's command runs.
        std::string out = keldotest::replyOutput(c);
        keldotest::replyClear(c);
        return out;
    }

    std::vector<client *> clients_;
    Strings argvAfter_;
};

TEST_F(ZsetBlockingTest, ServedByALaterAddAndPropagatedAsThePop) {
    client *min = newClient();
    client *max = newClient();
    client *p = newClient();
    EXPECT_EQ(run(min, {"BZPOPMIN", "k", "0"}), "");
    // Waits on two keys; only k is ever filled, and the reply must name the key that served it.
    EXPECT_EQ(run(max, {"BZPOPMAX", "other", "k", "0"}), "");
    ASSERT_TRUE(min->flags & CLIENT_BLOCKED);
    EXPECT_EQ(server.blocked_clients_by_type[BLOCKED_ZSET], 2u);

    // The adder's reply counts all three members although the waiters are served within the same
    // run: min takes a (1), max takes c (3), and only b stays behind.
    EXPECT_EQ(run(p, {"ZADD", "k", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    // Each waiter gets the end it asked for, in arrival order.
    EXPECT_EQ(take(min), "*3\r\n$1\r\nk\r\n$1\r\na\r\n$1\r\n1\r\n");
    EXPECT_EQ(take(max), "*3\r\n$1\r\nk\r\n$1\r\nc\r\n$1\r\n3\r\n");
    // The timeout and the unused key "other" are gone: what propagates is the plain pop that took
    // place.
    EXPECT_EQ(propagated, (std::vector<Strings>{{"ZPOPMIN", "k"}, {"ZPOPMAX", "k"}}));
    EXPECT_EQ(events, (Strings{"zadd:k", "zpopmin:k", "zpopmax:k"}));
    EXPECT_FALSE(min->flags & CLIENT_BLOCKED);
    EXPECT_EQ(min->argc, 0) << "reset for its next command";
    EXPECT_EQ(run(p, {"ZRANGE", "k", "0", "-1"}), "*1\r\n$1\r\nb\r\n");
    processUnblockedClients();
}

TEST_F(ZsetBlockingTest, MoreWaitersThanMembersEmptiesTheKey) {
    client *a = newClient(), *b = newClient(), *c = newClient(), *p = newClient();
    for (client *w : {a, b, c}) run(w, {"BZPOPMIN", "k", "0"});
    // Changed after the client blocked, so the ",0.5" it receives below shows that a reply is
    // encoded in the protocol in force when the waiter is served.
    c->kwp = 3;
    events.clear();
    EXPECT_EQ(run(p, {"ZADD", "k", "1", "x", "2", "y"}), ":2\r\n");
    EXPECT_EQ(take(a), "*3\r\n$1\r\nk\r\n$1\r\nx\r\n$1\r\n1\r\n");
    EXPECT_EQ(take(b), "*3\r\n$1\r\nk\r\n$1\r\ny\r\n$1\r\n2\r\n");
    EXPECT_EQ(take(c), "");
    EXPECT_TRUE(c->flags & CLIENT_BLOCKED);
    // Two members serve two waiters. The second pop empties the set, hence a single del, and the
    // third waiter finds nothing and stays blocked.
    EXPECT_EQ(events, (Strings{"zadd:k", "zpopmin:k", "zpopmin:k", "del:k"}));
    EXPECT_EQ(run(p, {"EXISTS", "k"}), ":0\r\n");
    // The third is served by the next add, in its own protocol.
    EXPECT_EQ(run(p, {"ZADD", "k", "0.5", "z"}), ":1\r\n");
    EXPECT_EQ(take(c), "*3\r\n$1\r\nk\r\n$1\r\nz\r\n,0.5\r\n");
    processUnblockedClients();
}

TEST_F(ZsetBlockingTest, ImmediateFormsRewriteTheirArguments) {
    client *c = newClient();
    run(c, {"ZADD", "b", "1", "x", "2", "y"});
    // The missing key a is skipped and b answers at once, so the rewritten command names just b
    // and has no timeout.
    EXPECT_EQ(run(c, {"BZPOPMIN", "a", "b", "0"}), "*3\r\n$1\r\nb\r\n$1\r\nx\r\n$1\r\n1\r\n");
    EXPECT_EQ(argvAfter_, (Strings{"ZPOPMIN", "b"}));
    EXPECT_EQ(run(c, {"BZPOPMAX", "b", "a", "5"}), "*3\r\n$1\r\nb\r\n$1\r\ny\r\n$1\r\n2\r\n");
    EXPECT_EQ(argvAfter_, (Strings{"ZPOPMAX", "b"}));
    EXPECT_EQ(run(c, {"EXISTS", "b"}), ":0\r\n");

    // A key of another type stops the command, even before a servable key.
    run(c, {"SET", "s", "v"});
    run(c, {"ZADD", "z", "1", "m"});
    // The scan goes from left to right: "missing" is passed over, the string s ends the command,
    // and z is never reached, as its unchanged cardinality shows.
    EXPECT_EQ(run(c, {"BZPOPMIN", "missing", "s", "z", "0"}),
              "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    EXPECT_EQ(run(c, {"ZCARD", "z"}), ":1\r\n");
    // z could be popped at once, yet a bad timeout is refused before any key is served.
    EXPECT_EQ(run(c, {"BZPOPMIN", "z", "-1"}), "-ERR timeout is negative\r\n");
    EXPECT_EQ(run(c, {"BZPOPMIN", "z", "x"}), "-ERR timeout is not a float or out of range\r\n");
    EXPECT_EQ(server.blocked_clients, 0u);
}

TEST_F(ZsetBlockingTest, ClientsThatMayNotBlockAnswerAtOnce) {
    client *c = newClient();
    c->flags |= CLIENT_DENY_BLOCKING;
    // With nothing to pop, the client gets the reply of an expired wait: a null array in KWP2, the
    // null type in KWP3.
    EXPECT_EQ(run(c, {"BZPOPMIN", "a", "b", "0"}), "*-1\r\n");
    c->kwp = 3;
    EXPECT_EQ(run(c, {"BZPOPMAX", "a", "0"}), "_\r\n");
    c->kwp = 2;
    EXPECT_EQ(server.blocked_clients, 0u);
    run(c, {"ZADD", "b", "1", "x"});
    // The flag forbids only the waiting; a key with members is still popped.
    EXPECT_EQ(run(c, {"BZPOPMIN", "a", "b", "0"}), "*3\r\n$1\r\nb\r\n$1\r\nx\r\n$1\r\n1\r\n");
}

TEST_F(ZsetBlockingTest, DeadlinesTimeOut) {
    client *soon = newClient(), *forever = newClient();
    // The timeout is in seconds, so 0.01 is 10 ms and the 30 ms sleep below is safely past it.
    run(soon, {"BZPOPMAX", "k", "0.01"});
    run(forever, {"BZPOPMIN", "k", "0"});
    EXPECT_TRUE(soon->flags & CLIENT_IN_TIMEOUT_TABLE);
    // A timeout of 0 means no deadline, so the client has no entry in the table.
    EXPECT_FALSE(forever->flags & CLIENT_IN_TIMEOUT_TABLE);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Called by hand, as no event loop runs here.
    handleBlockedClientsTimeout();
    EXPECT_EQ(take(soon), "*-1\r\n");
    EXPECT_FALSE(soon->flags & CLIENT_BLOCKED);
    EXPECT_TRUE(forever->flags & CLIENT_BLOCKED);
    // Unblocking by itself writes no reply, unlike the timeout above.
    unblockClient(forever);
    EXPECT_EQ(take(forever), "");
    processUnblockedClients();
}

} // namespace
