#pragma once
// Eviction under a memory limit: the LRU idle-time estimate and the LFU
// counter every value carries, the memory state shared with INFO and
// configuration, the sampled eviction pool and the bounded eviction loop.

#include <cstddef>

#include "foundation/dict.h"
#include "server/objects/object.h"

// Results of performEvictions.
#define EVICT_OK 0      // under the limit (or eviction is not allowed now)
#define EVICT_RUNNING 1 // over the limit; the continuation timer goes on
#define EVICT_FAIL 2    // over the limit with nothing left to evict

// Eviction pool size and the key length kept in a slot's own buffer.
#define EVPOOL_SIZE 16
#define EVPOOL_CACHED_SDS_SIZE 255

// One candidate of the pool. Slots are kept in ascending idle order, filled
// from the left; the best candidate is the rightmost occupied one.
struct evictionPoolEntry {
    unsigned long long idle; // score: higher is a better candidate
    sds key;                 // key name, NULL when empty; may be `cached`
    sds cached;              // preallocated buffer for short names
    int dbid;
};

// Allocates the pool once at start-up.
void evictionPoolAlloc(void);
// The pool itself (for inspection by tests).
evictionPoolEntry *evictionPoolGet(void);
// Samples maxmemory-samples entries of sampledict (main dict or expires
// dict of database dbid; values are looked up in keydict) into the pool.
void evictionPoolPopulate(int dbid, dict *sampledict, dict *keydict, evictionPoolEntry *pool);

// Milliseconds since the object's LRU stamp (one wrap of the clock allowed).
unsigned long long estimateObjectIdleTime(robj *o);

// Cached unix time in minutes, modulo 65536 (the LFU decrement stamp).
unsigned long LFUGetTimeInMinutes(void);
// Minutes since ldt, allowing one wrap.
unsigned long LFUTimeElapsed(unsigned long ldt);
// Logarithmic increment: the higher the counter, the less likely it grows.
uint8_t LFULogIncr(uint8_t counter);
// The counter decayed by the elapsed lfu-decay-time periods; o unchanged.
unsigned long LFUDecrAndReturn(robj *o);
// Access: decay, increment and restamp the object's LFU field.
void updateLFU(robj *val);

// Memory not charged to the limit: replica output buffers and AOF buffers.
size_t freeMemoryGetNotCountedMemory(void);
// C_OK when under the limit (or no limit); else C_ERR with *logical the
// counted usage and *tofree the excess. Any pointer may be NULL; *total
// always gets the allocator's figure and *level the usage ratio.
int getMaxmemoryState(size_t *total, size_t *logical, size_t *tofree, float *level);
// 1 when allocating moremem more bytes would take counted memory over the
// limit; 0 without a limit.
int overMaxmemoryAfterAlloc(size_t moremem);
// Evicts keys by the configured policy until memory is under the limit or
// the time budget (maxmemory-eviction-tenacity) is used up.
int performEvictions(void);
// The maxmemory apply step: warns when the new limit is below the current
// usage and evicts at once.
void maxmemoryLimitChanged(unsigned long long limit);
