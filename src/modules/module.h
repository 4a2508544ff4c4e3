#pragma once
// Extension modules: the entry points the server core calls.

#include "foundation/ae.h"
#include "server/server.h"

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
