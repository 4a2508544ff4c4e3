#pragma once
// CLIENT, HELLO and RESET, and client pause, as the rest of the server calls
// them.
//
// Main thread only.

#include "foundation/sds.h"
#include "server/objects/object.h"

// Appends the CLIENT LIST line of the client to s.
sds catClientInfoString(sds s, client *c);
// 0 when clients are not paused; when the pause's end time has passed,
// unpauses them and 0; else 1.
int checkClientPauseTimeoutAndReturnIfPaused(void);
