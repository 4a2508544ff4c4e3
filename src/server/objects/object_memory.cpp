// Memory accounting of values and of the server; OBJECT and MEMORY.

#include "server/objects/object_memory.h"

#include <cstring>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/encodings/ziplist.h"
#include "persistence/aof.h"
#include "server/net/client.h"
#include "server/keyspace/db.h"
#include "server/keyspace/evict.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "modules/module.h"
#include "types/stream/t_stream.h"
#include "types/zset/t_zset.h"

// ---------------------------------------------------------------------------
// The keyspace lookup used by OBJECT.

robj *objectCommandLookup(client *c, robj *key) {
    // NOTOUCH keeps this lookup from refreshing the access stamp; otherwise OBJECT IDLETIME would
    // reset the very value it is about to report. NONOTIFY keeps an inspection from raising
    // keyspace events.
    return lookupKeyReadWithFlags(c->db, key, LOOKUP_NOTOUCH | LOOKUP_NONOTIFY);
}

robj *objectCommandLookupOrReply(client *c, robj *key, robj *reply) {
    robj *o = objectCommandLookup(c, key);
    // The reply for a missing key is sent here, so a caller that gets NULL must return without
    // replying again.
    if (!o) addReply(c, reply);
    return o;
}

// ---------------------------------------------------------------------------
// Size estimates. Fixed record sizes used below.

#define SIZE_ROBJ 16
// These are literals, not sizeof expressions, so changing one of the real structs does not change
// the reported sizes until the matching number here is changed too.
#define SIZE_DICT 96
#define SIZE_DICT_ENTRY 24
#define SIZE_QUICKLIST 40
#define SIZE_QUICKLIST_NODE 32
#define SIZE_INTSET_HEADER 8
#define SIZE_STREAM 40
#define SIZE_STREAM_CG 32
#define SIZE_STREAM_CONSUMER 24
#define SIZE_STREAM_NACK 24

// Estimates a radix tree from its two counters without walking it: 16 bytes per element and 244
// per node. A tree with 3 elements and 5 nodes counts as 48 + 1220 = 1268 bytes. What the elements
// point to is not included, so callers add that themselves.
size_t streamRadixTreeMemoryUsage(rax *rax) {
    size_t size = rax->numele * 16;
    size += rax->numnodes * 244;
    return size;
}

// A stream's nodes and groups. The last node is usually not full, so the
// first `samples` nodes give the average of all but the last, which is
// measured itself.
static size_t streamObjectSize(stream *s, size_t samples) {
    size_t asize = streamRadixTreeMemoryUsage(s->rax);

    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    size_t lpsize = 0, measured = 0;
    // The sample limit is tested before raxNext, so the iterator does not advance past the last
    // node that is measured.
    while (measured < samples && raxNext(&ri)) {
        lpsize += zmalloc_size(ri.data);
        measured++;
    }
    // Every node was measured, so the sum is exact. An empty stream also ends here with nothing
    // added, which keeps the seek to the last element below from running on an empty tree.
    if (s->rax->numele <= measured) {
        asize += lpsize;
    } else {
        // With 10 nodes and 5 samples totalling 20000 bytes, the average of 4000 is multiplied by
        // 9 and the tenth node is then added at its real size. If no node was sampled, only that
        // last one counts.
        if (measured) asize += (size_t)((double)lpsize / measured * (double)(s->rax->numele - 1));
        raxSeek(&ri, "$", NULL, 0);
        raxNext(&ri);
        asize += zmalloc_size(ri.data);
    }
    raxStop(&ri);

    // Groups: their pending lists and consumers (the pending records are
    // counted once, with the group).
    if (s->cgroups) {
        // The iterator was stopped above and is started again here on a different tree. Each start
        // needs its own stop, because the iterator may hold memory of its own.
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", NULL, 0);
        while (raxNext(&ri)) {
            streamCG *cg = (streamCG *)ri.data;
            asize +=
                SIZE_STREAM_CG + streamRadixTreeMemoryUsage(cg->pel) + SIZE_STREAM_NACK * raxSize(cg->pel);
            // The consumers need a second iterator, since ri is still in the middle of the walk
            // over the groups.
            raxIterator cri;
            raxStart(&cri, cg->consumers);
            raxSeek(&cri, "^", NULL, 0);
            while (raxNext(&cri)) {
                streamConsumer *consumer = (streamConsumer *)cri.data;
                // Only the consumer's record, name and pending tree are added. Adding
                // SIZE_STREAM_NACK per entry here as well would count each pending record twice.
                asize +=
                    SIZE_STREAM_CONSUMER + sdslen(consumer->name) + streamRadixTreeMemoryUsage(consumer->pel);
            }
            raxStop(&cri);
        }
        raxStop(&ri);
    }
    return asize;
}

// Bytes held by one quicklist node's payload: the ziplist, or the
// compressed record when the node is compressed.
static size_t quicklistNodePayloadSize(const quicklistNode *node) {
    // For a compressed node zl points to a quicklistLZF header followed by sz compressed bytes.
    // Reading it as a ziplist would take a length from the wrong bytes, so the encoding must be
    // tested first.
    if (node->encoding == QUICKLIST_NODE_ENCODING_LZF) {
        const quicklistLZF *lzf = (const quicklistLZF *)node->zl;
        return sizeof(*lzf) + lzf->sz;
    }
    return ziplistBlobLen(node->zl);
}

// Average allocation of up to `samples` entries of d, times its size;
// entry_size gives one entry's allocation sizes. 0 when nothing is sampled.
static size_t sampledDictSize(dict *d, size_t samples, size_t (*entry_size)(dictEntry *)) {
    size_t elesize = 0, measured = 0;
    // Returning here avoids creating an iterator when there is nothing to measure.
    if (samples == 0 || dictSize(d) == 0) return 0;
    dictIterator *di = dictGetIterator(d);
    dictEntry *de;
    // Entries are taken in iteration order, not at random, so the estimate is rough when entry
    // sizes vary a lot. A limit above the dict's size visits every entry.
    while (measured < samples && (de = dictNext(di)) != NULL) {
        elesize += entry_size(de);
        measured++;
    }
    dictReleaseIterator(di);
    // Guards the division below.
    if (!measured) return 0;
    // Five entries totalling 600 bytes in a dict of 1000 give 120 * 1000 = 120000. The average is
    // kept as a double so that its fraction is not lost before the multiplication.
    return (size_t)((double)elesize / measured * dictSize(d));
}

// A dict value: the table and its bucket array, and its entries estimated
// from a sample.
static size_t dictValueSize(dict *d, size_t samples, size_t (*entry_size)(dictEntry *)) {
    // The bucket array is counted exactly from the slot count, so a sparse table shows its full
    // cost even though only its entries are sampled.
    return SIZE_DICT + (sizeof(struct dictEntry *) * dictSlots(d)) + sampledDictSize(d, samples, entry_size);
}

// Serves sets and also the member dict of a skiplist sorted set. Only the key's sds and the entry
// record are counted; the entry's value is not looked at.
static size_t setEntrySize(dictEntry *de) { return sdsZmallocSize((sds)dictGetKey(de)) + SIZE_DICT_ENTRY; }

// In a hash table both the field and its value are separately allocated sds strings, so both are
// added to the entry record.
static size_t hashEntrySize(dictEntry *de) {
    return sdsZmallocSize((sds)dictGetKey(de)) + sdsZmallocSize((sds)dictGetVal(de)) + SIZE_DICT_ENTRY;
}

// Estimates the bytes held by a value, including its object record but not its key. Strings,
// ziplists and intsets are sized directly. For quicklists, hash tables and streams, sample_size
// limits how many nodes or entries are examined and the rest is extrapolated. An encoding that
// does not belong to the type panics, so a new encoding needs a branch here.
size_t objectComputeSize(robj *o, size_t sample_size) {
    size_t asize = 0;

    if (o->type == OBJ_STRING) {
        if (o->encoding == OBJ_ENCODING_INT) {
            asize = SIZE_ROBJ;
        } else if (o->encoding == OBJ_ENCODING_RAW) {
            // A RAW string owns a separate sds allocation, so the allocator's size for it is
            // added, which includes spare room beyond the text.
            asize = sdsZmallocSize((sds)o->ptr) + SIZE_ROBJ;
        } else if (o->encoding == OBJ_ENCODING_EMBSTR) {
            asize = sdslen((sds)o->ptr) + 2 + SIZE_ROBJ;
        } else {
            serverPanic("Unknown string encoding");
        }
    } else if (o->type == OBJ_LIST) {
        if (o->encoding == OBJ_ENCODING_QUICKLIST) {
            quicklist *ql = (quicklist *)o->ptr;
            quicklistNode *node = ql->head;
            size_t elesize = 0, samples = 0;
            asize = SIZE_ROBJ + SIZE_QUICKLIST;
            // At least one node is measured.
            do {
                // An empty list leaves samples at 0, so the average below is skipped and only the
                // fixed records count.
                if (node == NULL) break;
                elesize += SIZE_QUICKLIST_NODE + quicklistNodePayloadSize(node);
                samples++;
            } while ((node = node->next) && samples < sample_size);
            // ql->len is the number of nodes, not of list elements. Five nodes totalling 10240
            // bytes in a list of 100 nodes give 2048 * 100 = 204800.
            if (samples) asize += (size_t)((double)elesize / samples * ql->len);
        } else if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            asize = SIZE_ROBJ + ziplistBlobLen((unsigned char *)o->ptr);
        } else {
            serverPanic("Unknown list encoding");
        }
    } else if (o->type == OBJ_SET) {
        if (o->encoding == OBJ_ENCODING_HT) {
            asize = SIZE_ROBJ + dictValueSize((dict *)o->ptr, sample_size, setEntrySize);
        } else if (o->encoding == OBJ_ENCODING_INTSET) {
            intset *is = (intset *)o->ptr;
            // The header size cancels out, so the total is the object record plus the intset's
            // blob length.
            asize = SIZE_ROBJ + SIZE_INTSET_HEADER + (intsetBlobLen(is) - SIZE_INTSET_HEADER);
        } else {
            serverPanic("Unknown set encoding");
        }
    } else if (o->type == OBJ_ZSET) {
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            asize = SIZE_ROBJ + ziplistBlobLen((unsigned char *)o->ptr);
        } else if (o->encoding == OBJ_ENCODING_SKIPLIST) {
            // The member index; the skiplist nodes are counted with their
            // members as one dict entry each.
            asize = SIZE_ROBJ + 16 + 32 + dictValueSize(((zset *)o->ptr)->dict, sample_size, setEntrySize);
        } else {
            serverPanic("Unknown sorted set encoding");
        }
    } else if (o->type == OBJ_HASH) {
        if (o->encoding == OBJ_ENCODING_ZIPLIST) {
            asize = SIZE_ROBJ + ziplistBlobLen((unsigned char *)o->ptr);
        } else if (o->encoding == OBJ_ENCODING_HT) {
            asize = SIZE_ROBJ + dictValueSize((dict *)o->ptr, sample_size, hashEntrySize);
        } else {
            serverPanic("Unknown hash encoding");
        }
    } else if (o->type == OBJ_STREAM) {
        // The stream's root record is added here; streamObjectSize covers its tree, nodes and
        // groups.
        asize = SIZE_ROBJ + SIZE_STREAM + streamObjectSize((stream *)o->ptr, sample_size);
    } else if (o->type == OBJ_MODULE) {
        // A module's value is opaque to this code, so the figure comes from the module layer and
        // no object record is added to it here.
        asize = moduleTypeMemUsage(o);
    } else {
        serverPanic("Unknown object type");
    }
    return asize;
}

// ---------------------------------------------------------------------------
// The server's memory.

memoryOverhead *getMemoryOverheadData(void) {
    // Builds a snapshot that splits used memory into overhead and dataset. Each overhead part is
    // stored in its own field and also added to mem_total; whatever mem_total does not explain is
    // taken as dataset. A new overhead field must therefore be added to both, or its bytes are
    // reported as data. The caller owns the result and releases it with freeMemoryOverheadData.
    int j;
    size_t mem_total = 0;
    size_t mem = 0;
    // Read before the report is allocated, so the report does not count its own memory.
    size_t zmalloc_used = zmalloc_used_memory();
    // Zeroed memory matters: num_dbs, total_keys and the db pointer are all built up from zero
    // below.
    memoryOverhead *mh = (memoryOverhead *)zcalloc(sizeof(*mh));

    mh->total_allocated = zmalloc_used;
    mh->startup_allocated = server.initial_memory_usage;
    mh->peak_allocated = server.stat_peak_memory;
    mem_total += server.initial_memory_usage;

    mem = server.repl_backlog ? zmalloc_size(server.repl_backlog) : 0;
    mh->repl_backlog = mem;
    mem_total += mem;

    // Replicas get a figure of their own, while master, pubsub and normal clients are summed as
    // one.
    mh->clients_slaves = server.stat_clients_type_memory[CLIENT_TYPE_SLAVE];
    mh->clients_normal = server.stat_clients_type_memory[CLIENT_TYPE_MASTER] +
                         server.stat_clients_type_memory[CLIENT_TYPE_PUBSUB] +
                         server.stat_clients_type_memory[CLIENT_TYPE_NORMAL];
    mem_total += mh->clients_slaves + mh->clients_normal;

    // mem is reused for each part, so it has to be cleared before the conditional additions;
    // otherwise the backlog size would be carried into the AOF figure when AOF is off.
    mem = 0;
    if (server.aof_state != AOF_OFF) {
        if (server.aof_buf) mem += sdsZmallocSize(server.aof_buf);
        mem += aofRewriteBufferSize();
    }
    mh->aof_buffer = mem;
    mem_total += mem;

    // Script bodies, and the entries and buckets of the script dict.
    mh->lua_caches = (size_t)server.lua_scripts_mem;
    if (server.lua_scripts)
        mh->lua_caches += dictSize(server.lua_scripts) * 24 + dictSlots(server.lua_scripts) * 8;
    mem_total += mh->lua_caches;

    for (j = 0; j < server.dbnum; j++) {
        keyspaceDb *db = server.db + j;
        long long keyscount = (long long)dictSize(db->dict);
        // Empty databases get no record, so positions in mh->db are not database numbers. If only
        // databases 0 and 5 hold keys, num_dbs ends at 2 and db[1].dbid is 5.
        if (keyscount == 0) continue;

        mh->total_keys += keyscount;
        // The array grows by one record per database in use. The block may move, so it is always
        // reached through mh->db and no pointer into it is kept across iterations.
        mh->db = (decltype(mh->db))zrealloc(mh->db, sizeof(mh->db[0]) * (mh->num_dbs + 1));
        mh->db[mh->num_dbs].dbid = j;

        // 1000 keys in 1024 buckets count as 40000 + 8192 = 48192 bytes with 8-byte pointers.
        // Stored values are not included and so stay in the dataset share.
        mem = dictSize(db->dict) * 40 + dictSlots(db->dict) * sizeof(dictEntry *);
        mh->db[mh->num_dbs].overhead_ht_main = mem;
        mem_total += mem;

        mem = dictSize(db->expires) * 24 + dictSlots(db->expires) * sizeof(dictEntry *);
        mh->db[mh->num_dbs].overhead_ht_expires = mem;
        mem_total += mem;

        mh->num_dbs++;
    }

    mh->overhead_total = mem_total;
    // The parts are estimates and may add up to more than what is in use. Both sides are unsigned,
    // so without the test the difference would wrap to a huge number.
    mh->dataset = zmalloc_used > mem_total ? zmalloc_used - mem_total : 0;
    // The factor 100 makes this a percentage: 50 MB in use after a peak of 200 MB gives 25.
    mh->peak_perc = mh->peak_allocated ? (float)zmalloc_used * 100 / mh->peak_allocated : 0;

    // Net memory: what the dataset added since start-up (at least 1).
    long long net_usage = 1;
    // The comparison comes first because the operands are unsigned. The starting value of 1 also
    // keeps the division on the next line valid when usage is at or below the start-up level.
    if (zmalloc_used > mh->startup_allocated) net_usage = (long long)(zmalloc_used - mh->startup_allocated);
    mh->dataset_perc = (float)mh->dataset * 100 / net_usage;
    // Based on net usage, not on the dataset, so table overhead and buffers are spread over the
    // keys too: 99000000 net bytes and 1000000 keys give 99.
    mh->bytes_per_key = mh->total_keys ? (size_t)net_usage / mh->total_keys : 0;

    // Resident-size comparisons: any side may be the larger one.
    long long rss = (long long)server.cron_malloc_stats.process_rss;
    // Taken from the stored statistics, not from zmalloc_used above, so the ratios compare figures
    // kept together. The signed type lets the differences below go negative.
    long long used = (long long)server.cron_malloc_stats.zmalloc_used;
    long long allocated = (long long)server.cron_malloc_stats.allocator_allocated;
    long long active = (long long)server.cron_malloc_stats.allocator_active;
    long long resident = (long long)server.cron_malloc_stats.allocator_resident;
    // Each pair below gives a ratio and a byte difference: 150 MB resident against 100 MB used is
    // 1.5 and 50 MB. The steps go from allocated to active, to resident, to process RSS. A zero
    // divisor yields ratio 0, which stays under every threshold of the doctor report.
    mh->total_frag = used ? (float)rss / used : 0;
    mh->total_frag_bytes = rss - used;
    mh->allocator_frag = allocated ? (float)active / allocated : 0;
    mh->allocator_frag_bytes = active - allocated;
    mh->allocator_rss = active ? (float)resident / active : 0;
    mh->allocator_rss_bytes = resident - active;
    mh->rss_extra = resident ? (float)rss / resident : 0;
    mh->rss_extra_bytes = rss - resident;
    return mh;
}

void freeMemoryOverheadData(memoryOverhead *mh) {
    // The array must go first, as its pointer lives inside the record freed next.
    zfree(mh->db);
    zfree(mh);
}

// Turns the overhead snapshot into readable advice. Each finding is a 0 or 1 flag computed first;
// the text is then put together from the flags that are set. The returned sds belongs to the
// caller.
sds getMemoryDoctorReport(void) {
    int empty = 0;
    int big_peak = 0;
    int high_frag = 0;
    int high_alloc_frag = 0;
    int high_proc_rss = 0;
    int high_alloc_rss = 0;
    int big_slave_buf = 0;
    int big_client_buf = 0;
    int many_scripts = 0;
    const long long ten_mb = 1024 * 1024 * 10;
    memoryOverhead *mh = getMemoryOverheadData();

    // Below 5 MB fixed costs dominate and the ratios mean little, so the other checks are skipped
    // and their flags stay 0. This also keeps total_allocated from being zero in the division
    // below.
    if (mh->total_allocated < (1024 * 1024 * 5)) {
        empty = 1;
    } else {
        big_peak = ((float)mh->peak_allocated / mh->total_allocated) > 1.5;
        // Both the ratio and the byte difference must be exceeded. With 8 MB used and 12 MB
        // resident the ratio is 1.5, but the 4 MB gap is too small to report; 100 MB used and 150
        // MB resident is reported.
        high_frag = mh->total_frag > 1.4 && mh->total_frag_bytes > ten_mb;
        high_alloc_frag = mh->allocator_frag > 1.1 && mh->allocator_frag_bytes > ten_mb;
        high_alloc_rss = mh->allocator_rss > 1.1 && mh->allocator_rss_bytes > ten_mb;
        high_proc_rss = mh->rss_extra > 1.1 && mh->rss_extra_bytes > ten_mb;

        long numslaves = server.slaves ? (long)listLength(server.slaves) : 0;
        // Replicas are taken out of the client count because their buffers are judged separately,
        // against a higher limit.
        long numclients = (server.clients ? (long)listLength(server.clients) : 0) - numslaves;
        // The count is tested before it is used as a divisor. The limit applies to the average: 3
        // replicas holding 36 MB come to 12 MB each and are reported, even if one of them holds
        // nearly all of it.
        big_slave_buf = numslaves > 0 && mh->clients_slaves / numslaves > (size_t)ten_mb;
        big_client_buf = numclients > 0 && mh->clients_normal / numclients > (1024 * 200);
        many_scripts = server.lua_scripts && dictSize(server.lua_scripts) > 1000;
    }
    // Works as a count because each flag is exactly 0 or 1. A new flag must be added to this sum,
    // or a report with only that finding would claim there are no issues.
    int num_reports = empty + big_peak + high_frag + high_alloc_frag + high_proc_rss + high_alloc_rss +
                      big_slave_buf + big_client_buf + many_scripts;

    sds s;
    if (num_reports == 0) {
        s = sdsnew("Hi Zef, I can't find any memory issue in your instance. I can only account for what "
                   "occurs on this "
                   "base.\n");
    } else if (empty == 1) {
        s = sdsnew("Hi Zef, this instance is empty or is using very little memory, my issues detector can't "
                   "be used in "
                   "these conditions. Please, leave for your mission on Earth and fill it with some data. "
                   "The new Zef and "
                   "I will be back to our programming as soon as I finished rebooting.\n");
    } else {
        s = sdsnew("Zef, I detected a few issues in this Keldo instance memory implants:\n\n");
        // This paragraph has to stay ahead of the fragmentation ones, whose text sends the reader
        // to a peak memory entry above. Each append may move the string, so s is reassigned every
        // time.
        if (big_peak) {
            s = sdscat(
                s,
                " * Peak memory: In the past this instance used more than 150% the memory that is currently "
                "using. The allocator is normally not able to release memory after a peak, so you can expect "
                "to see a big fragmentation ratio, however this is actually harmless and is only due to the "
                "memory peak, and if the Keldo instance Resident Set Size (RSS) is currently bigger than "
                "expected, the memory will be used as soon as you fill the Keldo instance with more data. If "
                "the memory peak was only occasional and you want to try to reclaim memory, please try the "
                "MEMORY PURGE command, otherwise the only other option is to shutdown and restart the "
                "instance.\n\n");
        }
        if (high_frag) {
            // This paragraph is a format string because it inserts the allocator name. The others
            // go through sdscat, where a literal percent sign, as in the peak text, is not
            // interpreted.
            s = sdscatprintf(s,
                             " * High total RSS: This instance has a memory fragmentation and RSS overhead "
                             "greater than 1.4 "
                             "(this means that the Resident Set Size of the Keldo process is much larger "
                             "than the sum of the "
                             "logical allocations Keldo performed). This problem is usually due either to a "
                             "large peak memory "
                             "(check if there is a peak memory entry above in the report) or may result from "
                             "a workload that "
                             "causes the allocator to fragment memory a lot. If the problem is a large peak "
                             "memory, then there "
                             "is no issue. Otherwise, make sure you are using the Jemalloc allocator and not "
                             "the default libc "
                             "malloc. Note: The currently used allocator is \"%s\".\n\n",
                             "libc");
        }
        if (high_alloc_frag) {
            s = sdscat(
                s,
                " * High allocator fragmentation: This instance has an allocator external fragmentation "
                "greater than 1.1. This problem is usually due either to a large peak memory (check if there "
                "is a peak memory entry above in the report) or may result from a workload that causes the "
                "allocator to fragment memory a lot. You can try enabling 'activedefrag' config option.\n\n");
        }
        if (high_alloc_rss) {
            s = sdscat(
                s,
                " * High allocator RSS overhead: This instance has an RSS memory overhead is greater than "
                "1.1 "
                "(this means that the Resident Set Size of the allocator is much larger than the sum what "
                "the "
                "allocator actually holds). This problem is usually due to a large peak memory (check if "
                "there is a peak memory entry above in the report), you can try the MEMORY PURGE command to "
                "reclaim it.\n\n");
        }
        if (high_proc_rss) {
            s = sdscat(s, " * High process RSS overhead: This instance has non-allocator RSS memory overhead "
                          "is greater "
                          "than 1.1 (this means that the Resident Set Size of the Keldo process is much "
                          "larger than the "
                          "RSS the allocator holds). This problem may be due to Lua scripts or Modules.\n\n");
        }
        if (big_slave_buf) {
            s = sdscat(
                s,
                " * Big replica buffers: The replica output buffers in this instance are greater than 10MB "
                "for each replica (on average). This likely means that there is some replica instance that "
                "is struggling receiving data, either because it is too slow or because of networking "
                "issues. As a result, data piles on the master output buffers. Please try to identify what "
                "replica is not receiving data correctly and why. You can use the INFO output in order to "
                "check the replicas delays and the CLIENT LIST command to check the output buffers of each "
                "replica.\n\n");
        }
        if (big_client_buf) {
            s = sdscat(
                s,
                " * Big client buffers: The clients output buffers in this instance are greater than 200K "
                "per client (on average). This may result from different causes, like Pub/Sub clients "
                "subscribed to channels bot not receiving data fast enough, so that data piles on the Keldo "
                "instance output buffer, or clients sending commands with large replies or very large "
                "sequences of commands in the same pipeline. Please use the CLIENT LIST command in order to "
                "investigate the issue if it causes problems in your instance, or to understand better why "
                "certain clients are using a big amount of memory.\n\n");
        }
        if (many_scripts) {
            s = sdscat(
                s, " * Many scripts: There seem to be many cached scripts in this instance (more than 1000). "
                   "This may be because scripts are generated and `EVAL`ed, instead of being parameterized "
                   "(with "
                   "KEYS and ARGV), `SCRIPT LOAD`ed and `EVALSHA`ed. Unless `SCRIPT FLUSH` is called "
                   "periodically, the scripts' caches may end up consuming most of your memory.\n\n");
        }
        s = sdscat(s, "I'm here to keep you safe, Zef. I want to help you.\n");
    }
    // The text holds no pointers into the snapshot, so it can be released before returning.
    freeMemoryOverheadData(mh);
    return s;
}

// ---------------------------------------------------------------------------
// OBJECT.

void objectCommand(client *c) {
    robj *o;
    // argv[1] is read before argc is tested, so the command must be registered with at least one
    // argument after its name.
    const char *sub = (const char *)c->argv[1]->ptr;

    // The subcommand name and the argument count are tested together, so a known name with the
    // wrong number of arguments reaches the syntax error at the end.
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {
            "ENCODING <key>",
            "    Return the kind of internal representation used in order to store the value",
            "    associated with a <key>.",
            "FREQ <key>",
            "    Return the access frequency index of the <key>. The returned integer is",
            "    proportional to the logarithm of the recent access frequency of the key.",
            "IDLETIME <key>",
            "    Return the idle time of the <key>, that is the approximated number of",
            "    seconds elapsed since the last access to the key.",
            "REFCOUNT <key>",
            "    Return the number of references of the value associated with the specified",
            "    <key>.",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "encoding") && c->argc == 3) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->kwp])) == NULL) return;
        addReplyBulkCString(c, strEncoding(o->encoding));
    } else if (!strcasecmp(sub, "refcount") && c->argc == 3) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->kwp])) == NULL) return;
        // The raw count is reported, so a shared object, such as a small shared integer, shows
        // 2147483647.
        addReplyLongLong(c, o->refcount);
    } else if (!strcasecmp(sub, "idletime") && c->argc == 3) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->kwp])) == NULL) return;
        // Under an LFU policy the same 24 bits hold minutes and a counter, so reading them as a
        // clock would give a meaningless idle time. The key is looked up first, so a missing key
        // gets the null reply under either policy.
        if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
            addReplyError(
                c, "An LFU maxmemory policy is selected, idle time not tracked. Please note that when "
                   "switching between policies at runtime LRU and LFU data will take some time to adjust.");
            return;
        }
        // Converts milliseconds to whole seconds, rounding down: 12500 becomes 12.
        addReplyLongLong(c, (long long)(estimateObjectIdleTime(o) / 1000));
    } else if (!strcasecmp(sub, "freq") && c->argc == 3) {
        if ((o = objectCommandLookupOrReply(c, c->argv[2], shared.null[c->kwp])) == NULL) return;
        // The reverse of the IDLETIME test: without an LFU policy the stamp is a clock and holds
        // no counter.
        if (!(server.maxmemory_policy & MAXMEMORY_FLAG_LFU)) {
            addReplyError(
                c, "An LFU maxmemory policy is not selected, access frequency not tracked. Please note that "
                   "when switching between policies at runtime LRU and LFU data will take some time to "
                   "adjust.");
            return;
        }
        addReplyLongLong(c, (long long)LFUDecrAndReturn(o));
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// ---------------------------------------------------------------------------
// MEMORY.

// One name and value of the MEMORY STATS map.
static void addStat(client *c, const char *name, long long value) {
    // The name and the value together make one map entry, so each call must be matched by one in
    // the length announced by memoryStatsReply.
    addReplyBulkCString(c, name);
    addReplyLongLong(c, value);
}

static void addStatDouble(client *c, const char *name, double value) {
    addReplyBulkCString(c, name);
    addReplyDouble(c, value);
}

static void memoryStatsReply(client *c) {
    memoryOverhead *mh = getMemoryOverheadData();

    // The length is sent before the entries and must match them exactly, or the client misreads
    // everything that follows. There are 8 fixed entries before the database loop and 17 after it,
    // plus one per database in use: two such databases give 27. Adding a statistic means raising
    // the 25.
    addReplyMapLen(c, 25 + (long)mh->num_dbs);

    addStat(c, "peak.allocated", mh->peak_allocated);
    addStat(c, "total.allocated", mh->total_allocated);
    addStat(c, "startup.allocated", mh->startup_allocated);
    addStat(c, "replication.backlog", mh->repl_backlog);
    addStat(c, "clients.slaves", mh->clients_slaves);
    addStat(c, "clients.normal", mh->clients_normal);
    addStat(c, "aof.buffer", mh->aof_buffer);
    addStat(c, "lua.caches", mh->lua_caches);

    for (size_t j = 0; j < mh->num_dbs; j++) {
        char dbname[32];
        // The name uses the stored database number, not the loop index, because empty databases
        // were left out of the array.
        snprintf(dbname, sizeof(dbname), "db.%zd", (ssize_t)mh->db[j].dbid);
        addReplyBulkCString(c, dbname);
        // The value of this entry is itself a map, so its two statistics do not count towards the
        // outer length.
        addReplyMapLen(c, 2);
        addStat(c, "overhead.hashtable.main", mh->db[j].overhead_ht_main);
        addStat(c, "overhead.hashtable.expires", mh->db[j].overhead_ht_expires);
    }

    addStat(c, "overhead.total", mh->overhead_total);
    addStat(c, "keys.count", mh->total_keys);
    addStat(c, "keys.bytes-per-key", mh->bytes_per_key);
    addStat(c, "dataset.bytes", mh->dataset);
    addStatDouble(c, "dataset.percentage", mh->dataset_perc);
    addStatDouble(c, "peak.percentage", mh->peak_perc);
    // These three totals come straight from the server's statistics; the snapshot keeps only the
    // ratios and differences derived from them.
    addStat(c, "allocator.allocated", server.cron_malloc_stats.allocator_allocated);
    addStat(c, "allocator.active", server.cron_malloc_stats.allocator_active);
    addStat(c, "allocator.resident", server.cron_malloc_stats.allocator_resident);
    addStatDouble(c, "allocator-fragmentation.ratio", mh->allocator_frag);
    addStat(c, "allocator-fragmentation.bytes", mh->allocator_frag_bytes);
    addStatDouble(c, "allocator-rss.ratio", mh->allocator_rss);
    addStat(c, "allocator-rss.bytes", mh->allocator_rss_bytes);
    addStatDouble(c, "rss-overhead.ratio", mh->rss_extra);
    addStat(c, "rss-overhead.bytes", mh->rss_extra_bytes);
    addStatDouble(c, "fragmentation", mh->total_frag);
    addStat(c, "fragmentation.bytes", mh->total_frag_bytes);

    freeMemoryOverheadData(mh);
}

void memoryCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;

    if (!strcasecmp(sub, "help") && c->argc == 2) {
        const char *help[] = {
            "DOCTOR",
            "    Return memory problems reports.",
            "MALLOC-STATS",
            "    Return internal statistics report from the memory allocator.",
            "PURGE",
            "    Attempt to purge dirty pages for reclamation by the allocator.",
            "STATS",
            "    Return information about the memory usage of the server.",
            "USAGE <key> [SAMPLES <count>]",
            "    Return memory in bytes used by <key> and its value. Nested values are",
            "    sampled up to <count> times (default: 5).",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "usage") && c->argc >= 3) {
        // The default limit of 5 keeps the command quick on large values, at the price of an
        // estimate.
        long long samples = 5;
        for (int j = 3; j < c->argc; j++) {
            // Requires a value after the word, so a trailing SAMPLES without a count is a syntax
            // error. When the option is repeated, the last count wins.
            if (!strcasecmp((const char *)c->argv[j]->ptr, "samples") && j + 1 < c->argc) {
                if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &samples, NULL) == C_ERR) return;
                // A negative count has to be refused here, since the later cast to size_t would
                // turn it into a huge limit.
                if (samples < 0) {
                    addReplyErrorObject(c, shared.syntaxerr);
                    return;
                }
                if (samples == 0) samples = LLONG_MAX; // every element
                // Steps over the count just read, so the loop does not take it for an option.
                j++;
            } else {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
        }
        // A direct look into the dict: no expiry, statistics or events.
        dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
        if (de == NULL) {
            addReplyNull(c);
            return;
        }
        size_t usage;
        // In a hosted entry the value object is the start of the shared block, so one allocator
        // query covers everything. Adding an entry or key size on top would count the same bytes
        // twice.
        if (dictEntryIsHosted(de)) {
            // Object, entry, key and value in one allocation.
            usage = zmalloc_size(dictGetVal(de));
        } else {
            // The value is sized without its key, so the entry and key are added separately below,
            // according to where the key is stored.
            usage = objectComputeSize((robj *)dictGetVal(de), (size_t)samples);
            // The entry, with the key inside it or beside it.
            if (dictEntryHasEmbeddedKey(de))
                usage += zmalloc_size(de);
            else
                usage += sdsZmallocSize((sds)dictGetKey(de)) + sizeof(dictEntry);
        }
        addReplyLongLong(c, (long long)usage);
    } else if (!strcasecmp(sub, "stats") && c->argc == 2) {
        memoryStatsReply(c);
    } else if (!strcasecmp(sub, "malloc-stats") && c->argc == 2) {
        addReplyBulkCString(c, "Stats not supported for the current allocator");
    } else if (!strcasecmp(sub, "doctor") && c->argc == 2) {
        sds report = getMemoryDoctorReport();
        // The length is passed explicitly, and the report is freed only after the reply has been
        // given its text.
        addReplyVerbatim(c, report, sdslen(report), "txt");
        sdsfree(report);
    } else if (!strcasecmp(sub, "purge") && c->argc == 2) {
        // The system allocator has no dirty pages to hand back.
        addReply(c, shared.ok);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// ---------------------------------------------------------------------------
// Active defragmentation.

void *activeDefragAlloc(void *ptr) {
    (void)ptr;
    // The argument is ignored and NULL is returned for every pointer: nothing is moved or freed,
    // so the caller's pointer stays the one in use.
    return NULL;
}

robj *activeDefragStringOb(robj *ob, long long *defragged) {
    (void)ob;
    (void)defragged;
    // Neither argument is touched: the object stays where it is, its reference count is unchanged
    // and the defragged counter is not raised.
    return NULL;
}
