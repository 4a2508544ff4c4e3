// The replication backlog ring and the stream feed: wrapping, the offsets,
// resizing, SELECT on database changes, which replicas take the stream, and
// serving a partial resynchronisation from the ring.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using keldotest::replyClear;
using keldotest::replyOutput;

// A connectionless client whose output stays in its buffers.
client *fakeReplica(int replstate) {
    // A null connection gives a record with no socket behind it. CLIENT_MODULE is what lets such a
    // record take replies at all, and CLIENT_SLAVE marks it as a replica, so its stream can be
    // read back with replyOutput.
    client *c = createClient(nullptr);
    c->flags |= CLIENT_MODULE | CLIENT_SLAVE;
    c->replstate = replstate;
    return c;
}

// Frees a fake replica that is not on the replica list.
void dropReplica(client *c) {
    // The flag is cleared first so that freeClient sees an ordinary client and not a replica that
    // ought to be on server.slaves.
    c->flags &= ~CLIENT_SLAVE;
    freeClient(c);
}

// The whole valid history of the ring, oldest byte first.
std::string history() {
    client *c = fakeReplica(SLAVE_STATE_ONLINE);
    // repl_backlog_off is the offset of the oldest byte still held, so asking from there copies
    // the whole ring content into a throwaway client.
    addReplyReplicationBacklog(c, server.repl_backlog_off);
    std::string out = replyOutput(c);
    dropReplica(c);
    return out;
}

// Sends one command through replicationFeedSlaves as if it had run in database dictid. The test
// owns the argument objects and drops its references once the call returns.
void feed(const std::vector<std::string> &args, int dictid) {
    std::vector<robj *> argv;
    for (auto &a : args) argv.push_back(createStringObject(a.data(), a.size()));
    // Integer-encoded arguments go out as their decimal text.
    for (auto &o : argv) o = tryObjectEncoding(o);
    replicationFeedSlaves(server.slaves, dictid, argv.data(), (int)argv.size());
    for (auto o : argv) decrRefCount(o);
}

// Gives each test an empty ring of the minimum size with the master offset at 100. The selected
// database starts at -1, which matches no real one, so the first command fed has to be preceded by
// a SELECT. Replicas that a test puts on server.slaves are freed at tear-down; the others must go
// through dropReplica.
class ReplicationBacklogTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        set(server.master_repl_offset, 100);
        server.repl_backlog_size = CONFIG_REPL_BACKLOG_MIN_SIZE;
        set(server.slaveseldb, -1);
        // These fields are handed to keep before createReplicationBacklog overwrites them.
        keep(server.repl_backlog_histlen);
        keep(server.repl_backlog_idx);
        keep(server.repl_backlog_off);
        createReplicationBacklog();
    }
    void TearDown() override {
        // Listed replicas go before the ring, and the base class comes last. Deleting the current
        // node inside the loop is allowed because listNext has already stored the following one in
        // the iterator. Each replica loses its flag and its node before the free, as in
        // dropReplica.
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *c = (client *)ln->value;
            c->flags &= ~CLIENT_SLAVE;
            listDelNode(server.slaves, ln);
            freeClient(c);
        }
        freeReplicationBacklog();
        ServerTest::TearDown();
    }
};

TEST_F(ReplicationBacklogTest, RingWrapsAndKeepsTheLastBytes) {
    // The ring is empty, so its start is the offset of the next byte to arrive: 100 + 1.
    EXPECT_EQ(server.repl_backlog_off, 101);
    EXPECT_EQ(server.repl_backlog_histlen, 0);

    std::string all;
    // The pattern repeats every 23 bytes, and 16384 is not a multiple of 23 (remainder 8), so
    // bytes read from the wrong lap of the ring would not match.
    for (int j = 0; j < 20000; j++) all.push_back((char)('a' + j % 23));
    // Uneven pieces so that appends straddle the end of the ring.
    for (size_t pos = 0; pos < all.size();) {
        // 21 pieces of 777 bytes fill 16317 positions, so the 22nd has 67 bytes before the end of
        // the ring and 710 after the wrap. The last piece is only 575 bytes.
        size_t n = std::min<size_t>(all.size() - pos, 777);
        feedReplicationBacklog(all.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(server.master_repl_offset, 20100);
    EXPECT_EQ(server.repl_backlog_histlen, 16384);
    // Both ends are inclusive: offsets 3717 to 20100 make 16384 bytes.
    EXPECT_EQ(server.repl_backlog_off, server.master_repl_offset - 16383);
    EXPECT_EQ(history(), all.substr(all.size() - 16384));

    // Part of the history, from an offset inside it, and nothing from the
    // next offset.
    client *c = fakeReplica(SLAVE_STATE_ONLINE);
    EXPECT_EQ(addReplyReplicationBacklog(c, server.master_repl_offset - 9), 10);
    EXPECT_EQ(replyOutput(c), all.substr(all.size() - 10));
    replyClear(c);
    EXPECT_EQ(addReplyReplicationBacklog(c, server.master_repl_offset + 1), 0);
    EXPECT_EQ(replyOutput(c), "");
    dropReplica(c);
}

TEST_F(ReplicationBacklogTest, ResizeDropsHistoryOnlyWhenTheSizeChanges) {
    feedReplicationBacklog((void *)"abc", 3);
    resizeReplicationBacklog(1000); // becomes the minimum, the current size
    EXPECT_EQ(server.repl_backlog_size, 16384);
    EXPECT_EQ(server.repl_backlog_histlen, 3);
    // A different size means a new, empty ring. The master offset stays at 103, so the history
    // restarts at 104.
    resizeReplicationBacklog(20000);
    EXPECT_EQ(server.repl_backlog_size, 20000);
    EXPECT_EQ(server.repl_backlog_histlen, 0);
    EXPECT_EQ(server.repl_backlog_off, server.master_repl_offset + 1);
    resizeReplicationBacklog(16384);
}

TEST_F(ReplicationBacklogTest, CommandsAreEncodedWithSelectOnDatabaseChange) {
    client *online = fakeReplica(SLAVE_STATE_ONLINE);
    client *waiting = fakeReplica(SLAVE_STATE_WAIT_BGSAVE_START);
    client *ksfonly = fakeReplica(SLAVE_STATE_WAIT_BGSAVE_END);
    ksfonly->flags |= CLIENT_REPL_KSFONLY;
    client *accumulating = fakeReplica(SLAVE_STATE_WAIT_BGSAVE_END);
    // All four are on the list, so TearDown frees them and the test must not call dropReplica.
    for (client *c : {online, waiting, ksfonly, accumulating}) listAddNodeTail(server.slaves, c);

    // The four commands cover a first SELECT, a change to a two-digit database, a command in the
    // same database that needs no SELECT, and a return to a database selected earlier, which needs
    // a new one.
    feed({"SET", "k", "123"}, 3);
    feed({"DEL", "k"}, 12);
    feed({"INCR", "n"}, 12);
    feed({"SET", "k", "v"}, 3);

    const std::string expected = "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n"
                                 "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\n123\r\n"
                                 "*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n"
                                 "*2\r\n$3\r\nDEL\r\n$1\r\nk\r\n"
                                 "*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n"
                                 "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n"
                                 "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
    EXPECT_EQ(history(), expected);
    // The SELECT commands count towards the offset like any other bytes of the stream.
    EXPECT_EQ(server.master_repl_offset, 100 + (long long)expected.size());
    EXPECT_EQ(replyOutput(online), expected);
    EXPECT_EQ(replyOutput(accumulating), expected);
    // The backlog grows, but these take nothing from the stream.
    EXPECT_EQ(replyOutput(waiting), "");
    EXPECT_EQ(replyOutput(ksfonly), "");
}

TEST_F(ReplicationBacklogTest, AReplicaDoesNotFeedItsOwnWrites) {
    char host[] = "127.0.0.1";
    server.masterhost = host;
    feed({"SET", "k", "v"}, 0);
    EXPECT_EQ(server.repl_backlog_histlen, 0);
    EXPECT_EQ(server.master_repl_offset, 100);

    // What it applies from its master goes on unchanged.
    client *sub = fakeReplica(SLAVE_STATE_ONLINE);
    listAddNodeTail(server.slaves, sub);
    char bytes[] = "*1\r\n$4\r\nPING\r\n";
    // The size leaves out the terminating NUL, so 14 bytes are passed on. No SELECT is added,
    // although slaveseldb is still -1.
    replicationFeedSlavesFromMasterStream(server.slaves, bytes, sizeof(bytes) - 1);
    EXPECT_EQ(history(), bytes);
    EXPECT_EQ(replyOutput(sub), bytes);
    // host is a local array, so the pointer has to be cleared before the test returns and
    // tear-down runs.
    server.masterhost = nullptr;
}

TEST_F(ReplicationBacklogTest, SlaveNames) {
    client *c = fakeReplica(SLAVE_STATE_ONLINE);
    // With no address set, the name falls back to the client id.
    EXPECT_EQ(std::string(replicationGetSlaveName(c)), "client id #" + std::to_string(c->id));
    c->slave_addr = sdsnew("10.0.0.1");
    EXPECT_EQ(std::string(replicationGetSlaveName(c)), "10.0.0.1:<unknown-replica-port>");
    c->slave_listening_port = 6380;
    EXPECT_EQ(std::string(replicationGetSlaveName(c)), "10.0.0.1:6380");
    // The old string is freed by hand before the pointer is replaced. An address containing colons
    // is put in brackets, to keep it apart from the port.
    sdsfree(c->slave_addr);
    c->slave_addr = sdsnew("::1");
    EXPECT_EQ(std::string(replicationGetSlaveName(c)), "[::1]:6380");
    dropReplica(c);
}

} // namespace
