// Sentinel mode. Not built yet: choosing it ends the start with a message.

#include <cstdio>
#include <cstdlib>

#include "sentinel/sentinel.h"

void initSentinelConfig(void) {
    server.port = 26379;
    server.protected_mode = 0;
}

void initSentinel(void) {
    fprintf(stderr, "Sentinel mode is not available in this build yet.\n");
    exit(1);
}

void queueSentinelConfig(sds *argv, int argc, int linenum, sds line) {
    (void)argv;
    (void)argc;
    (void)linenum;
    (void)line;
}

void loadSentinelConfigFromQueue(void) {}

void sentinelCheckConfigFile(void) {}

void sentinelIsRunning(void) {}

void sentinelTimer(void) {}

void rewriteConfigSentinelOption(struct rewriteConfigState *state) { (void)state; }
