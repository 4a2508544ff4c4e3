#pragma once
// Client-side caching: clients that cache values ask to be told when the
// keys they read change (CLIENT TRACKING).
//
// Default mode: the tracking table remembers, per key, the ids of the
// clients that read it; the first change of the key sends each of them one
// invalidation and forgets the key. Broadcast mode (BCAST): clients register
// key prefixes and receive, once per event-loop pass, the keys modified
// under them. Invalidations reach a KWP3 client as push messages, or go to
// the client named by REDIRECT (a KWP3 client, or a KWP2 client subscribed to
// "__keldo__:invalidate", which gets them as pub/sub messages).
//
// Invariants:
//  1. The tables exist from the first CLIENT TRACKING ON for the life of the
//     process; the tracking table maps key bytes to a radix tree of 8-byte
//     client ids (host byte order), never empty.
//  2. The prefix table maps a prefix to the state of the clients registered
//     for it; the state exists only while some client is registered, and a
//     client is registered for exactly the prefixes of its own
//     `client_tracking_prefixes`.
//  3. Registered clients are known by id (big-endian in the prefix states),
//     so a state never reaches a client record that is gone.
//  4. server.tracking_clients counts the clients with CLIENT_TRACKING.
//
// Main thread only.

#include <cstddef>
#include <cstdint>

#include "server/net/client.h"
#include "server/objects/object.h"

struct rax;

// CLIENT TRACKING ON: options are CLIENT_TRACKING_BCAST, _OPTIN, _OPTOUT and
// _NOLOOP bits; redirect_to 0 means none. With BCAST, the prefixes (none:
// every key) are registered in addition to those already registered.
void enableTracking(client *c, uint64_t redirect_to, uint64_t options, robj **prefixes, size_t numprefix);
// Tracking off: the client leaves its prefixes and loses every tracking
// flag. Keys it read stay remembered; messages to it are skipped later.
void disableTracking(client *c);
// 1 when no given prefix overlaps one of the client's prefixes or another
// given prefix; else replies the error and returns 0.
int checkPrefixCollisionsOrReply(client *c, robj **prefixes, size_t numprefix);

// After a read-only command of a tracking client: remember its keys.
void trackingRememberKeys(client *c);
// A key changed (c: the client that changed it, or NULL). bcast: also queue
// it for the broadcast clients of its prefixes.
void trackingInvalidateKey(client *c, robj *keyobj, int bcast);
// After a command's reply: the invalidations addressed to the client that
// ran it (they follow the reply instead of preceding it).
void trackingHandlePendingKeyInvalidations(void);
// FLUSHDB / FLUSHALL: every tracking client is told that everything changed;
// the table is emptied (freed in the background when async).
void trackingInvalidateKeysOnFlush(int async);
// Keeps the table within `tracking-table-max-keys` by invalidating random
// keys, with an effort that grows while the limit is not reached.
void trackingLimitUsedSlots(void);
// Before sleeping: each broadcast client gets the keys changed under its
// prefixes during this event-loop pass.
void trackingBroadcastInvalidationMessages(void);

// INFO: id entries over all keys, keys, and prefixes.
uint64_t trackingGetTotalItems(void);
uint64_t trackingGetTotalKeys(void);
uint64_t trackingGetTotalPrefixes(void);

// Frees a tracking table with all its id trees.
void freeTrackingRadixTree(struct rax *rt);
