/* Test module "calls": KeldoModule_Call and its replies, command keys,
 * version queries and eviction data. Checking commands answer +OK, or an
 * error naming the line of the first failed check.
 *
 *   calls.check           Call's results, reply parsing, command keys,
 *                         versions, LRU/LFU (uses keys under "calls:")
 *   calls.run <cmd> ...   runs the command through Call (format "v" or,
 *                         with calls.runrepl, "!v") and replies its reply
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
        KeldoModule_CreateCommand(ctx, "calls.runrepl", RunReplCommand, "write", 0, 0, 0) == KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}
