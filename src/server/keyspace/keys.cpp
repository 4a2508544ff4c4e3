// The cluster's slot-to-key index: lists, counts and deletes the keys of
// one hash slot of database 0.

#include "server/keyspace/keys.h"

#include <cstring>

#include "cluster/cluster.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "server/keyspace/db.h"
#include "server/keyspace/lazyfree.h"

// ---------------------------------------------------------------------------
// Slot-to-key index.

static rax *slots_to_keys = NULL;
static uint64_t slots_keys_count[CLUSTER_SLOTS];

static rax *slotIndex(void) {
    if (slots_to_keys == NULL) slots_to_keys = raxNew();
    return slots_to_keys;
}

// Index keys up to this size are built on the stack.
#define SLOT_INDEX_STACK_KEY 64

static void slotToKeyUpdateKey(sds key, int add) {
    size_t keylen = sdslen(key);
    unsigned int hashslot = keyHashSlot(key, keylen);
    unsigned char buf[SLOT_INDEX_STACK_KEY];
    unsigned char *indexed = buf;

    slots_keys_count[hashslot] += add ? 1 : -1;
    if (keylen + 2 > SLOT_INDEX_STACK_KEY) indexed = (unsigned char *)zmalloc(keylen + 2);

    // OFFSET SIZE DESCRIPTION
    // 0      1    hash slot, high byte
    // 1      1    hash slot, low byte
    // 2      n    key name
    indexed[0] = (hashslot >> 8) & 0xff;
    indexed[1] = hashslot & 0xff;
    memcpy(indexed + 2, key, keylen);
    if (add) {
        raxInsert(slotIndex(), indexed, keylen + 2, NULL, NULL);
    } else {
        raxRemove(slotIndex(), indexed, keylen + 2, NULL);
    }
    if (indexed != buf) zfree(indexed);
}

void slotToKeyAdd(sds key) { slotToKeyUpdateKey(key, 1); }

void slotToKeyDel(sds key) { slotToKeyUpdateKey(key, 0); }

void slotToKeyFreeIndex(rax *index, int async) {
    if (index == NULL) return;
    if (async) {
        freeSlotsToKeysMapAsync(index);
    } else {
        raxFree(index);
    }
}

// Installs a new empty index with zeroed counters; returns the old index.
static rax *slotIndexDetach(void) {
    rax *old = slots_to_keys;
    slots_to_keys = raxNew();
    memset(slots_keys_count, 0, sizeof(slots_keys_count));
    return old;
}

void slotToKeyFlush(int async) { slotToKeyFreeIndex(slotIndexDetach(), async); }

void slotToKeyBackup(rax **index, uint64_t *counts) {
    memcpy(counts, slots_keys_count, sizeof(slots_keys_count));
    slotIndex(); // the backup always holds an index, even an empty one
    *index = slotIndexDetach();
}

void slotToKeyRestore(rax *index, const uint64_t *counts) {
    serverAssert(slotIndex()->numele == 0);
    raxFree(slots_to_keys);
    slots_to_keys = index;
    memcpy(slots_keys_count, counts, sizeof(slots_keys_count));
}

unsigned int getKeysInSlot(unsigned int hashslot, robj **keys, unsigned int count) {
    raxIterator iter;
    int j = 0;
    unsigned char indexed[2];

    indexed[0] = (hashslot >> 8) & 0xff;
    indexed[1] = hashslot & 0xff;
    raxStart(&iter, slotIndex());
    raxSeek(&iter, ">=", indexed, 2);
    while (count-- && raxNext(&iter)) {
        if (iter.key[0] != indexed[0] || iter.key[1] != indexed[1]) break;
        keys[j++] = createStringObject((char *)iter.key + 2, iter.key_len - 2);
    }
    raxStop(&iter);
    return j;
}

unsigned int delKeysInSlot(unsigned int hashslot) {
    raxIterator iter;
    int j = 0;
    unsigned char indexed[2];

    indexed[0] = (hashslot >> 8) & 0xff;
    indexed[1] = hashslot & 0xff;
    raxStart(&iter, slotIndex());
    while (slots_keys_count[hashslot]) {
        // Deleting changes the tree: seek again for every key.
        raxSeek(&iter, ">=", indexed, 2);
        raxNext(&iter);

        robj *key = createStringObject((char *)iter.key + 2, iter.key_len - 2);
        dbDelete(&server.db[0], key);
        decrRefCount(key);
        j++;
    }
    raxStop(&iter);
    return j;
}

unsigned int countKeysInSlot(unsigned int hashslot) { return slots_keys_count[hashslot]; }

uint64_t slotToKeyIndexSize(void) { return raxSize(slotIndex()); }
