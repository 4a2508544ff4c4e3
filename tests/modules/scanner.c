/* Test module "scanner": element scans of a key.
 *
 *   scanner.key <k> <mode>  scans k to the end; mode "read" only reads,
 *                           "del" deletes the key from the first callback,
 *                           "grow" adds a hash field from every callback.
 *                           Replies with every visited "field=value" (or
 *                           "field" without value), then "errno=<name>" of
 *                           the call that ended the scan, then
 *                           "again=<name>" of one more call.
 */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

typedef struct {
    KeldoModuleCtx *ctx;
    const char *mode;
    long replied;
    long calls;
} scanState;

static const char *errnoName(int e) {
    switch (e) {
        case 0: return "0";
        case EINVAL: return "EINVAL";
        case ENOENT: return "ENOENT";
        default: return "other";
    }
}

static void visit(KeldoModuleKey *key, KeldoModuleString *field, KeldoModuleString *value, void *privdata) {
    scanState *st = privdata;
    size_t flen, vlen = 0;
    const char *f = KeldoModule_StringPtrLen(field, &flen);
    const char *v = value ? KeldoModule_StringPtrLen(value, &vlen) : NULL;
    char buf[256];
    int n = v ? snprintf(buf, sizeof(buf), "%.*s=%.*s", (int)flen, f, (int)vlen, v)
              : snprintf(buf, sizeof(buf), "%.*s", (int)flen, f);
    KeldoModule_ReplyWithStringBuffer(st->ctx, buf, (size_t)n);
    st->replied++;
    st->calls++;
    if (strcmp(st->mode, "del") == 0 && st->calls == 1) {
        KeldoModule_DeleteKey(key);
    } else if (strcmp(st->mode, "grow") == 0) {
        char name[32];
        int len = snprintf(name, sizeof(name), "new%ld", st->calls);
        KeldoModuleString *nf = KeldoModule_CreateString(st->ctx, name, (size_t)len);
        KeldoModule_HashSet(key, KELDOMODULE_HASH_NONE, nf, nf, NULL);
    }
}

static int KeyCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    KeldoModule_AutoMemory(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_READ | KELDOMODULE_WRITE);
    scanState st = {ctx, KeldoModule_StringPtrLen(argv[2], NULL), 0, 0};
    KeldoModuleScanCursor *cursor = KeldoModule_ScanCursorCreate();
    KeldoModule_ReplyWithArray(ctx, KELDOMODULE_POSTPONED_ARRAY_LEN);
    errno = 12345;
    while (KeldoModule_ScanKey(key, cursor, visit, &st)) {}
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "errno=%s", errnoName(errno));
    KeldoModule_ReplyWithStringBuffer(ctx, buf, (size_t)n);
    KeldoModule_ScanKey(key, cursor, visit, &st);
    n = snprintf(buf, sizeof(buf), "again=%s", errnoName(errno));
    KeldoModule_ReplyWithStringBuffer(ctx, buf, (size_t)n);
    KeldoModule_ReplySetArrayLength(ctx, st.replied + 2);
    KeldoModule_ScanCursorDestroy(cursor);
    return KELDOMODULE_OK;
}

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (KeldoModule_Init(ctx, "scanner", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    if (KeldoModule_CreateCommand(ctx, "scanner.key", KeyCommand, "write", 1, 1, 1) == KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}
