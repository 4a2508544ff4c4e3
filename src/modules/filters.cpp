// Command filters (every command's argument vector, before the lookup),
// the memory queries, scan cursors, and the module's own fork child.
//
// Invariants:
//  1. Every filter is in moduleCommandFilters and in its module's `filters`
//     list, or in neither.
//  2. moduleForkInfo.done_handler is set exactly while a module child runs
//     that the parent has not yet reaped or killed.
//
// Main thread only (and, for the child calls, the module's fork child).

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <sys/wait.h>

#include "foundation/adlist.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "types/zset/t_zset.h"
#include "modules/moduleint.h"
#include "persistence/childinfo.h"
#include "server/keyspace/evict.h"
#include "server/process/server.h"
#include "server/objects/object.h"
#include "server/process/cron.h"
#include "server/process/proctitle.h"

// ---------------------------------------------------------------------------
// Command filters.

struct KeldoModuleCommandFilter {
    KeldoModule *module;
    KeldoModuleCommandFilterFunc callback;
    int flags;
};

struct KeldoModuleCommandFilterCtx {
    robj **argv;
    int argc;
};

list *moduleCommandFilters = NULL;

KeldoModuleCommandFilter *moduleApiRegisterCommandFilter(KeldoModuleCtx *ctx,
                                                         KeldoModuleCommandFilterFunc callback, int flags) {
    if (!moduleCommandFilters) moduleCommandFilters = listCreate();
    KeldoModuleCommandFilter *filter = (KeldoModuleCommandFilter *)zmalloc(sizeof(*filter));
    filter->module = ctx->module;
    filter->callback = callback;
    filter->flags = flags;
    listAddNodeTail(moduleCommandFilters, filter);
    listAddNodeTail(ctx->module->filters, filter);
    return filter;
}

static listNode *findNode(list *l, void *value) {
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    while ((ln = listNext(&li)))
        if (ln->value == value) return ln;
    return NULL;
}

int moduleApiUnregisterCommandFilter(KeldoModuleCtx *ctx, KeldoModuleCommandFilter *filter) {
    if (filter->module != ctx->module) return KELDOMODULE_ERR;
    listNode *ln = moduleCommandFilters ? findNode(moduleCommandFilters, filter) : NULL;
    if (ln == NULL) return KELDOMODULE_ERR;
    listDelNode(moduleCommandFilters, ln);
    ln = findNode(ctx->module->filters, filter);
    if (ln == NULL) return KELDOMODULE_ERR;
    listDelNode(ctx->module->filters, ln);
    zfree(filter);
    return KELDOMODULE_OK;
}

int moduleUnregisterFilters(KeldoModule *module) {
    int count = 0;
    listIter li;
    listNode *ln;
    listRewind(module->filters, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleCommandFilter *filter = (KeldoModuleCommandFilter *)ln->value;
        listNode *global = moduleCommandFilters ? findNode(moduleCommandFilters, filter) : NULL;
        if (global) {
            listDelNode(moduleCommandFilters, global);
            count++;
        }
        zfree(filter);
        listDelNode(module->filters, ln);
    }
    return count;
}

// The filter calls, out of line (see moduleCallCommandFilters).
__attribute__((noinline)) static void callCommandFilters(client *c) {
    KeldoModuleCommandFilterCtx fctx = {c->argv, c->argc};
    listIter li;
    listNode *ln;
    listRewind(moduleCommandFilters, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleCommandFilter *f = (KeldoModuleCommandFilter *)ln->value;
        if ((f->flags & KELDOMODULE_CMDFILTER_NOSELF) && f->module->in_call) continue;
        f->callback(&fctx);
    }
    // An insertion reallocates the vector to exactly the arguments it then
    // holds, and deletions keep the allocation: the final count is room the
    // vector has whatever the filters did.
    c->argv = fctx.argv;
    c->argc = fctx.argc;
    c->argv_cap = fctx.argc;
}

void moduleCallCommandFilters(client *c) {
    if (!moduleCommandFilters || listLength(moduleCommandFilters) == 0) return;
    callCommandFilters(c);
}

int moduleApiCommandFilterArgsCount(KeldoModuleCommandFilterCtx *fctx) { return fctx->argc; }

KeldoModuleString *moduleApiCommandFilterArgGet(KeldoModuleCommandFilterCtx *fctx, int pos) {
    if (pos < 0 || pos >= fctx->argc) return NULL;
    return fctx->argv[pos];
}

int moduleApiCommandFilterArgInsert(KeldoModuleCommandFilterCtx *fctx, int pos, KeldoModuleString *arg) {
    if (pos < 0 || pos > fctx->argc) return KELDOMODULE_ERR;
    fctx->argv = (robj **)zrealloc(fctx->argv, (size_t)(fctx->argc + 1) * sizeof(robj *));
    memmove(fctx->argv + pos + 1, fctx->argv + pos, (size_t)(fctx->argc - pos) * sizeof(robj *));
    fctx->argv[pos] = arg;
    fctx->argc++;
    return KELDOMODULE_OK;
}

int moduleApiCommandFilterArgReplace(KeldoModuleCommandFilterCtx *fctx, int pos, KeldoModuleString *arg) {
    if (pos < 0 || pos >= fctx->argc) return KELDOMODULE_ERR;
    decrRefCount(fctx->argv[pos]);
    fctx->argv[pos] = arg;
    return KELDOMODULE_OK;
}

int moduleApiCommandFilterArgDelete(KeldoModuleCommandFilterCtx *fctx, int pos) {
    if (pos < 0 || pos >= fctx->argc) return KELDOMODULE_ERR;
    decrRefCount(fctx->argv[pos]);
    memmove(fctx->argv + pos, fctx->argv + pos + 1, (size_t)(fctx->argc - pos - 1) * sizeof(robj *));
    fctx->argc--;
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Memory.

size_t moduleApiMallocSize(void *ptr) { return zmalloc_size(ptr); }

float moduleApiGetUsedMemoryRatio(void) {
    float level;
    getMaxmemoryState(NULL, NULL, NULL, &level);
    return level;
}

// ---------------------------------------------------------------------------
// Scan cursors.

struct KeldoModuleScanCursor {
    int cursor;
    int done;
};

KeldoModuleScanCursor *moduleApiScanCursorCreate(void) {
    return (KeldoModuleScanCursor *)zcalloc(sizeof(KeldoModuleScanCursor));
}

void moduleApiScanCursorRestart(KeldoModuleScanCursor *cursor) {
    cursor->cursor = 0;
    cursor->done = 0;
}

void moduleApiScanCursorDestroy(KeldoModuleScanCursor *cursor) { zfree(cursor); }

static void scanCollectKey(void *privdata, const dictEntry *de) {
    sds key = (sds)dictGetKey(de);
    listAddNodeTail((list *)privdata, createStringObject(key, sdslen(key)));
}

// One step of the scan collects copies of the names first and calls the
// module afterwards: a callback that changes or deletes its key (or another
// one) cannot pull an entry from under the dictionary scan. A key deleted by
// an earlier callback of the step is not reported.
int moduleApiScan(KeldoModuleCtx *ctx, KeldoModuleScanCursor *cursor, KeldoModuleScanCB fn, void *privdata) {
    if (cursor->done) {
        errno = ENOENT;
        return 0;
    }
    keyspaceDb *db = ctx->client->db;
    list *names = listCreate();
    unsigned long next =
        dictScan(db->dict, (unsigned long)(unsigned int)cursor->cursor, scanCollectKey, NULL, names);
    listIter li;
    listNode *ln;
    listRewind(names, &li);
    while ((ln = listNext(&li))) {
        robj *name = (robj *)ln->value;
        if (dictFind(db->dict, name->ptr) != NULL) {
            KeldoModuleKey *key =
                moduleApiOpenKey(ctx, name, KELDOMODULE_READ | KELDOMODULE_OPEN_KEY_NOTOUCH);
            fn(ctx, name, key, privdata);
            // The callback may have deleted or replaced the key: closing
            // looks its value up again.
            if (key) moduleApiCloseKey(key);
        }
        decrRefCount(name);
    }
    listRelease(names);
    cursor->cursor = (int)(unsigned int)next;
    errno = 0;
    if (next == 0) {
        cursor->done = 1;
        return 0;
    }
    return 1;
}

// Element scan of a set, hash or sorted set key. Each step copies the
// fields and values it visits before the module sees any of them: the
// callback may change or delete the key (the dictionary or the compact
// blob under the scan) without the scan reading freed memory.
struct scanKeyData {
    list *items; // field, value (or NULL), field, value, ...
    int type;
};

static void scanKeyCollect(void *privdata, const dictEntry *de) {
    scanKeyData *data = (scanKeyData *)privdata;
    sds field = (sds)dictGetKey(de);
    robj *value = NULL;
    if (data->type == OBJ_ZSET) {
        value = createStringObjectFromLongDouble(*(double *)dictGetVal(de), 0);
    } else if (data->type == OBJ_HASH) {
        sds v = (sds)dictGetVal(de);
        value = createStringObject(v, sdslen(v));
    }
    listAddNodeTail(data->items, createStringObject(field, sdslen(field)));
    listAddNodeTail(data->items, value);
}

// Integer entries as decimal text in a string of their own (module strings
// are never shared integers).
static robj *scanKeyNumber(long long value) {
    char buf[LONG_STR_SIZE];
    int len = ll2string(buf, sizeof(buf), value);
    return createStringObject(buf, (size_t)len);
}

int moduleApiScanKey(KeldoModuleKey *key, KeldoModuleScanCursor *cursor, KeldoModuleScanKeyCB fn,
                     void *privdata) {
    if (key == NULL || key->value == NULL) {
        errno = EINVAL;
        return 0;
    }
    robj *o = key->value;
    if (o->type != OBJ_SET && o->type != OBJ_HASH && o->type != OBJ_ZSET) {
        errno = EINVAL;
        return 0;
    }
    if (cursor->done) {
        errno = ENOENT;
        return 0;
    }
    dict *ht = NULL;
    if (o->type == OBJ_SET && o->encoding == OBJ_ENCODING_HT) {
        ht = (dict *)o->ptr;
    } else if (o->type == OBJ_HASH && o->encoding == OBJ_ENCODING_HT) {
        ht = (dict *)o->ptr;
    } else if (o->type == OBJ_ZSET && o->encoding == OBJ_ENCODING_SKIPLIST) {
        ht = ((zset *)o->ptr)->dict;
    }
    scanKeyData data = {listCreate(), (int)o->type};
    unsigned long next = 0;
    if (ht) {
        next = dictScan(ht, (unsigned long)(unsigned int)cursor->cursor, scanKeyCollect, NULL, &data);
    } else if (o->type == OBJ_SET) {
        uint32_t pos = 0;
        int64_t ll;
        while (intsetGet((intset *)o->ptr, pos++, &ll)) {
            listAddNodeTail(data.items, scanKeyNumber(ll));
            listAddNodeTail(data.items, NULL);
        }
    } else {
        unsigned char *zl = (unsigned char *)o->ptr;
        unsigned char *p = ziplistIndex(zl, 0);
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        while (p) {
            ziplistGet(p, &vstr, &vlen, &vll);
            listAddNodeTail(data.items, vstr ? createStringObject((char *)vstr, vlen) : scanKeyNumber(vll));
            p = ziplistNext(zl, p);
        }
        // A compact blob always holds whole pairs; keep the list paired
        // even if it did not.
        if (listLength(data.items) % 2) listAddNodeTail(data.items, NULL);
    }
    listIter li;
    listNode *ln;
    listRewind(data.items, &li);
    while ((ln = listNext(&li))) {
        robj *field = (robj *)ln->value;
        ln = listNext(&li);
        robj *value = (robj *)ln->value;
        fn(key, field, value, privdata);
        decrRefCount(field);
        if (value) decrRefCount(value);
    }
    listRelease(data.items);
    errno = 0;
    if (ht == NULL) {
        cursor->cursor = 1;
        cursor->done = 1;
        return 0;
    }
    cursor->cursor = (int)(unsigned int)next;
    if (next == 0) {
        cursor->done = 1;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Fork children.

static struct {
    KeldoModuleForkDoneHandler done_handler;
    void *done_handler_user_data;
} moduleForkInfo = {NULL, NULL};

int moduleApiFork(KeldoModuleForkDoneHandler cb, void *user_data) {
    int childpid = keldoFork(CHILD_TYPE_MODULE);
    if (childpid == 0) {
        keldoSetProcTitle("keldo-module-fork");
        return 0;
    }
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't fork for module: %s", strerror(errno));
        return -1;
    }
    moduleForkInfo.done_handler = cb;
    moduleForkInfo.done_handler_user_data = user_data;
    serverLog(LL_VERBOSE, "Module fork started pid: %ld ", (long)childpid);
    return childpid;
}

void moduleApiSendChildHeartbeat(double progress) {
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 0, progress, "Module fork");
}

int moduleApiExitFromChild(int retcode) {
    sendChildCowInfo(CHILD_INFO_TYPE_MODULE_COW_SIZE, "Module fork");
    exitFromChild(retcode);
}

int moduleTerminateForkChild(int child_pid, int wait) {
    if (server.child_type != CHILD_TYPE_MODULE || server.child_pid != child_pid) return -1;
    serverLog(LL_VERBOSE, "Killing running module fork child: %ld", (long)server.child_pid);
    if (kill(server.child_pid, SIGUSR1) != -1 && wait) {
        int statloc;
        pid_t pid;
        do {
            pid = waitpid(server.child_pid, &statloc, 0);
        } while (pid != server.child_pid && !(pid == -1 && errno != EINTR));
    }
    resetChildState();
    moduleForkInfo.done_handler = NULL;
    moduleForkInfo.done_handler_user_data = NULL;
    return 0;
}

int moduleApiKillForkChild(int child_pid) {
    return moduleTerminateForkChild(child_pid, 1) == -1 ? KELDOMODULE_ERR : KELDOMODULE_OK;
}

void moduleForkDoneHandler(int exitcode, int bysignal) {
    serverLog(LL_NOTICE, "Module fork exited pid: %ld, retcode: %d, bysignal: %d", (long)server.child_pid,
              exitcode, bysignal);
    if (moduleForkInfo.done_handler)
        moduleForkInfo.done_handler(exitcode, bysignal, moduleForkInfo.done_handler_user_data);
    moduleForkInfo.done_handler = NULL;
    moduleForkInfo.done_handler_user_data = NULL;
}

// The done handler lives in the library that asked for the child: when that
// module is unloaded the handler goes with it (the child runs on and is
// reaped as usual).
void moduleUnregisterForkHandler(KeldoModule *module) {
    if (moduleForkInfo.done_handler == NULL || module->handle == NULL) return;
    void *entry = dlsym(module->handle, "KeldoModule_OnLoad");
    Dl_info handler_info, module_info;
    if (entry == NULL || !dladdr((void *)(uintptr_t)moduleForkInfo.done_handler, &handler_info) ||
        !dladdr(entry, &module_info))
        return;
    if (handler_info.dli_fbase != module_info.dli_fbase) return;
    moduleForkInfo.done_handler = NULL;
    moduleForkInfo.done_handler_user_data = NULL;
}
