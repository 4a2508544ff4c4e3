/* Test module "calls": KeldoModule_Call and its replies, command keys,
 * version queries and eviction data. Checking commands answer +OK, or an
 * error naming the line of the first failed check.
 *
 *   calls.check           Call's results, reply parsing, command keys,
 *                         versions, LRU/LFU (uses keys under "calls:")
 *   calls.run <cmd> ...   runs the command through Call (format "v" or,
 *                         with calls.runrepl, "!v") and replies its reply
 *   calls.stalekeys       key handles held open while Call replaces or
 *                         deletes their keys (uses keys under "calls:")
 *   calls.replcall        KeldoModule_Replicate, a replicated Call, and
 *                         KeldoModule_Replicate again
 */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            char msg[64];                                                                                    \
            snprintf(msg, sizeof(msg), "ERR check failed at line %d", __LINE__);                             \
            return KeldoModule_ReplyWithError(ctx, msg);                                                     \
        }                                                                                                    \
    } while (0)

static int protoIs(KeldoModuleCallReply *r, const char *text) {
    size_t len = 0;
    const char *p = KeldoModule_CallReplyProto(r, &len);
    return p != NULL && len == strlen(text) && memcmp(p, text, len) == 0;
}

static int stringIs(KeldoModuleCallReply *r, const char *text) {
    size_t len = 0;
    const char *p = KeldoModule_CallReplyStringPtr(r, &len);
    return p != NULL && len == strlen(text) && memcmp(p, text, len) == 0;
}

static int CheckCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModule_AutoMemory(ctx);
    KeldoModuleCallReply *r;

    /* Errors of the called command are replies. */
    r = KeldoModule_Call(ctx, "SET", "cc", "calls:s", "abc");
    CHECK(r && KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_STRING && stringIs(r, "OK"));
    r = KeldoModule_Call(ctx, "INCR", "c", "calls:s");
    CHECK(r && KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_ERROR);
    CHECK(stringIs(r, "ERR value is not an integer or out of range"));
    CHECK(KeldoModule_CallReplyInteger(r) == LLONG_MIN);
    /* Failures of the call itself. */
    errno = 0;
    CHECK(KeldoModule_Call(ctx, "NOSUCHCOMMAND", "") == NULL && errno == ENOENT);
    CHECK(KeldoModule_Call(ctx, "GET", "cc", "a", "b") == NULL && errno == EINVAL);
    CHECK(KeldoModule_Call(ctx, "GET", "z", "a") == NULL && errno == EBADF);
    /* A blocking command answers at once. */
    r = KeldoModule_Call(ctx, "BLPOP", "cc", "calls:empty", "0");
    CHECK(r && KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_NULL && KeldoModule_CallReplyLength(r) == 0);

    /* Integers, nulls, empty arrays. */
    r = KeldoModule_Call(ctx, "RPUSH", "ccc", "calls:l", "a", "bc");
    CHECK(KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_INTEGER && KeldoModule_CallReplyInteger(r) == 2);
    size_t len;
    KeldoModuleString *s = KeldoModule_CreateStringFromCallReply(r);
    CHECK(strcmp(KeldoModule_StringPtrLen(s, &len), "2") == 0);
    r = KeldoModule_Call(ctx, "GET", "c", "calls:missing");
    CHECK(KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_NULL && KeldoModule_CallReplyLength(r) == 0);
    r = KeldoModule_Call(ctx, "LRANGE", "ccc", "calls:missing", "0", "-1");
    CHECK(KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_ARRAY && KeldoModule_CallReplyLength(r) == 0);

    /* Elements point into their parent's text. */
    r = KeldoModule_Call(ctx, "LRANGE", "ccc", "calls:l", "0", "-1");
    CHECK(KeldoModule_CallReplyLength(r) == 2);
    KeldoModuleCallReply *e1 = KeldoModule_CallReplyArrayElement(r, 1);
    CHECK(KeldoModule_CallReplyArrayElement(r, 2) == NULL);
    CHECK(protoIs(e1, "$2\r\nbc\r\n") && stringIs(e1, "bc"));
    const char *whole = KeldoModule_CallReplyProto(r, &len);
    const char *inner = KeldoModule_CallReplyProto(e1, NULL);
    CHECK(inner > whole && inner < whole + len);
    CHECK(protoIs(r, "*2\r\n$1\r\na\r\n$2\r\nbc\r\n"));
    /* A nested array's text is the whole nested text. */
    r = KeldoModule_Call(ctx, "XADD", "cccc", "calls:x", "1-1", "f", "v");
    r = KeldoModule_Call(ctx, "XRANGE", "ccc", "calls:x", "-", "+");
    KeldoModuleCallReply *entry = KeldoModule_CallReplyArrayElement(r, 0);
    CHECK(protoIs(entry, "*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n"));
    CHECK(stringIs(KeldoModule_CallReplyArrayElement(KeldoModule_CallReplyArrayElement(entry, 1), 1), "v"));
    KeldoModule_FreeCallReply(r);

    /* The caller's database stays selected. */
    int db = KeldoModule_GetSelectedDb(ctx);
    r = KeldoModule_Call(ctx, "SELECT", "c", "5");
    CHECK(stringIs(r, "OK"));
    CHECK(KeldoModule_GetSelectedDb(ctx) == db);
    r = KeldoModule_Call(ctx, "EXISTS", "c", "calls:l");
    CHECK(KeldoModule_CallReplyInteger(r) == 1);

    /* Command keys. */
    KeldoModuleString *mset[5] = {
        KeldoModule_CreateString(ctx, "MSET", 4), KeldoModule_CreateString(ctx, "k1", 2),
        KeldoModule_CreateString(ctx, "v1", 2), KeldoModule_CreateString(ctx, "k2", 2),
        KeldoModule_CreateString(ctx, "v2", 2)};
    int num = 0;
    int *keys = KeldoModule_GetCommandKeys(ctx, mset, 5, &num);
    CHECK(keys && num == 2 && keys[0] == 1 && keys[1] == 3);
    KeldoModule_Free(keys);
    KeldoModuleString *ping = KeldoModule_CreateString(ctx, "PING", 4);
    errno = 99;
    num = 7;
    CHECK(KeldoModule_GetCommandKeys(ctx, &ping, 1, &num) == NULL && errno == 0 && num == 7);
    KeldoModuleString *bad[3] = {KeldoModule_CreateString(ctx, "nosuch", 6), mset[1], mset[2]};
    CHECK(KeldoModule_GetCommandKeys(ctx, bad, 1, &num) == NULL && errno == ENOENT);
    bad[0] = KeldoModule_CreateString(ctx, "GET", 3);
    CHECK(KeldoModule_GetCommandKeys(ctx, bad, 3, &num) == NULL && errno == EINVAL);

    /* Versions and the running command. */
    CHECK(KeldoModule_GetTypeMethodVersion() == KELDOMODULE_TYPE_METHOD_VERSION);
    CHECK(KeldoModule_GetContextFlagsAll() == 0x3fffff);
    CHECK(KeldoModule_GetKeyspaceNotificationFlagsAll() == 0x3fff);
    CHECK(KeldoModule_GetServerVersion() == 0x010000);
    CHECK(strcmp(KeldoModule_GetCurrentCommandName(ctx), "calls.check") == 0);

    /* Eviction data under an LRU policy (the server default). */
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, mset[1], KELDOMODULE_WRITE);
    long long v = 0;
    CHECK(KeldoModule_GetLRU(key, &v) == KELDOMODULE_ERR && v == -1);
    CHECK(KeldoModule_StringSet(key, mset[2]) == KELDOMODULE_OK);
    CHECK(KeldoModule_SetLRU(key, 100000) == KELDOMODULE_OK);
    CHECK(KeldoModule_GetLRU(key, &v) == KELDOMODULE_OK && v >= 99000);
    CHECK(KeldoModule_SetLRU(key, -1) == KELDOMODULE_ERR);
    CHECK(KeldoModule_GetLFU(key, &v) == KELDOMODULE_OK && v == -1);
    CHECK(KeldoModule_SetLFU(key, 5) == KELDOMODULE_ERR);
    KeldoModule_DeleteKey(key);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

static KeldoModuleString *str(KeldoModuleCtx *ctx, const char *text) {
    return KeldoModule_CreateString(ctx, text, strlen(text));
}

static int dmaIs(KeldoModuleKey *key, const char *text) {
    size_t len = 0;
    const char *p = KeldoModule_StringDMA(key, &len, KELDOMODULE_READ);
    return p != NULL && len == strlen(text) && memcmp(p, text, len) == 0;
}

/* Key handles held open while Call replaces or deletes their values: each
 * handle then sees the key as it is now, and iterations over a value that
 * went away are over. */
static int StaleKeysCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModule_AutoMemory(ctx);
    KeldoModuleCallReply *r;
    KeldoModuleString *s = str(ctx, "calls:st");
    KeldoModuleString *z = str(ctx, "calls:z");
    KeldoModuleString *x = str(ctx, "calls:x");
    KeldoModule_Call(ctx, "SET", "cc", "calls:st", "old-value-of-some-length");
    KeldoModule_Call(ctx, "ZADD", "ccccccc", "calls:z", "0", "a", "0", "b", "0", "c");
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:x", "1-1", "f", "v");

    KeldoModuleKey *sk = KeldoModule_OpenKey(ctx, s, KELDOMODULE_WRITE);
    KeldoModuleKey *sr = KeldoModule_OpenKey(ctx, s, KELDOMODULE_READ);
    CHECK(dmaIs(sk, "old-value-of-some-length"));
    r = KeldoModule_Call(ctx, "SET", "cc", "calls:st", "new");
    CHECK(r && KeldoModule_CallReplyType(r) == KELDOMODULE_REPLY_STRING);
    CHECK(KeldoModule_ValueLength(sk) == 3 && dmaIs(sk, "new") && dmaIs(sr, "new"));
    KeldoModule_Call(ctx, "RPUSH", "cc", "calls:other", "e");
    KeldoModule_Call(ctx, "DEL", "c", "calls:st");
    CHECK(KeldoModule_KeyType(sk) == KELDOMODULE_KEYTYPE_EMPTY && KeldoModule_ValueLength(sr) == 0);
    /* The writable handle goes on working on the key. */
    CHECK(KeldoModule_StringSet(sk, str(ctx, "via-handle")) == KELDOMODULE_OK);
    r = KeldoModule_Call(ctx, "GET", "c", "calls:st");
    CHECK(stringIs(r, "via-handle") && dmaIs(sr, "via-handle"));

    /* A lexicographic range over a sorted set that is replaced by a string. */
    KeldoModuleKey *zk = KeldoModule_OpenKey(ctx, z, KELDOMODULE_READ);
    CHECK(zk != NULL);
    CHECK(KeldoModule_ZsetFirstInLexRange(zk, str(ctx, "-"), str(ctx, "+")) == KELDOMODULE_OK);
    CHECK(KeldoModule_ZsetRangeNext(zk) == 1);
    KeldoModule_Call(ctx, "DEL", "c", "calls:z");
    KeldoModule_Call(ctx, "SET", "cc", "calls:z", "now-a-string");
    CHECK(KeldoModule_KeyType(zk) == KELDOMODULE_KEYTYPE_STRING);
    CHECK(KeldoModule_ZsetRangeEndReached(zk) == 1 && KeldoModule_ZsetRangeNext(zk) == 0);
    CHECK(KeldoModule_ZsetRangeCurrentElement(zk, NULL) == NULL);

    /* A stream iterator over a stream that is deleted, then made again. */
    KeldoModuleKey *xk = KeldoModule_OpenKey(ctx, x, KELDOMODULE_READ);
    CHECK(KeldoModule_StreamIteratorStart(xk, 0, NULL, NULL) == KELDOMODULE_OK);
    KeldoModule_Call(ctx, "DEL", "c", "calls:x");
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:x", "2-1", "g", "w");
    KeldoModuleStreamID id;
    long numfields;
    CHECK(KeldoModule_StreamIteratorNextID(xk, &id, &numfields) == KELDOMODULE_ERR);
    CHECK(KeldoModule_StreamIteratorStart(xk, 0, NULL, NULL) == KELDOMODULE_OK);
    CHECK(KeldoModule_StreamIteratorNextID(xk, &id, &numfields) == KELDOMODULE_OK && id.ms == 2);

    /* Two handles on one key: what one does, the other sees. */
    KeldoModuleString *l = str(ctx, "calls:l2");
    KeldoModuleKey *l1 = KeldoModule_OpenKey(ctx, l, KELDOMODULE_WRITE);
    KeldoModuleKey *l2 = KeldoModule_OpenKey(ctx, l, KELDOMODULE_WRITE);
    CHECK(KeldoModule_ListPush(l1, KELDOMODULE_LIST_TAIL, str(ctx, "e")) == KELDOMODULE_OK);
    CHECK(KeldoModule_ValueLength(l2) == 1);
    CHECK(KeldoModule_ListPop(l2, KELDOMODULE_LIST_HEAD) != NULL);
    CHECK(KeldoModule_KeyType(l1) == KELDOMODULE_KEYTYPE_EMPTY);
    CHECK(KeldoModule_ListPush(l1, KELDOMODULE_LIST_TAIL, str(ctx, "f")) == KELDOMODULE_OK);
    CHECK(KeldoModule_ListPush(l2, KELDOMODULE_LIST_TAIL, str(ctx, "g")) == KELDOMODULE_OK);
    CHECK(KeldoModule_ValueLength(l1) == 2);
    CHECK(KeldoModule_StringSet(l2, str(ctx, "s")) == KELDOMODULE_OK && dmaIs(l1, "s"));

    /* A flush empties every open handle. */
    KeldoModule_Call(ctx, "FLUSHALL", "");
    CHECK(KeldoModule_KeyType(sr) == KELDOMODULE_KEYTYPE_EMPTY && KeldoModule_KeyType(zk) == 0);
    CHECK(KeldoModule_KeyType(xk) == KELDOMODULE_KEYTYPE_EMPTY);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* Replicates a command, runs a replicated Call, replicates another. */
static int ReplCallCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModule_Replicate(ctx, "SET", "cc", "calls:a", "1");
    KeldoModuleCallReply *r = KeldoModule_Call(ctx, "INCR", "!c", "calls:n");
    if (r) KeldoModule_FreeCallReply(r);
    KeldoModule_Replicate(ctx, "SET", "cc", "calls:b", "1");
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

static int runGeneric(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc, const char *fmt) {
    if (argc < 2) return KeldoModule_WrongArity(ctx);
    const char *name = KeldoModule_StringPtrLen(argv[1], NULL);
    KeldoModuleCallReply *r = KeldoModule_Call(ctx, name, fmt, argv + 2, (size_t)(argc - 2));
    if (r == NULL) return KeldoModule_ReplyWithError(ctx, "ERR call failed");
    KeldoModule_ReplyWithCallReply(ctx, r);
    KeldoModule_FreeCallReply(r);
    return KELDOMODULE_OK;
}

static int RunCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    return runGeneric(ctx, argv, argc, "v");
}

static int RunReplCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    return runGeneric(ctx, argv, argc, "!v");
}

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (KeldoModule_Init(ctx, "calls", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    if (KeldoModule_CreateCommand(ctx, "calls.check", CheckCommand, "write", 0, 0, 0) == KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "calls.run", RunCommand, "write", 0, 0, 0) == KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "calls.runrepl", RunReplCommand, "write", 0, 0, 0) ==
            KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "calls.stalekeys", StaleKeysCommand, "write", 0, 0, 0) ==
            KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "calls.replcall", ReplCallCommand, "write", 0, 0, 0) ==
            KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}
