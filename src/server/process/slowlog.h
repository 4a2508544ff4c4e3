#pragma once
// The slow log: the most recent commands that took at least
// slowlog-log-slower-than microseconds, newest first, at most slowlog-max-len
// of them, with their arguments shortened so that an entry stays small.
//
// Invariants:
//  1. server.slowlog owns its entries (its free method is slowlogFreeEntry).
//  2. An entry never shares an object with the keyspace: its arguments are
//     shared objects, fresh strings, or copies.
//
// Main thread only.

#include <ctime>

#include "foundation/sds.h"
#include "server/objects/object.h"

struct keldoCommand;

#define SLOWLOG_ENTRY_MAX_ARGC 32
#define SLOWLOG_ENTRY_MAX_STRING 128

typedef struct slowlogEntry {
    robj **argv;
    int argc;
    long long id;       // unique, growing from 0
    long long duration; // microseconds
    time_t time;        // unix seconds when the entry was made
    sds cname;          // the client's name (cut as an argument is), or empty
    sds peerid;         // the client's "ip:port"
} slowlogEntry;

// Creates the empty log (id 0). Called by initServer.
void slowlogInit(void);
// Logs the call when it took at least the threshold, then trims the log to
// slowlog-max-len. Nothing at all while the threshold is negative or before
// slowlogInit. The arguments are borrowed.
void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration);
// The same for a command that finishes after having been blocked: its kept
// original vector when it has one (rewritten or redacted), else the current
// one; nothing for commands flagged no-slowlog.
void slowlogPushCurrentCommand(client *c, struct keldoCommand *cmd, long long duration);
// A new entry for the call (arguments shortened and copied). Takes the next
// id. Free it with slowlogFreeEntry.
slowlogEntry *slowlogCreateEntry(client *c, robj **argv, int argc, long long duration);
void slowlogFreeEntry(void *septr);
// Deletes every entry.
void slowlogReset(void);

void slowlogCommand(client *c);
