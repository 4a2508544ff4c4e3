// Extension modules. Loading is not available yet; the wake-up pipe exists
// so the event loop can watch it.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/anet.h"
#include "modules/module.h"
#include "server/net/reply.h"

void moduleInitModulesSystem(void) {
    server.loadmodule_queue = listCreate();
    if (pipe(server.module_blocked_pipe) == -1) {
        serverLog(LL_WARNING, "Can't create the pipe for module blocking commands: %s", strerror(errno));
        exit(1);
    }
    anetNonBlock(NULL, server.module_blocked_pipe[0]);
    anetNonBlock(NULL, server.module_blocked_pipe[1]);
    anetCloexec(server.module_blocked_pipe[0]);
    anetCloexec(server.module_blocked_pipe[1]);
}

void moduleCreateReusedClient(void) {}

void moduleLoadFromQueue(void) {
    if (server.loadmodule_queue && listLength(server.loadmodule_queue) > 0) {
        listNode *ln = listFirst(server.loadmodule_queue);
        moduleLoadQueueEntry *loadmod = (moduleLoadQueueEntry *)ln->value;
        serverLog(LL_WARNING,
                  "Module %s failed to load: modules are not available in this build yet. Exiting.",
                  loadmod->path);
        exit(1);
    }
}

void moduleFireServerEvent(uint64_t eid, int subid, void *data) {
    (void)eid;
    (void)subid;
    (void)data;
}

void processModuleLoadingProgressEvent(int is_aof) { (void)is_aof; }

int moduleCount(void) { return 0; }

void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)privdata;
    (void)mask;
    char buf[1];
    while (read(fd, buf, 1) == 1) {}
}

int moduleTerminateForkChild(int child_pid, int wait) {
    (void)child_pid;
    (void)wait;
    return C_ERR;
}

void moduleAcquireGIL(void) {}

void moduleReleaseGIL(void) {}

void moduleCallCommandFilters(client *c) { (void)c; }

void moduleNotifyKeyspaceEvent(int type, const char *event, keldoObject *key, int dbid) {
    (void)type;
    (void)event;
    (void)key;
    (void)dbid;
}

void moduleNotifyKeyUnlink(keldoObject *key, keldoObject *val) {
    (void)key;
    (void)val;
}

void moduleNotifyUserChanged(client *c) { (void)c; }

// No module can be loaded yet: the list is always empty.
void addReplyLoadedModules(client *c) { addReplyArrayLen(c, 0); }

void moduleForkDoneHandler(int exitcode, int bysignal) {
    (void)exitcode;
    (void)bysignal;
}

void moduleHandleBlockedClients(void) {}

int moduleBlockedClientMayTimeout(client *c) {
    (void)c;
    return 1;
}

int moduleClientIsBlockedOnKeys(client *c) {
    (void)c;
    return 0;
}

void unblockClientFromModule(client *c) { (void)c; }

void moduleBlockedClientTimedOut(client *c) { (void)c; }

int moduleTryServeClientBlockedOnKey(client *c, keldoObject *key) {
    (void)c;
    (void)key;
    return 0;
}

void moduleUnblockClient(client *c) { (void)c; }

sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections) {
    (void)section;
    (void)for_crash_report;
    (void)sections;
    return info;
}

sds genModulesInfoString(sds info) { return info; }

// No module can be loaded, so there are no module commands and no module
// values: these are never reached.
int moduleGetCommandKeysViaAPI(struct keldoCommand *cmd, keldoObject **argv, int argc,
                               struct keysResult *result) {
    (void)cmd;
    (void)argv;
    (void)argc;
    (void)result;
    serverPanic("modules are not available yet");
}

keldoObject *moduleTypeDupOrReply(client *c, keldoObject *fromkey, keldoObject *tokey, keldoObject *value) {
    (void)c;
    (void)fromkey;
    (void)tokey;
    (void)value;
    serverPanic("modules are not available yet");
}

const char *moduleTypeName(keldoObject *o) {
    (void)o;
    serverPanic("modules are not available yet");
}

// No module type can be registered yet: no id is found, and no module value
// exists to be saved or loaded.
moduleType *moduleTypeLookupModuleByID(uint64_t id) {
    (void)id;
    return NULL;
}

void moduleTypeNameByID(char *name, uint64_t moduleid) {
    static const char charset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    moduleid >>= 10;
    name[9] = '\0';
    for (int j = 8; j >= 0; j--) {
        name[j] = charset[moduleid & 63];
        moduleid >>= 6;
    }
}

ssize_t moduleKsfSaveValue(struct _rio *r, keldoObject *o, keldoObject *key) {
    (void)r;
    (void)o;
    (void)key;
    serverPanic("module value types not built yet");
}

keldoObject *moduleKsfLoadValue(struct _rio *r, moduleType *mt, uint64_t moduleid, int ver, sds key) {
    (void)r;
    (void)mt;
    (void)moduleid;
    (void)ver;
    (void)key;
    serverPanic("module value types not built yet");
}
