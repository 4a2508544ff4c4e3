#pragma once
// Extension modules: the entry points the server core calls.

#include "foundation/ae.h"
#include "foundation/sds.h"
#include "server/process/server.h"

// Server events fired by the core.
#define KELDOMODULE_EVENT_SHUTDOWN 5
#define KELDOMODULE_EVENT_CRON_LOOP 8
#define KELDOMODULE_SUBEVENT_NONE 0

void moduleInitModulesSystem(void);
void moduleCreateReusedClient(void);
// Loads the modules queued by `loadmodule`; exits 1 at the first failure.
void moduleLoadFromQueue(void);
void moduleFireServerEvent(uint64_t eid, int subid, void *data);
int moduleCount(void);
void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask);
int moduleTerminateForkChild(int child_pid, int wait);
void moduleAcquireGIL(void);
void moduleReleaseGIL(void);

// Module hooks of the command path and the keyspace; with no module loaded
// there is nothing to call.
void moduleCallCommandFilters(client *c);
void moduleNotifyKeyspaceEvent(int type, const char *event, keldoObject *key, int dbid);
void moduleNotifyKeyUnlink(keldoObject *key, keldoObject *val);
void moduleNotifyUserChanged(client *c);
void moduleForkDoneHandler(int exitcode, int bysignal);
void moduleHandleBlockedClients(void);
int moduleBlockedClientMayTimeout(client *c);
int moduleClientIsBlockedOnKeys(client *c);
void unblockClientFromModule(client *c);
void moduleBlockedClientTimedOut(client *c);
int moduleTryServeClientBlockedOnKey(client *c, keldoObject *key);
// Appends the modules' INFO sections / one line per loaded module.
sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections);
sds genModulesInfoString(sds info);
