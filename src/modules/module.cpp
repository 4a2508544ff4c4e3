// Extension modules: start-up of the module system, the registry of loaded
// modules, loading and unloading shared libraries, the MODULE command and
// the modules lines of INFO.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/anet.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/acl/acl.h"
#include "server/keyspace/db.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/objects/sharedobjects.h"

// Keeps the registry of loaded modules, a dictionary from name to record, and drives each module
// through load, use and unload. moduleInitModulesSystem must run first, since it creates the queue
// and the registry that the load functions use. moduleLoad opens a library and runs its OnLoad,
// which builds the record through moduleApiSetModuleAttribs; the record enters the registry after
// OnLoad has succeeded. moduleUnload goes the other way: it checks what still depends on the
// module, asks its OnUnload, removes its registrations, then closes the library. The MODULE
// command and INFO read the same registry.
dict *modules = NULL;
// NULL until moduleCreateReusedClient runs. The contexts given to OnLoad and OnUnload borrow this
// one client, so state left on it, such as the selected database, carries over from one use to the
// next.
client *moduleReusedClient = NULL;

typedef int (*moduleOnLoadFunc)(KeldoModuleCtx *ctx, robj **argv, int argc);
typedef int (*moduleOnUnloadFunc)(KeldoModuleCtx *ctx);

void moduleInitModulesSystem(void) {
    server.loadmodule_queue = listCreate();
    modules = dictCreate(&modulesDictType, NULL);
    moduleRegisterCoreAPI();
    if (pipe(server.module_blocked_pipe) == -1) {
        serverLog(LL_WARNING, "Can't create the pipe for module blocking commands: %s", strerror(errno));
        exit(1);
    }
    // Both ends are non-blocking, so neither a full nor an empty pipe can stall the thread using
    // it, and close-on-exec, so programs the server executes don't inherit them.
    anetNonBlock(NULL, server.module_blocked_pipe[0]);
    anetNonBlock(NULL, server.module_blocked_pipe[1]);
    anetCloexec(server.module_blocked_pipe[0]);
    anetCloexec(server.module_blocked_pipe[1]);
    // The main thread holds the lock whenever it runs commands.
    moduleAcquireGIL();
}

void moduleCreateReusedClient(void) {
    moduleReusedClient = createClient(NULL);
    moduleReusedClient->flags |= CLIENT_MODULE;
    moduleReusedClient->user = NULL; // unrestricted
}

void moduleLoadFromQueue(void) {
    listIter li;
    listNode *ln;
    listRewind(server.loadmodule_queue, &li);
    while ((ln = listNext(&li))) {
        moduleLoadQueueEntry *loadmod = (moduleLoadQueueEntry *)ln->value;
        // Runs in queue order, so a module that needs another one's exported functions can be
        // queued after it.
        if (moduleLoad(loadmod->path, loadmod->argc ? loadmod->argv : NULL, loadmod->argc) == C_ERR) {
            serverLog(LL_WARNING, "Can't load module from %s: server aborting", loadmod->path);
            exit(1);
        }
    }
}

// The NULL test lets this answer 0 before the module system has started.
int moduleCount(void) { return modules ? (int)dictSize(modules) : 0; }

// ---------------------------------------------------------------------------
// Module records.

void moduleApiSetModuleAttribs(KeldoModuleCtx *ctx, const char *name, int ver, int apiver) {
    // The first call wins: a second one from the same OnLoad changes neither the name nor the
    // versions.
    if (ctx->module != NULL) return;
    // Zeroed memory matters: in_call and in_hook must start at 0 for the running check, and
    // defrag_cb at NULL, which moduleDefragGlobals takes as "no callback".
    KeldoModule *module = (KeldoModule *)zcalloc(sizeof(*module));
    module->name = sdsnew(name);
    module->ver = ver;
    module->apiver = apiver;
    module->types = listCreate();
    module->usedby = listCreate();
    module->using_ = listCreate();
    module->filters = listCreate();
    // The record hangs on the context alone for now. moduleLoad either adds it to the registry or
    // frees it, depending on how OnLoad ends.
    ctx->module = module;
}

int moduleApiIsModuleNameBusy(const char *name) {
    // The temporary sds serves the lookup alone. A module still inside its OnLoad isn't found
    // under its own name, because it is registered afterwards.
    sds modulename = sdsnew(name);
    dictEntry *de = dictFind(modules, modulename);
    sdsfree(modulename);
    return de != NULL;
}

// Frees a record that is not (or no longer) in `modules`; its name too.
static void moduleFreeModuleStructure(KeldoModule *module, int free_name) {
    listRelease(module->types);
    listRelease(module->usedby);
    listRelease(module->using_);
    listRelease(module->filters);
    // The registry key and module->name are the same string. A failed load passes 1, as the record
    // never entered the registry; moduleUnload passes 0, because dictDelete has already freed the
    // name and a second free would corrupt the heap.
    if (free_name) sdsfree(module->name);
    zfree(module);
}

// Removes what a module registered: commands, exported and used functions.
static void moduleUnregisterAll(KeldoModule *module) {
    // Must run while the library is still mapped and the record still exists: what is registered
    // here can point at the module's code, and the calls find their entries through the record.
    moduleUnregisterCommands(module);
    moduleUnregisterSharedAPI(module);
    moduleUnregisterUsedAPI(module);
    moduleUnsubscribeAllServerEvents(module);
    moduleUnsubscribeNotifications(module);
    moduleUnregisterClusterReceivers(module);
    moduleUnregisterTimers(module);
    moduleUnregisterFilters(module);
    moduleUnregisterForkHandler(module);
}

// 1 while code of the module runs (a call through Call, a hook).
static int moduleIsRunning(KeldoModule *module) { return module->in_call > 0 || module->in_hook > 0; }

// ---------------------------------------------------------------------------
// Loading and unloading.

int moduleLoad(const char *path, robj **module_argv, int module_argc) {
    KeldoModuleCtx ctx;
    moduleInitContext(&ctx);
    ctx.client = moduleReusedClient;
    // The shared client may still have another database selected from earlier use, so each load
    // starts from database 0.
    if (ctx.client) selectDb(ctx.client, 0);

    struct stat st;
    // One execute bit of the three is enough: mode 0644 is refused, 0744 passes. When stat itself
    // fails, the check is skipped and dlopen reports the problem.
    if (stat(path, &st) == 0 && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
        serverLog(LL_WARNING, "Module %s failed to load: It does not have execute permissions.", path);
        moduleFreeContext(&ctx);
        return C_ERR;
    }

    // RTLD_NOW resolves the symbols at once, so a missing function fails the load here instead of
    // the server later, in the middle of a command. RTLD_LOCAL keeps the module's symbols from
    // satisfying references in libraries loaded afterwards.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        serverLog(LL_WARNING, "Module %s failed to load: %s", path, dlerror());
        moduleFreeContext(&ctx);
        return C_ERR;
    }
    moduleOnLoadFunc onload = (moduleOnLoadFunc)(uintptr_t)dlsym(handle, "KeldoModule_OnLoad");
    if (onload == NULL) {
        dlclose(handle);
        serverLog(LL_WARNING, "Module %s does not export KeldoModule_OnLoad() symbol. Module not loaded.",
                  path);
        moduleFreeContext(&ctx);
        return C_ERR;
    }

    // Just KELDOMODULE_ERR counts as failure; another return value goes on to the checks below.
    int failed = onload(&ctx, module_argv, module_argc) == KELDOMODULE_ERR;
    // A module that reports success must have named itself, under a name no
    // loaded module has: otherwise it could never be listed or unloaded.
    if (!failed && ctx.module == NULL) {
        serverLog(LL_WARNING, "Module %s did not set its name and version (KeldoModule_SetModuleAttribs).",
                  path);
        failed = 1;
    } else if (!failed && dictFind(modules, ctx.module->name) != NULL) {
        serverLog(LL_WARNING, "Module %s: a module named '%s' is already loaded.", path, ctx.module->name);
        failed = 1;
    }
    if (failed) {
        // The record is saved first because the context is released before it. OnLoad may have
        // registered commands or hooks before failing, so these go before dlclose unmaps their
        // code. With a duplicate name, the module already loaded keeps its registry entry.
        KeldoModule *module = ctx.module;
        moduleFreeContext(&ctx);
        if (module) {
            moduleUnregisterAll(module);
            moduleFreeModuleStructure(module, 1);
        }
        dlclose(handle);
        serverLog(LL_WARNING, "Module %s initialization failed. Module not loaded", path);
        return C_ERR;
    }

    KeldoModule *module = ctx.module;
    // The record's own name string becomes the key, with no copy made, so it must stay unchanged
    // while the module is registered.
    dictAdd(modules, module->name, module);
    module->blocked_clients = 0;
    module->handle = handle;
    serverLog(LL_NOTICE, "Module '%s' loaded from %s", module->name, path);
    // Fired after dictAdd, so a subscriber that looks the new module up finds it.
    moduleFireServerEvent(KELDOMODULE_EVENT_MODULE_CHANGE, KELDOMODULE_SUBEVENT_MODULE_LOADED, module);
    moduleFreeContext(&ctx);
    return C_OK;
}

int moduleUnload(sds name) {
    KeldoModule *module = (KeldoModule *)dictFetchValue(modules, name);
    if (module == NULL) {
        errno = ENOENT;
        return C_ERR;
    }
    // Registering a type is enough to block the unload, whether or not a key holds a value of it.
    if (listLength(module->types)) {
        errno = EBUSY;
        return C_ERR;
    }
    if (listLength(module->usedby)) {
        errno = EPERM;
        return C_ERR;
    }
    if (module->blocked_clients) {
        errno = EAGAIN;
        return C_ERR;
    }
    // Its own code is on the stack: unloading would return into an unmapped
    // library.
    if (moduleIsRunning(module)) {
        errno = EINPROGRESS;
        return C_ERR;
    }

    // OnUnload is optional: without the symbol the unload simply proceeds.
    moduleOnUnloadFunc onunload =
        (moduleOnUnloadFunc)(uintptr_t)dlsym(module->handle, "KeldoModule_OnUnload");
    if (onunload) {
        KeldoModuleCtx ctx;
        moduleInitContext(&ctx);
        ctx.module = module;
        ctx.client = moduleReusedClient;
        int unload_status = onunload(&ctx);
        moduleFreeContext(&ctx);
        // The module can still refuse here because none of its registrations have been removed
        // yet, so it stays loaded and working.
        if (unload_status == KELDOMODULE_ERR) {
            serverLog(LL_WARNING, "Module %s OnUnload failed.  Unload canceled.", name);
            // Set after the log call, so that logging can't overwrite the code the caller reads.
            errno = ECANCELED;
            return C_ERR;
        }
    }

    // Clients authenticated by the module lose that authentication.
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li))) {
        client *c = (client *)listNodeValue(ln);
        if (c->auth_module == module) revokeClientAuthentication(c);
    }

    moduleUnregisterAll(module);

    // A failed close is logged and nothing more: the registrations are already gone, so the unload
    // carries on and returns C_OK.
    if (dlclose(module->handle) == -1) {
        const char *error = dlerror();
        if (error == NULL) error = "Unknown error";
        serverLog(LL_WARNING, "Error when trying to close the %s module: %s", module->name, error);
    }

    // The event and the log line both use the record, so they come before it is freed.
    moduleFireServerEvent(KELDOMODULE_EVENT_MODULE_CHANGE, KELDOMODULE_SUBEVENT_MODULE_UNLOADED, module);
    serverLog(LL_NOTICE, "Module %s unloaded", module->name);
    dictDelete(modules, module->name); // frees the name
    moduleFreeModuleStructure(module, 0);
    return C_OK;
}

// ---------------------------------------------------------------------------
// MODULE, the module list and INFO.

void moduleCommand(client *c) {
    // Needs argc to be at least 2, as the subcommand is read before argc is tested.
    const char *subcmd = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(subcmd, "help")) {
        const char *help[] = {
            "LIST",
            "    Return a list of loaded modules.",
            "LOAD <path> [<arg> ...]",
            "    Load a module library from <path>, passing to it any optional arguments.",
            "UNLOAD <name>",
            "    Unload a module.",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (c->argc >= 3 && !strcasecmp(subcmd, "load")) {
        // For MODULE LOAD path a b, argc is 5: argv points at a and the count passed is 5 - 3 = 2.
        robj **argv = c->argc > 3 ? &c->argv[3] : NULL;
        if (moduleLoad((const char *)c->argv[2]->ptr, argv, c->argc - 3) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyError(c, "Error loading the extension. Please check the server logs.");
    } else if (c->argc == 3 && !strcasecmp(subcmd, "unload")) {
        if (moduleUnload((sds)c->argv[2]->ptr) == C_OK) {
            addReply(c, shared.ok);
        } else {
            const char *errmsg;
            // errno comes straight from moduleUnload. EINPROGRESS (its code is running) and
            // ECANCELED (OnUnload refused) share the default message.
            switch (errno) {
                case EPERM:
                    errmsg = "the module exports APIs used by other modules. Please unload them first and "
                             "try again";
                    break;
                case ENOENT: errmsg = "no such module with that name"; break;
                case EBUSY:
                    errmsg = "the module exports one or more module-side data types, can't unload";
                    break;
                case EAGAIN:
                    errmsg = "the module has blocked clients. Please wait them unblocked and try again";
                    break;
                default: errmsg = "operation not possible."; break;
            }
            addReplyErrorFormat(c, "Error unloading module: %s", errmsg);
        }
    } else if (c->argc == 2 && !strcasecmp(subcmd, "list")) {
        addReplyLoadedModules(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

void addReplyLoadedModules(client *c) {
    if (!modules) {
        addReplyArrayLen(c, 0);
        return;
    }
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    addReplyArrayLen(c, (long)dictSize(modules));
    while ((de = dictNext(di)) != NULL) {
        sds name = (sds)dictGetKey(de);
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        addReplyMapLen(c, 2);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, name, sdslen(name));
        addReplyBulkCString(c, "ver");
        addReplyLongLong(c, module->ver);
    }
    dictReleaseIterator(di);
}

// "[" + the names joined by "|" + "]".
static sds genModulesList(list *l) {
    sds output = sdsnew("[");
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    while ((ln = listNext(&li))) {
        KeldoModule *module = (KeldoModule *)ln->value;
        output = sdscatsds(output, module->name);
        // The separator follows each name but the last: two modules a and b give "[a|b]", an empty
        // list "[]".
        if (ln != listLast(l)) output = sdscat(output, "|");
    }
    return sdscat(output, "]");
}

static sds genModuleOptionsInfo(int options) {
    sds output = sdsnew("[");
    if (options & KELDOMODULE_OPTIONS_HANDLE_IO_ERRORS) output = sdscat(output, "handle-io-errors|");
    // Each option adds its own trailing "|", and trimming drops the last one: "[handle-io-errors|"
    // becomes "[handle-io-errors" before the bracket closes. With no option set the result is
    // "[]".
    output = sdstrim(output, "|");
    return sdscat(output, "]");
}

sds genModulesInfoString(sds info) {
    if (!modules) return info; // the module system never started (unit tests)
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sds name = (sds)dictGetKey(de);
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        sds usedby = genModulesList(module->usedby);
        sds using_ = genModulesList(module->using_);
        sds options = genModuleOptionsInfo(module->options);
        // Appending may reallocate the string, so info is reassigned each time, and the caller
        // must go on with the returned pointer instead of the one it passed in. The cast matches
        // %i, which reads an int, while a list length is wider.
        info =
            sdscatfmt(info, "module:name=%S,ver=%i,api=%i,filters=%i,usedby=%S,using=%S,options=%S\r\n", name,
                      module->ver, module->apiver, (int)listLength(module->filters), usedby, using_, options);
        sdsfree(usedby);
        sdsfree(using_);
        sdsfree(options);
    }
    dictReleaseIterator(di);
    return info;
}
