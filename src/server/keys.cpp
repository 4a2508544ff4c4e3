// Key extraction (which arguments of a command call are key names) and the
// cluster's slot-to-key index.

#include "server/keys.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cluster/cluster.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "server/commands.h"
#include "server/db.h"

// Keys of a module command, asked from the module.
int moduleGetCommandKeysViaAPI(keldoCommand *cmd, robj **argv, int argc, keysResult *result)
    __attribute__((weak));
// Background free of a slot index.
void freeSlotsToKeysMapAsync(rax *rt) __attribute__((weak));

// ---------------------------------------------------------------------------
// Keys results.

int *getKeysPrepareResult(keysResult *result, int count) {
    // First use: point at the inline buffer.
    if (!result->keys) {
        serverAssert(!result->numkeys);
        result->keys = result->keysbuf;
    }
    if (count > result->size) {
        if (result->keys != result->keysbuf) {
            result->keys = (int *)zrealloc(result->keys, count * sizeof(int));
        } else {
            result->keys = (int *)zmalloc(count * sizeof(int));
            if (result->numkeys) memcpy(result->keys, result->keysbuf, result->numkeys * sizeof(int));
        }
        result->size = count;
    }
    return result->keys;
}

void getKeysFreeResult(keysResult *result) {
    if (result && result->keys != result->keysbuf) zfree(result->keys);
}

int getKeysUsingCommandTable(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    int j, i = 0, last, *keys;
    (void)argv;

    if (cmd->firstkey == 0) {
        result->numkeys = 0;
        return 0;
    }

    last = cmd->lastkey;
    if (last < 0) last = argc + last;

    int count = ((last - cmd->firstkey) + 1);
    keys = getKeysPrepareResult(result, count);

    for (j = cmd->firstkey; j <= last; j += cmd->keystep) {
        if (j >= argc) {
            // Commands of variable arity are not checked against their key
            // triple by the dispatcher, and modules may declare anything:
            // no keys. A fixed-arity built-in command is a broken table.
            if (cmd->flags & CMD_MODULE || cmd->arity < 0) {
                result->numkeys = 0;
                return 0;
            } else {
                serverPanic("Keldo built-in command declared keys positions not matching the arity "
                            "requirements.");
            }
        }
        keys[i++] = j;
    }
    result->numkeys = i;
    return i;
}

int getKeysFromCommand(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    if (cmd->flags & CMD_MODULE_GETKEYS) {
        if (moduleGetCommandKeysViaAPI) return moduleGetCommandKeysViaAPI(cmd, argv, argc, result);
        result->numkeys = 0;
        return 0;
    } else if (!(cmd->flags & CMD_MODULE) && cmd->getkeys_proc) {
        return cmd->getkeys_proc(cmd, argv, argc, result);
    } else {
        return getKeysUsingCommandTable(cmd, argv, argc, result);
    }
}

// ---------------------------------------------------------------------------
// Key-extraction procedures. Counts are read with atoi: text that is not a
// number counts as 0. A bad count gives no keys; the command itself reports
// the error when it runs.

int genericGetKeys(int storeKeyOfs, int keyCountOfs, int firstKeyOfs, int keyStep, robj **argv,
                   int argc, keysResult *result) {
    int i, num, *keys;

    num = atoi((char *)argv[keyCountOfs]->ptr);
    // Compared without multiplying, so no count can overflow.
    if (num < 1 || num > (argc - firstKeyOfs) / keyStep) {
        result->numkeys = 0;
        return 0;
    }

    int numkeys = storeKeyOfs ? num + 1 : num;
    keys = getKeysPrepareResult(result, numkeys);
    result->numkeys = numkeys;

    for (i = 0; i < num; i++) keys[i] = firstKeyOfs + (i * keyStep);
    if (storeKeyOfs) keys[num] = storeKeyOfs;
    return result->numkeys;
}

int zunionInterDiffStoreGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    return genericGetKeys(1, 2, 3, 1, argv, argc, result);
}

int zunionInterDiffGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    return genericGetKeys(0, 1, 2, 1, argv, argc, result);
}

int evalGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    return genericGetKeys(0, 2, 3, 1, argv, argc, result);
}

// SORT key [BY p] [LIMIT o c] [GET p ...] [ASC|DESC] [ALPHA] [STORE dst]:
// the key, plus the last STORE target.
int sortGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    int i, j, num, *keys, found_store = 0;
    (void)cmd;

    num = 0;
    keys = getKeysPrepareResult(result, 2);
    keys[num++] = 1;

    struct {
        const char *name;
        int skip;
    } skiplist[] = {{"limit", 2}, {"get", 1}, {"by", 1}, {NULL, 0}};

    for (i = 2; i < argc; i++) {
        for (j = 0; skiplist[j].name != NULL; j++) {
            if (!strcasecmp((char *)argv[i]->ptr, skiplist[j].name)) {
                i += skiplist[j].skip;
                break;
            } else if (!strcasecmp((char *)argv[i]->ptr, "store") && i + 1 < argc) {
                // The last STORE wins; scanning goes on after "store".
                found_store = 1;
                keys[num] = i + 1;
                break;
            }
        }
    }
    result->numkeys = num + found_store;
    return result->numkeys;
}

// MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH ...] [KEYS k ...]
int migrateGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    int i, num, first, *keys;
    (void)cmd;

    first = 3;
    num = 1;

    if (argc > 6) {
        for (i = 6; i < argc; i++) {
            if (!strcasecmp((char *)argv[i]->ptr, "keys") && sdslen((sds)argv[3]->ptr) == 0) {
                first = i + 1;
                num = argc - first;
                break;
            }
        }
    }

    keys = getKeysPrepareResult(result, num);
    for (i = 0; i < num; i++) keys[i] = first + i;
    result->numkeys = num;
    return num;
}

// GEORADIUS key ... [STORE dst] [STOREDIST dst]: the key, plus the last
// store target.
int georadiusGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    int i, num, *keys;
    (void)cmd;

    int stored_key = -1;
    for (i = 5; i < argc; i++) {
        char *arg = (char *)argv[i]->ptr;
        if ((!strcasecmp(arg, "store") || !strcasecmp(arg, "storedist")) && ((i + 1) < argc)) {
            stored_key = i + 1;
            i++;
        }
    }
    num = 1 + (stored_key == -1 ? 0 : 1);

    keys = getKeysPrepareResult(result, num);
    keys[0] = 1;
    if (num > 1) keys[1] = stored_key;
    result->numkeys = num;
    return num;
}

// STRALGO LCS ... KEYS a b: the two keys; STRINGS means none.
int lcsGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    int i;
    int *keys = getKeysPrepareResult(result, 2);
    (void)cmd;

    for (i = 1; i < argc; i++) {
        char *arg = (char *)argv[i]->ptr;
        int moreargs = (argc - 1) - i;

        if (!strcasecmp(arg, "strings")) {
            break;
        } else if (!strcasecmp(arg, "keys") && moreargs >= 2) {
            keys[0] = i + 1;
            keys[1] = i + 2;
            result->numkeys = 2;
            return result->numkeys;
        }
    }
    result->numkeys = 0;
    return result->numkeys;
}

// MEMORY USAGE key [...]: the key.
int memoryGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    getKeysPrepareResult(result, 1);
    if (argc >= 3 && !strcasecmp((char *)argv[1]->ptr, "usage")) {
        result->keys[0] = 2;
        result->numkeys = 1;
        return result->numkeys;
    }
    result->numkeys = 0;
    return 0;
}

// XREAD [BLOCK ms] [COUNT n] STREAMS k1 ... kn id1 ... idn, and XREADGROUP
// GROUP g c [...] [NOACK] STREAMS ...: the first half after STREAMS.
int xreadGetKeys(keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    int i, num = 0, *keys;
    (void)cmd;

    int streams_pos = -1;
    for (i = 1; i < argc; i++) {
        char *arg = (char *)argv[i]->ptr;
        if (!strcasecmp(arg, "block")) {
            i++;
        } else if (!strcasecmp(arg, "count")) {
            i++;
        } else if (!strcasecmp(arg, "group")) {
            i += 2;
        } else if (!strcasecmp(arg, "noack")) {
            // Nothing to skip.
        } else if (!strcasecmp(arg, "streams")) {
            streams_pos = i;
            break;
        } else {
            break;
        }
    }
    if (streams_pos != -1) num = argc - streams_pos - 1;

    // Keys and IDs come in equal numbers.
    if (streams_pos == -1 || num == 0 || num % 2 != 0) {
        result->numkeys = 0;
        return 0;
    }
    num /= 2;

    keys = getKeysPrepareResult(result, num);
    for (i = streams_pos + 1; i < argc - num; i++) keys[i - streams_pos - 1] = i;
    result->numkeys = num;
    return num;
}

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

void slotToKeyAdd(sds key) {
    slotToKeyUpdateKey(key, 1);
}

void slotToKeyDel(sds key) {
    slotToKeyUpdateKey(key, 0);
}

void slotToKeyFreeIndex(rax *index, int async) {
    if (index == NULL) return;
    if (async && freeSlotsToKeysMapAsync) {
        freeSlotsToKeysMapAsync(index);
    } else {
        raxFree(index);
    }
}

void slotToKeyFlush(int async) {
    rax *old = slots_to_keys;
    slots_to_keys = raxNew();
    memset(slots_keys_count, 0, sizeof(slots_keys_count));
    slotToKeyFreeIndex(old, async);
}

void slotToKeyBackup(rax **index, uint64_t *counts) {
    *index = slotIndex();
    memcpy(counts, slots_keys_count, sizeof(slots_keys_count));
    slots_to_keys = raxNew();
    memset(slots_keys_count, 0, sizeof(slots_keys_count));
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

unsigned int countKeysInSlot(unsigned int hashslot) {
    return slots_keys_count[hashslot];
}

uint64_t slotToKeyIndexSize(void) {
    return raxSize(slotIndex());
}
