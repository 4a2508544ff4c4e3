/* Test module "keyspace": commands that drive the key API on the keys they
 * are given and check the results themselves. Each answers +OK, or an
 * error naming the line of the first failed check.
 *
 *   keyspace.generic <k>    handles, expiry, strings, DMA, lists (k unset)
 *   keyspace.truncate <k>   the string length limit of StringTruncate
 *   keyspace.zset <k>       add flags, NaN, increments, ranges (k unset)
 *   keyspace.hash <k>       HashSet counts and errno, HashGet (k unset)
 *   keyspace.stream <k>     adds, iteration, deletes, trims (k unset)
 */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* Expects a variable named ctx in scope and returns from the enclosing command at the first
   failure, so later steps can rely on the state that earlier checks proved. __LINE__ expands where
   CHECK is used, which gives the line of that check. The do/while wrapper makes it a single
   statement, so it can be the body of a loop without braces. */
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            char msg[64];                                                                                    \
            snprintf(msg, sizeof(msg), "ERR check failed at line %d", __LINE__);                             \
            return KeldoModule_ReplyWithError(ctx, msg);                                                     \
        }                                                                                                    \
    } while (0)

/* Builds a module string from a C literal. The commands that use it turn on KeldoModule_AutoMemory
   first and free none of these strings themselves. strlen stops at the first NUL, so text with
   embedded zero bytes can't be made this way. */
static KeldoModuleString *str(KeldoModuleCtx *ctx, const char *s) {
    return KeldoModule_CreateString(ctx, s, strlen(s));
}

/* Compares by length and bytes, not as a C string, so a value with extra bytes after the expected
   text doesn't match. The length test comes first and keeps memcmp inside both buffers. */
static int equals(KeldoModuleString *s, const char *text) {
    size_t len;
    const char *p = KeldoModule_StringPtrLen(s, &len);
    return s != NULL && len == strlen(text) && memcmp(p, text, len) == 0;
}

/* One write handle stays open while the key goes from missing to string, to list, to missing and
   back to string, so each block depends on the state the previous one left. k has to be unset at
   the start, and it ends as a string with an expiry, so a second run on the same key fails at the
   first check. */
static int GenericCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModule_AutoMemory(ctx);
    KeldoModuleString *k = argv[1];

    /* A missing key: no handle for reading, an empty one for writing. */
    CHECK(KeldoModule_OpenKey(ctx, k, KELDOMODULE_READ) == NULL);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, k, KELDOMODULE_READ | KELDOMODULE_WRITE);
    CHECK(key != NULL);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    CHECK(KeldoModule_ValueLength(key) == 0);
    /* Without a value there is nothing to attach an expiry to. Both setting one and clearing one
       with -1 are refused. */
    CHECK(KeldoModule_SetExpire(key, 1000) == KELDOMODULE_ERR);
    CHECK(KeldoModule_SetExpire(key, -1) == KELDOMODULE_ERR);
    CHECK(KeldoModule_GetExpire(key) == KELDOMODULE_NO_EXPIRE);

    /* DMA on the missing key: the placeholder text, in writable storage. */
    size_t len = 99;
    /* len starts at 99, so reading 0 afterwards proves that the call stored the length and didn't
       leave the variable alone. */
    char *dma = KeldoModule_StringDMA(key, &len, KELDOMODULE_WRITE);
    CHECK(len == 0 && dma != NULL && strcmp(dma, "<dma-empty-string>") == 0);
    dma[0] = 'x';
    /* The first byte of the previous buffer was just overwritten. Getting the full text again
       shows that such a write doesn't leak into later calls. */
    dma = KeldoModule_StringDMA(key, &len, KELDOMODULE_READ);
    CHECK(strcmp(dma, "<dma-empty-string>") == 0);
    /* Truncating a missing key to 0 succeeds but must not create an empty string, which the type
       check after it confirms. */
    CHECK(KeldoModule_StringTruncate(key, 0) == KELDOMODULE_OK);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);

    /* Strings and expiry. */
    CHECK(KeldoModule_StringSet(key, str(ctx, "12345")) == KELDOMODULE_OK);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_STRING);
    CHECK(KeldoModule_ValueLength(key) == 5);
    CHECK(KeldoModule_SetExpire(key, 100000) == KELDOMODULE_OK);
    long long ttl = KeldoModule_GetExpire(key);
    /* The remaining time shrinks between the two calls, so the check allows just under 1000 ms of
       delay instead of expecting exactly 100000. */
    CHECK(ttl > 99000 && ttl <= 100000);
    CHECK(KeldoModule_GetAbsExpire(key) > 100000);
    /* Of the negative values, KELDOMODULE_NO_EXPIRE is accepted and removes the expiry, while -2
       is an error. */
    CHECK(KeldoModule_SetExpire(key, -2) == KELDOMODULE_ERR);
    CHECK(KeldoModule_SetExpire(key, KELDOMODULE_NO_EXPIRE) == KELDOMODULE_OK);
    CHECK(KeldoModule_GetExpire(key) == KELDOMODULE_NO_EXPIRE);
    dma = KeldoModule_StringDMA(key, &len, KELDOMODULE_WRITE);
    CHECK(len == 5 && memcmp(dma, "12345", 5) == 0);
    /* Writes straight into the stored value: "12345" becomes "92345", cutting to 2 leaves "92",
       and growing to 4 pads with zero bytes to "92\0\0". The pointer is fetched again after the
       truncations because resizing may move the buffer. */
    dma[0] = '9';
    CHECK(KeldoModule_StringTruncate(key, 2) == KELDOMODULE_OK);
    CHECK(KeldoModule_StringTruncate(key, 4) == KELDOMODULE_OK);
    dma = KeldoModule_StringDMA(key, &len, KELDOMODULE_READ);
    CHECK(len == 4 && memcmp(dma, "92\0\0", 4) == 0);

    /* A handle opened for reading changes nothing. */
    KeldoModuleKey *ro = KeldoModule_OpenKey(ctx, k, KELDOMODULE_READ);
    CHECK(ro != NULL);
    CHECK(KeldoModule_DeleteKey(ro) == KELDOMODULE_ERR);
    CHECK(KeldoModule_StringSet(ro, str(ctx, "x")) == KELDOMODULE_ERR);
    CHECK(KeldoModule_ListPush(ro, KELDOMODULE_LIST_TAIL, str(ctx, "x")) == KELDOMODULE_ERR);
    KeldoModule_CloseKey(ro);

    /* Lists: a list push on a string fails; popping the last element
     * deletes the key. */
    CHECK(KeldoModule_ListPush(key, KELDOMODULE_LIST_TAIL, str(ctx, "a")) == KELDOMODULE_ERR);
    CHECK(KeldoModule_DeleteKey(key) == KELDOMODULE_OK);
    /* Deleting again through the same handle, now with no value behind it, still reports success.
       The handle also stays usable, as the pushes below create a list through it. */
    CHECK(KeldoModule_DeleteKey(key) == KELDOMODULE_OK);
    CHECK(KeldoModule_ListPush(key, KELDOMODULE_LIST_TAIL, str(ctx, "b")) == KELDOMODULE_OK);
    CHECK(KeldoModule_ListPush(key, KELDOMODULE_LIST_HEAD, str(ctx, "a")) == KELDOMODULE_OK);
    /* A position of 7 is accepted and appends. The list grows as b, then a b, then a b c, which is
       why the first pop from the tail gives "c". */
    CHECK(KeldoModule_ListPush(key, 7, str(ctx, "c")) == KELDOMODULE_OK);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_LIST && KeldoModule_ValueLength(key) == 3);
    CHECK(equals(KeldoModule_ListPop(key, KELDOMODULE_LIST_TAIL), "c"));
    CHECK(equals(KeldoModule_ListPop(key, KELDOMODULE_LIST_HEAD), "a"));
    CHECK(equals(KeldoModule_ListPop(key, KELDOMODULE_LIST_HEAD), "b"));
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    CHECK(KeldoModule_ListPop(key, KELDOMODULE_LIST_HEAD) == NULL);
    /* The write handle is still open here, yet opening for reading finds nothing: the emptied list
       is really gone from the keyspace and not just empty in the handle. */
    CHECK(KeldoModule_OpenKey(ctx, k, KELDOMODULE_READ) == NULL);

    /* The last state stays: a string with a TTL. */
    CHECK(KeldoModule_StringSet(key, str(ctx, "v")) == KELDOMODULE_OK);
    CHECK(KeldoModule_SetAbsExpire(key, 4102444800000LL) == KELDOMODULE_OK);
    /* An absolute time doesn't run down, so it is read back exactly, unlike the relative expiry
       above that needed a window. */
    CHECK(KeldoModule_GetAbsExpire(key) == 4102444800000LL);
    /* The database may hold other keys, so only a lower bound can be checked. k itself guarantees
       at least one key, and so a non-NULL random key. */
    CHECK(KeldoModule_DbSize(ctx) >= 1);
    CHECK(KeldoModule_RandomKey(ctx) != NULL);
    /* This compares pointers, not text: the handle has to give back the very string object it was
       opened with. */
    CHECK(KeldoModule_GetKeyNameFromModuleKey(key) == k);
    KeldoModule_CloseKey(key);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* Needs an unset key and leaves a 3-byte string behind, so a second run on the same key fails at
   the type check. */
static int TruncateCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    /* 512 * 1024 * 1024 bytes, the largest length accepted. The test really grows a value to this
       size, so the server needs the memory for it. */
    size_t limit = 536870912;
    /* One byte over the limit is refused on a missing key, and the refusal must not create the
       key. The same length is tried again below on an existing string of exactly the limit. */
    CHECK(KeldoModule_StringTruncate(key, limit + 1) == KELDOMODULE_ERR);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    CHECK(KeldoModule_StringTruncate(key, limit) == KELDOMODULE_OK);
    CHECK(KeldoModule_ValueLength(key) == limit);
    CHECK(KeldoModule_StringTruncate(key, limit + 1) == KELDOMODULE_ERR);
    CHECK(KeldoModule_StringTruncate(key, 3) == KELDOMODULE_OK);
    CHECK(KeldoModule_ValueLength(key) == 3);
    KeldoModule_CloseKey(key);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* Builds a small sorted set, walks it by score and by member, then empties it so that the key is
   gone at the end. flags goes both ways: it carries the conditions in and the outcome out, so it
   has to be set again before each call that passes it. */
static int ZsetCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModule_AutoMemory(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    int flags;
    /* Nothing added: no empty sorted set is left behind. */
    flags = KELDOMODULE_ZADD_XX;
    CHECK(KeldoModule_ZsetAdd(key, 1, str(ctx, "a"), &flags) == KELDOMODULE_OK);
    CHECK(flags == KELDOMODULE_ZADD_NOP);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    flags = 0;
    /* Unlike a condition that isn't met, which returns OK with NOP, a NaN score is an error and
       reports no outcome flag. */
    CHECK(KeldoModule_ZsetAdd(key, NAN, str(ctx, "a"), &flags) == KELDOMODULE_ERR);
    CHECK(flags == 0);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);

    flags = 0;
    CHECK(KeldoModule_ZsetAdd(key, 1, str(ctx, "a"), &flags) == KELDOMODULE_OK);
    CHECK(flags == KELDOMODULE_ZADD_ADDED);
    flags = KELDOMODULE_ZADD_NX;
    /* "a" already exists, so NX leaves its score at 1. The call still returns OK, and only flags
       tells that nothing happened. */
    CHECK(KeldoModule_ZsetAdd(key, 5, str(ctx, "a"), &flags) == KELDOMODULE_OK);
    CHECK(flags == KELDOMODULE_ZADD_NOP);
    flags = KELDOMODULE_ZADD_GT;
    /* GT updates only to a higher score, and 0 is below the current 1. */
    CHECK(KeldoModule_ZsetAdd(key, 0, str(ctx, "a"), &flags) == KELDOMODULE_OK);
    CHECK(flags == KELDOMODULE_ZADD_NOP);
    flags = KELDOMODULE_ZADD_XX | KELDOMODULE_ZADD_LT;
    /* Both conditions hold: "a" exists and 0.5 is below 1. Its score is 0.5 from here on, which
       the exclusive range below relies on. */
    CHECK(KeldoModule_ZsetAdd(key, 0.5, str(ctx, "a"), &flags) == KELDOMODULE_OK);
    CHECK(flags == KELDOMODULE_ZADD_UPDATED);
    double score = 0;
    flags = 0;
    /* Incrementing a missing member starts from 0, so "b" is added with score 2. The next call,
       with NULL for flags, takes it to 3. */
    CHECK(KeldoModule_ZsetIncrby(key, 2, str(ctx, "b"), &flags, &score) == KELDOMODULE_OK);
    CHECK(flags == KELDOMODULE_ZADD_ADDED && score == 2);
    CHECK(KeldoModule_ZsetIncrby(key, 1, str(ctx, "b"), NULL, &score) == KELDOMODULE_OK && score == 3);
    CHECK(KeldoModule_ZsetAdd(key, 4, str(ctx, "c"), NULL) == KELDOMODULE_OK);
    /* The set is now a=0.5, b=3, c=4, d=5, and the ranges below are worked out from these scores. */
    CHECK(KeldoModule_ZsetAdd(key, 5, str(ctx, "d"), NULL) == KELDOMODULE_OK);
    CHECK(KeldoModule_ZsetScore(key, str(ctx, "b"), &score) == KELDOMODULE_OK && score == 3);
    CHECK(KeldoModule_ZsetScore(key, str(ctx, "zz"), &score) == KELDOMODULE_ERR);

    /* Score range [1, 4]: b, c forward; the minimum is not rechecked going
     * forward, so Prev from b leaves the range. */
    CHECK(KeldoModule_ZsetFirstInScoreRange(key, 1, 4, 0, 0) == KELDOMODULE_OK);
    CHECK(!KeldoModule_ZsetRangeEndReached(key));
    CHECK(equals(KeldoModule_ZsetRangeCurrentElement(key, &score), "b") && score == 3);
    CHECK(KeldoModule_ZsetRangeNext(key) == 1);
    CHECK(equals(KeldoModule_ZsetRangeCurrentElement(key, NULL), "c"));
    /* The step from "c" meets "d" with score 5, above the maximum of 4, so Next returns 0 and the
       end is marked as reached. */
    CHECK(KeldoModule_ZsetRangeNext(key) == 0);
    CHECK(KeldoModule_ZsetRangeEndReached(key));
    /* The last two arguments make both bounds exclusive. "c" at exactly 4 drops out, so the walk
       starts at "b" and goes back to "a", whose 0.5 is above 0; nothing comes before it. */
    CHECK(KeldoModule_ZsetLastInScoreRange(key, 0, 4, 1, 1) == KELDOMODULE_OK);
    CHECK(equals(KeldoModule_ZsetRangeCurrentElement(key, NULL), "b"));
    CHECK(KeldoModule_ZsetRangePrev(key) == 1);
    CHECK(equals(KeldoModule_ZsetRangeCurrentElement(key, NULL), "a"));
    CHECK(KeldoModule_ZsetRangePrev(key) == 0);
    /* An empty range ends at once. */
    CHECK(KeldoModule_ZsetFirstInScoreRange(key, 10, 20, 0, 0) == KELDOMODULE_OK);
    CHECK(KeldoModule_ZsetRangeEndReached(key));
    CHECK(KeldoModule_ZsetRangeCurrentElement(key, NULL) == NULL);
    /* Member ranges; a malformed bound leaves no range. */
    CHECK(KeldoModule_ZsetFirstInLexRange(key, str(ctx, "a"), str(ctx, "+")) == KELDOMODULE_ERR);
    /* The end flag reads 0 here, because no range was started, so a caller has to look at the
       return code and not at this flag to notice a bad bound. */
    CHECK(KeldoModule_ZsetRangeEndReached(key) == 0);
    /* "(" excludes the bound and "[" includes it, which leaves b and c. Scores rise in the same
       order as the names here, so member order and score order agree. */
    CHECK(KeldoModule_ZsetFirstInLexRange(key, str(ctx, "(a"), str(ctx, "[c")) == KELDOMODULE_OK);
    CHECK(equals(KeldoModule_ZsetRangeCurrentElement(key, NULL), "b"));
    CHECK(KeldoModule_ZsetRangeNext(key) == 1);
    CHECK(KeldoModule_ZsetRangeNext(key) == 0);
    CHECK(KeldoModule_ZsetLastInLexRange(key, str(ctx, "-"), str(ctx, "+")) == KELDOMODULE_OK);
    CHECK(equals(KeldoModule_ZsetRangeCurrentElement(key, NULL), "d"));
    /* Ends the range before members are removed below. */
    KeldoModule_ZsetRangeStop(key);

    /* Starts at 7 so that the 0 for an unknown member is shown to be written by the call. */
    int deleted = 7;
    CHECK(KeldoModule_ZsetRem(key, str(ctx, "zz"), &deleted) == KELDOMODULE_OK && deleted == 0);
    const char *members[] = {"a", "b", "c", "d"};
    for (int j = 0; j < 4; j++)
        CHECK(KeldoModule_ZsetRem(key, str(ctx, members[j]), &deleted) == KELDOMODULE_OK && deleted == 1);
    /* Removing the last member removed the key too. */
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* HashSet returns a count, and 0 can mean an error or simply nothing counted, so errno tells the
   cases apart and is cleared before the calls where it is checked. */
static int HashCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModule_AutoMemory(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    int exists[2] = {9, 9};
    /* With CFIELDS the names are plain C strings, and with EXISTS the results go to ints instead
       of strings. NULL ends the argument list. A missing key counts as a hash without fields: the
       call succeeds and overwrites both 9s with 0. */
    CHECK(KeldoModule_HashGet(key, KELDOMODULE_HASH_CFIELDS | KELDOMODULE_HASH_EXISTS, "f", &exists[0], "g",
                              &exists[1], NULL) == KELDOMODULE_OK);
    CHECK(exists[0] == 0 && exists[1] == 0);

    errno = 0;
    /* EXISTS is valid for HashGet above but not for HashSet, which reports EINVAL. */
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_EXISTS, str(ctx, "f"), str(ctx, "v"), NULL) == 0);
    CHECK(errno == EINVAL);
    /* Inserting only: 0 and ENOENT. */
    errno = 0;
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_NONE, str(ctx, "f"), str(ctx, "1"), str(ctx, "g"),
                              str(ctx, "2"), NULL) == 0);
    CHECK(errno == ENOENT);
    /* COUNT_ALL includes newly inserted fields, so adding "h" returns 1 where the plain insert
       above returned 0. */
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_CFIELDS | KELDOMODULE_HASH_COUNT_ALL, "h", str(ctx, "3"),
                              NULL) == 1);
    /* An update and a delete count; XX skips a missing field, NX an
     * existing one. */
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_NONE, str(ctx, "f"), str(ctx, "10"), str(ctx, "g"),
                              KELDOMODULE_HASH_DELETE, NULL) == 2);
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_XX, str(ctx, "new"), str(ctx, "x"), NULL) == 0);
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_NX, str(ctx, "f"), str(ctx, "x"), NULL) == 0);
    /* f="10" and h="3" remain: "g" was deleted, and neither the XX nor the NX call changed
       anything. */
    CHECK(KeldoModule_ValueLength(key) == 2);
    /* v2 starts as a real string so that the NULL checked below proves that HashGet stores NULL
       for a missing field. */
    KeldoModuleString *v1 = NULL, *v2 = str(ctx, "set");
    CHECK(KeldoModule_HashGet(key, KELDOMODULE_HASH_NONE, str(ctx, "f"), &v1, str(ctx, "g"), &v2, NULL) ==
          KELDOMODULE_OK);
    CHECK(equals(v1, "10") && v2 == NULL);
    /* Deleting the last fields deletes the key. */
    CHECK(KeldoModule_HashSet(key, KELDOMODULE_HASH_CFIELDS, "f", KELDOMODULE_HASH_DELETE, "h",
                              KELDOMODULE_HASH_DELETE, NULL) == 2);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    /* Opened for writing and given a string, so that the hash calls meet a value of the wrong
       type. This is a second key with a fixed name, not one from the arguments, and it is deleted
       again before the reply. */
    KeldoModuleKey *ro = KeldoModule_OpenKey(ctx, str(ctx, "nosuchkey-ro"), KELDOMODULE_WRITE);
    KeldoModule_StringSet(ro, str(ctx, "s"));
    errno = 0;
    CHECK(KeldoModule_HashSet(ro, KELDOMODULE_HASH_NONE, str(ctx, "f"), str(ctx, "v"), NULL) == 0);
    CHECK(errno == ENOTSUP);
    CHECK(KeldoModule_HashGet(ro, KELDOMODULE_HASH_NONE, str(ctx, "f"), &v1, NULL) == KELDOMODULE_ERR);
    KeldoModule_DeleteKey(ro);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* Adds entries, walks them in both directions and trims them, with errno checked after the
   failures. Each key handle carries at most one iterator, so every successful start below is
   paired with a stop before the next start or trim. */
static int StreamCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModule_AutoMemory(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    /* A flat list of field and value pairs. The count given to StreamAdd is in pairs: 2 uses all
       four strings, 1 uses just f1 and v1. */
    KeldoModuleString *fields[4] = {str(ctx, "f1"), str(ctx, "v1"), str(ctx, "f2"), str(ctx, "v2")};
    KeldoModuleStreamID id = {0, 0};
    errno = 0;
    /* The ID 0-0 is refused, and the failed add must not leave an empty stream behind. */
    CHECK(KeldoModule_StreamAdd(key, 0, &id, fields, 2) == KELDOMODULE_ERR && errno == EDOM);
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_EMPTY);
    CHECK(KeldoModule_StreamTrimByLength(key, 0, 0) == -1 && errno == ENOTSUP);
    id.ms = 5;
    id.seq = 1;
    CHECK(KeldoModule_StreamAdd(key, 0, &id, fields, 2) == KELDOMODULE_OK);
    /* IDs have to grow, so adding 5-1 a second time is out of range. */
    CHECK(KeldoModule_StreamAdd(key, 0, &id, fields, 1) == KELDOMODULE_ERR && errno == EDOM);
    /* With AUTOID, id is an output and receives the generated ID. It is kept in last because the
       iterator calls below overwrite id. */
    CHECK(KeldoModule_StreamAdd(key, KELDOMODULE_STREAM_ADD_AUTOID, &id, fields, 1) == KELDOMODULE_OK);
    CHECK(id.ms >= 5);
    KeldoModuleStreamID last = id;
    CHECK(KeldoModule_ValueLength(key) == 2);

    KeldoModuleStreamID end = {0, 0};
    /* An exclusive range that ends at 0-0 can't contain any ID, so the start itself fails and no
       iterator is left open. */
    CHECK(KeldoModule_StreamIteratorStart(key, KELDOMODULE_STREAM_ITERATOR_EXCLUSIVE, NULL, &end) ==
              KELDOMODULE_ERR &&
          errno == EDOM);
    /* NULL for both bounds covers the whole stream. */
    CHECK(KeldoModule_StreamIteratorStart(key, 0, NULL, NULL) == KELDOMODULE_OK);
    CHECK(KeldoModule_StreamIteratorStart(key, 0, NULL, NULL) == KELDOMODULE_ERR && errno == EBADF);
    KeldoModuleString *f, *v;
    /* Fields belong to a current entry, and there is none until NextID has been called. */
    CHECK(KeldoModule_StreamIteratorNextField(key, &f, &v) == KELDOMODULE_ERR && errno == ENOENT);
    long n = 0;
    CHECK(KeldoModule_StreamIteratorNextID(key, &id, &n) == KELDOMODULE_OK);
    CHECK(id.ms == 5 && id.seq == 1 && n == 2);
    CHECK(KeldoModule_StreamIteratorNextField(key, &f, &v) == KELDOMODULE_OK);
    CHECK(equals(f, "f1") && equals(v, "v1"));
    /* NULL may be passed for a part the caller doesn't need, here the field name of the second
       pair. */
    CHECK(KeldoModule_StreamIteratorNextField(key, NULL, &v) == KELDOMODULE_OK && equals(v, "v2"));
    CHECK(KeldoModule_StreamIteratorNextField(key, &f, &v) == KELDOMODULE_ERR && errno == ENOENT);
    /* While an iterator is active, deleting by ID is refused. The current entry has to be removed
       with StreamIteratorDelete instead. */
    CHECK(KeldoModule_StreamDelete(key, &id) == KELDOMODULE_ERR && errno == EBADF);
    CHECK(KeldoModule_StreamIteratorDelete(key) == KELDOMODULE_OK);
    /* The first delete used up the current entry, so a second one has nothing to act on. The
       iterator itself survives, and NextID goes on with the following entry. */
    CHECK(KeldoModule_StreamIteratorDelete(key) == KELDOMODULE_ERR && errno == ENOENT);
    CHECK(KeldoModule_StreamIteratorNextID(key, &id, &n) == KELDOMODULE_OK);
    CHECK(id.ms == last.ms && id.seq == last.seq && n == 1);
    /* Its field is left unread. */
    CHECK(KeldoModule_StreamIteratorNextID(key, &id, &n) == KELDOMODULE_ERR && errno == ENOENT);
    CHECK(KeldoModule_StreamIteratorStop(key) == KELDOMODULE_OK);
    /* Backwards, reading no field at all. */
    CHECK(KeldoModule_StreamAdd(key, KELDOMODULE_STREAM_ADD_AUTOID, NULL, fields, 2) == KELDOMODULE_OK);
    CHECK(KeldoModule_StreamIteratorStart(key, KELDOMODULE_STREAM_ITERATOR_REVERSE, NULL, NULL) ==
          KELDOMODULE_OK);
    /* The stream now holds last with one pair and the new entry with two, so n alone shows that
       the newest comes first. */
    CHECK(KeldoModule_StreamIteratorNextID(key, &id, &n) == KELDOMODULE_OK && n == 2);
    KeldoModuleStreamID newest = id;
    CHECK(KeldoModule_StreamIteratorNextID(key, &id, &n) == KELDOMODULE_OK && n == 1);
    CHECK(id.ms == last.ms && id.seq == last.seq);
    CHECK(KeldoModule_StreamIteratorNextID(key, &id, &n) == KELDOMODULE_ERR && errno == ENOENT);
    CHECK(KeldoModule_StreamIteratorDelete(key) == KELDOMODULE_ERR && errno == ENOENT);
    CHECK(KeldoModule_StreamIteratorStop(key) == KELDOMODULE_OK);
    /* Trimming to a length of 1 drops the older of the two entries, the one in last, and returns
       how many were removed. */
    CHECK(KeldoModule_StreamTrimByLength(key, 0, 1) == 1);
    CHECK(KeldoModule_StreamIteratorStop(key) == KELDOMODULE_ERR && errno == EBADF);
    CHECK(KeldoModule_ValueLength(key) == 1);

    KeldoModuleStreamID missing = {1, 1};
    CHECK(KeldoModule_StreamDelete(key, &missing) == KELDOMODULE_ERR && errno == ENOENT);
    CHECK(KeldoModule_StreamTrimByLength(key, 0, -1) == -1 && errno == EINVAL);
    /* Without AUTOID the ID is an input, so NULL is invalid here, although the AUTOID add above
       accepted it. */
    CHECK(KeldoModule_StreamAdd(key, 0, NULL, fields, 1) == KELDOMODULE_ERR && errno == EINVAL);
    /* One millisecond past the newest entry, so the ID is greater whatever the sequence number of
       that entry was. */
    KeldoModuleStreamID later = {newest.ms + 1, 0};
    CHECK(KeldoModule_StreamAdd(key, 0, &later, fields, 1) == KELDOMODULE_OK);
    CHECK(KeldoModule_StreamTrimByLength(key, 0, 1) == 1);
    /* Trimming by ID removes entries below the given one and keeps the entry itself, so nothing
       goes. */
    CHECK(KeldoModule_StreamTrimByID(key, 0, &later) == 0);
    CHECK(KeldoModule_StreamDelete(key, &later) == KELDOMODULE_OK);
    CHECK(KeldoModule_ValueLength(key) == 0);
    /* An empty stream is a value of its own. */
    CHECK(KeldoModule_KeyType(key) == KELDOMODULE_KEYTYPE_STREAM);
    /* Lists, sorted sets and hashes vanish with their last element, but a stream doesn't, so the
       key has to be deleted explicitly. */
    KeldoModule_DeleteKey(key);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* keyspace.pttl <key>: KeldoModule_GetExpire of the key, -1 (no expiry) for
 * a missing key too. */
static int PttlCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    /* Opening a missing key for reading gives NULL, so both the query and the close depend on the
       handle. Automatic memory isn't turned on here, which is why the key is closed by hand. */
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_READ);
    long long ttl = key ? KeldoModule_GetExpire(key) : KELDOMODULE_NO_EXPIRE;
    if (key) KeldoModule_CloseKey(key);
    return KeldoModule_ReplyWithLongLong(ctx, ttl);
}

/* Returns from OnLoad when a command can't be registered. The three 1s are first key, last key and
   step: argument 1 is the only key. The macro brings its own semicolon, so its uses have none. */
#define CREATE(name, fn, flags)                                                                              \
    if (KeldoModule_CreateCommand(ctx, name, fn, flags, 1, 1, 1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* Has to come before the commands are registered, since it sets up the module API and the
       module's name. */
    if (KeldoModule_Init(ctx, "keyspace", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    /* The commands that change their key are registered as "write". The pttl command opens its key
       just for reading and is "readonly". */
    CREATE("keyspace.generic", GenericCommand, "write")
    CREATE("keyspace.truncate", TruncateCommand, "write")
    CREATE("keyspace.zset", ZsetCommand, "write")
    CREATE("keyspace.hash", HashCommand, "write")
    CREATE("keyspace.stream", StreamCommand, "write")
    CREATE("keyspace.pttl", PttlCommand, "readonly")
    return KELDOMODULE_OK;
}
