// Key extraction from a command call: the generic form driven by the table's
// key triple and the procedures of commands whose keys depend on arguments.

#include "server/commands/getkeys.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "modules/module.h"

// The text of an argument, or NULL for an integer-encoded one (never a
// keyword of the procedures below).
static const char *argText(robj *o) {
    if (o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR) return (const char *)o->ptr;
    return NULL;
}

static int argIs(robj *o, const char *word) {
    const char *s = argText(o);
    return s && !strcasecmp(s, word);
}

// A key count argument read like the C library's atoi: text that is not a
// number counts as 0.
static long long argCount(robj *o) {
    if (o->encoding == OBJ_ENCODING_INT) return (long long)(intptr_t)o->ptr;
    const char *s = argText(o);
    return s ? atoll(s) : 0;
}

int *getKeysPrepareResult(keysResult *result, int count) {
    if (!result->keys) {
        serverAssert(!result->numkeys);
        result->keys = result->keysbuf;
    }
    if (count > result->size) {
        if (result->keys != result->keysbuf) {
            result->keys = (int *)zrealloc(result->keys, (size_t)count * sizeof(int));
        } else {
            int *heap = (int *)zmalloc((size_t)count * sizeof(int));
            if (result->numkeys) memcpy(heap, result->keysbuf, (size_t)result->numkeys * sizeof(int));
            result->keys = heap;
        }
        result->size = count;
    }
    return result->keys;
}

void getKeysFreeResult(keysResult *result) {
    if (result && result->keys != result->keysbuf) zfree(result->keys);
}

// A call without keys.
static int noKeys(keysResult *result) {
    result->numkeys = 0;
    return 0;
}

// num consecutive positions from first on (storage is prepared even for
// none); returns num.
static int keyRun(keysResult *result, int first, int num) {
    int *keys = getKeysPrepareResult(result, num > 0 ? num : 1);
    for (int i = 0; i < num; i++) keys[i] = first + i;
    result->numkeys = num;
    return num;
}

int getKeysUsingCommandTable(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)argv;
    if (cmd->firstkey == 0) return noKeys(result);
    int last = cmd->lastkey;
    if (last < 0) last = argc + last;
    int room = last - cmd->firstkey + 1;
    int *keys = getKeysPrepareResult(result, room > 0 ? room : 1);
    int n = 0;
    for (int j = cmd->firstkey; j <= last; j += cmd->keystep) {
        if (j >= argc) {
            // Variable arity (not checked by the dispatcher) and module
            // commands may legitimately run short: no keys then.
            if ((cmd->flags & CMD_MODULE) || cmd->arity < 0) return noKeys(result);
            serverPanic(
                "Keldo built-in command declared keys positions not matching the arity requirements.");
        }
        keys[n++] = j;
    }
    result->numkeys = n;
    return n;
}

int getKeysFromCommand(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    if (cmd->flags & CMD_MODULE_GETKEYS) { return moduleGetCommandKeysViaAPI(cmd, argv, argc, result); }
    if (!(cmd->flags & CMD_MODULE) && cmd->getkeys_proc) return cmd->getkeys_proc(cmd, argv, argc, result);
    return getKeysUsingCommandTable(cmd, argv, argc, result);
}

int genericGetKeys(int storeKeyOfs, int keyCountOfs, int firstKeyOfs, int keyStep, robj **argv, int argc,
                   keysResult *result) {
    long long num = argCount(argv[keyCountOfs]);
    // n < 1 or more keys than the remaining arguments can hold: no keys.
    if (num < 1 || num > (argc - firstKeyOfs) / keyStep) return noKeys(result);
    int n = (int)num;
    int total = storeKeyOfs ? n + 1 : n;
    int *keys = getKeysPrepareResult(result, total);
    for (int i = 0; i < n; i++) keys[i] = firstKeyOfs + i * keyStep;
    if (storeKeyOfs) keys[n] = storeKeyOfs;
    result->numkeys = total;
    return total;
}

int zunionInterDiffStoreGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    return genericGetKeys(1, 2, 3, 1, argv, argc, result);
}

int zunionInterDiffGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    return genericGetKeys(0, 1, 2, 1, argv, argc, result);
}

int evalGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    return genericGetKeys(0, 2, 3, 1, argv, argc, result);
}

int sortGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    int *keys = getKeysPrepareResult(result, 2);
    keys[0] = 1;
    int num = 1;
    for (int i = 2; i < argc; i++) {
        if (argIs(argv[i], "limit")) {
            i += 2;
        } else if (argIs(argv[i], "get") || argIs(argv[i], "by")) {
            i += 1;
        } else if (argIs(argv[i], "store")) {
            if (i + 1 < argc) {
                // The last STORE wins; scanning goes on after its target.
                keys[1] = i + 1;
                num = 2;
            }
        }
    }
    result->numkeys = num;
    return num;
}

int migrateGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    int first = 3, num = 1;
    // MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH..] [KEYS k..]
    if (argc > 6) {
        for (int i = 6; i < argc; i++) {
            const char *key3 = argText(argv[3]);
            if (argIs(argv[i], "keys") && key3 && sdslen((sds)key3) == 0) {
                first = i + 1;
                num = argc - first;
                break;
            }
        }
    }
    return keyRun(result, first, num);
}

int georadiusGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    int stored_key = -1;
    for (int i = 5; i < argc; i++) {
        if ((argIs(argv[i], "store") || argIs(argv[i], "storedist")) && i + 1 < argc) {
            stored_key = i + 1;
            i++;
        }
    }
    int num = 1 + (stored_key == -1 ? 0 : 1);
    int *keys = getKeysPrepareResult(result, num);
    keys[0] = 1;
    if (num > 1) keys[1] = stored_key;
    result->numkeys = num;
    return num;
}

int lcsGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    for (int i = 1; i < argc; i++) {
        if (argIs(argv[i], "strings")) break;
        if (argIs(argv[i], "keys") && argc - i - 1 >= 2) return keyRun(result, i + 1, 2);
    }
    return noKeys(result);
}

int memoryGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    if (argc >= 3 && argIs(argv[1], "usage")) return keyRun(result, 2, 1);
    return noKeys(result);
}

int xreadGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result) {
    (void)cmd;
    int streams_pos = -1;
    for (int i = 1; i < argc; i++) {
        if (argIs(argv[i], "block") || argIs(argv[i], "count")) {
            i++;
        } else if (argIs(argv[i], "group")) {
            i += 2;
        } else if (argIs(argv[i], "noack")) {
            // no argument
        } else if (argIs(argv[i], "streams")) {
            streams_pos = i;
            break;
        } else {
            break;
        }
    }
    int num = streams_pos == -1 ? 0 : argc - streams_pos - 1;
    // Keys and IDs come in equal halves.
    if (streams_pos == -1 || num == 0 || num % 2 != 0) return noKeys(result);
    return keyRun(result, streams_pos + 1, num / 2);
}
