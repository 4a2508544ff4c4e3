// Scripting. No interpreter yet.

#include "scripting/scripting.h"

void scriptingInit(int setup) { (void)setup; }

void ldbKillForkedSessions(void) {}

int ldbPendingChildren(void) { return 0; }

int ldbRemoveChild(pid_t pid) {
    (void)pid;
    return 0;
}
