// Clients over socket pairs, driven by hand: the query buffer of a big bulk,
// the zero-copy argument, the per-call write cap, write handlers and their
// barrier on the direct and threaded paths, and threaded reads that hit
// protocol errors.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/io/connection.h"
#include "server/net/networking.h"
#include "server/net/iothreads.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/process/cron.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

// A client on one end of a socket pair; the test holds the other end.
struct PairClient {
    client *c = nullptr;
    int peer = -1;

    PairClient() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        connection *conn = connCreateAcceptedSocket(fds[0]);
        conn->state = CONN_STATE_CONNECTED;
        c = createClient(conn);
        peer = fds[1];
    }
    ~PairClient() {
        if (c) freeClient(c);
        if (peer != -1) close(peer);
    }
    void send(const std::string &bytes) const {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(peer, bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0) << strerror(errno);
            off += n;
        }
    }
    // Lets the server side read until nothing more is waiting.
    void readAll() const {
        for (int i = 0; i < 10000; i++) {
            size_t before = sdslen(c->querybuf) + c->qb_pos;
            readQueryFromClient(c->conn);
            if (sdslen(c->querybuf) + c->qb_pos == before) break;
        }
    }
    // Everything the peer can read without waiting.
    std::string drain() const {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }
};

class ClientIOTest : public keldotest::ServerTest {};

// An announced bulk reserves memory only as its bytes arrive; the finished
// bulk still becomes the argument without a copy.
TEST_F(ClientIOTest, AnnouncedBigBulkIsNotReservedUpFront) {
    PairClient p;
    ASSERT_NE(p.c, nullptr);
    p.send("*2\r\n$4\r\nECHO\r\n$536870912\r\n" + std::string(1000, 'x'));
    p.readAll();
    EXPECT_EQ(p.c->bulklen, 536870912);
    EXPECT_LT(sdsalloc(p.c->querybuf), (size_t)64 * 1024);

    // Growth stays proportional to the data received.
    std::string chunk(64 * 1024, 'y');
    size_t received = 1000;
    for (int i = 0; i < 32; i++) {
        p.send(chunk);
        p.readAll();
        received += chunk.size();
    }
    EXPECT_EQ(sdslen(p.c->querybuf), received);
    EXPECT_LE(sdsalloc(p.c->querybuf), 2 * received + 64 * 1024);
}

TEST_F(ClientIOTest, CompleteBigBulkBecomesTheArgument) {
    PairClient p;
    ASSERT_NE(p.c, nullptr);
    client *c = p.c;
    const size_t len = 100000;
    c->querybuf = sdscatlen(c->querybuf, "*1\r\n$100000\r\n", 13);
    std::string payload(len, 'z');
    c->querybuf = sdscatlen(c->querybuf, payload.data(), payload.size());
    c->querybuf = sdscatlen(c->querybuf, "\r\n", 2);
    sds before = c->querybuf;
    c->reqtype = PROTO_REQ_MULTIBULK;
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    ASSERT_EQ(c->argc, 1);
    EXPECT_EQ(c->argv[0]->ptr, (void *)before); // no copy
    EXPECT_EQ(sdslen((sds)c->argv[0]->ptr), len);
    EXPECT_NE(c->querybuf, before);
    EXPECT_EQ(sdslen(c->querybuf), 0u);
    EXPECT_EQ(c->argv_len_sum, len);
    resetClient(c);
}

// The query-buffer limit also counts the arguments already taken from the
// buffer for a request still being received: without that, big bulks leave
// the buffer one by one and a single request could hold its count times
// proto-max-bulk-len. Our master is held to the buffer alone.
TEST_F(ClientIOTest, QueryLimitCountsTheRequestInProgress) {
    size_t saved = server.client_max_querybuf_len;
    server.client_max_querybuf_len = 1024 * 1024;
    const std::string bulk = "$400000\r\n" + std::string(400000, 'a') + "\r\n";
    struct Case {
        const char *name;
        size_t third_part; // bytes of the third bulk sent
        bool master;
        bool closed;
    } cases[] = {
        {"under the limit", 100000, false, false},
        {"over the limit", 300000, false, true},
        {"master over the limit", 300000, true, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        PairClient *p = new PairClient();
        ASSERT_NE(p->c, nullptr);
        if (tc.master) p->c->flags |= CLIENT_MASTER;
        // In pieces the socket takes, the server side reading after each.
        std::string req = "*10\r\n" + bulk + bulk + bulk.substr(0, tc.third_part);
        for (size_t off = 0; off < req.size(); off += 32768) {
            p->send(req.substr(off, 32768));
            p->readAll();
        }
        EXPECT_EQ((p->c->flags & CLIENT_CLOSE_ASAP) != 0, tc.closed);
        if (!tc.closed) {
            EXPECT_EQ(p->c->argc, 2);
            EXPECT_EQ(p->c->multibulklen, 8);
        }
        p->c->flags &= ~CLIENT_MASTER;
        if (tc.closed) {
            EXPECT_EQ(freeClientsInAsyncFreeQueue(), 1);
            p->c = nullptr;
        }
        delete p;
    }
    server.client_max_querybuf_len = saved;
}

TEST_F(ClientIOTest, WriteCapPerCallExceptReplicas) {
    for (bool replica : {false, true}) {
        SCOPED_TRACE(replica ? "replica" : "normal");
        PairClient p;
        ASSERT_NE(p.c, nullptr);
        int sndbuf = 1024 * 1024;
        setsockopt(p.c->conn->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf));
        std::string block(16384, 'b');
        for (int i = 0; i < 12; i++) addReplyProto(p.c, block.data(), block.size());
        if (replica) p.c->flags |= CLIENT_SLAVE;
        long long before = server.stat_net_output_bytes;
        ASSERT_EQ(writeToClient(p.c, 0), C_OK);
        long long written = server.stat_net_output_bytes - before;
        if (replica)
            EXPECT_GT(written, WRITE_BYTES_PER_CALL + 16384);
        else
            EXPECT_LE(written, WRITE_BYTES_PER_CALL + 16384);
        EXPECT_GT(written, WRITE_BYTES_PER_CALL);
        p.c->flags &= ~CLIENT_SLAVE;
        listEmpty(p.c->reply);
        p.c->reply_bytes = 0;
        p.c->bufpos = 0;
        p.c->sentlen = 0;
        if (p.c->flags & CLIENT_PENDING_WRITE)
            listUnlinkNode(server.clients_pending_write, &p.c->pending_write_node);
        p.c->flags &= ~CLIENT_PENDING_WRITE;
    }
}

// A small socket takes the output a piece at a time: every write stops
// somewhere inside the static buffer or a block (headers, payload, CRLFs
// alike), and the next one resumes at that byte.
TEST_F(ClientIOTest, PartialWritesResumeAtTheNextByte) {
    PairClient p;
    ASSERT_NE(p.c, nullptr);
    int small = 4096;
    ASSERT_EQ(setsockopt(p.c->conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    std::string expected;
    // Replies of many sizes: into the static buffer until one does not fit,
    // then into blocks, some bigger than a block.
    for (size_t len : {10, 16000, 500, 16384, 1, 40000, 7, 16385, 3, 70000}) {
        std::string s(len, '\0');
        for (size_t i = 0; i < len; i++) s[i] = (char)('A' + (len + i * 13) % 26);
        addReplyProto(p.c, s.data(), s.size());
        expected += s;
    }
    ASSERT_GT(listLength(p.c->reply), 2u);
    std::string got;
    int writes = 0;
    while (clientHasPendingReplies(p.c) && writes < 100000) {
        ASSERT_EQ(writeToClient(p.c, 0), C_OK);
        writes++;
        got += p.drain();
    }
    got += p.drain();
    EXPECT_GE(writes, 10);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(p.c->reply_bytes, 0u);
    EXPECT_EQ(p.c->sentlen, 0u);
    if (p.c->flags & CLIENT_PENDING_WRITE)
        listUnlinkNode(server.clients_pending_write, &p.c->pending_write_node);
    p.c->flags &= ~CLIENT_PENDING_WRITE;
}

// Output held in the static buffer alone goes out in plain writes: a write
// the socket cuts short leaves the rest, from the next byte, for the next
// call, and the buffer is free again once all of it is out.
TEST_F(ClientIOTest, StaticBufferAloneResumesAtTheNextByte) {
    for (size_t len : {(size_t)1, (size_t)4095, (size_t)9000, (size_t)PROTO_REPLY_CHUNK_BYTES}) {
        SCOPED_TRACE(len);
        PairClient p;
        ASSERT_NE(p.c, nullptr);
        int small = 4096;
        ASSERT_EQ(setsockopt(p.c->conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        ASSERT_EQ(setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        std::string expected(len, '\0');
        for (size_t i = 0; i < len; i++) expected[i] = (char)('a' + (i * 7 + len) % 26);
        addReplyProto(p.c, expected.data(), expected.size());
        ASSERT_EQ(listLength(p.c->reply), 0u);
        ASSERT_EQ((size_t)p.c->bufpos, len);
        std::string got;
        int writes = 0;
        while (clientHasPendingReplies(p.c) && writes < 100000) {
            ASSERT_EQ(writeToClient(p.c, 0), C_OK);
            writes++;
            if (clientHasPendingReplies(p.c)) {
                // Cut short: the buffer waits, sent up to what the peer got.
                EXPECT_EQ((size_t)p.c->bufpos, len);
                EXPECT_LT(p.c->sentlen, len);
            }
            got += p.drain();
            EXPECT_EQ(got.size(), clientHasPendingReplies(p.c) ? p.c->sentlen : len);
        }
        got += p.drain();
        // The socket takes less than a full buffer at once.
        if (len == PROTO_REPLY_CHUNK_BYTES) { EXPECT_GT(writes, 1); }
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(p.c->bufpos, 0);
        EXPECT_EQ(p.c->sentlen, 0u);
        if (p.c->flags & CLIENT_PENDING_WRITE)
            listUnlinkNode(server.clients_pending_write, &p.c->pending_write_node);
        p.c->flags &= ~CLIENT_PENDING_WRITE;
    }
}

// A read that fills what it asked for lets the next read take up to 64 KiB,
// so a large batch is read in few pieces, with no room doubled beyond that;
// the client cron gives the room back once the client is idle.
TEST_F(ClientIOTest, ReadsGrowForBatchesAndShrinkWhenIdle) {
    PairClient p;
    ASSERT_NE(p.c, nullptr);
    int big = 1024 * 1024;
    setsockopt(p.peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(p.c->conn->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    // One request of 101 arguments, its last one still to come: the
    // arguments are parsed as they arrive and nothing runs.
    std::string batch = "*101\r\n$4\r\nECHO\r\n";
    for (int i = 0; i < 99; i++) batch += "$1000\r\n" + std::string(1000, 'e') + "\r\n";
    p.send(batch);
    long long reads_before = server.stat_total_reads_processed;
    readQueryFromClient(p.c->conn); // 16 KiB, full
    EXPECT_GE(sdsavail(p.c->querybuf), (size_t)PROTO_IOBUF_MAX_LEN);
    p.readAll();
    EXPECT_EQ(p.c->argc, 100);
    long long reads = server.stat_total_reads_processed - reads_before;
    // 16 KiB, then 64 KiB at a time, then the read that finds nothing.
    EXPECT_LE(reads, 1 + ((long long)batch.size() - PROTO_IOBUF_LEN) / PROTO_IOBUF_MAX_LEN + 2);
    EXPECT_LE(sdsalloc(p.c->querybuf), (size_t)PROTO_IOBUF_MAX_LEN + PROTO_IOBUF_LEN);

    // Idle for more than two seconds: the room goes.
    p.c->lastinteraction = server.unixtime - 3;
    clientsCronResizeQueryBuffer(p.c);
    EXPECT_LT(sdsalloc(p.c->querybuf), (size_t)1024);
    // A small read gets a small buffer again.
    p.send("$1000\r\n");
    readQueryFromClient(p.c->conn);
    EXPECT_LE(sdsalloc(p.c->querybuf), (size_t)PROTO_IOBUF_LEN);
}

// Queues output bigger than the socket takes, so a write handler is needed.
void fillBeyondSocket(client *c) {
    std::string big(4 * 1024 * 1024, 'o');
    addReplyProto(c, big.data(), big.size());
}

TEST_F(ClientIOTest, DirectWritesAndTheBarrier) {
    keep(server.aof_state);
    for (int fsync_always : {0, 1}) {
        SCOPED_TRACE(fsync_always);
        server.aof_state = fsync_always ? AOF_ON : AOF_OFF;
        server.aof_fsync = AOF_FSYNC_ALWAYS;
        PairClient small, big;
        ASSERT_NE(small.c, nullptr);
        addReplyStatus(small.c, "OK");
        fillBeyondSocket(big.c);
        EXPECT_EQ(handleClientsWithPendingWrites(), 2);
        EXPECT_EQ(listLength(server.clients_pending_write), 0u);
        // Everything fitted: no handler.
        EXPECT_FALSE(connHasWriteHandler(small.c->conn));
        EXPECT_EQ(small.drain(), "+OK\r\n");
        // Output left over: a handler, with the barrier under fsync always.
        EXPECT_TRUE(connHasWriteHandler(big.c->conn));
        EXPECT_EQ((big.c->conn->flags & CONN_FLAG_WRITE_BARRIER) != 0, fsync_always == 1);
    }
    server.aof_state = AOF_OFF;
}

TEST_F(ClientIOTest, CloseAfterReplyFreesOnceWritten) {
    PairClient *p = new PairClient();
    addReplyStatus(p->c, "OK");
    p->c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    handleClientsWithPendingWrites();
    EXPECT_TRUE(p->c->flags & CLIENT_CLOSE_ASAP);
    EXPECT_EQ(freeClientsInAsyncFreeQueue(), 1);
    EXPECT_EQ(p->drain(), "+OK\r\n");
    p->c = nullptr; // freed by the queue
    delete p;
}

TEST_F(ClientIOTest, AsyncFreeQueuesOnceAndSkipsProtected) {
    PairClient *p = new PairClient();
    size_t before = listLength(server.clients_to_close);
    freeClientAsync(p->c);
    freeClientAsync(p->c);
    EXPECT_EQ(listLength(server.clients_to_close), before + 1);
    protectClient(p->c);
    EXPECT_EQ(freeClientsInAsyncFreeQueue(), 0);
    unprotectClient(p->c);
    EXPECT_EQ(freeClientsInAsyncFreeQueue(), 1);
    p->c = nullptr;
    delete p;
}

TEST_F(ClientIOTest, ClientIndex) {
    PairClient p;
    EXPECT_EQ(lookupClientByID(p.c->id), p.c);
    uint64_t id = p.c->id;
    freeClient(p.c);
    p.c = nullptr;
    EXPECT_EQ(lookupClientByID(id), nullptr);
}

// ---------------------------------------------------------------------------
// With I/O threads (started once for the rest of the process; the options
// that use them are set again for each test).

void ensureThreads() {
    static bool started = false;
    server.io_threads_num = 4;
    server.io_threads_do_reads = 1;
    if (started) return;
    started = true;
    initThreadedIO();
}

TEST_F(ClientIOTest, ThreadedWritesUseTheBarrierToo) {
    ensureThreads();
    set(server.aof_state, AOF_ON);
    server.aof_fsync = AOF_FSYNC_ALWAYS;
    std::vector<PairClient *> clients;
    for (int i = 0; i < 8; i++) {
        clients.push_back(new PairClient());
        fillBeyondSocket(clients.back()->c);
    }
    long long before = server.stat_io_writes_processed;
    EXPECT_EQ(handleClientsWithPendingWritesUsingThreads(), 8);
    EXPECT_EQ(server.stat_io_writes_processed, before + 8);
    EXPECT_EQ(server.io_threads_active, 1);
    for (PairClient *p : clients) {
        EXPECT_TRUE(connHasWriteHandler(p->c->conn));
        EXPECT_TRUE(p->c->conn->flags & CONN_FLAG_WRITE_BARRIER);
        EXPECT_FALSE(p->c->flags & CLIENT_PENDING_WRITE);
    }
    for (PairClient *p : clients) delete p;
    server.aof_state = AOF_OFF;
    // Few pending clients: the threads stop and the direct path runs.
    PairClient one;
    addReplyStatus(one.c, "OK");
    EXPECT_EQ(handleClientsWithPendingWritesUsingThreads(), 1);
    EXPECT_EQ(server.io_threads_active, 0);
    EXPECT_EQ(one.drain(), "+OK\r\n");
}

// A client freed while queued for a threaded read leaves the queue at once,
// wherever it sits in it; the others are read and served as usual.
TEST_F(ClientIOTest, ClientFreedWhileQueuedForThreadedReadLeavesTheQueue) {
    ensureThreads();
    if (!server.io_threads_active) startThreadedIO();
    const int n = 5;
    std::vector<PairClient *> clients;
    for (int i = 0; i < n; i++) {
        clients.push_back(new PairClient());
        clients.back()->send("*1\r\nx\r\n");
        readQueryFromClient(clients.back()->c->conn); // queued for the threads
    }
    ASSERT_EQ(listLength(server.clients_pending_read), (unsigned long)n);
    for (int gone : {0, 2, 4}) { // the tail, the middle and the head of the queue
        freeClient(clients[gone]->c);
        clients[gone]->c = nullptr;
    }
    EXPECT_EQ(listLength(server.clients_pending_read), 2ul);
    EXPECT_EQ(handleClientsWithPendingReadsUsingThreads(), 2);
    EXPECT_EQ(listLength(server.clients_pending_read), 0ul);
    handleClientsWithPendingWritesUsingThreads();
    for (int kept : {1, 3}) {
        EXPECT_FALSE(clients[kept]->c->flags & CLIENT_PENDING_READ);
        EXPECT_EQ(clients[kept]->drain(), "-ERR Protocol error: expected '$', got 'x'\r\n");
    }
    EXPECT_EQ(freeClientsInAsyncFreeQueue(), 2); // closed after their error replies
    for (PairClient *p : clients) {
        p->c = nullptr;
        delete p;
    }
    if (server.io_threads_active) stopThreadedIO();
}

TEST_F(ClientIOTest, ThreadedReadsCountProtocolErrorsOnTheMainThread) {
    ensureThreads();
    if (!server.io_threads_active) startThreadedIO();
    const int n = 16;
    std::vector<PairClient *> clients;
    long long total = server.stat_total_error_replies;
    for (int i = 0; i < n; i++) {
        clients.push_back(new PairClient());
        clients.back()->send(i % 2 ? "*1\r\nx\r\n" : "*1048577\r\n");
        readQueryFromClient(clients.back()->c->conn); // queued for the threads
        EXPECT_TRUE(clients.back()->c->flags & CLIENT_PENDING_READ);
    }
    EXPECT_EQ(server.stat_total_error_replies, total);
    EXPECT_EQ(handleClientsWithPendingReadsUsingThreads(), n);
    EXPECT_EQ(server.stat_total_error_replies, total + n);
    for (PairClient *p : clients) {
        EXPECT_EQ(p->c->deferred_reply_errors, nullptr);
        EXPECT_TRUE(p->c->flags & CLIENT_PROTOCOL_ERROR);
        EXPECT_TRUE(p->c->flags & CLIENT_PENDING_WRITE);
    }
    handleClientsWithPendingWritesUsingThreads();
    for (int i = 0; i < n; i++) {
        std::string want = i % 2 ? "-ERR Protocol error: expected '$', got 'x'\r\n"
                                 : "-ERR Protocol error: invalid multibulk length\r\n";
        EXPECT_EQ(clients[i]->drain(), want);
    }
    freeClientsInAsyncFreeQueue();
    for (PairClient *p : clients) {
        p->c = nullptr;
        delete p;
    }
    // The threads stay parked on their mutexes until the process ends.
    if (server.io_threads_active) stopThreadedIO();
}

} // namespace
