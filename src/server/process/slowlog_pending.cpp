// The slow log is not built yet: it keeps nothing, and SLOWLOG answers
// "not available yet" (command_stubs.cpp). Its real code replaces this file.

#include "server/process/slowlog.h"

void slowlogInit(void) {}

void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration) {
    (void)c;
    (void)argv;
    (void)argc;
    (void)duration;
}
