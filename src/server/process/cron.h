#pragma once
// The periodic timer's helpers, the instantaneous metrics, the cron that
// runs during long blocking operations, and the fork routine with the
// bookkeeping of child processes. serverCron, beforeSleep and afterSleep
// themselves are declared with the start-up functions (server/startup.h).
//
// Main thread only; a fork child never returns into the timer.

#include <cstddef>

#include "server/process/server.h"

// Exit status of a child stopped with SIGUSR1 by its parent.
#define SERVER_CHILD_NOERROR_RETVAL 255
// Seconds to wait after a failed background save before trying again.
#define CONFIG_BGSAVE_RETRY_DELAY 5
// Most databases the database cron visits per run.
#define CRON_DBS_PER_CALL 16
#define CLIENTS_CRON_MIN_ITERATIONS 5
// Master link: pending-query buffers above this are trimmed when half empty.
#define LIMIT_PENDING_QUERYBUF (4 * 1024 * 1024)

// The timer frequency for this many clients: config_hz doubled while more
// than MAX_CLIENTS_PER_CLOCK_TICK clients fall on one run, at most 500.
int computeDynamicHz(int config_hz, unsigned long numclients);
void clientsCron(void);
void databasesCron(void);
void cronUpdateMemoryStats(void);
// Exit code (-1 when killed) and terminating signal (0 when it exited) of a
// wait status; an exit with 255 counts as SIGUSR1 with exit code 1.
void decodeChildExitStatus(int statloc, int *exitcode, int *bysignal);
// Reaps one finished child (non-blocking) and runs its done handler.
void checkChildrenDone(void);
int clientsCronResizeQueryBuffer(client *c);
int clientsCronTrackExpansiveClients(client *c, int time_idx);
int clientsCronTrackClientsMemUsage(client *c);
// Largest input and output buffers seen over the last 8 seconds.
void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage);

// Samples a metric: the rate since the last sample, on the monotonic clock.
void trackInstantaneousMetric(int metric, long long current_reading);
// All samples 0, sampling restarts now.
void resetInstantaneousMetrics(void);
long long getInstantaneousMetric(int metric);

void blockingOperationStarts(void);
void blockingOperationEnds(void);
void whileBlockedCron(void);

// pid in the parent, 0 in the child, -1 on failure or when an exclusive
// child already runs.
int keldoFork(int purpose);
int hasActiveChildProcess(void);
int isMutuallyExclusiveChildType(int type);
int allPersistenceDisabled(void);
void resetChildState(void);
// "KSF", "AOF", "LDB", "MODULE" or "Unknown".
const char *strChildType(int type);
void sendChildCowInfo(int info_type, const char *pname);
void sendChildInfo(int info_type, size_t keys, const char *pname);
// Keys in all databases.
long long dbTotalServerKeyCount(void);
