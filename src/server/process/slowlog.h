#pragma once
// The slow log: commands whose run time reached slowlog-log-slower-than.

#include "server/objects/object.h"

// Creates the empty log at start-up.
void slowlogInit(void);
// Offered by call() after every command that may be logged: argv/argc as the
// client sent them (passwords already redacted), duration in microseconds.
void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration);
