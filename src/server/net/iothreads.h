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
