// processCommand's checks and call's bookkeeping, on fake clients whose
// replies stay in their buffers: server states that a running test server
// cannot easily reach (loading, replicas, failed saves, pauses, busy
// scripts, transactions, memory limit).

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/rax.h"
#include "server/acl/acl.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/commands/dispatch.h"
#include "server/net/blocked.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/process/latency.h"
#include "server/process/server.h"
#include "server/process/slowlog.h"
#include "server/objects/sharedobjects.h"
#include "server/keyspace/db.h"
#include "unit/server_fixture.h"

namespace {

// Sends commands through processCommand on one fake client and compares the bytes left in its
// output buffer. The fixture saves the global server fields the tests bend and puts them back
// afterwards, so a test simply sets a state, calls run and reads the reply. run builds the
// arguments, releases a client that a pause has blocked and empties the buffer, which lets one
// client serve many commands. Early tests take one refusal at a time; later ones cover the order
// of the checks, the statistics, propagation and what is offered to the slow log and the latency
// monitor. Client flags persist between runs, so tests clear those that would affect a later step.
class DispatchTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Users outlives a single test, so the ACL state is built only when no earlier test has
        // done it.
        if (!Users) ACLInit();
        set(server.replication_allowed, 1);
        // Tests make this a replica, a loading server, a failed save and so
        // on; all of it comes back at tear-down.
        for (int *field : {&server.loading, &server.repl_state, &server.saveparamslen,
                           &server.lastbgsave_status, &server.aof_state, &server.aof_last_write_status,
                           &server.lua_timedout, &server.client_pause_type})
            keep(*field);
        keep(server.saveparams);
        keep(server.repl_good_slaves_count);
        keep(server.aof_last_write_errno);
        // call() offers every command to the slow log and the latency
        // monitor; they log nothing unless a test asks.
        if (server.slowlog == nullptr) slowlogInit();
        if (latency_events == nullptr) latencyMonitorInit();
        // A negative limit turns the slow log off, whereas 0 would log every command; for the
        // latency monitor 0 means off.
        server.slowlog_log_slower_than = -1;
        server.latency_monitor_threshold = 0;
        c_ = fakeClient();
        // Code below processCommand can ask the server which client is being served, so the fake
        // one is named here.
        server.current_client = c_;
    }

    void TearDown() override {
        // Tests compare counters such as calls and rejected_calls with absolute numbers, so the
        // shared command table must not carry counts into the next test.
        resetCommandTableStats();
        ServerTest::TearDown();
    }

    // Runs one command as c_; returns the reply bytes and the result.
    std::string run(const std::vector<std::string> &args, int *result = nullptr) {
        c_->argc = (int)args.size();
        // The array comes from zmalloc because the server may replace a client's argument vector
        // while running a command, and whatever is there at the end is released with zfree.
        c_->argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        c_->argv_len_sum = 0;
        for (size_t j = 0; j < args.size(); j++)
            c_->argv[j] = createStringObject(args[j].data(), args[j].size());
        int r = processCommand(c_);
        if (result) *result = r;
        // A client blocked by a pause is released at once, as when the pause
        // ends, but without running its command.
        if (c_->flags & CLIENT_BLOCKED) {
            // Unblocking also queues the client on server.unblocked_clients. The entry is removed
            // and the flags cleared, otherwise the held command could still be taken up later,
            // after its arguments are gone.
            unblockClient(c_);
            listDelNode(server.unblocked_clients, listSearchKey(server.unblocked_clients, c_));
            c_->flags &= ~(CLIENT_UNBLOCKED | CLIENT_PENDING_COMMAND);
        }
        // Only the client's fixed buffer is read, which suffices for the short replies here.
        // Resetting bufpos afterwards makes the next call return its own reply alone.
        std::string reply(c_->buf, c_->bufpos);
        c_->bufpos = 0;
        // Drops the references to the arguments; the array itself is freed separately, and the
        // pointer is cleared so that nothing can free it twice.
        freeClientArgv(c_);
        zfree(c_->argv);
        c_->argv = nullptr;
        return reply;
    }

    client *c_ = nullptr;
};

TEST_F(DispatchTest, QuitClosesAfterTheReply) {
    int r;
    // The odd capitals check that command names match in any case.
    EXPECT_EQ(run({"QuIt"}, &r), "+OK\r\n");
    // C_ERR tells the caller to stop handling this client's input, although the client did get a
    // normal +OK.
    EXPECT_EQ(r, C_ERR);
    EXPECT_TRUE(c_->flags & CLIENT_CLOSE_AFTER_REPLY);
    c_->flags &= ~CLIENT_CLOSE_AFTER_REPLY;
}

TEST_F(DispatchTest, PubSubContextOfKwp2) {
    // Setting the flag is enough to enter the context; no real subscription is needed.
    c_->flags |= CLIENT_PUBSUB;
    EXPECT_EQ(
        run({"echo", "x"}),
        "-ERR Can't execute 'echo': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
        "this context\r\n");
    // PING answers the pub/sub form.
    EXPECT_EQ(run({"ping"}), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
    EXPECT_EQ(run({"ping", "hi"}), "*2\r\n$4\r\npong\r\n$2\r\nhi\r\n");
    // The client still has the pub/sub flag, so the protocol version alone lifts the limit and
    // brings back the plain PONG.
    c_->kwp = 3;
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n");
    c_->flags &= ~CLIENT_PUBSUB;
}

TEST_F(DispatchTest, LoadingAllowsOnlyOkLoadingCommands) {
    server.loading = 1;
    EXPECT_EQ(run({"echo", "x"}), "-LOADING Keldo is loading the dataset in memory\r\n");
    // The time itself varies, so only the header of the two-element array is compared.
    EXPECT_EQ(run({"time"}).substr(0, 2), "*2");
    // A refusal is counted on the command that was refused, though its handler never ran.
    EXPECT_EQ(lookupCommandByCString("echo")->rejected_calls, 1);
}

TEST_F(DispatchTest, FailedSnapshotDeniesWritesAndPing) {
    // A save point must be configured for a failed snapshot to matter, so the test points the
    // server at this local one.
    saveparam sp = {60, 1};
    server.saveparams = &sp;
    server.saveparamslen = 1;
    server.stop_writes_on_bgsave_err = 1;
    server.lastbgsave_status = C_ERR;
    EXPECT_EQ(run({"set", "k", "v"}).substr(0, 9), "-MISCONF ");
    EXPECT_EQ(run({"ping"}).substr(0, 9), "-MISCONF ");
    // Reads no key and writes nothing, so it still passes.
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // Drops the pointer to the local save point and clears the snapshot failure, so the next
    // refusal can come only from the AOF state.
    server.saveparams = nullptr;
    server.saveparamslen = 0;
    server.lastbgsave_status = C_OK;

    server.aof_state = AOF_ON;
    server.aof_last_write_status = C_ERR;
    // The error text in the reply is made from this saved errno, here EIO.
    server.aof_last_write_errno = EIO;
    EXPECT_EQ(run({"set", "k", "v"}), "-MISCONF Errors writing to the AOF file: Input/output error\r\n");
    EXPECT_EQ(writeCommandsDeniedByDiskError(), DISK_ERROR_TYPE_AOF);
}

TEST_F(DispatchTest, ReplicaStates) {
    char host[] = "10.0.0.1";
    // A master host is what makes the server a replica. With the link connected, the read-only
    // rule is the only thing that can refuse the write.
    server.masterhost = host;
    server.repl_slave_ro = 1;
    server.repl_state = REPL_STATE_CONNECTED;
    EXPECT_EQ(run({"set", "k", "v"}), "-READONLY You can't write against a read only replica.\r\n");
    // With the link down and stale data switched off, even a command that touches no key is
    // refused.
    server.repl_state = REPL_STATE_CONNECT;
    server.repl_serve_stale_data = 0;
    EXPECT_EQ(run({"echo", "x"}),
              "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n"); // ok-stale
    // The master link itself may write.
    c_->flags |= CLIENT_MASTER;
    // The link is up again, so the stale-data check cannot hide what the master flag does to the
    // read-only check.
    server.repl_state = REPL_STATE_CONNECTED;
    EXPECT_EQ(run({"set", "k", "v"}), "+OK\r\n");
    // The answer 1 proves that the write took place, and it leaves the keyspace empty.
    EXPECT_EQ(run({"del", "k"}), ":1\r\n");
    c_->flags &= ~CLIENT_MASTER;
}

TEST_F(DispatchTest, TooFewGoodReplicas) {
    // One good replica is required and none is counted, so 0 < 1 refuses the write; echo writes
    // nothing and is not held to this.
    server.repl_min_slaves_to_write = 1;
    server.repl_min_slaves_max_lag = 10;
    server.repl_good_slaves_count = 0;
    EXPECT_EQ(run({"set", "k", "v"}), "-NOREPLICAS Not enough good replicas to write.\r\n");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
}

TEST_F(DispatchTest, BusyScript) {
    // Only the flag is set and no script is running, which is why SCRIPT KILL below gets past the
    // busy check and then finds nothing to kill.
    server.lua_timedout = 1;
    EXPECT_EQ(run({"echo", "x"}).substr(0, 6), "-BUSY ");
    EXPECT_EQ(run({"shutdown", "save"}).substr(0, 6), "-BUSY ");
    // These still reach their handlers.
    EXPECT_EQ(run({"auth", "pw"}).substr(0, 36), "-ERR AUTH <password> called without ");
    EXPECT_EQ(run({"script", "KILL"}), "-NOTBUSY No scripts in execution right now.\r\n");
    EXPECT_EQ(run({"multi"}), "+OK\r\n");
}

TEST_F(DispatchTest, ReplicaConnectionsStayOutOfTheKeyspace) {
    c_->flags |= CLIENT_SLAVE;
    // GET is refused because it touches the keyspace; PING does not, so it passes on the same
    // connection.
    EXPECT_EQ(run({"get", "k"}), "-ERR Replica can't interract with the keyspace\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n");
    c_->flags &= ~CLIENT_SLAVE;
}

TEST_F(DispatchTest, TransactionsQueueAndFailOnRejection) {
    c_->flags |= CLIENT_MULTI;
    // Inside a transaction a valid command is queued and not run, so the reply is not the echoed
    // text.
    EXPECT_EQ(run({"echo", "x"}), "+QUEUED\r\n");
    EXPECT_FALSE(c_->flags & CLIENT_DIRTY_EXEC);
    EXPECT_EQ(run({"echo"}), "-ERR wrong number of arguments for 'echo' command\r\n");
    // A command that could not be queued marks the transaction, so that a later EXEC refuses it
    // instead of running only part of it.
    EXPECT_TRUE(c_->flags & CLIENT_DIRTY_EXEC);
    c_->flags &= ~(CLIENT_MULTI | CLIENT_DIRTY_EXEC);
}

TEST_F(DispatchTest, WritePauseHoldsOnlyWrites) {
    server.client_pause_type = CLIENT_PAUSE_WRITE;
    // An empty reply means the client was blocked and the command held back; run then releases it
    // so that the next command can be tried.
    EXPECT_EQ(run({"set", "k", "v"}), "");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    server.client_pause_type = CLIENT_PAUSE_ALL;
    EXPECT_EQ(run({"echo", "x"}), "");
}

TEST_F(DispatchTest, MemoryLimitRejectsDenyOomCommands) {
    // One byte is less than the server already uses, and without eviction nothing can be freed, so
    // the limit is exceeded for the whole test.
    server.maxmemory = 1;
    server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
    EXPECT_EQ(run({"set", "k", "v"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // Inside MULTI everything but EXEC, DISCARD and RESET counts as growing.
    c_->flags |= CLIENT_MULTI;
    EXPECT_EQ(run({"echo", "x"}), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    // The refusal inside MULTI also marked the transaction as failed, so both flags are cleared.
    c_->flags &= ~(CLIENT_MULTI | CLIENT_DIRTY_EXEC);
}

TEST_F(DispatchTest, AclDenials) {
    user *u = ACLCreateUnlinkedUser();
    // Rules apply in order: -@all has to come before the single + rules or it would take them
    // back. Three commands, one key pattern and no channels remain, so each refusal below has
    // exactly one cause: the command, then the key, then the channel.
    for (const char *rule : {"on", "nopass", "-@all", "+ping", "+get", "+publish", "~foo:*", "resetchannels"})
        ASSERT_EQ(ACLSetUser(u, rule, -1), C_OK) << rule;
    c_->user = u;
    EXPECT_EQ(run({"echo", "x"}),
              "-NOPERM this user has no permissions to run the 'echo' command or its subcommand\r\n");
    EXPECT_EQ(run({"get", "bar"}),
              "-NOPERM this user has no permissions to access one of the keys used as arguments\r\n");
    EXPECT_EQ(run({"publish", "ch", "m"}),
              "-NOPERM this user has no permissions to access one of the channels used as arguments\r\n");
    EXPECT_EQ(run({"ping"}), "+PONG\r\n");
    // The client has to let go of the user before it is freed, or it would keep a dangling
    // pointer.
    c_->user = DefaultUser;
    ACLFreeUser(u);
}

// A command of the test's own that always fails, registered for the
// length of one test.
void failingCommand(client *c) { addReplyError(c, "fake failure"); }
// The command table stores a pointer to this record, so it has static storage and outlives its
// entry. The 1 is the arity: the name alone, with no arguments.
struct keldoCommand failingCommandRecord = {"testfail", failingCommand, 1, "", 0, NULL, 0, 0, 0, 0, 0, 0, 0,
                                            0};

// Ties the table entry to a scope: the command exists while an instance lives and is removed even
// when a failed assertion ends the test early.
class FailingCommand {
public:
    FailingCommand() {
        populateCommandTableParseFlags(&failingCommandRecord, failingCommandRecord.sflags);
        // The record is static and keeps its counts from an earlier use, so they start from zero
        // at each registration.
        failingCommandRecord.calls = failingCommandRecord.failed_calls = failingCommandRecord.rejected_calls =
            0;
        dictAdd(server.commands, sdsnew(failingCommandRecord.name), &failingCommandRecord);
    }
    ~FailingCommand() {
        // A lookup needs a name in the sds type of the table's keys; this one serves only for the
        // search and is freed here.
        sds name = sdsnew(failingCommandRecord.name);
        dictDelete(server.commands, name);
        sdsfree(name);
    }
};

TEST_F(DispatchTest, CallKeepsStatisticsAndRestoresState) {
    FailingCommand registered;
    // The total covers the whole server and is not reset between tests, so the difference is
    // checked: two commands, two more.
    long long before = server.stat_numcommands;
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    EXPECT_EQ(run({"testfail"}), "-ERR fake failure\r\n");
    struct keldoCommand *echo = lookupCommandByCString("echo"), *fail = lookupCommandByCString("testfail");
    EXPECT_EQ(echo->calls, 1);
    EXPECT_EQ(echo->failed_calls, 0);
    EXPECT_EQ(fail->calls, 1);
    // A module client's errors are counted only when its output reaches a
    // real client: no failed call here.
    EXPECT_EQ(fail->failed_calls, 0);
    EXPECT_EQ(server.stat_numcommands, before + 2);
    EXPECT_EQ(server.fixed_time_expire, 0);
    // Back at 0 after both a successful and a failing command, so later commands are not taken for
    // nested ones.
    EXPECT_EQ(server.in_nested_call, 0);
    EXPECT_EQ(server.also_propagate.numops, 0);
    EXPECT_EQ(c_->lastcmd, fail);
    EXPECT_GE(c_->duration, 0);
}

// A monotonic clock that moves 5000 us at every reading.
static monotime fakeMonotonic = 0;
static monotime fakeMonotonicUs(void) { return fakeMonotonic += 5000; }

TEST_F(DispatchTest, DurationsComeFromTheMonotonicClock) {
    // getMonotonicUs is a function pointer, so the clock can be swapped and the saved one put
    // back.
    monotime (*saved)(void) = getMonotonicUs;
    getMonotonicUs = fakeMonotonicUs;
    struct keldoCommand *echo = lookupCommandByCString("echo");
    long long before = echo->microseconds;
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // The real clock returns before any check, so a failing one cannot leave the fake clock
    // behind.
    getMonotonicUs = saved;
    // Exactly one interval of the fake clock, whatever the wall clock did.
    EXPECT_EQ(c_->duration, 5000);
    // The duration is the distance between two neighbouring readings, for example 10000 - 5000 =
    // 5000. One more reading in between would give 10000, so this also pins how often the clock is
    // read while a command runs.
    EXPECT_EQ(echo->microseconds - before, 5000);
}

TEST_F(DispatchTest, AlsoPropagateCopiesTheArguments) {
    keldoOpArray saved = server.also_propagate;
    // Starts an empty list in place of the server's own, which waits in saved, so that only the
    // two operations below are counted.
    keldoOpArrayInit(&server.also_propagate);
    robj *argv[2] = {createStringObject("DEL", 3), createStringObject("k", 1)};
    alsoPropagate(server.delCommand, 0, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    alsoPropagate(server.delCommand, 0, argv, 2, PROPAGATE_REPL);
    ASSERT_EQ(server.also_propagate.numops, 2);
    EXPECT_EQ(server.also_propagate.ops[1].target, PROPAGATE_REPL);
    // One reference belongs to the test and one to each of the two recorded operations. The
    // recorded lists share the objects, so the caller may release its own reference at once.
    EXPECT_EQ(argv[1]->refcount, 3);
    // Gives back the operations' references, which leaves only the test's own, released below.
    keldoOpArrayFree(&server.also_propagate);
    EXPECT_EQ(server.also_propagate.numops, 0);
    EXPECT_EQ(argv[1]->refcount, 1);
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
    server.also_propagate = saved;
}

// Every condition at once, then one fewer at a time: each run answers the
// error of the earliest check still failing, so the checks come in exactly
// this order.
TEST_F(DispatchTest, ChecksComeInTheirOrder) {
    // This user may touch all keys, so SET can fail only on the command permission and not on a
    // key.
    user *limited = ACLCreateUnlinkedUser();
    for (const char *rule : {"on", "nopass", "-@all", "+ping", "allkeys"})
        ASSERT_EQ(ACLSetUser(limited, rule, -1), C_OK);
    saveparam sp = {60, 1};
    char host[] = "10.0.0.1";
    // One check of the sequence, with a switch for its condition and the answer expected once the
    // checks before it are satisfied.
    struct Step {
        const char *what;
        std::function<void(bool)> set; // true: make the check fail
        std::string reply;             // what SET k v answers while it is the first failing one
    };
    const std::string misconf = "-MISCONF Keldo is configured to save KSF snapshots, but it is currently not "
                                "able to persist on disk. "
                                "Commands that may modify the data set are disabled, because this instance "
                                "is configured to report errors "
                                "during writes if KSF snapshotting fails (stop-writes-on-bgsave-error "
                                "option). Please check the Keldo logs "
                                "for details about the KSF error.\r\n";
    // The order of the entries is the expected order of the checks. The switches capture the
    // test's local variables by reference, so they are valid only inside this test.
    std::vector<Step> master = {
        {"authentication",
         [&](bool on) {
             // Both halves are needed: the default user must have a password and the client must
             // not have given it. With nopass the client counts as authenticated again.
             ASSERT_EQ(ACLSetUser(DefaultUser, on ? ">pw" : "nopass", -1), C_OK);
             c_->authenticated = !on;
         },
         "-NOAUTH Authentication required.\r\n"},
        {"acl", [&](bool on) { c_->user = on ? limited : DefaultUser; },
         "-NOPERM this user has no permissions to run the 'set' command or its subcommand\r\n"},
        {"memory limit",
         [&](bool on) {
             // A limit of 0 means none, so switching this step off ends the memory check.
             server.maxmemory = on ? 1 : 0;
             server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
         },
         "-OOM command not allowed when used memory > 'maxmemory'.\r\n"},
        {"failed snapshot",
         [&](bool on) {
             // Four fields have to agree before a failed snapshot blocks writes, so they are
             // switched together.
             server.saveparams = on ? &sp : nullptr;
             server.saveparamslen = on ? 1 : 0;
             server.stop_writes_on_bgsave_err = on;
             server.lastbgsave_status = on ? C_ERR : C_OK;
         },
         misconf},
        {"good replicas",
         [&](bool on) {
             server.repl_min_slaves_to_write = on ? 1 : 0;
             server.repl_min_slaves_max_lag = on ? 10 : 0;
             server.repl_good_slaves_count = 0;
         },
         "-NOREPLICAS Not enough good replicas to write.\r\n"},
        {"pub/sub context",
         [&](bool on) { c_->flags = on ? c_->flags | CLIENT_PUBSUB : c_->flags & ~CLIENT_PUBSUB; },
         "-ERR Can't execute 'set': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
         "this "
         "context\r\n"},
        {"loading", [&](bool on) { server.loading = on; },
         "-LOADING Keldo is loading the dataset in memory\r\n"},
        {"busy script", [&](bool on) { server.lua_timedout = on; },
         "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n"},
        {"replica connection",
         [&](bool on) { c_->flags = on ? c_->flags | CLIENT_SLAVE : c_->flags & ~CLIENT_SLAVE; },
         "-ERR Replica can't interract with the keyspace\r\n"},
        // The client is blocked: no reply now.
        {"client pause",
         [&](bool on) { server.client_pause_type = on ? CLIENT_PAUSE_WRITE : CLIENT_PAUSE_OFF; }, ""},
        {"transaction",
         [&](bool on) { c_->flags = on ? c_->flags | CLIENT_MULTI : c_->flags & ~CLIENT_MULTI; },
         "+QUEUED\r\n"},
    };
    // On a replica the persistence and good-replica checks do not apply.
    std::vector<Step> replica = {
        {"read-only replica",
         [&](bool on) {
             // These assignments ignore the argument: switching the step off lifts only the
             // read-only rule, and the server stays a replica with its link down for the steps
             // that follow. The stale-data step depends on that.
             server.masterhost = host;
             server.repl_state = REPL_STATE_CONNECT;
             server.repl_slave_ro = on;
             // A master's checks that a replica skips.
             server.saveparams = &sp;
             server.saveparamslen = 1;
             server.stop_writes_on_bgsave_err = 1;
             server.lastbgsave_status = C_ERR;
             server.repl_min_slaves_to_write = 1;
             server.repl_min_slaves_max_lag = 10;
         },
         "-READONLY You can't write against a read only replica.\r\n"},
        master[5],
        {"stale replica", [&](bool on) { server.repl_serve_stale_data = !on; },
         "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n"},
        master[6],
    };
    // The replica list comes second because its first step makes the server a replica for the rest
    // of the test.
    for (auto *steps : {&master, &replica}) {
        // Eviction does not run while loading, while clients are paused or
        // during a timed-out script (which skips the memory check
        // altogether): those start failing once the memory check is passed.
        auto late = [](const Step &st) {
            std::string w = st.what;
            return w == "busy script" || w == "loading" || w == "client pause";
        };
        // The master list starts with its three late conditions off. The replica list has no
        // memory step to wait for, so all of its conditions start on.
        for (auto &st : *steps)
            if (steps == &replica || !late(st)) st.set(true);
        // Unknown names and arity come before everything else.
        EXPECT_EQ(run({"nosuch"}), "-ERR unknown command `nosuch`, with args beginning with: \r\n");
        // SET needs at least a key and a value, so one argument fails on arity, ahead even of the
        // authentication check.
        EXPECT_EQ(run({"set", "k"}), "-ERR wrong number of arguments for 'set' command\r\n");
        // Each turn expects the answer of the first condition still on and then switches it off,
        // which uncovers the next one. For the master the answers run from NOAUTH through NOPERM
        // and OOM down to +QUEUED.
        for (auto &st : *steps) {
            EXPECT_EQ(run({"set", "k", "v"}), st.reply) << st.what;
            st.set(false);
            // The memory condition has just been answered and switched off, so the late conditions
            // can now join without keeping that check from running.
            if (std::string(st.what) == "memory limit")
                for (auto &later : *steps)
                    if (late(later)) later.set(true);
        }
        // Refusals while the client was in MULTI marked its transaction as failed; the mark must
        // not reach the second list.
        c_->flags &= ~CLIENT_DIRTY_EXEC;
    }
    // What the steps left behind.
    server.saveparams = nullptr;
    // The client goes back to the default user before the limited one is freed.
    c_->user = DefaultUser;
    c_->authenticated = 0;
    ACLFreeUser(limited);
}

// While a script runs too long only the commands that can end it or that
// do not touch data reach their handlers.
TEST_F(DispatchTest, BusyScriptExceptions) {
    server.lua_timedout = 1;
    const std::string busy =
        "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n";
    // The cases share one client, so their order counts: the transaction opened by multi is closed
    // by discard before watch is tried. The subcommand of SCRIPT is judged by its first letter in
    // either case, so Kxyz passes, but a third argument does not.
    struct {
        std::vector<std::string> args;
        bool passes;
    } cases[] = {
        {{"hello"}, true},
        {{"replconf", "x"}, true},
        {{"multi"}, true},
        {{"discard"}, true},
        {{"watch", "k"}, true},
        {{"unwatch"}, true},
        {{"reset"}, true},
        {{"script", "kill"}, true},
        {{"SCRIPT", "Kxyz"}, true},
        {{"script", "kill", "x"}, false},
        {{"script", "flush"}, false},
        {{"shutdown"}, false},
        {{"shutdown", "save"}, false},
        {{"ping"}, false},
        {{"exec"}, false},
    };
    for (const auto &tc : cases) {
        std::string reply = run(tc.args);
        // Passing means only that the handler was reached; it may still answer an error of its
        // own, as replconf with a lone argument can.
        if (tc.passes)
            EXPECT_EQ(reply.find("-BUSY"), std::string::npos) << tc.args[0] << ": " << reply;
        else if (tc.args[0] == "exec")
            EXPECT_EQ(reply, "-EXECABORT Transaction discarded because of: " + busy.substr(1)) << reply;
        else
            EXPECT_EQ(reply, busy) << tc.args[0];
    }
}

TEST_F(DispatchTest, MonitorRefusesNonBlockingClientsAndIgnoresRepeats) {
    c_->flags |= CLIENT_DENY_BLOCKING;
    // A client that must not block cannot become a monitor, and the list length checked next shows
    // that it was not added.
    EXPECT_EQ(run({"monitor"}), "-ERR MONITOR isn't allowed for DENY BLOCKING client\r\n");
    EXPECT_EQ(listLength(server.monitors), 0u);
    c_->flags &= ~CLIENT_DENY_BLOCKING;
    EXPECT_EQ(run({"monitor"}), "+OK\r\n");
    // The client is already a monitor, so it gets no reply and no second entry, and the length
    // stays 1.
    EXPECT_EQ(run({"monitor"}), "");
    EXPECT_EQ(listLength(server.monitors), 1u);
    EXPECT_TRUE(c_->flags & CLIENT_MONITOR);
    // Leave the list as it was.
    listDelNode(server.monitors, listSearchKey(server.monitors, c_));
    // Both flags are cleared, because a client left marked as a replica would be kept out of the
    // keyspace.
    c_->flags &= ~(CLIENT_SLAVE | CLIENT_MONITOR);
}

// A monotonic clock that moves 3000 us at every reading.
static monotime steppingMonotonic = 0;
static monotime steppingMonotonicUs(void) { return steppingMonotonic += 3000; }

// The slow log's arguments of an entry, as text.
static std::vector<std::string> slowlogArgs(listNode *ln) {
    std::vector<std::string> out;
    slowlogEntry *se = (slowlogEntry *)listNodeValue(ln);
    for (int j = 0; j < se->argc; j++) {
        // Yields a string form even for an argument stored as an integer, along with a reference
        // that has to be dropped after the copy.
        robj *d = getDecodedObject(se->argv[j]);
        // The length comes from the sds header, so an argument with a zero byte inside is copied
        // whole.
        out.emplace_back((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
    }
    return out;
}

TEST_F(DispatchTest, SlowLogAndLatencyOffers) {
    // The log and the latency events outlive a single test, so both are emptied first; otherwise
    // the exact counts below would depend on what ran before.
    slowlogReset();
    latencyResetEvent(NULL);

    monotime (*saved)(void) = getMonotonicUs;
    getMonotonicUs = steppingMonotonicUs;
    long long saved_threshold = server.latency_monitor_threshold;
    long long saved_slower = server.slowlog_log_slower_than;
    unsigned long saved_len = server.slowlog_max_len;
    // At 0 even the shortest command is logged, and a maximum length of 128 keeps the five entries
    // from being trimmed.
    server.slowlog_log_slower_than = 0;
    server.slowlog_max_len = 128;

    server.latency_monitor_threshold = 0; // no latency samples
    EXPECT_EQ(run({"echo", "x"}), "$1\r\nx\r\n");
    // The stepping clock makes a command last 3000 us, which is 3 ms and just reaches this
    // threshold, so equality is enough for a sample.
    server.latency_monitor_threshold = 3;
    EXPECT_EQ(run({"echo", "y"}), "$1\r\ny\r\n"); // fast command
    // Sampled under another event name than echo, so two events are expected below, with one
    // sample each.
    EXPECT_EQ(run({"set", "k", "v"}), "+OK\r\n"); // not fast
    server.latency_monitor_threshold = 4;         // not reached by 3 ms
    EXPECT_EQ(run({"echo", "z"}), "$1\r\nz\r\n");
    // Commands with no-slowlog are not offered (EXEC); the AUTH password
    // is offered redacted.
    EXPECT_EQ(run({"exec"}), "-ERR EXEC without MULTI\r\n");
    // The reply does not matter here; only the logged arguments are checked.
    run({"auth", "secret"});

    // The clock and the limits go back before the checks, so reading the results adds nothing to
    // them.
    getMonotonicUs = saved;
    server.latency_monitor_threshold = saved_threshold;
    server.slowlog_log_slower_than = saved_slower;
    server.slowlog_max_len = saved_len;

    // One sample each of 3 ms.
    EXPECT_EQ(dictSize(latency_events), 2u);
    for (const char *event : {"fast-command", "command"}) {
        latencyStats ls;
        analyzeLatencyForEvent(event, &ls);
        EXPECT_EQ(ls.samples, 1u) << event;
        EXPECT_EQ(ls.max, 3u) << event;
    }
    // Newest first.
    ASSERT_EQ(listLength(server.slowlog), 5u);
    EXPECT_EQ(slowlogArgs(listIndex(server.slowlog, 4)), (std::vector<std::string>{"echo", "x"}));
    EXPECT_EQ(((slowlogEntry *)listNodeValue(listIndex(server.slowlog, 4)))->duration, 3000);
    EXPECT_EQ(slowlogArgs(listIndex(server.slowlog, 2)), (std::vector<std::string>{"set", "k", "v"}));
    EXPECT_EQ(slowlogArgs(listIndex(server.slowlog, 0)), (std::vector<std::string>{"auth", "(redacted)"}));
    slowlogReset();
    latencyResetEvent(NULL);
    // The set above stored a real key, which is removed so that later tests find an empty
    // database.
    dictEmpty(server.db[0].dict, NULL);
}

} // namespace
