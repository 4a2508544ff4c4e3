#pragma once
// Key expiry: the active sampling cycle (slow from the server timer, fast
// before the event loop sleeps), expiry of keys written directly on a
// writable replica, and the helpers of the TTL commands.

#include "foundation/dict.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// Cycle types.
#define ACTIVE_EXPIRE_CYCLE_SLOW 0
#define ACTIVE_EXPIRE_CYCLE_FAST 1

// Base values, scaled by active-expire-effort (see activeExpireCycle).
#define ACTIVE_EXPIRE_CYCLE_KEYS_PER_LOOP 20
#define ACTIVE_EXPIRE_CYCLE_FAST_DURATION 1000  // microseconds
#define ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC 25   // percent of CPU
#define ACTIVE_EXPIRE_CYCLE_ACCEPTABLE_STALE 10 // percent of sampled keys
#define CRON_DBS_PER_CALL 16

// Unit of a relative time argument.
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1

// Samples keys with a TTL and deletes the expired ones, within the cycle's
// time budget. Returns at once while clients are paused.
void activeExpireCycle(int type);
// Deletes the key of an expires entry whose time is below now; 1 when it did.
int activeExpireCycleTryExpire(keyspaceDb *db, dictEntry *de, long long now);
// Remembers that key got a TTL from a client of a writable replica.
void rememberSlaveKeyWithExpire(keyspaceDb *db, robj *key);
// Keys remembered above (INFO); 0 when none.
size_t getSlaveKeyWithExpireCount(void);
// Forgets every remembered key.
void flushSlaveKeysWithExpireList(void);
// Active expiry of the remembered keys on a writable replica.
void expireSlaveKeys(void);
// True when a TTL at `when` must be executed as a delete now: the time has
// passed, the server is not loading and it is a master.
int checkAlreadyExpired(long long when);

// Shared by EXPIRE, PEXPIRE, EXPIREAT and PEXPIREAT: basetime is the
// current ms clock for the relative forms, 0 for the absolute ones.
void expireGenericCommand(client *c, long long basetime, int unit);

// Converts the relative timeout argument of a blocking command (unit
// UNIT_SECONDS: a decimal number of seconds; UNIT_MILLISECONDS: an integer)
// to an absolute unix-ms deadline, 0 meaning forever. C_ERR after replying
// on a bad, negative or unrepresentable value.
int getTimeoutFromObjectOrReply(client *c, robj *object, long long *timeout, int unit);
