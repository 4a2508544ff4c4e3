#pragma once
// Scripting: the entry points the server core calls.

#include <sys/types.h>

void scriptingInit(int setup);
void ldbKillForkedSessions(void);
int ldbPendingChildren(void);
int ldbRemoveChild(pid_t pid);
