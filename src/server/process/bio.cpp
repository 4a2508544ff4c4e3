// Background-job threads and their queues.

#include "server/process/bio.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "server/net/listeners.h"
#include "server/process/server.h"

static pthread_t bio_threads[BIO_NUM_OPS];
static int bio_thread_started[BIO_NUM_OPS];
static pthread_mutex_t bio_mutex[BIO_NUM_OPS];
static pthread_cond_t bio_newjob_cond[BIO_NUM_OPS];
static pthread_cond_t bio_step_cond[BIO_NUM_OPS];
static list *bio_jobs[BIO_NUM_OPS];
static unsigned long long bio_pending[BIO_NUM_OPS];

static const char *const bio_thread_names[BIO_NUM_OPS] = {"bio_close_file", "bio_aof_fsync", "bio_lazy_free"};

// One queued job. Close and fsync jobs use fd; lazy-free jobs call free_fn
// over the arguments that follow the record.
struct bio_job {
    time_t time;
    int fd;
    lazy_free_fn *free_fn;
    void *free_args[];
};

#define KELDO_THREAD_STACK_SIZE (1024 * 1024 * 4)

static void *bioProcessBackgroundJobs(void *arg);

void bioInit(void) {
    pthread_attr_t attr;
    size_t stacksize;

    for (int j = 0; j < BIO_NUM_OPS; j++) {
        pthread_mutex_init(&bio_mutex[j], NULL);
        pthread_cond_init(&bio_newjob_cond[j], NULL);
        pthread_cond_init(&bio_step_cond[j], NULL);
        bio_jobs[j] = listCreate();
        bio_pending[j] = 0;
    }

    // The default stack may be too small for freeing deep structures.
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &stacksize);
    if (!stacksize) stacksize = 1;
    while (stacksize < KELDO_THREAD_STACK_SIZE) stacksize *= 2;
    pthread_attr_setstacksize(&attr, stacksize);

    for (int j = 0; j < BIO_NUM_OPS; j++) {
        void *arg = (void *)(unsigned long)j;
        if (pthread_create(&bio_threads[j], &attr, bioProcessBackgroundJobs, arg) != 0) {
            serverLog(LL_WARNING, "Fatal: Can't initialize Background Jobs.");
            exit(1);
        }
        bio_thread_started[j] = 1;
    }
    pthread_attr_destroy(&attr);
}

static void bioSubmitJob(int type, bio_job *job) {
    job->time = time(NULL);
    pthread_mutex_lock(&bio_mutex[type]);
    listAddNodeTail(bio_jobs[type], job);
    bio_pending[type]++;
    pthread_cond_signal(&bio_newjob_cond[type]);
    pthread_mutex_unlock(&bio_mutex[type]);
}

void bioCreateLazyFreeJob(lazy_free_fn free_fn, int arg_count, ...) {
    va_list valist;
    bio_job *job = (bio_job *)zmalloc(sizeof(*job) + sizeof(void *) * (size_t)arg_count);
    job->fd = -1;
    job->free_fn = free_fn;
    va_start(valist, arg_count);
    for (int i = 0; i < arg_count; i++) job->free_args[i] = va_arg(valist, void *);
    va_end(valist);
    bioSubmitJob(BIO_LAZY_FREE, job);
}

void bioCreateCloseJob(int fd) {
    bio_job *job = (bio_job *)zmalloc(sizeof(*job));
    job->fd = fd;
    job->free_fn = NULL;
    bioSubmitJob(BIO_CLOSE_FILE, job);
}

void bioCreateFsyncJob(int fd) {
    bio_job *job = (bio_job *)zmalloc(sizeof(*job));
    job->fd = fd;
    job->free_fn = NULL;
    bioSubmitJob(BIO_AOF_FSYNC, job);
}

static void bioRunFsync(int fd) {
    if (fsync(fd) == -1 && errno != EBADF && errno != EINVAL) {
        int last_status = server.aof_bio_fsync_status.load(std::memory_order_relaxed);
        server.aof_bio_fsync_errno.store(errno, std::memory_order_relaxed);
        server.aof_bio_fsync_status.store(C_ERR, std::memory_order_relaxed);
        // One line per failure episode, not one per failed fsync.
        if (last_status == C_OK) serverLog(LL_WARNING, "Fail to fsync the AOF file: %s", strerror(errno));
    } else {
        // EBADF/EINVAL: the main thread closed or reused the descriptor;
        // that is not a disk error.
        server.aof_bio_fsync_status.store(C_OK, std::memory_order_relaxed);
    }
}

// Cancellation cleanup of a thread cancelled inside its wait for jobs.
static void bioUnlockOnCancel(void *mutex) { pthread_mutex_unlock((pthread_mutex_t *)mutex); }

static void *bioProcessBackgroundJobs(void *arg) {
    unsigned long type = (unsigned long)arg;
    if (type >= BIO_NUM_OPS) {
        serverLog(LL_WARNING, "Warning: bio thread started with wrong type %lu", type);
        return NULL;
    }

    pthread_setname_np(pthread_self(), bio_thread_names[type]);
    // CPU affinity from bio_cpulist is not applied on this platform.
    // Cancellable, but only at the points chosen below (deferred): a thread
    // cancelled at an arbitrary instruction could die holding its queue's
    // mutex or the allocator's lock, and the next job queued by the main
    // thread would then wait forever.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, NULL);

    pthread_mutex_lock(&bio_mutex[type]);
    // The watchdog's SIGALRM, and the shutdown signals, reach the main
    // thread only.
    int err = blockMainThreadSignals();
    if (err) serverLog(LL_WARNING, "Warning: can't mask SIGALRM in bio thread: %s", strerror(err));

    while (1) {
        if (listLength(bio_jobs[type]) == 0) {
            // Cancelled while waiting, the thread holds the mutex again:
            // release it on the way out.
            pthread_cleanup_push(bioUnlockOnCancel, &bio_mutex[type]);
            pthread_cond_wait(&bio_newjob_cond[type], &bio_mutex[type]);
            pthread_cleanup_pop(0);
            continue;
        }
        listNode *ln = listFirst(bio_jobs[type]);
        bio_job *job = (bio_job *)ln->value;
        pthread_mutex_unlock(&bio_mutex[type]);
        // Cancelled here, the job stays queued and is never half run.
        pthread_testcancel();

        if (type == BIO_CLOSE_FILE) {
            close(job->fd);
        } else if (type == BIO_AOF_FSYNC) {
            bioRunFsync(job->fd);
        } else {
            job->free_fn(job->free_args);
        }
        zfree(job);

        pthread_mutex_lock(&bio_mutex[type]);
        listDelNode(bio_jobs[type], ln);
        bio_pending[type]--;
        pthread_cond_broadcast(&bio_step_cond[type]);
    }
}

unsigned long long bioPendingJobsOfType(int type) {
    pthread_mutex_lock(&bio_mutex[type]);
    unsigned long long val = bio_pending[type];
    pthread_mutex_unlock(&bio_mutex[type]);
    return val;
}

unsigned long long bioWaitStepOfType(int type) {
    pthread_mutex_lock(&bio_mutex[type]);
    unsigned long long val = bio_pending[type];
    if (val != 0) {
        pthread_cond_wait(&bio_step_cond[type], &bio_mutex[type]);
        val = bio_pending[type];
    }
    pthread_mutex_unlock(&bio_mutex[type]);
    return val;
}

void bioKillThreads(void) {
    for (int j = 0; j < BIO_NUM_OPS; j++) {
        if (!bio_thread_started[j] || pthread_equal(bio_threads[j], pthread_self())) continue;
        if (pthread_cancel(bio_threads[j]) == 0) {
            int err = pthread_join(bio_threads[j], NULL);
            if (err == 0) {
                serverLog(LL_WARNING, "Bio thread for job type #%d terminated", j);
            } else {
                serverLog(LL_WARNING, "Bio thread for job type #%d can not be joined: %s", j, strerror(err));
            }
            bio_thread_started[j] = 0;
        }
    }
}
