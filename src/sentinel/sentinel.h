#pragma once
// Sentinel mode: the entry points the server core calls.

#include "foundation/sds.h"
#include "server/process/server.h"

void initSentinelConfig(void);
void initSentinel(void);
void queueSentinelConfig(sds *argv, int argc, int linenum, sds line);
void loadSentinelConfigFromQueue(void);
void sentinelCheckConfigFile(void);
void sentinelIsRunning(void);
void sentinelTimer(void);
// Adds the sentinel's own lines to a configuration rewrite.
void rewriteConfigSentinelOption(struct rewriteConfigState *state);
