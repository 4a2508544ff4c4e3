#pragma once
// Blocking operations: clients suspended without a reply until a key they
// wait on receives data (lists, sorted sets, streams), enough replicas
// acknowledge (WAIT), a module decides, or a client pause ends.
//
// This file owns the generic machinery: the blocked state of a client, the
// per-key registry of waiting clients (db->blocking_keys, in arrival order),
// the queue of keys that became ready (server.ready_keys, each key at most
// once per database until served), serving that queue after every command and
// before the event loop sleeps, the deadline-ordered time-out table and the
// idle-client time-out. What "serving" a waiter means belongs to its value
// type: each type has its serveClientsBlockedOn...Key entry, and most build
// it on serveClientsBlockedOnKey below, giving only the service of one
// waiter.
//
// Invariants:
//  1. A client is CLIENT_BLOCKED exactly while btype != BLOCKED_NONE; it is
//     counted once in server.blocked_clients and once in
//     server.blocked_clients_by_type[btype].
//  2. A client blocked on keys has each key in bpop.keys, and its node in the
//     key's list of db->blocking_keys is the bkinfo's listnode; a key of
//     blocking_keys always has a non-empty list.
//  3. A key is in db->ready_keys exactly while a readyList for it is queued on
//     server.ready_keys or held on server.paused_ready_keys.
//  4. CLIENT_IN_TIMEOUT_TABLE is set exactly while the client's 16-byte key
//     is in server.clients_timeout_table.
//  5. server.paused_ready_keys is empty while clients are not paused: keys
//     that become ready during a pause are held there, unserved (serving
//     writes), and queued again, ahead of the others, when the pause ends.
//
// Main thread only. Serving runs between commands, never inside one.

#include "types/stream/t_stream.h" // streamID
#include "server/net/client.h"     // and the BLOCKED_* block types of server.h

struct listNode;

// Key of the time-out table: the deadline as a big-endian u64, then the
// client record's address in host order.
//
// OFFSET  SIZE  DESCRIPTION
// 0       8     deadline, unix ms, big-endian (byte order = deadline order)
// 8       8     client *, host byte order (orders equal deadlines)
#define CLIENT_ST_KEYLEN 16

// What a client waits for on one key.
typedef struct bkinfo {
    struct listNode *listnode; // this client's node in the key's waiting list
    streamID stream_id;        // streams: data after this ID is awaited
} bkinfo;

// A key that became ready, queued on server.ready_keys.
typedef struct readyList {
    keyspaceDb *db;
    robj *key; // reference held
} readyList;

// ---- Blocking and unblocking.

// Marks c blocked with btype, counts it and enters its deadline in the
// time-out table. A pause block also parks c on server.paused_clients with
// its parsed command pending, to be run when the pause ends.
// REQUIRES: our master link blocks only for modules and pauses.
void blockClient(client *c, int btype);
// Blocks c on keys[0..numkeys): stores the deadline (0 = forever), the
// destination key (target, referenced; may be NULL) and the list ends
// (listpos, may be NULL); registers c as the last waiter of each key (a key
// named twice counts once), with ids[j] as the awaited stream ID when ids is
// given. Then blockClient.
void blockForKeys(client *c, int btype, robj **keys, int numkeys, long long timeout, robj *target,
                  blockingListPos *listpos, streamID *ids);
// Undoes the block of a blocked client by type, resets it for its next
// command (unless paused: its command is still to run) and queues it on
// server.unblocked_clients for reprocessing.
void unblockClient(client *c);
// Removes c from the waiting list of every key it waits on and drops the
// keys, the destination key and the stream group and consumer names.
// REQUIRES: c waits on at least one key.
void unblockClientWaitingData(client *c);
// Appends c to server.unblocked_clients unless it is already there.
void queueClientForReprocessing(client *c);
// Before sleep: serves the keys already ready, then runs the pending
// command and the buffered input of every client unblocked since the last
// call.
void processUnblockedClients(void);
// The reply of a wait that ended without data: the null array for lists,
// sorted sets and streams; for WAIT the number of acknowledging replicas; a
// module's time-out callback for modules. Also CLIENT UNBLOCK's TIMEOUT.
void replyToBlockedClientTimedOut(client *c);
// When this server becomes a replica: every blocked client except paused
// ones gets the UNBLOCKED error, is unblocked and is closed after the reply.
void disconnectAllBlockedClients(void);
// The statistics of a command that finishes after having been blocked: its
// duration plus blocked_us and reply_us is added to the command, offered to
// the slow log and sampled as "command-unblocking".
void updateStatsOnUnblock(client *c, long blocked_us, long reply_us);

// ---- Ready keys.

// Queues key of db as ready when a value of this type can wake a waiter on
// it: only lists, sorted sets, streams and module values, only while some
// client is blocked with the matching type (or by a module) and waits on this
// key. Called when such a value is added or receives data.
void signalKeyAsReady(keyspaceDb *db, robj *key, int type);
// Serves the waiters of every queued key, in the order the keys became
// ready; keys signalled while serving are served in a further round. Called
// after each command and before sleep. While clients are paused the keys
// are held instead (only stream readers without a group, which write
// nothing, are served under a write pause).
void handleClientsBlockedOnKeys(void);
// When a pause ends: the keys held during it go back to the head of
// server.ready_keys, to be served after the current command or before
// sleep.
void queueReadyKeysHeldByPause(void);

// What a value type's service did for one waiter.
typedef enum blockedServeResult {
    BLOCKED_SERVE_DONE = 0, // replied: the waiter is unblocked
    BLOCKED_SERVE_FAILED,   // replied an error: the waiter is unblocked
    BLOCKED_SERVE_WAIT,     // nothing for this waiter yet: it stays blocked
    BLOCKED_SERVE_EMPTY,    // the value has nothing left: stop serving the key
} blockedServeResult;

// Serves one waiter of rl->key; privdata is the caller's.
typedef blockedServeResult (*blockedServeProc)(client *receiver, readyList *rl, void *privdata);

// The common serving loop: for as many rounds as the key had waiters, looks
// at its first waiter; a waiter of another block type, or one the service
// answers BLOCKED_SERVE_WAIT, moves to the tail and stays blocked; a waiter
// that was served (or got an error) is unblocked with its statistics and its
// pending tracking work; BLOCKED_SERVE_EMPTY ends the loop. The server's
// current client is the receiver while it is served.
void serveClientsBlockedOnKey(readyList *rl, int btype, blockedServeProc serve, void *privdata);

// Per-type services of a ready key whose value is o. Each value type owns
// its own (t_list.cpp for lists).
void serveClientsBlockedOnListKey(robj *o, readyList *rl);
void serveClientsBlockedOnSortedSetKey(robj *o, readyList *rl);
void serveClientsBlockedOnStreamKey(robj *o, readyList *rl);
// Only the readers without a group, which write nothing: group readers stay
// blocked.
void serveReadersBlockedOnStreamKey(robj *o, readyList *rl);
// Module waiters of the key, whatever its type.
void serveClientsBlockedOnKeyByModule(readyList *rl);

// ---- Deadlines.

// Enters c's deadline in the time-out table (nothing for a deadline of 0).
void addClientToTimeoutTable(client *c);
void removeClientFromTimeoutTable(client *c);
// Before sleep: answers and unblocks every client whose deadline passed.
void handleBlockedClientsTimeout(void);
// When c is blocked and its deadline is before now: its time-out reply,
// unblocked, 1. Else 0.
int checkBlockedClientTimeout(client *c, long long now);
// Client cron: closes a client idle longer than the `timeout` option unless
// it is a replica, our master, blocked or subscribed (1: c was freed); in
// cluster mode a blocked client whose slot moved is redirected. 0 otherwise.
int clientsCronHandleTimeout(client *c, long long now_ms);
