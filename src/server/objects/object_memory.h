#pragma once
// Memory accounting of values and of the whole server, and the OBJECT and
// MEMORY commands built on it.

#include <cstddef>

#include "server/objects/object.h"

// Where the server's memory goes (also INFO's memory section). Byte counts
// that may legitimately go negative (the resident-size comparisons) are
// signed.
struct memoryOverhead {
    size_t peak_allocated;
    size_t total_allocated;
    size_t startup_allocated;
    size_t repl_backlog;
    size_t clients_slaves;
    size_t clients_normal;
    size_t aof_buffer;
    size_t lua_caches;
    size_t overhead_total;
    size_t dataset; // total_allocated - overhead_total, 0 when the overhead is larger
    size_t total_keys;
    size_t bytes_per_key;
    float dataset_perc;
    float peak_perc;
    float total_frag;
    long long total_frag_bytes;
    float allocator_frag;
    long long allocator_frag_bytes;
    float allocator_rss;
    long long allocator_rss_bytes;
    float rss_extra;
    long long rss_extra_bytes;
    size_t num_dbs;
    struct {
        size_t dbid;
        size_t overhead_ht_main;
        size_t overhead_ht_expires;
    } * db;
};

// Estimated bytes of a value and its payload; aggregates are measured on up
// to `samples` elements (0: all) and extrapolated.
size_t objectComputeSize(robj *o, size_t samples);
// Radix-tree memory estimate of a stream part.
size_t streamRadixTreeMemoryUsage(struct rax *rax);
// A new breakdown of the server's memory; free with freeMemoryOverheadData.
memoryOverhead *getMemoryOverheadData(void);
void freeMemoryOverheadData(memoryOverhead *mh);
// The MEMORY DOCTOR text, as a new sds.
sds getMemoryDoctorReport(void);

// Active defragmentation: move one allocation, or one string object and
// its text, to a less fragmented place. The allocator cannot move memory:
// both answer NULL (nothing moved, nothing counted) and the caller keeps
// using what it had.
void *activeDefragAlloc(void *ptr);
robj *activeDefragStringOb(robj *ob, long long *defragged);

// Read lookup that neither refreshes the access stamp nor fires "keymiss".
robj *objectCommandLookup(client *c, robj *key);
// As above; on a miss replies `reply` and returns NULL.
robj *objectCommandLookupOrReply(client *c, robj *key, robj *reply);

void objectCommand(client *c);
void memoryCommand(client *c);
