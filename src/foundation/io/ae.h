#pragma once
// Single-threaded reactor: readiness of descriptors (file events) and timers
// (time events) dispatched to callbacks from the thread that runs the loop.
//
// Descriptors index the loop's arrays directly, so `setsize` bounds the
// descriptor numbers that can be registered, not the count of registrations.
// Nothing here is locked: every call must come from the loop's own thread.
// Other threads wake the loop by writing to a pipe registered as a file event.

#include <cstdint>

#include "foundation/clocks/monotonic.h"

#define AE_OK 0
#define AE_ERR -1

// Interest / readiness bits of a descriptor.
#define AE_NONE 0     // empty slot
#define AE_READABLE 1 // fire when readable
#define AE_WRITABLE 2 // fire when writable
// With AE_BARRIER set the write handler runs before the read handler within one
// pass (used to send a reply before reading more requests of the same peer).
#define AE_BARRIER 4

// Flags of aeProcessEvents.
#define AE_FILE_EVENTS (1 << 0)
#define AE_TIME_EVENTS (1 << 1)
#define AE_ALL_EVENTS (AE_FILE_EVENTS | AE_TIME_EVENTS)
#define AE_DONT_WAIT (1 << 2)
#define AE_CALL_BEFORE_SLEEP (1 << 3)
#define AE_CALL_AFTER_SLEEP (1 << 4)

// A timer callback returns this to end the timer.
#define AE_NOMORE -1
// Id of a timer marked for deletion (freed by a later pass).
#define AE_DELETED_EVENT_ID -1

struct aeEventLoop;

typedef void aeFileProc(struct aeEventLoop *eventLoop, int fd, void *clientData, int mask);
typedef int aeTimeProc(struct aeEventLoop *eventLoop, long long id, void *clientData);
typedef void aeEventFinalizerProc(struct aeEventLoop *eventLoop, void *clientData);
typedef void aeBeforeSleepProc(struct aeEventLoop *eventLoop);

// Registration of one descriptor. One clientData serves both directions.
typedef struct aeFileEvent {
    int mask; // AE_READABLE | AE_WRITABLE | AE_BARRIER, AE_NONE when unused
    aeFileProc *rfileProc;
    aeFileProc *wfileProc;
    void *clientData;
} aeFileEvent;

typedef struct aeTimeEvent {
    long long id;  // AE_DELETED_EVENT_ID once deleted
    monotime when; // due time on the monotonic clock, microseconds
    aeTimeProc *timeProc;
    aeEventFinalizerProc *finalizerProc; // may be NULL
    void *clientData;
    struct aeTimeEvent *prev;
    struct aeTimeEvent *next;
    int refcount; // > 0 while its callback runs; such a timer is never freed
} aeTimeEvent;

// A descriptor that became ready in the current pass.
typedef struct aeFiredEvent {
    int fd;
    int mask; // AE_READABLE and/or AE_WRITABLE
} aeFiredEvent;

typedef struct aeEventLoop {
    int maxfd;   // highest descriptor with a non-empty mask, -1 when none
    int setsize; // descriptors must be below this
    long long timeEventNextId;
    aeFileEvent *events;        // setsize slots, indexed by descriptor
    aeFiredEvent *fired;        // setsize slots, the ready list of one pass
    aeTimeEvent *timeEventHead; // unordered; new timers go to the head
    int stop;
    void *apidata; // backend state
    aeBeforeSleepProc *beforesleep;
    aeBeforeSleepProc *aftersleep;
    int flags; // loop-wide flags; only AE_DONT_WAIT
} aeEventLoop;

// Creates a loop for descriptors 0 .. setsize-1 (selects the monotonic clock
// on first use). NULL when the readiness backend cannot be created or setsize
// is not positive; nothing is leaked then.
aeEventLoop *aeCreateEventLoop(int setsize);
// Closes the backend and frees the loop and every timer (finalizers are NOT
// called).
void aeDeleteEventLoop(aeEventLoop *eventLoop);
// Sets `stop`: aeMain returns after the current pass.
void aeStop(aeEventLoop *eventLoop);

// Adds interest in `mask` for fd. proc becomes the read handler when
// AE_READABLE is in mask and the write handler when AE_WRITABLE is; clientData
// replaces the slot's pointer. AE_ERR with errno ERANGE when fd is not in
// 0 .. setsize-1; AE_ERR (mask unchanged) when the kernel refuses.
int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc, void *clientData);
// Removes interest; removing AE_WRITABLE also removes AE_BARRIER. Never fails;
// descriptors out of range and empty slots are ignored.
void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask);
// The registered mask of fd, 0 when none or out of range.
int aeGetFileEvents(aeEventLoop *eventLoop, int fd);

// Schedules proc after `milliseconds` (negative counts as 0). Returns the new
// timer id. proc returns the next delay in milliseconds or AE_NOMORE.
long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc *proc,
                            void *clientData, aeEventFinalizerProc *finalizerProc);
// Marks the timer deleted (freed, and its finalizer called, by the next pass
// in which it is not running). AE_ERR when no live timer has that id.
int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id);

// Runs one pass: waits for readiness (bounded by the earliest timer), calls
// the sleep hooks as flags ask, dispatches the ready descriptors, then the due
// timers. Returns the number of descriptors and timers handled.
int aeProcessEvents(aeEventLoop *eventLoop, int flags);
// Waits up to `milliseconds` for fd to become ready for `mask` (poll based,
// independent of any loop). Returns the ready mask (an error or hang-up counts
// as writable), 0 on time-out, -1 on error. A handled signal does not end the
// wait early.
int aeWait(int fd, int mask, long long milliseconds);
// Clears `stop` and runs passes (all events, both sleep hooks) until aeStop.
void aeMain(aeEventLoop *eventLoop);
// Name of the readiness backend: "epoll".
const char *aeGetApiName(void);
void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *beforesleep);
void aeSetAfterSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *aftersleep);
int aeGetSetSize(aeEventLoop *eventLoop);
// In a forked child: gives up the registrations inherited from the parent.
// An epoll instance is shared across fork, so every registration the child
// changed would change the parent's; afterwards the loop has no file events
// and a readiness instance of its own (time events are kept). AE_OK, or
// AE_ERR when no new instance could be made: the inherited one is closed
// then and every later registration fails, still without reaching the
// parent.
int aeDetachAfterFork(aeEventLoop *eventLoop);
// Changes the capacity. AE_OK for the same size; AE_ERR (nothing changed) when
// setsize is not above maxfd; registrations are kept.
int aeResizeSetSize(aeEventLoop *eventLoop, int setsize);
// With on non-zero every pass polls without waiting.
void aeSetDontWait(aeEventLoop *eventLoop, int noWait);
