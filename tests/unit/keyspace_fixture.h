#pragma once
// Set-up shared by the keyspace unit tests: databases with the dicts the
// server gives each one at start-up, the settings object constructors read,
// and the background-job threads.

#include "foundation/dict.h"
#include "server/process/bio.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"

namespace keldotest {

// Gives dbs[0..n) their main, expires, blocking, ready and watched-keys
// dicts and their ids.
inline void initTestDbs(keyspaceDb *dbs, int n) {
    for (int j = 0; j < n; j++) {
        dbs[j].dict = dictCreate(&keyspaceDictType, NULL);
        dbs[j].expires = dictCreate(&expireDictType, NULL);
        dbs[j].blocking_keys = dictCreate(&objectKeyListDictType, NULL);
        dbs[j].ready_keys = dictCreate(&objectSetDictType, NULL);
        dbs[j].watched_keys = dictCreate(&objectKeyListDictType, NULL);
        dbs[j].id = j;
    }
}

// Releases what initTestDbs created (and the keys the tests left).
inline void releaseTestDbs(keyspaceDb *dbs, int n) {
    for (int j = 0; j < n; j++) {
        dictRelease(dbs[j].dict);
        dictRelease(dbs[j].expires);
        dictRelease(dbs[j].blocking_keys);
        dictRelease(dbs[j].ready_keys);
        dictRelease(dbs[j].watched_keys);
    }
}

// Object constructors read the LRU clock, which needs the timer frequency,
// and the eviction policy.
inline void setObjectDefaults() {
    server.hz = CONFIG_DEFAULT_HZ;
    server.maxmemory = 0;
    server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
}

// The job threads live for the whole test program.
inline void startBioOnce() {
    static bool started = false;
    if (!started) {
        bioInit();
        started = true;
    }
}

} // namespace keldotest
