// Event loop: descriptor registrations, timers and the dispatch pass.

#include "foundation/io/ae.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "foundation/io/ae_api.h"
#include "foundation/zmalloc.h"

// Runs a single-threaded event loop: callers register descriptors and timers, and aeMain repeats
// passes of aeProcessEvents until aeStop sets the stop flag. A pass works out how long it may
// sleep, lets the backend wait and fill the fired array, hands each entry to dispatchFired, and
// then runs due timers. The events array, indexed by descriptor, is the shared state: the backend
// reads a slot's mask to know what is already registered, so masks change only after the backend
// call. Callbacks may add or remove registrations during a pass, so dispatch re-reads the slots
// and deleted timers are only marked until a pass can free them.
aeEventLoop *aeCreateEventLoop(int setsize) {
    if (setsize <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The clock must be ready before a timer is created, since due times come from getMonotonicUs.
    monotonicInit();
    aeEventLoop *eventLoop = (aeEventLoop *)zmalloc(sizeof(*eventLoop));
    eventLoop->events = (aeFileEvent *)zmalloc(sizeof(aeFileEvent) * setsize);
    eventLoop->fired = (aeFiredEvent *)zmalloc(sizeof(aeFiredEvent) * setsize);
    eventLoop->setsize = setsize;
    eventLoop->timeEventHead = nullptr;
    eventLoop->timeEventNextId = 0;
    eventLoop->stop = 0;
    eventLoop->maxfd = -1;
    eventLoop->beforesleep = nullptr;
    eventLoop->aftersleep = nullptr;
    eventLoop->flags = 0;
    eventLoop->apidata = nullptr;
    // Empty masks matter from the start: the backend chooses between adding and modifying by the
    // old mask, and the search for maxfd stops at the first non-empty one.
    for (int i = 0; i < setsize; i++) {
        eventLoop->events[i].mask = AE_NONE;
        eventLoop->events[i].rfileProc = nullptr;
        eventLoop->events[i].wfileProc = nullptr;
        eventLoop->events[i].clientData = nullptr;
    }
    // The backend sizes its result array from setsize, so that field has to be filled in before
    // this call.
    if (aeApiCreate(eventLoop) == -1) {
        // Keep the backend's errno for the caller, as the frees may overwrite it.
        int saved = errno;
        zfree(eventLoop->events);
        zfree(eventLoop->fired);
        zfree(eventLoop);
        errno = saved;
        return nullptr;
    }
    return eventLoop;
}

int aeGetSetSize(aeEventLoop *eventLoop) { return eventLoop->setsize; }

void aeSetDontWait(aeEventLoop *eventLoop, int noWait) {
    if (noWait)
        eventLoop->flags |= AE_DONT_WAIT;
    else
        eventLoop->flags &= ~AE_DONT_WAIT;
}

// The loop can shrink only to a size that still covers maxfd: with maxfd 9, a setsize of 10 is
// accepted and 9 is refused.
int aeResizeSetSize(aeEventLoop *eventLoop, int setsize) {
    if (setsize == eventLoop->setsize) return AE_OK;
    if (setsize <= eventLoop->maxfd || setsize <= 0) return AE_ERR;
    if (aeApiResize(eventLoop, setsize) == -1) return AE_ERR;
    // The array may move, so a pointer to a slot taken before a resize is stale. This is why
    // dispatchFired fetches its slot again after a handler returns.
    eventLoop->events = (aeFileEvent *)zrealloc(eventLoop->events, sizeof(aeFileEvent) * setsize);
    eventLoop->fired = (aeFiredEvent *)zrealloc(eventLoop->fired, sizeof(aeFiredEvent) * setsize);
    eventLoop->setsize = setsize;
    // Slots above maxfd are empty, including the ones just added.
    for (int i = eventLoop->maxfd + 1; i < setsize; i++) {
        eventLoop->events[i].mask = AE_NONE;
        eventLoop->events[i].rfileProc = nullptr;
        eventLoop->events[i].wfileProc = nullptr;
        eventLoop->events[i].clientData = nullptr;
    }
    return AE_OK;
}

// Must not be called from a callback of the same loop, because the running pass goes on reading
// the loop after the callback returns. What clientData points to stays with the caller.
void aeDeleteEventLoop(aeEventLoop *eventLoop) {
    aeApiFree(eventLoop);
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te) {
        aeTimeEvent *next = te->next;
        zfree(te);
        te = next;
    }
    zfree(eventLoop);
}

// Only sets a flag that aeMain reads between passes: the remaining handlers and timers of the
// current pass still run.
void aeStop(aeEventLoop *eventLoop) { eventLoop->stop = 1; }

int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc *proc, void *clientData) {
    if (fd < 0 || fd >= eventLoop->setsize) {
        errno = ERANGE;
        return AE_ERR;
    }
    aeFileEvent *fe = &eventLoop->events[fd];
    // Comes before the mask update because the backend compares the request with the old mask. On
    // failure the slot keeps its former handlers and clientData.
    if (aeApiAddEvent(eventLoop, fd, mask) == -1) return AE_ERR;
    fe->mask |= mask;
    if (mask & AE_READABLE) fe->rfileProc = proc;
    if (mask & AE_WRITABLE) fe->wfileProc = proc;
    fe->clientData = clientData;
    // maxfd names a descriptor with a non-empty mask: an empty request leaves
    // the slot empty, and an empty slot is never lowered from again.
    if (fd > eventLoop->maxfd && fe->mask != AE_NONE) eventLoop->maxfd = fd;
    return AE_OK;
}

void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask) {
    if (fd < 0 || fd >= eventLoop->setsize) return;
    aeFileEvent *fe = &eventLoop->events[fd];
    if (fe->mask == AE_NONE) return;
    // The barrier only means something together with write interest.
    if (mask & AE_WRITABLE) mask |= AE_BARRIER;
    // The backend needs the mask as it was before removal to see what is left, so the slot is
    // updated afterwards.
    aeApiDelEvent(eventLoop, fd, mask);
    fe->mask = fe->mask & ~mask;
    if (fd == eventLoop->maxfd && fe->mask == AE_NONE) {
        int j;
        // Look downwards for the next used slot: with 5, 7 and 12 registered, removing 12 makes
        // maxfd 7. If none is left, j ends at -1, the value for an empty loop.
        for (j = eventLoop->maxfd - 1; j >= 0; j--)
            if (eventLoop->events[j].mask != AE_NONE) break;
        eventLoop->maxfd = j;
    }
}

int aeDetachAfterFork(aeEventLoop *eventLoop) {
    // Slots are cleared directly instead of through aeDeleteFileEvent, whose backend call would
    // act on the epoll instance still shared with the parent.
    for (int j = 0; j <= eventLoop->maxfd; j++) {
        eventLoop->events[j].mask = AE_NONE;
        eventLoop->events[j].rfileProc = nullptr;
        eventLoop->events[j].wfileProc = nullptr;
        eventLoop->events[j].clientData = nullptr;
    }
    eventLoop->maxfd = -1;
    return aeApiReopen(eventLoop) == -1 ? AE_ERR : AE_OK;
}

int aeGetFileEvents(aeEventLoop *eventLoop, int fd) {
    if (fd < 0 || fd >= eventLoop->setsize) return 0;
    return eventLoop->events[fd].mask;
}

long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc *proc,
                            void *clientData, aeEventFinalizerProc *finalizerProc) {
    if (milliseconds < 0) milliseconds = 0;
    // Far beyond any real delay, and keeps the due time from wrapping around.
    const long long maxMs = (long long)(UINT64_MAX / 4 / 1000);
    if (milliseconds > maxMs) milliseconds = maxMs;
    aeTimeEvent *te = (aeTimeEvent *)zmalloc(sizeof(*te));
    te->id = eventLoop->timeEventNextId++;
    te->when = getMonotonicUs() + (monotime)milliseconds * 1000;
    te->timeProc = proc;
    te->finalizerProc = finalizerProc;
    te->clientData = clientData;
    te->prev = nullptr;
    te->next = eventLoop->timeEventHead;
    te->refcount = 0;
    if (te->next) te->next->prev = te;
    eventLoop->timeEventHead = te;
    return te->id;
}

// Marking instead of unlinking lets a callback delete its own or another timer while
// processTimeEvents walks the list. The finalizer therefore runs later, not inside this call.
int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id) {
    if (id == AE_DELETED_EVENT_ID) return AE_ERR;
    for (aeTimeEvent *te = eventLoop->timeEventHead; te; te = te->next) {
        if (te->id == id) {
            te->id = AE_DELETED_EVENT_ID;
            return AE_OK;
        }
    }
    return AE_ERR;
}

// Microseconds until the earliest timer is due (0 when already due), or -1
// when there are no timers. Linear scan: the loop holds only a few timers.
static long long usUntilEarliestTimer(aeEventLoop *eventLoop) {
    aeTimeEvent *te = eventLoop->timeEventHead;
    if (te == nullptr) return -1;
    aeTimeEvent *earliest = nullptr;
    for (; te; te = te->next)
        if (!earliest || te->when < earliest->when) earliest = te;
    monotime now = getMonotonicUs();
    // A timer due at 5000 with the clock at 3200 gives 1800 microseconds, which the epoll backend
    // rounds up to 2 ms.
    return now >= earliest->when ? 0 : (long long)(earliest->when - now);
}

// Walks the list once, freeing marked timers and running due ones. The clock is read again after
// each callback, so a timer that falls due during a slow callback can still run if it lies further
// along.
static int processTimeEvents(aeEventLoop *eventLoop) {
    int processed = 0;
    // Timers created from here on (by callbacks) wait for a later pass.
    long long maxId = eventLoop->timeEventNextId - 1;
    monotime now = getMonotonicUs();
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te) {
        if (te->id == AE_DELETED_EVENT_ID) {
            aeTimeEvent *next = te->next;
            // A timer whose callback is still running (a nested pass) stays
            // until that callback has returned.
            if (te->refcount) {
                te = next;
                continue;
            }
            if (te->prev)
                te->prev->next = te->next;
            else
                eventLoop->timeEventHead = te->next;
            if (te->next) te->next->prev = te->prev;
            // The timer is already out of the list here, so the finalizer can create or delete
            // timers without meeting it.
            if (te->finalizerProc) {
                te->finalizerProc(eventLoop, te->clientData);
                now = getMonotonicUs();
            }
            zfree(te);
            te = next;
            continue;
        }
        if (te->id > maxId) {
            te = te->next;
            continue;
        }
        if (te->when <= now) {
            // The count keeps a nested pass from freeing this timer, which is used again once the
            // callback returns.
            te->refcount++;
            int retval = te->timeProc(eventLoop, te->id, te->clientData);
            te->refcount--;
            processed++;
            now = getMonotonicUs();
            if (retval != AE_NOMORE) {
                if (retval < 0) retval = 0;
                // The delay counts from the end of the callback: a timer returning 100 whose
                // callback takes 30 ms starts about every 130 ms. If the callback deleted its own
                // timer, the id stays marked and this new due time has no effect.
                te->when = now + (monotime)retval * 1000;
            } else {
                te->id = AE_DELETED_EVENT_ID;
            }
        }
        // Still linked (refcount held it), so its next pointer is current even
        // if a nested pass unlinked neighbours.
        te = te->next;
    }
    return processed;
}

// Calls the handlers of one ready descriptor. The slot is re-read after every
// call because a handler may change registrations or resize the loop.
static void dispatchFired(aeEventLoop *eventLoop, int fd, int mask) {
    // A handler that ran earlier in this pass may have shrunk the loop below this descriptor.
    if (fd >= eventLoop->setsize) return;
    aeFileEvent *fe = &eventLoop->events[fd];
    int fired = 0;
    // Barrier: write first, so a reply goes out before more input is read.
    int invert = fe->mask & AE_BARRIER;

    // Testing the current mask as well as the ready mask skips a direction that an earlier handler
    // has unregistered.
    if (!invert && (fe->mask & mask & AE_READABLE)) {
        fe->rfileProc(eventLoop, fd, fe->clientData, mask);
        fired++;
        if (fd >= eventLoop->setsize) return;
        fe = &eventLoop->events[fd];
    }
    if (fe->mask & mask & AE_WRITABLE) {
        // A handler registered for both directions runs once per pass, since the mask it receives
        // already names both.
        if (!fired || fe->wfileProc != fe->rfileProc) {
            fe->wfileProc(eventLoop, fd, fe->clientData, mask);
            fired++;
        }
    }
    // Uses the barrier as it was before the write handler ran. That handler may remove its write
    // interest, which also clears AE_BARRIER, and the pending read must still be delivered.
    if (invert) {
        if (fd >= eventLoop->setsize) return;
        fe = &eventLoop->events[fd];
        if ((fe->mask & mask & AE_READABLE) && (!fired || fe->wfileProc != fe->rfileProc)) {
            fe->rfileProc(eventLoop, fd, fe->clientData, mask);
            fired++;
        }
    }
}

int aeProcessEvents(aeEventLoop *eventLoop, int flags) {
    int processed = 0;
    if (!(flags & AE_TIME_EVENTS) && !(flags & AE_FILE_EVENTS)) return 0;

    // With no descriptors registered, the poll still serves as the sleep until the next timer. It
    // is skipped, together with both hooks, when there is nothing to watch and no wait is wanted.
    if (eventLoop->maxfd != -1 || ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT))) {
        long long waitUs = -1; // no bound
        if ((flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT)) waitUs = usUntilEarliestTimer(eventLoop);
        if (waitUs < 0 && (flags & AE_DONT_WAIT)) waitUs = 0;
        // The loop-wide flag overrides the timer bound, so the poll returns at once.
        if (eventLoop->flags & AE_DONT_WAIT) waitUs = 0;

        // The wait is already fixed at this point, so a timer created by the hook does not shorten
        // it.
        if (eventLoop->beforesleep != nullptr && (flags & AE_CALL_BEFORE_SLEEP))
            eventLoop->beforesleep(eventLoop);

        int numevents = aeApiPoll(eventLoop, waitUs);

        if (eventLoop->aftersleep != nullptr && (flags & AE_CALL_AFTER_SLEEP))
            eventLoop->aftersleep(eventLoop);

        // The array and setsize are read anew each round because a handler may resize the loop.
        // The entry is copied out before its handlers run.
        for (int j = 0; j < numevents && j < eventLoop->setsize; j++) {
            int fd = eventLoop->fired[j].fd;
            int mask = eventLoop->fired[j].mask;
            dispatchFired(eventLoop, fd, mask);
            processed++;
        }
    }
    if (flags & AE_TIME_EVENTS) processed += processTimeEvents(eventLoop);
    return processed;
}

int aeWait(int fd, int mask, long long milliseconds) {
    struct pollfd pfd = {};
    pfd.fd = fd;
    if (mask & AE_READABLE) pfd.events |= POLLIN;
    if (mask & AE_WRITABLE) pfd.events |= POLLOUT;
    // A signal handled meanwhile (the script watcher's, say) does not end
    // the wait: it goes on for the time left.
    monotime start = getMonotonicUs();
    int retval;
    while (true) {
        long long left = milliseconds;
        if (milliseconds >= 0) {
            // For a wait of 500 ms interrupted after 200, the next poll gets 300. A negative limit
            // skips this and waits without bound.
            left -= (long long)((getMonotonicUs() - start) / 1000);
            if (left < 0) left = 0;
        }
        int timeout = left < 0 ? -1 : (left > INT_MAX ? INT_MAX : (int)left);
        retval = poll(&pfd, 1, timeout);
        if (retval != -1 || errno != EINTR) break;
    }
    if (retval == 1) {
        if (pfd.revents & POLLNVAL) {
            // Not an open descriptor: an error, not a time-out.
            errno = EBADF;
            return -1;
        }
        int retmask = 0;
        if (pfd.revents & POLLIN) retmask |= AE_READABLE;
        if (pfd.revents & POLLOUT) retmask |= AE_WRITABLE;
        if (pfd.revents & POLLERR) retmask |= AE_WRITABLE;
        if (pfd.revents & POLLHUP) retmask |= AE_WRITABLE;
        return retmask;
    }
    // Either 0 for a time-out or -1 with errno from poll.
    return retval;
}

void aeMain(aeEventLoop *eventLoop) {
    // Cleared on entry, so an aeStop made before aeMain does not prevent the loop from running.
    eventLoop->stop = 0;
    while (!eventLoop->stop)
        aeProcessEvents(eventLoop, AE_ALL_EVENTS | AE_CALL_BEFORE_SLEEP | AE_CALL_AFTER_SLEEP);
}

const char *aeGetApiName(void) { return aeApiName(); }

void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *beforesleep) {
    eventLoop->beforesleep = beforesleep;
}

void aeSetAfterSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc *aftersleep) {
    eventLoop->aftersleep = aftersleep;
}
