#pragma once
// Lazy freeing: values, whole databases and other big structures are handed
// to the lazy-free background thread when freeing them is costly, so that the
// main thread only pays for unlinking them.

#include "server/objects/object.h"
#include "server/process/server.h"

// Values whose free effort is above this are freed in the background.
#define LAZYFREE_THRESHOLD 64

// Rough cost of freeing the value: its number of allocations for aggregates
// in their big encodings, 1 for strings and compact encodings.
unsigned long lazyfreeGetFreeEffort(robj *key, robj *obj);
// Removes key from db (main and expire dicts); a costly value with no other
// reference is freed in the background. 1 when the key existed.
int dbAsyncDelete(keyspaceDb *db, robj *key);
// Releases one reference of obj, freeing it in the background when costly
// and unshared.
void freeObjAsync(robj *key, robj *obj);
// Gives db new empty main and expire dicts and frees the old ones in the
// background.
void emptyDbAsync(keyspaceDb *db);
// Background release of the slot-to-key index, the tracking table and the
// script dict (the latter freed at once when it has at most 64 entries).
void freeSlotsToKeysMapAsync(rax *rt);
void freeTrackingRadixTreeAsync(rax *rt);
void freeLuaScriptsAsync(dict *lua_scripts);
// Objects queued and not yet freed / freed in the background since start or
// the last reset.
size_t lazyfreeGetPendingObjectsCount(void);
size_t lazyfreeGetFreedObjectsCount(void);
// Zeroes the freed-objects counter (CONFIG RESETSTAT).
void lazyfreeResetStats(void);
