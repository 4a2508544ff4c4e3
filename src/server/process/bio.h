#pragma once
// Background jobs: three threads, one per job type, each serving its own
// FIFO queue in order. The main thread only appends jobs and reads the
// pending counts; a job touches nothing but what was handed to it.

#include <ctime>

#define BIO_CLOSE_FILE 0 // close(2) of a descriptor
#define BIO_AOF_FSYNC 1  // fsync(2) of the append-only file
#define BIO_LAZY_FREE 2  // run a free function over its arguments
#define BIO_NUM_OPS 3

// A lazy-free job's function; it receives the job's argument array.
typedef void lazy_free_fn(void *args[]);

// Creates the queues and starts the three threads. A thread that cannot be
// created ends the process (status 1). Called once at start-up.
void bioInit(void);
// Queue a close / fsync of fd on its thread.
void bioCreateCloseJob(int fd);
void bioCreateFsyncJob(int fd);
// Queue free_fn over the arg_count pointers that follow (copied into the job).
void bioCreateLazyFreeJob(lazy_free_fn free_fn, int arg_count, ...);
// Queued plus running jobs of the type (read under the type's mutex).
unsigned long long bioPendingJobsOfType(int type);
// When jobs of the type are pending, waits until its thread finished one and
// returns the new pending count; 0 at once when none is pending.
unsigned long long bioWaitStepOfType(int type);
// Cancels and joins every job thread except the calling one.
void bioKillThreads(void);
