// The write path and threaded I/O: replies are written to the sockets before
// the event loop sleeps; only output that does not fit gets a write handler.
// With io-threads above 1 the reads and writes of a batch of clients are
// shared out between the main thread and the I/O threads.
//
// Invariants:
//  1. Between the hand-off of a batch and all pending counters reaching 0,
//     a client of the batch is touched only by whoever took it from the
//     batch cursor: the main thread, or an I/O thread that joined the
//     batch. A thread joins by claiming its open word, which is open from
//     after its counter was set until the main thread, out of clients,
//     closes it; a thread that joined zeroes its counter once the cursor
//     has passed the end, the main thread zeroes the counter of a thread
//     that did not join. A thread whose claim failed touches neither the
//     batch nor its counter.
//  2. io_threads_op and the batch are written before the counters are
//     exchanged, the counters before the batch opens; the counters and the
//     open words (atomic exchanges) are the only synchronisation.
//  3. With appendfsync always, every write handler is installed with the
//     barrier, so a reply is never written in the same loop pass before the
//     append-only-file write it acknowledges was flushed.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/io/ae.h"
#include "foundation/io/connection.h"
#include "server/net/networking.h"
#include "server/net/iothreads.h"
#include "server/net/listeners.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/process/cron.h"
#include "server/process/ldbchild.h"

// ---------------------------------------------------------------------------
// Thread identity.

// 0 on the main thread (and any thread that is not an I/O thread), else the
// index of the I/O thread.
static thread_local long io_thread_index = 0;
constinit thread_local ioThreadStats *io_thread_stats = NULL;

int inIOThread(void) { return io_thread_index != 0; }

// ---------------------------------------------------------------------------
// Writing one client.

// Pieces of one gathering write: the static buffer and the blocks after it.
#define WRITEV_MAX_PIECES 64

// Fills iov with the output still to send, in order: the unsent part of the
// static buffer, then the blocks from the head of the reply list (the head
// from sentlen when the static buffer is empty). Stops at WRITEV_MAX_PIECES,
// and once the pieces pass `cap` bytes. Returns the piece count; *bytes is
// their sum (0 when only empty blocks are pending).
static int gatherReplies(client *c, struct iovec *iov, size_t cap, size_t *bytes) {
    int iovcnt = 0;
    size_t total = 0, offset = c->sentlen;
    if (c->bufpos > 0) {
        iov[iovcnt].iov_base = c->buf + c->sentlen;
        iov[iovcnt].iov_len = (size_t)c->bufpos - c->sentlen;
        total += iov[iovcnt++].iov_len;
        offset = 0;
    }
    listIter li;
    listNode *ln;
    listRewind(c->reply, &li);
    while (iovcnt < WRITEV_MAX_PIECES && total <= cap && (ln = listNext(&li))) {
        clientReplyBlock *o = (clientReplyBlock *)listNodeValue(ln);
        serverAssertWithInfo(c, NULL, o != NULL); // placeholders are filled before writing
        if (o->used > offset) {
            iov[iovcnt].iov_base = o->buf + offset;
            iov[iovcnt].iov_len = o->used - offset;
            total += iov[iovcnt++].iov_len;
        }
        offset = 0;
    }
    *bytes = total;
    return iovcnt;
}

// Drops n written bytes from the front of the output: the static buffer
// first, then whole blocks (an empty block at the head goes as well), the
// head block's sentlen for a partly written one.
static void consumeWrittenReplies(client *c, size_t n) {
    if (c->bufpos > 0) {
        size_t rest = (size_t)c->bufpos - c->sentlen;
        if (n < rest) {
            c->sentlen += n;
            return;
        }
        n -= rest;
        c->bufpos = 0;
        c->sentlen = 0;
    }
    while (listLength(c->reply)) {
        listNode *head = listFirst(c->reply);
        clientReplyBlock *o = (clientReplyBlock *)listNodeValue(head);
        size_t rest = o->used - c->sentlen;
        if (n < rest) {
            c->sentlen += n;
            return;
        }
        n -= rest;
        c->reply_bytes -= o->size;
        listDelNode(c->reply, head);
        c->sentlen = 0;
    }
    serverAssertWithInfo(c, NULL, c->reply_bytes == 0);
}

// The static buffer is smaller than what one call may write, so output
// held in it alone goes out in one plain write, nothing to gather or cap.
static_assert(PROTO_REPLY_CHUNK_BYTES <= NET_MAX_WRITES_PER_EVENT, "static buffer above the per-call cap");

int writeToClient(client *c, int handler_installed) {
    ssize_t nwritten = 0, totwritten = 0;

    if (listLength(c->reply) == 0) {
        // The common case: a reply in the static buffer.
        if (c->bufpos > 0) {
            size_t rest = (size_t)c->bufpos - c->sentlen;
            nwritten = connWrite(c->conn, c->buf + c->sentlen, rest);
            if (nwritten > 0) {
                totwritten = nwritten;
                if ((size_t)nwritten == rest) {
                    c->bufpos = 0;
                    c->sentlen = 0;
                } else {
                    c->sentlen += (size_t)nwritten;
                }
            }
        }
    } else {
        struct iovec iov[WRITEV_MAX_PIECES];
        // Share the loop fairly, except with replicas and under memory
        // pressure, where draining output matters more.
        int capped =
            !(c->flags & CLIENT_SLAVE) && (server.maxmemory == 0 || zmalloc_used_memory() < server.maxmemory);
        while (clientHasPendingReplies(c)) {
            size_t bytes;
            size_t cap = capped ? NET_MAX_WRITES_PER_EVENT - (size_t)totwritten : SIZE_MAX;
            int iovcnt = gatherReplies(c, iov, cap, &bytes);
            nwritten = 0;
            if (bytes) {
                nwritten = connWritev(c->conn, iov, iovcnt);
                if (nwritten <= 0) break;
                totwritten += nwritten;
            }
            consumeWrittenReplies(c, (size_t)nwritten);
            // The socket took less than offered: it is full for now.
            if ((size_t)nwritten < bytes) break;
            if (capped && totwritten > NET_MAX_WRITES_PER_EVENT) break;
        }
    }
    statWriteCall(totwritten);
    if (nwritten == -1) {
        if (connGetState(c->conn) != CONN_STATE_CONNECTED) {
            serverLog(LL_VERBOSE, "Error writing to client: %s", connGetLastError(c->conn));
            freeClientAsync(c);
            return C_ERR;
        }
    }
    if (totwritten > 0 && !(c->flags & CLIENT_MASTER)) c->lastinteraction = server.unixtime;
    if (!clientHasPendingReplies(c)) {
        c->sentlen = 0;
        if (handler_installed) connSetWriteHandler(c->conn, NULL);
        if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
            freeClientAsync(c);
            return C_ERR;
        }
    }
    return C_OK;
}

void sendReplyToClient(connection *conn) {
    client *c = (client *)connGetPrivateData(conn);
    writeToClient(c, 1);
}

// Installs the write handler for output that did not fit, with the barrier
// when fsync-always persistence must come before the reply. The client is
// freed asynchronously when the handler cannot be installed.
static void installWriteHandlerForRest(client *c) {
    int ae_barrier = server.aof_state == AOF_ON && server.aof_fsync == AOF_FSYNC_ALWAYS;
    if (connSetWriteHandlerWithBarrier(c->conn, sendReplyToClient, ae_barrier) == C_ERR) freeClientAsync(c);
}

// The head of the pending-write queue, unlinked (the queue is not empty).
static inline client *popPendingWrite(list *l) {
    listNode *ln = l->head;
    listUnlinkNode(l, ln);
    return (client *)listNodeValue(ln);
}

int handleClientsWithPendingWrites(void) {
    list *l = server.clients_pending_write;
    int processed = (int)listLength(l);

    // Each client leaves the queue before it is written; writing queues
    // nobody, so the queue is taken from its head until it is empty.
    while (listLength(l)) {
        client *c = popPendingWrite(l);
        c->flags &= ~CLIENT_PENDING_WRITE;

        if (c->flags & (CLIENT_PROTECTED | CLIENT_CLOSE_ASAP)) continue;
        if (writeToClient(c, 0) == C_ERR) continue;
        if (clientHasPendingReplies(c)) installWriteHandlerForRest(c);
    }
    return processed;
}

// ---------------------------------------------------------------------------
// I/O threads.

#define IO_THREADS_OP_READ 0
#define IO_THREADS_OP_WRITE 1

// What each I/O thread shares with the main thread, one cache line each so
// that a thread polling its counter does not slow down the others.
struct alignas(64) ioThreadSlot {
    // Clients of the current batch open to this thread; 0 when it is done.
    std::atomic<unsigned long> pending;
    // 1 while the thread may still join the current batch (invariant 1).
    std::atomic<int> open;
    // Written by the thread during a batch it joined, added to the server's
    // counters and zeroed by the main thread after the batch.
    ioThreadStats stats;
};

static pthread_t io_threads[CONFIG_MAX_IO_THREADS];
static pthread_mutex_t io_threads_mutex[CONFIG_MAX_IO_THREADS];
static ioThreadSlot io_threads_slot[CONFIG_MAX_IO_THREADS];
static std::atomic<int> io_threads_op;

// The clients of the current batch. Whoever takes part in it (the main
// thread, and every I/O thread that joined in time) takes the next client
// by advancing the cursor, so no client waits for a thread that is still
// waking up, and the batch ends when its last client is done.
static client **io_batch;
static size_t io_batch_len, io_batch_cap;
alignas(64) static std::atomic<size_t> io_batch_next;

static unsigned long getIOPendingCount(int i) { return io_threads_slot[i].pending.load(); }

// Hands a batch (or its end, 0) over; a thread sleeping until its batch
// comes is woken.
static void setIOPendingCount(int i, unsigned long count) {
    io_threads_slot[i].pending.exchange(count);
    if (count) io_threads_slot[i].pending.notify_one();
}

// How long an I/O thread polls for its next batch before it sleeps until one
// is handed over. While clients keep the server busy the next batch comes
// within a loop pass (the commands of the pass run between its read and its
// write batch), so the threads are awake when it comes: a batch handed to
// sleeping threads is mostly served by the main thread before they are
// scheduled, and waking them costs the main thread a system call each. The
// thread yields its CPU between polls, so that a busy machine loses little
// to the polling; a thread with nothing to do sleeps after this long and
// uses no CPU.
#define IO_THREAD_SPIN_US 1000
// Polls between two yields (and clock readings).
#define IO_THREAD_SPIN_POLLS 64

static inline void cpuRelax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// One client of a batch: the operation the batch was handed out for.
static void serveIOThreadsOp(client *c, int op) {
    if (op == IO_THREADS_OP_WRITE) {
        writeToClient(c, 0);
    } else if (op == IO_THREADS_OP_READ) {
        readQueryFromClient(c->conn);
    } else {
        serverPanic("io_threads_op value is unknown");
    }
}

// Serves clients of the current batch until none is left.
static void serveIOBatch(void) {
    // The operation and the batch were stored before it was handed over.
    int op = io_threads_op.load();
    size_t len = io_batch_len;
    size_t i;
    while ((i = io_batch_next.fetch_add(1)) < len) serveIOThreadsOp(io_batch[i], op);
}

// Adds a client to the batch being assembled.
static void addToIOBatch(client *c) {
    if (io_batch_len == io_batch_cap) {
        io_batch_cap = io_batch_cap ? io_batch_cap * 2 : 256;
        io_batch = (client **)zrealloc(io_batch, sizeof(client *) * io_batch_cap);
    }
    io_batch[io_batch_len++] = c;
}

static void *IOThreadMain(void *myid) {
    long id = (long)myid;
    char thdname[16];

    io_thread_index = id;
    io_thread_stats = &io_threads_slot[id].stats;
    snprintf(thdname, sizeof(thdname), "io_thd_%ld", id);
    pthread_setname_np(pthread_self(), thdname);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
    blockMainThreadSignals();

    while (1) {
        if (getIOPendingCount(id) == 0) {
            monotime start = getMonotonicUs();
            do {
                for (int j = 0; j < IO_THREAD_SPIN_POLLS && getIOPendingCount(id) == 0; j++) cpuRelax();
                if (getIOPendingCount(id) == 0) sched_yield();
            } while (getIOPendingCount(id) == 0 && getMonotonicUs() - start < IO_THREAD_SPIN_US);
        }

        if (getIOPendingCount(id) == 0) {
            // Blocks while the main thread holds the mutex (threads stopped),
            // then sleeps until a batch is handed over.
            pthread_mutex_lock(&io_threads_mutex[id]);
            pthread_mutex_unlock(&io_threads_mutex[id]);
            io_threads_slot[id].pending.wait(0);
            continue;
        }

        // Not open (yet, or any more: the batch ended without this thread,
        // and the main thread zeroes the counter): look again.
        ioThreadSlot *slot = &io_threads_slot[id];
        if (slot->open.load() != 1 || slot->open.exchange(0) != 1) {
            cpuRelax();
            continue;
        }
        serverAssert(getIOPendingCount(id) != 0);
        serveIOBatch();
        setIOPendingCount(id, 0);
    }
    return NULL;
}

void initThreadedIO(void) {
    server.io_threads_active = 0;

    if (server.io_threads_num == 1) return;

    if (server.io_threads_num > CONFIG_MAX_IO_THREADS) {
        serverLog(LL_WARNING, "Fatal: too many I/O threads configured. The maximum number is %d.",
                  CONFIG_MAX_IO_THREADS);
        exit(1);
    }

    for (int i = 1; i < server.io_threads_num; i++) {
        pthread_t tid;
        pthread_mutex_init(&io_threads_mutex[i], NULL);
        setIOPendingCount(i, 0);
        pthread_mutex_lock(&io_threads_mutex[i]); // the thread starts stopped
        if (pthread_create(&tid, NULL, IOThreadMain, (void *)(long)i) != 0) {
            serverLog(LL_WARNING, "Fatal: Can't initialize IO thread.");
            exit(1);
        }
        io_threads[i] = tid;
    }
}

void killIOThreads(void) {
    int err, j;
    for (j = 0; j < server.io_threads_num; j++) {
        if (j == 0) continue;
        if (io_threads[j] == pthread_self()) continue;
        if (io_threads[j] && pthread_cancel(io_threads[j]) == 0) {
            if ((err = pthread_join(io_threads[j], NULL)) != 0) {
                serverLog(LL_WARNING, "IO thread(tid:%lu) can not be joined: %s",
                          (unsigned long)io_threads[j], strerror(err));
            } else {
                serverLog(LL_WARNING, "IO thread(tid:%lu) terminated", (unsigned long)io_threads[j]);
            }
        }
    }
}

void startThreadedIO(void) {
    serverAssert(server.io_threads_active == 0);
    for (int j = 1; j < server.io_threads_num; j++) pthread_mutex_unlock(&io_threads_mutex[j]);
    server.io_threads_active = 1;
}

void stopThreadedIO(void) {
    // Reads may be queued for the threads: serve them before stopping.
    handleClientsWithPendingReadsUsingThreads();
    serverAssert(server.io_threads_active == 1);
    for (int j = 1; j < server.io_threads_num; j++) pthread_mutex_lock(&io_threads_mutex[j]);
    server.io_threads_active = 0;
}

int stopThreadedIOIfNeeded(void) {
    int pending = (int)listLength(server.clients_pending_write);

    if (server.io_threads_num == 1) return 1;

    if (pending < (server.io_threads_num * 2)) {
        if (server.io_threads_active) stopThreadedIO();
        return 1;
    }
    return 0;
}

// Busy-waits until every I/O thread finished its part of the batch.
static void waitForIOThreads(void) {
    while (1) {
        unsigned long pending = 0;
        for (int j = 1; j < server.io_threads_num; j++) pending += getIOPendingCount(j);
        if (pending == 0) break;
    }
}

// Hands the batch to the I/O threads, serves it on this thread as well, and
// returns when every client of it is done.
static void runIOThreadsBatch(int op) {
    if (io_batch_len == 0) return;
    io_threads_op.store(op);
    io_batch_next.store(0);
    for (int j = 1; j < server.io_threads_num; j++) {
        setIOPendingCount(j, io_batch_len);
        io_threads_slot[j].open.exchange(1);
    }

    serveIOBatch();

    // A thread that did not join in time is out of this batch.
    for (int j = 1; j < server.io_threads_num; j++)
        if (io_threads_slot[j].open.exchange(0) == 1) setIOPendingCount(j, 0);

    waitForIOThreads();
    io_batch_len = 0;

    // The statistics the threads gathered in this batch.
    for (int j = 1; j < server.io_threads_num; j++) {
        ioThreadStats *st = &io_threads_slot[j].stats;
        atomicAdd(&server.stat_total_reads_processed, st->reads_processed);
        atomicAdd(&server.stat_total_writes_processed, st->writes_processed);
        atomicAdd(&server.stat_net_input_bytes, st->net_input_bytes);
        atomicAdd(&server.stat_net_output_bytes, st->net_output_bytes);
        memset(st, 0, sizeof(*st));
    }
}

int handleClientsWithPendingWritesUsingThreads(void) {
    int processed = (int)listLength(server.clients_pending_write);
    if (processed == 0) return 0;

    // One thread, or few clients: the threads are not worth waking.
    if (stopThreadedIOIfNeeded()) return handleClientsWithPendingWrites();

    if (!server.io_threads_active) startThreadedIO();

    listIter li;
    listNode *ln;
    listRewind(server.clients_pending_write, &li);
    while ((ln = listNext(&li))) {
        client *c = (client *)listNodeValue(ln);
        c->flags &= ~CLIENT_PENDING_WRITE;

        if (c->flags & CLIENT_CLOSE_ASAP) {
            listUnlinkNode(server.clients_pending_write, ln);
            continue;
        }

        addToIOBatch(c);
    }

    runIOThreadsBatch(IO_THREADS_OP_WRITE);

    // Output left over gets a write handler, with the same barrier rule as
    // the direct path.
    listRewind(server.clients_pending_write, &li);
    while ((ln = listNext(&li))) {
        client *c = (client *)listNodeValue(ln);
        if (c->flags & CLIENT_CLOSE_ASAP) continue;
        if (clientHasPendingReplies(c)) installWriteHandlerForRest(c);
    }
    while (listLength(server.clients_pending_write))
        listUnlinkNode(server.clients_pending_write, listFirst(server.clients_pending_write));

    server.stat_io_writes_processed += processed;
    return processed;
}

int handleClientsWithPendingReadsUsingThreads(void) {
    if (!server.io_threads_active || !server.io_threads_do_reads) return 0;
    int processed = (int)listLength(server.clients_pending_read);
    if (processed == 0) return 0;

    listIter li;
    listNode *ln;
    listRewind(server.clients_pending_read, &li);
    while ((ln = listNext(&li))) addToIOBatch((client *)listNodeValue(ln));

    runIOThreadsBatch(IO_THREADS_OP_READ);

    // Back on the main thread: run what the threads parsed.
    while (listLength(server.clients_pending_read)) {
        ln = listFirst(server.clients_pending_read);
        client *c = (client *)listNodeValue(ln);
        c->flags &= ~CLIENT_PENDING_READ;
        listUnlinkNode(server.clients_pending_read, ln);

        serverAssert(!(c->flags & CLIENT_BLOCKED));

        // Errors an I/O thread replied are counted here, on the main thread.
        if (c->deferred_reply_errors) {
            deferredAfterErrorReply(c, c->deferred_reply_errors);
            listRelease(c->deferred_reply_errors);
            c->deferred_reply_errors = NULL;
        }

        if (processPendingCommandsAndResetClient(c) == C_ERR) continue; // freed

        processInputBuffer(c);

        if (!(c->flags & CLIENT_PENDING_WRITE) && clientHasPendingReplies(c)) clientInstallWriteHandler(c);
    }

    server.stat_io_reads_processed += processed;
    return processed;
}

// ---------------------------------------------------------------------------
// Replicas at shutdown and events during blocking operations.

void flushSlavesOutputBuffers(void) {
    listIter li;
    listNode *ln;

    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)listNodeValue(ln);
        int can_receive_writes = connHasWriteHandler(slave->conn) || (slave->flags & CLIENT_PENDING_WRITE);
        if (slave->replstate == SLAVE_STATE_ONLINE && can_receive_writes && !slave->repl_put_online_on_ack &&
            clientHasPendingReplies(slave)) {
            writeToClient(slave, 0);
        }
    }
}

void processEventsWhileBlocked(void) {
    // The clients, replicas and links of a forked debugging session are the
    // server's: it serves none of them.
    if (inLdbChild()) return;
    int iterations = 4;
    updateCachedTime(0);

    ProcessingEventsWhileBlocked = 1;
    while (iterations--) {
        long long startval_it = server.events_processed_while_blocked;
        long long ae_events = aeProcessEvents(server.el, AE_FILE_EVENTS | AE_DONT_WAIT |
                                                             AE_CALL_BEFORE_SLEEP | AE_CALL_AFTER_SLEEP);
        server.events_processed_while_blocked += ae_events;
        long long events = server.events_processed_while_blocked - startval_it;
        if (!events) break;
    }

    whileBlockedCron();
    ProcessingEventsWhileBlocked = 0;
}
