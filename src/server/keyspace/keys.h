#pragma once
// The cluster's slot-to-key index. (Key extraction, which the cluster's
// redirection also uses, is in getkeys.h.)

#include <cstdint>

#include "foundation/sds.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// ---- Slot-to-key index (cluster mode, database 0 only).
//
// Keys of the index: the key's hash slot as 2 bytes, most significant
// first, followed by the key name; no values. A per-slot counter makes
// counting the keys of a slot one array read.

void slotToKeyAdd(sds key);
void slotToKeyDel(sds key);
// Installs a new empty index and zeroes the counters; the old index is
// freed in the background when async.
void slotToKeyFlush(int async);
// Moves the live index and counters out (database backup) and installs an
// empty index; puts a saved index and counters back (the live one, which
// must be empty, is freed).
void slotToKeyBackup(struct rax **index, uint64_t *counts);
void slotToKeyRestore(struct rax *index, const uint64_t *counts);
// Frees a saved index (in the background when async).
void slotToKeyFreeIndex(struct rax *index, int async);
// Up to count new key objects of the slot, in index order; returns how many.
unsigned int getKeysInSlot(unsigned int hashslot, robj **keys, unsigned int count);
// Deletes every key of the slot from database 0; returns how many.
unsigned int delKeysInSlot(unsigned int hashslot);
unsigned int countKeysInSlot(unsigned int hashslot);
// Keys in the whole index (tests and diagnostics).
uint64_t slotToKeyIndexSize(void);
