#pragma once
// Key extraction (which arguments of a command call are key names) and the
// cluster's slot-to-key index.

#include <cstdint>

#include "foundation/sds.h"
#include "server/object.h"
#include "server/server.h"

// Inline room of a keys result; longer results move to the heap.
#define MAX_KEYS_BUFFER 256

// The key positions of one command call (argument indexes, 0 = the name).
typedef struct keysResult {
    int keysbuf[MAX_KEYS_BUFFER]; // inline storage
    int *keys;                    // keysbuf or a heap array; NULL before use
    int numkeys;                  // positions stored
    int size;                     // capacity of keys
} keysResult;

#define GETKEYS_RESULT_INIT {{0}, NULL, 0, MAX_KEYS_BUFFER}

// Room for count positions; moves an inline result to the heap when needed
// (keeping the positions stored so far). Returns result->keys.
int *getKeysPrepareResult(keysResult *result, int count);
// Frees a heap array (NULL allowed).
void getKeysFreeResult(keysResult *result);
// Fills result with the key positions of this call; returns their number.
int getKeysFromCommand(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
// Positions from the command's key triple. Panics when a fixed-arity
// built-in command's triple does not fit its arity.
int getKeysUsingCommandTable(keldoCommand *cmd, robj **argv, int argc, keysResult *result);

// Key-extraction procedures of the command table.
int zunionInterDiffStoreGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int zunionInterDiffGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int evalGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int sortGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int migrateGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int georadiusGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int lcsGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int memoryGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int xreadGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result);
// numkeys-style extraction: n keys at numkeys_pos, from first by step, then
// the store key when storeKeyOfs is not 0.
int genericGetKeys(int storeKeyOfs, int keyCountOfs, int firstKeyOfs, int keyStep, robj **argv,
                   int argc, keysResult *result);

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
