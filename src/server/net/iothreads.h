#pragma once
// The write path and threaded I/O: writing replies to sockets, directly or
// through the I/O threads, and serving events during long operations.
//
// Threads: writeToClient may run on an I/O thread for the clients of its
// batch; everything else runs on the main thread.

#include "server/net/client.h"

struct connection;

// C_ERR when the client was scheduled to be freed. May run on an I/O thread.
int writeToClient(client *c, int handler_installed);
// The connection write handler.
void sendReplyToClient(struct connection *conn);
// Writes out every client queued for writing; returns how many were queued.
int handleClientsWithPendingWrites(void);
int handleClientsWithPendingWritesUsingThreads(void);
int handleClientsWithPendingReadsUsingThreads(void);
void initThreadedIO(void);
void startThreadedIO(void);
void stopThreadedIO(void);
int stopThreadedIOIfNeeded(void);
void killIOThreads(void);
void flushSlavesOutputBuffers(void);
void processEventsWhileBlocked(void);
// 1 on an I/O thread other than the main one.
int inIOThread(void);

// The read and write statistics an I/O thread gathers during a batch, on a
// cache line of its own: they are added to the server's counters once the
// batch is done, so the threads do not contend for the line those counters
// share (and leave the main thread's neighbouring fields alone).
struct ioThreadStats {
    long long reads_processed;
    long long writes_processed;
    long long net_input_bytes;
    long long net_output_bytes;
};
// The calling I/O thread's statistics; NULL on the main thread, which adds
// to the server's counters directly.
extern constinit thread_local ioThreadStats *io_thread_stats;

// atomicAdd of one call and its bytes to the two counters, with one test.
static inline void atomicAddCallAndBytes(long long *calls, long long *total, long long bytes) {
    if (server.io_threads_active) {
        __atomic_fetch_add(calls, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(total, bytes, __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(calls, __atomic_load_n(calls, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
        __atomic_store_n(total, __atomic_load_n(total, __ATOMIC_RELAXED) + bytes, __ATOMIC_RELAXED);
    }
}

// Count one read call (a failed one), one read call with the bytes read,
// one write call with the bytes written.
static inline void statReadCall(void) {
    if (io_thread_stats)
        io_thread_stats->reads_processed++;
    else
        atomicAdd(&server.stat_total_reads_processed, 1);
}
static inline void statReadCallAndBytes(long long bytes) {
    if (io_thread_stats) {
        io_thread_stats->reads_processed++;
        io_thread_stats->net_input_bytes += bytes;
    } else {
        atomicAddCallAndBytes(&server.stat_total_reads_processed, &server.stat_net_input_bytes, bytes);
    }
}
static inline void statWriteCall(long long bytes) {
    if (io_thread_stats) {
        io_thread_stats->writes_processed++;
        io_thread_stats->net_output_bytes += bytes;
    } else {
        atomicAddCallAndBytes(&server.stat_total_writes_processed, &server.stat_net_output_bytes, bytes);
    }
}
