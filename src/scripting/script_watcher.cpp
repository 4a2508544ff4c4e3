// The time limit's watcher: a thread that interrupts the main thread while a
// script runs past its limit, so that the time-limit hook runs at the
// script's next instruction however long one instruction or one library
// call takes.
//
// The count hook alone runs after a number of instructions; an instruction
// whose cost grows with its operands (comparing or converting a long string,
// a full collection, `next` over a long empty array) can make that number
// last minutes. So, past the limit and then every kWatchPeriodMs while the
// same run goes on, the watcher sends kWatchSignal to the main thread; its
// handler arms the hook of the running interpreter thread with a count of 1
// (lua_sethook is safe to call from a signal handler: it only stores the
// hook's fields), and the hook, once run, goes back to its usual count.
//
// What crosses threads is one atomic, the watched run's deadline, which the
// main thread stores at the start and the end of a run (no system call per
// run). A late signal is harmless: the handler arms nothing once the run is
// over, and a hook armed early finds the run under its limit.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <time.h>

#include "foundation/clocks/monotonic.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/process/server.h"

// The main thread's interruption. SIGALRM belongs to the watchdog; SIGURG is
// otherwise unused here (no socket asks for out-of-band notice) and is
// ignored by default, so a stray one does nothing anywhere.
static const int kWatchSignal = SIGURG;
// Period of the watcher's look at the run, and of its signals past the
// limit.
static const long kWatchPeriodMs = 100;

// The deadline of the watched run (monotonic µs), 0 when none. Written by
// the main thread, read by the watcher.
static std::atomic<monotime> watch_deadline{0};
static pthread_t watch_main_thread;
static int watcher_started = 0;

// The handler's view of the run, main thread only: the interpreter whose
// running thread gets the hook, and the hook. NULL outside a watched run.
static lua_State *volatile watch_lua = NULL;
static volatile lua_Hook watch_hook = NULL;

static void luaWatchSignalHandler(int sig) {
    (void)sig;
    int saved_errno = errno;
    lua_State *lua = watch_lua;
    if (lua) lua_sethook(lua_runningthread(lua), watch_hook, LUA_MASKCOUNT, 1);
    errno = saved_errno;
}

static void *luaWatcherMain(void *arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "lua_watch");
    // Every signal the process gets is the main thread's (the watchdog's
    // SIGALRM above all: it reports the stack it interrupts).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);

    struct timespec period;
    period.tv_sec = 0;
    period.tv_nsec = kWatchPeriodMs * 1000000L;
    while (true) {
        nanosleep(&period, NULL);
        monotime deadline = watch_deadline.load(std::memory_order_relaxed);
        if (deadline != 0 && getMonotonicUs() >= deadline) pthread_kill(watch_main_thread, kWatchSignal);
    }
    return NULL;
}

void scriptingStartWatcher(void) {
    if (watcher_started) return;
    watch_main_thread = pthread_self();

    // SA_RESTART: calls that can be restarted are. The main thread's others
    // go on for the time they have left (poll, sleeps, reads and writes on
    // a socket with a time-out) or treat an interruption as an empty wait
    // (epoll_wait).
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    act.sa_handler = luaWatchSignalHandler;
    sigaction(kWatchSignal, &act, NULL);

    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&thread, &attr, luaWatcherMain, NULL);
    pthread_attr_destroy(&attr);
    if (err) {
        serverLog(LL_WARNING, "Warning: can't start the script time-limit watcher: %s", strerror(err));
        return;
    }
    watcher_started = 1;
}

void luaWatchRun(lua_State *lua, lua_Hook hook, monotime start, long long limit_ms) {
    watch_hook = hook;
    watch_lua = lua;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    monotime deadline;
    if (limit_ms < 0 || __builtin_mul_overflow((monotime)limit_ms, (monotime)1000, &deadline) ||
        __builtin_add_overflow(deadline, start, &deadline))
        deadline = UINT64_MAX; // never in this process's life
    watch_deadline.store(deadline, std::memory_order_relaxed);
}

void luaUnwatchRun(void) {
    watch_deadline.store(0, std::memory_order_relaxed);
    watch_lua = NULL;
    // The handler arms nothing from here on: the caller may remove the hook.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
