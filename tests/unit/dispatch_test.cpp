// processCommand's checks and call's bookkeeping, on fake clients whose
// replies stay in their buffers: server states that a running test server
// cannot easily reach (loading, replicas, failed saves, pauses, busy
// scripts, transactions, memory limit).

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/monotonic.h"
#include "foundation/rax.h"
#include "server/acl.h"
#include "server/client.h"
#include "server/commands.h"
#include "server/dicttypes.h"
#include "server/dispatch.h"
#include "server/dispatch_hooks.h"
#include "server/networking.h"
#include "server/object.h"
#include "server/server.h"
#include "server/sharedobjects.h"

namespace {

// The server global outlives each test, so setup creates only what is still missing and teardown
// resets the settings the tests change. The client is the exception: every test gets a new one.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A zero hz means that no configuration was loaded in this process; a value that is
        // already set is kept.
        if (server.hz == 0) server.hz = CONFIG_DEFAULT_HZ;
        createSharedObjects();
        if (!server.commands) {
            server.commands = dictCreate(&commandTableDictType, NULL);
            server.orig_commands = dictCreate(&commandTableDictType, NULL);
            populateCommandTable();
        }
        if (!Users) ACLInit();
        if (!server.errors) server.errors = raxNew();
        for (list **l : {&server.clients, &server.clients_to_close, &server.monitors, &server.ready_keys,
                         &server.slaves, &server.unblocked_clients, &server.clients_pending_write}) {
            // Lists left by an earlier test are reused, which is why they are created only when
            // null.
            if (!*l) *l = listCreate();
        }
        if (!server.db) {
            server.dbnum = 1;
            server.db = (keyspaceDb *)zcalloc(sizeof(keyspaceDb));
            server.db[0].dict = dictCreate(&keyspaceDictType, NULL);
            server.db[0].expires = dictCreate(&expireDictType, NULL);
        }
        server.replication_allowed = 1;
        c_ = createClient(nullptr);
        c_->flags |= CLIENT_MODULE; // replies stay in the buffer
        server.current_client = c_;
    }

    void TearDown() override {
        // The global pointer is cleared before the client is freed, so it does not point at
        // released memory.
        server.current_client = nullptr;
        freeClient(c_);
        // Back to a plain master with nothing special going on.
        server.loading = 0;
        server.masterhost = nullptr;
        server.repl_slave_ro = 0;
        server.repl_serve_stale_data = 1;
        server.repl_state = REPL_STATE_NONE;
        server.repl_min_slaves_to_write = 0;
        server.repl_min_slaves_max_lag = 0;
        server.saveparamslen = 0;
        server.stop_writes_on_bgsave_err = 0;
        server.lastbgsave_status = C_OK;
        server.aof_state = AOF_OFF;
        server.aof_last_write_status = C_OK;
        server.lua_timedout = 0;
        server.client_pause_type = CLIENT_PAUSE_OFF;
        server.maxmemory = 0;
        // Zeroing the per-command counters lets tests expect absolute values, such as exactly one
        // call or one rejected call.
        resetCommandTableStats();
    }

    // Runs one command as c_; returns the reply bytes and the result.
    std::string run(const std::vector<std::string> &args, int *result = nullptr) {
        // The arguments are built by hand and processCommand is called directly, so no request
        // parsing is involved.
        c_->argc = (int)args.size();
        c_->argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        c_->argv_len_sum = 0;
        for (size_t j = 0; j < args.size(); j++) c_->argv[j] = createStringObject(args[j].data(), args[j].size());
        int r = processCommand(c_);
        if (result) *result = r;
        // Only the bytes up to bufpos belong to this reply. Resetting bufpos afterwards keeps them
        // out of the next run's result; a command that is held back yields an empty string.
        std::string reply(c_->buf, c_->bufpos);
        c_->bufpos = 0;
        freeClientArgv(c_);
        zfree(c_->argv);
        // The pointer is nulled after the array is freed, so that the later freeClient does not
        // find a stale argv.
        c_->argv = nullptr;
        return reply;
    }

    client *c_ = nullptr;
};

// The mixed case shows that the command name is matched without regard to case. The result is
// C_ERR although the reply is +OK, because the connection is to be closed.
TEST_F(DispatchTest, QuitClosesAfterTheReply) {
    int r;
    EXPECT_EQ(run({"QuIt"}, &r), "+OK\r\n");
    EXPECT_EQ(r, C_ERR);
    EXPECT_TRUE(c_->flags & CLIENT_CLOSE_AFTER_REPLY);
    c_->flags &= ~CLIENT_CLOSE_AFTER_REPLY;
}

TEST_F(DispatchTest, PubSubContextOfKwp2) {
    c_->flags |= CLIENT_PUBSUB;
    EXPECT_EQ(run({"echo", "x"}),
              "-ERR Can't execute 'echo': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
              "this context\r\n");
    // PING answers the pub/sub form.
    EXPECT_EQ(run({"ping"}), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
    EXPECT_EQ(run({"ping", "hi"}), "*2\r\n$4\r\npong\r\n$2\r\nhi\r\n");
    // The pub/sub flag stays set, so the changed replies below come from the protocol version
    // alone: echo is allowed again and PING returns to its plain form.
    c_->kwp = 3;
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n");
    c_->flags &= ~CLIENT_PUBSUB;
}

TEST_F(DispatchTest, LoadingAllowsOnlyOkLoadingCommands) {
    server.loading = 1;
    EXPECT_EQ(run({"echo", "x"}), "-LOADING Keldo is loading the dataset in memory\r\n");
    // Only the array header is compared, since the time values differ on every run.
    EXPECT_EQ(run({"time"}).substr(0, 2), "*2");
    // The refused echo is counted as rejected. The count is exact because teardown resets the
    // statistics after each test.
    EXPECT_EQ(lookupCommandByCString("echo")->rejected_calls, 1);
}

TEST_F(DispatchTest, FailedSnapshotDeniesWritesAndPing) {
    saveparam sp = {60, 1};
    // The global now points at a local variable, and teardown resets only the length, so the test
    // has to clear the pointer itself before it returns.
    server.saveparams = &sp;
    server.saveparamslen = 1;
    server.stop_writes_on_bgsave_err = 1;
    server.lastbgsave_status = C_ERR;
    EXPECT_EQ(run({"set", "k", "v"}).substr(0, 9), "-MISCONF ");
    EXPECT_EQ(run({"ping"}).substr(0, 9), "-MISCONF ");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    server.saveparams = nullptr;
    server.saveparamslen = 0;
    // Clearing the snapshot failure leaves the AOF error as the only possible reason for the
    // refusal below.
    server.lastbgsave_status = C_OK;

    server.aof_state = AOF_ON;
    server.aof_last_write_status = C_ERR;
    // The errno ends up in the reply as its system text, here "Input/output error".
    server.aof_last_write_errno = EIO;
    EXPECT_EQ(run({"set", "k", "v"}), "-MISCONF Errors writing to the AOF file: Input/output error\r\n");
    EXPECT_EQ(writeCommandsDeniedByDiskError(), DISK_ERROR_TYPE_AOF);
}

TEST_F(DispatchTest, ReplicaStates) {
    char host[] = "10.0.0.1";
    // The host name is a local array; teardown sets masterhost back to null before another test
    // can read it.
    server.masterhost = host;
    server.repl_slave_ro = 1;
    server.repl_state = REPL_STATE_CONNECTED;
    EXPECT_EQ(run({"set", "k", "v"}), "-READONLY You can't write against a read only replica.\r\n");
    // Two conditions together cause the refusal: the link is not connected and serving stale data
    // is switched off.
    server.repl_state = REPL_STATE_CONNECT;
    server.repl_serve_stale_data = 0;
    EXPECT_EQ(run({"echo", "x"}),
              "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n"); // ok-stale
    // The master link itself may write.
    c_->flags |= CLIENT_MASTER;
    // The replica is still read only here, so the accepted SET is due to the CLIENT_MASTER flag.
    server.repl_state = REPL_STATE_CONNECTED;
    EXPECT_EQ(run({"set", "k", "v"}), "+OK\r\n");
    // The reply of 1 proves that the SET stored the key. Deleting it also matters because the
    // keyspace is shared with the tests that follow.
    EXPECT_EQ(run({"del", "k"}), ":1\r\n");
    c_->flags &= ~CLIENT_MASTER;
}

TEST_F(DispatchTest, TooFewGoodReplicas) {
    server.repl_min_slaves_to_write = 1;
    server.repl_min_slaves_max_lag = 10;
    // Zero good replicas against a required minimum of one refuses the write, while echo passes
    // because it writes nothing.
    server.repl_good_slaves_count = 0;
    EXPECT_EQ(run({"set", "k", "v"}), "-NOREPLICAS Not enough good replicas to write.\r\n");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
}

TEST_F(DispatchTest, BusyScript) {
    server.lua_timedout = 1;
    EXPECT_EQ(run({"echo", "x"}).substr(0, 6), "-BUSY ");
    EXPECT_EQ(run({"shutdown", "save"}).substr(0, 6), "-BUSY ");
    // These still reach their handlers.
    EXPECT_EQ(run({"auth", "pw"}).substr(0, 36), "-ERR AUTH <password> called without ");
    // The "not available yet" replies here and for multi are not -BUSY, which shows that both
    // commands got past the busy check.
    EXPECT_EQ(run({"script", "KILL"}), "-ERR command 'script' is not available yet\r\n");
    EXPECT_EQ(run({"multi"}), "-ERR command 'multi' is not available yet\r\n");
}

TEST_F(DispatchTest, ReplicaConnectionsStayOutOfTheKeyspace) {
    // GET is refused because it touches a key; PING has none and is answered as usual.
    c_->flags |= CLIENT_SLAVE;
    EXPECT_EQ(run({"get", "k"}), "-ERR Replica can't interract with the keyspace\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n");
    c_->flags &= ~CLIENT_SLAVE;
}

TEST_F(DispatchTest, TransactionsQueueAndFailOnRejection) {
    // The flag is set directly because in this program 'multi' only answers that it is not
    // available yet.
    c_->flags |= CLIENT_MULTI;
    EXPECT_EQ(run({"echo", "x"}), "+QUEUED\r\n");
    EXPECT_FALSE(c_->flags & CLIENT_DIRTY_EXEC);
    // A command rejected while queueing marks the whole transaction as failed. The check before
    // this line shows that successful queueing does not set that mark.
    EXPECT_EQ(run({"echo"}), "-ERR wrong number of arguments for 'echo' command\r\n");
    EXPECT_TRUE(c_->flags & CLIENT_DIRTY_EXEC);
    c_->flags &= ~(CLIENT_MULTI | CLIENT_DIRTY_EXEC);
}

TEST_F(DispatchTest, WritePauseHoldsOnlyWrites) {
    server.client_pause_type = CLIENT_PAUSE_WRITE;
    // A held command produces no reply at all, hence the empty string rather than an error.
    EXPECT_EQ(run({"set", "k", "v"}), "");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // The same echo that was just answered under the write pause is now held too.
    server.client_pause_type = CLIENT_PAUSE_ALL;
    EXPECT_EQ(run({"echo", "x"}), "");
}

TEST_F(DispatchTest, MemoryLimitRejectsDenyOomCommands) {
    // One byte is below any real memory use, and with the no-eviction policy nothing can be
    // removed to get under the limit, so the check is certain to fail.
    server.maxmemory = 1;
    server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
    EXPECT_EQ(run({"set", "k", "v"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // Inside MULTI everything but EXEC, DISCARD and RESET counts as growing.
    c_->flags |= CLIENT_MULTI;
    EXPECT_EQ(run({"echo", "x"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    // The rejection inside MULTI also marks the transaction as failed, so both flags are cleared.
    c_->flags &= ~(CLIENT_MULTI | CLIENT_DIRTY_EXEC);
}

TEST_F(DispatchTest, AclDenials) {
    // The rules are applied in order: "-@all" removes every command, then three are added back.
    // Each refusal below therefore has its own cause: echo is not permitted, "bar" does not match
    // "foo:*", and after "resetchannels" no channel is allowed.
    user *u = ACLCreateUnlinkedUser();
    for (const char *rule : {"on", "nopass", "-@all", "+ping", "+get", "+publish", "~foo:*", "resetchannels"})
        ASSERT_EQ(ACLSetUser(u, rule, -1), C_OK) << rule;
    c_->user = u;
    EXPECT_EQ(run({"echo", "x"}),
              "-NOPERM this user has no permissions to run the 'echo' command or its subcommand\r\n");
    EXPECT_EQ(run({"get", "bar"}), "-NOPERM this user has no permissions to access one of the keys used as arguments\r\n");
    EXPECT_EQ(run({"publish", "ch", "m"}),
              "-NOPERM this user has no permissions to access one of the channels used as arguments\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n");
    // The client must stop using this user before it is freed.
    c_->user = DefaultUser;
    ACLFreeUser(u);
}

TEST_F(DispatchTest, CallKeepsStatisticsAndRestoresState) {
    // Teardown does not reset this total, so the test compares it with its starting value, unlike
    // the per-command counters.
    long long before = server.stat_numcommands;
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    EXPECT_EQ(run({"getbit", "k", "0"}), "-ERR command 'getbit' is not available yet\r\n");
    // Despite its name, the variable get holds the entry for getbit.
    struct keldoCommand *echo = lookupCommandByCString("echo"), *get = lookupCommandByCString("getbit");
    EXPECT_EQ(echo->calls, 1);
    EXPECT_EQ(echo->failed_calls, 0);
    EXPECT_EQ(get->calls, 1);
    // A module client's errors are counted only when its output reaches a
    // real client: no failed call here.
    EXPECT_EQ(get->failed_calls, 0);
    EXPECT_EQ(server.stat_numcommands, before + 2);
    // These three check that call leaves no nesting or propagation state behind for the next
    // command.
    EXPECT_EQ(server.fixed_time_expire, 0);
    EXPECT_EQ(server.in_nested_call, 0);
    EXPECT_EQ(server.also_propagate.numops, 0);
    EXPECT_EQ(c_->lastcmd, get);
    EXPECT_GE(c_->duration, 0);
}

// A monotonic clock that moves 5000 us at every reading.
static monotime fakeMonotonic = 0;
// The first reading gives 5000, the second 10000, and so on. A start and end reading with none
// between them differ by exactly 5000; one more reading in between would make it 10000.
static monotime fakeMonotonicUs(void) { return fakeMonotonic += 5000; }

TEST_F(DispatchTest, DurationsComeFromTheMonotonicClock) {
    monotime (*saved)(void) = getMonotonicUs;
    getMonotonicUs = fakeMonotonicUs;
    struct keldoCommand *echo = lookupCommandByCString("echo");
    long long before = echo->microseconds;
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // The real clock is put back before the checks, so that a failure cannot leave the fake one
    // installed.
    getMonotonicUs = saved;
    // Exactly one interval of the fake clock, whatever the wall clock did.
    EXPECT_EQ(c_->duration, 5000);
    EXPECT_EQ(echo->microseconds - before, 5000);
}

TEST_F(DispatchTest, AlsoPropagateCopiesTheArguments) {
    // The current array is set aside by value and put back at the end, so the test works on an
    // empty one without losing what was there.
    keldoOpArray saved = server.also_propagate;
    keldoOpArrayInit(&server.also_propagate);
    robj *argv[2] = {createStringObject("DEL", 3), createStringObject("k", 1)};
    alsoPropagate(server.delCommand, 0, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    alsoPropagate(server.delCommand, 0, argv, 2, PROPAGATE_REPL);
    ASSERT_EQ(server.also_propagate.numops, 2);
    EXPECT_EQ(server.also_propagate.ops[1].target, PROPAGATE_REPL);
    // One reference is the test's own and each of the two queued operations holds another, which
    // makes 3. Freeing the array must drop it to 1 again.
    EXPECT_EQ(argv[1]->refcount, 3);
    keldoOpArrayFree(&server.also_propagate);
    EXPECT_EQ(server.also_propagate.numops, 0);
    EXPECT_EQ(argv[1]->refcount, 1);
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
    server.also_propagate = saved;
}

} // namespace
