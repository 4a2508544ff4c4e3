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
 *   calls.inplace         iterations of key handles whose values Call
 *                         changes in place (uses keys under "calls:")
 *   calls.streamwake      an entry added through a handle, then XDEL
 *                         through Call on the same stream calls:wake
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

static int elementIs(KeldoModuleKey *key, const char *text) {
    KeldoModuleString *e = KeldoModule_ZsetRangeCurrentElement(key, NULL);
    size_t len = 0;
    const char *p = e ? KeldoModule_StringPtrLen(e, &len) : NULL;
    return p != NULL && len == strlen(text) && memcmp(p, text, len) == 0;
}

/* The results of a handle with no sorted-set range. */
static int zsetRangeIsOver(KeldoModuleKey *key) {
    return KeldoModule_ZsetRangeEndReached(key) == 1 && KeldoModule_ZsetRangeNext(key) == 0 &&
           KeldoModule_ZsetRangePrev(key) == 0 && KeldoModule_ZsetRangeCurrentElement(key, NULL) == NULL;
}

/* The results of a handle with no stream iteration. */
static int streamIterationIsOver(KeldoModuleKey *key) {
    KeldoModuleStreamID id;
    long numfields;
    KeldoModuleString *field, *value;
    errno = 0;
    if (KeldoModule_StreamIteratorNextID(key, &id, &numfields) != KELDOMODULE_ERR || errno != EBADF) return 0;
    errno = 0;
    if (KeldoModule_StreamIteratorNextField(key, &field, &value) != KELDOMODULE_ERR || errno != EBADF)
        return 0;
    errno = 0;
    return KeldoModule_StreamIteratorStop(key) == KELDOMODULE_ERR && errno == EBADF;
}

static int nextIdIs(KeldoModuleKey *key, unsigned long long ms) {
    KeldoModuleStreamID id;
    long numfields;
    return KeldoModule_StreamIteratorNextID(key, &id, &numfields) == KELDOMODULE_OK && id.ms == ms &&
           id.seq == 1;
}

/* Iterations over values that a command run through Call changes in place
 * end as if stopped (the handles still see their keys); iterations over
 * other keys, and over keys a call only reads, go on. */
static int InPlaceCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModule_AutoMemory(ctx);
    KeldoModuleCallReply *r;
    /* A compact sorted set, one in the skiplist encoding (a long member),
     * and one that is only read. */
    const char *long_member = "a-member-longer-than-the-compact-encoding-takes-"
                              "0123456789012345678901234567890123456789";
    const char *zsets[2] = {"calls:zc", "calls:zs"};
    KeldoModule_Call(ctx, "DEL", "cccccc", "calls:zc", "calls:zs", "calls:zo", "calls:xa", "calls:xo",
                     "calls:w");
    KeldoModule_Call(ctx, "ZADD", "ccccccc", "calls:zc", "1", "a", "2", "b", "3", "c");
    KeldoModule_Call(ctx, "ZADD", "ccccccc", "calls:zs", "1", "a", "2", "b", "3", long_member);
    KeldoModule_Call(ctx, "ZADD", "ccccccc", "calls:zo", "1", "a", "2", "b", "3", "c");
    KeldoModuleKey *other = KeldoModule_OpenKey(ctx, str(ctx, "calls:zo"), KELDOMODULE_READ);
    CHECK(KeldoModule_ZsetFirstInLexRange(other, str(ctx, "-"), str(ctx, "+")) == KELDOMODULE_OK);
    for (int i = 0; i < 2; i++) {
        KeldoModuleKey *zk = KeldoModule_OpenKey(ctx, str(ctx, zsets[i]), KELDOMODULE_READ);
        CHECK(KeldoModule_ZsetFirstInScoreRange(zk, 0, 10, 0, 0) == KELDOMODULE_OK);
        CHECK(KeldoModule_ZsetRangeNext(zk) == 1 && elementIs(zk, "b"));
        r = KeldoModule_Call(ctx, "ZADD", "ccc", zsets[i], "1.5", "aa");
        CHECK(KeldoModule_CallReplyInteger(r) == 1);
        CHECK(zsetRangeIsOver(zk));
        CHECK(KeldoModule_KeyType(zk) == KELDOMODULE_KEYTYPE_ZSET && KeldoModule_ValueLength(zk) == 4);
        /* A new range runs over the changed value. */
        CHECK(KeldoModule_ZsetLastInScoreRange(zk, 0, 2, 0, 1) == KELDOMODULE_OK);
        CHECK(elementIs(zk, "aa") && KeldoModule_ZsetRangePrev(zk) == 1 && elementIs(zk, "a"));
        r = KeldoModule_Call(ctx, "ZREM", "cc", zsets[i], "a");
        CHECK(KeldoModule_CallReplyInteger(r) == 1);
        CHECK(zsetRangeIsOver(zk));
        /* A call that changes nothing leaves the range alone. */
        CHECK(KeldoModule_ZsetFirstInScoreRange(zk, 2, 2, 0, 0) == KELDOMODULE_OK && elementIs(zk, "b"));
        KeldoModule_Call(ctx, "ZREM", "cc", zsets[i], "no-such-member");
        KeldoModule_Call(ctx, "ZRANGE", "ccc", zsets[i], "0", "-1");
        CHECK(KeldoModule_ZsetRangeEndReached(zk) == 0 && elementIs(zk, "b"));
        KeldoModule_CloseKey(zk);
    }
    /* The other key's range went on through all of it. */
    CHECK(elementIs(other, "a") && KeldoModule_ZsetRangeNext(other) == 1 && elementIs(other, "b"));

    /* Streams: appending to, deleting from and trimming the stream ends an
     * iteration over it. */
    const char *stream_calls[3][5] = {
        {"XADD", "cccc", "calls:xa", "4-1", "f"},
        {"XDEL", "cc", "calls:xa", "2-1", NULL},
        {"XTRIM", "ccc", "calls:xa", "MAXLEN", "1"},
    };
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:xa", "1-1", "f", "v");
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:xa", "2-1", "f", "v");
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:xa", "3-1", "f", "v");
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:xo", "1-1", "f", "v");
    KeldoModule_Call(ctx, "XADD", "cccc", "calls:xo", "2-1", "f", "v");
    KeldoModuleKey *xo = KeldoModule_OpenKey(ctx, str(ctx, "calls:xo"), KELDOMODULE_READ);
    CHECK(KeldoModule_StreamIteratorStart(xo, 0, NULL, NULL) == KELDOMODULE_OK && nextIdIs(xo, 1));
    KeldoModuleKey *xk = KeldoModule_OpenKey(ctx, str(ctx, "calls:xa"), KELDOMODULE_READ);
    for (int i = 0; i < 3; i++) {
        const char **c = stream_calls[i];
        CHECK(KeldoModule_StreamIteratorStart(xk, 0, NULL, NULL) == KELDOMODULE_OK && nextIdIs(xk, 1));
        if (i == 0)
            r = KeldoModule_Call(ctx, c[0], c[1], c[2], c[3], c[4], "v");
        else
            r = KeldoModule_Call(ctx, c[0], c[1], c[2], c[3], c[4]);
        CHECK(r && KeldoModule_CallReplyType(r) != KELDOMODULE_REPLY_ERROR);
        CHECK(streamIterationIsOver(xk));
        CHECK(KeldoModule_KeyType(xk) == KELDOMODULE_KEYTYPE_STREAM);
    }
    CHECK(KeldoModule_ValueLength(xk) == 1);
    CHECK(KeldoModule_StreamIteratorStart(xk, 0, NULL, NULL) == KELDOMODULE_OK && nextIdIs(xk, 4));
    /* The other stream's iteration went on; a write to a third key and a
     * read of the stream leave it alone. */
    KeldoModule_Call(ctx, "SET", "cc", "calls:w", "1");
    KeldoModule_Call(ctx, "XRANGE", "ccc", "calls:xo", "-", "+");
    KeldoModuleString *field, *value;
    CHECK(KeldoModule_StreamIteratorNextField(xo, &field, &value) == KELDOMODULE_OK);
    CHECK(nextIdIs(xo, 2));

    /* A change made in place through another handle on the key ends the
     * iteration as well; the writing handle's own iteration goes on. */
    KeldoModuleKey *zw = KeldoModule_OpenKey(ctx, str(ctx, "calls:zc"), KELDOMODULE_WRITE);
    KeldoModuleKey *zr = KeldoModule_OpenKey(ctx, str(ctx, "calls:zc"), KELDOMODULE_READ);
    CHECK(KeldoModule_ZsetFirstInScoreRange(zr, 0, 10, 0, 0) == KELDOMODULE_OK && elementIs(zr, "aa"));
    CHECK(KeldoModule_ZsetAdd(zw, 0.5, str(ctx, "first"), NULL) == KELDOMODULE_OK && zsetRangeIsOver(zr));
    CHECK(KeldoModule_ZsetFirstInScoreRange(zr, 0, 10, 0, 0) == KELDOMODULE_OK && elementIs(zr, "first"));
    int deleted = 0;
    CHECK(KeldoModule_ZsetRem(zw, str(ctx, "first"), &deleted) == KELDOMODULE_OK && deleted == 1);
    CHECK(zsetRangeIsOver(zr) && KeldoModule_ValueLength(zr) == 3);
    KeldoModuleKey *xw = KeldoModule_OpenKey(ctx, str(ctx, "calls:xa"), KELDOMODULE_WRITE);
    KeldoModuleKey *xr = KeldoModule_OpenKey(ctx, str(ctx, "calls:xa"), KELDOMODULE_READ);
    KeldoModuleStreamID sid = {5, 1};
    KeldoModuleString *fv[2] = {str(ctx, "f"), str(ctx, "v")};
    for (int i = 0; i < 4; i++) {
        CHECK(KeldoModule_StreamIteratorStart(xr, 0, NULL, NULL) == KELDOMODULE_OK && nextIdIs(xr, 4));
        if (i == 0) {
            CHECK(KeldoModule_StreamAdd(xw, 0, &sid, fv, 1) == KELDOMODULE_OK);
        } else if (i == 1) {
            CHECK(KeldoModule_StreamIteratorStart(xw, KELDOMODULE_STREAM_ITERATOR_REVERSE, NULL, NULL) ==
                  KELDOMODULE_OK);
            CHECK(nextIdIs(xw, 5) && KeldoModule_StreamIteratorDelete(xw) == KELDOMODULE_OK);
            CHECK(nextIdIs(xw, 4) && KeldoModule_StreamIteratorStop(xw) == KELDOMODULE_OK);
        } else if (i == 2) {
            CHECK(KeldoModule_StreamAdd(xw, 0, &sid, fv, 1) == KELDOMODULE_ERR && errno == EDOM);
            sid.ms = 6;
            CHECK(KeldoModule_StreamAdd(xw, 0, &sid, fv, 1) == KELDOMODULE_OK);
            CHECK(KeldoModule_StreamIteratorStart(xr, 0, NULL, NULL) == KELDOMODULE_OK && nextIdIs(xr, 4));
            CHECK(KeldoModule_StreamDelete(xw, &sid) == KELDOMODULE_OK);
        } else {
            sid.ms = 7;
            CHECK(KeldoModule_StreamAdd(xw, 0, &sid, fv, 1) == KELDOMODULE_OK);
            CHECK(KeldoModule_StreamIteratorStart(xr, 0, NULL, NULL) == KELDOMODULE_OK && nextIdIs(xr, 4));
            CHECK(KeldoModule_StreamTrimByLength(xw, 0, 1) == 1);
        }
        CHECK(streamIterationIsOver(xr));
    }
    CHECK(KeldoModule_ValueLength(xr) == 1);
    KeldoModule_CloseKey(zw);
    KeldoModule_CloseKey(zr);
    KeldoModule_CloseKey(xw);
    KeldoModule_CloseKey(xr);

    /* Swapping the database away and back ends every iteration in it. */
    CHECK(KeldoModule_ZsetFirstInLexRange(other, str(ctx, "-"), str(ctx, "+")) == KELDOMODULE_OK);
    KeldoModule_Call(ctx, "SWAPDB", "cc", "0", "9");
    CHECK(KeldoModule_KeyType(other) == KELDOMODULE_KEYTYPE_EMPTY && KeldoModule_KeyType(xo) == 0);
    KeldoModule_Call(ctx, "SWAPDB", "cc", "0", "9");
    CHECK(KeldoModule_KeyType(other) == KELDOMODULE_KEYTYPE_ZSET && zsetRangeIsOver(other));
    CHECK(KeldoModule_KeyType(xo) == KELDOMODULE_KEYTYPE_STREAM && streamIterationIsOver(xo));
    /* So does a flush. */
    CHECK(KeldoModule_StreamIteratorStart(xo, 0, NULL, NULL) == KELDOMODULE_OK);
    KeldoModule_Call(ctx, "FLUSHDB", "");
    CHECK(KeldoModule_KeyType(xo) == KELDOMODULE_KEYTYPE_EMPTY);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* Adds to the stream calls:wake through a key handle, then deletes the
 * stream's first entry through Call: closing the handle still wakes the
 * clients blocked on the stream. */
static int StreamWakeCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModule_AutoMemory(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, str(ctx, "calls:wake"), KELDOMODULE_WRITE);
    KeldoModuleString *fv[2] = {str(ctx, "f"), str(ctx, "v")};
    KeldoModuleStreamID id;
    CHECK(KeldoModule_StreamAdd(key, KELDOMODULE_STREAM_ADD_AUTOID, &id, fv, 1) == KELDOMODULE_OK);
    KeldoModuleCallReply *r = KeldoModule_Call(ctx, "XDEL", "cc", "calls:wake", "1-1");
    CHECK(KeldoModule_CallReplyInteger(r) == 1);
    KeldoModule_CloseKey(key);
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
            KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "calls.inplace", InPlaceCommand, "write", 0, 0, 0) ==
            KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "calls.streamwake", StreamWakeCommand, "write", 0, 0, 0) ==
            KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}
