#pragma once
// Set-up shared by the keyspace unit tests: databases with the dicts the
// server gives each one at start-up, the settings object constructors read,
// and the background-job threads.

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "server/process/bio.h"
#include "server/keyspace/db.h"
#include "server/process/server.h"

namespace keldotest {

// Gives dbs[0..n) what the server gives each database at start-up.
inline void initTestDbs(keyspaceDb *dbs, int n) {
    for (int j = 0; j < n; j++) dbInit(&dbs[j], j);
}

// Releases what initTestDbs created (and the keys the tests left).
inline void releaseTestDbs(keyspaceDb *dbs, int n) {
    for (int j = 0; j < n; j++) {
        dictRelease(dbs[j].dict);
        dictRelease(dbs[j].expires);
        dictRelease(dbs[j].blocking_keys);
        dictRelease(dbs[j].ready_keys);
        dictRelease(dbs[j].watched_keys);
        listRelease(dbs[j].defrag_later);
    }
}

// Object constructors read the LRU clock, which needs the timer frequency,
// and the eviction policy. For fixtures derived from RestoringTest
// (unit/server_fixture.h), which put all three back.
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
