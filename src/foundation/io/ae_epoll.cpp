// Readiness backend of the event loop on Linux epoll (level-triggered).
//
// One epoll registration per descriptor carries both directions, so each
// ready descriptor comes back as one record and fires at most once per pass
// without any merging step.

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/io/ae_api.h"
#include "foundation/io/directcalls.h"
#include "foundation/zmalloc.h"

typedef struct aeApiState {
    int epfd;                   // the epoll descriptor, close-on-exec
    struct epoll_event *events; // setsize result records
} aeApiState;

int aeApiCreate(aeEventLoop *eventLoop) {
    aeApiState *state = (aeApiState *)zmalloc(sizeof(aeApiState));
    state->events = (struct epoll_event *)zmalloc(sizeof(struct epoll_event) * eventLoop->setsize);
    state->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (state->epfd == -1) {
        int saved = errno;
        zfree(state->events);
        zfree(state);
        errno = saved;
        return -1;
    }
    eventLoop->apidata = state;
    return 0;
}

int aeApiResize(aeEventLoop *eventLoop, int setsize) {
    aeApiState *state = (aeApiState *)eventLoop->apidata;
    state->events = (struct epoll_event *)zrealloc(state->events, sizeof(struct epoll_event) * setsize);
    return 0;
}

void aeApiFree(aeEventLoop *eventLoop) {
    aeApiState *state = (aeApiState *)eventLoop->apidata;
    if (!state) return;
    close(state->epfd);
    zfree(state->events);
    zfree(state);
    eventLoop->apidata = nullptr;
}

static uint32_t epollBits(int mask) {
    uint32_t ev = 0;
    if (mask & AE_READABLE) ev |= EPOLLIN;
    if (mask & AE_WRITABLE) ev |= EPOLLOUT;
    return ev;
}

int aeApiAddEvent(aeEventLoop *eventLoop, int fd, int mask) {
    aeApiState *state = (aeApiState *)eventLoop->apidata;
    int oldmask = eventLoop->events[fd].mask & (AE_READABLE | AE_WRITABLE);
    int newmask = (oldmask | mask) & (AE_READABLE | AE_WRITABLE);
    // The barrier bit and repeated registrations need no kernel call.
    if (newmask == oldmask) return 0;
    struct epoll_event ee = {};
    ee.events = epollBits(newmask);
    ee.data.fd = fd;
    int op = oldmask == AE_NONE ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    return epoll_ctl(state->epfd, op, fd, &ee) == -1 ? -1 : 0;
}

void aeApiDelEvent(aeEventLoop *eventLoop, int fd, int delmask) {
    aeApiState *state = (aeApiState *)eventLoop->apidata;
    int oldmask = eventLoop->events[fd].mask & (AE_READABLE | AE_WRITABLE);
    int newmask = oldmask & ~delmask;
    if (newmask == oldmask) return;
    struct epoll_event ee = {};
    ee.events = epollBits(newmask);
    ee.data.fd = fd;
    // Errors are ignored: the descriptor may already be closed, which removed
    // it from the epoll set anyway.
    if (newmask != AE_NONE)
        epoll_ctl(state->epfd, EPOLL_CTL_MOD, fd, &ee);
    else
        epoll_ctl(state->epfd, EPOLL_CTL_DEL, fd, &ee);
}

int aeApiPoll(aeEventLoop *eventLoop, long long timeoutUs) {
    aeApiState *state = (aeApiState *)eventLoop->apidata;
    int timeoutMs;
    if (timeoutUs < 0) {
        timeoutMs = -1;
    } else {
        // Round up: waking a fraction of a millisecond before a timer is due
        // would only make the loop spin until it is.
        long long ms = (timeoutUs + 999) / 1000;
        timeoutMs = ms > INT_MAX ? INT_MAX : (int)ms;
    }
    int retval = sysEpollWait(state->epfd, state->events, eventLoop->setsize, timeoutMs);
    if (retval <= 0) return 0; // time-out, or an error (interruptions included)

    int numevents = 0;
    for (int j = 0; j < retval; j++) {
        struct epoll_event *e = state->events + j;
        int fd = e->data.fd;
        if (fd < 0 || fd >= eventLoop->setsize) continue;
        int interest = eventLoop->events[fd].mask & (AE_READABLE | AE_WRITABLE);
        int mask = 0;
        if (e->events & EPOLLIN) mask |= AE_READABLE;
        if (e->events & EPOLLOUT) mask |= AE_WRITABLE;
        // An error or hang-up wakes whichever direction is registered, so the
        // handler sees it on its next read or write.
        if (e->events & (EPOLLERR | EPOLLHUP)) mask |= AE_READABLE | AE_WRITABLE;
        mask &= interest;
        if (!mask) continue;
        eventLoop->fired[numevents].fd = fd;
        eventLoop->fired[numevents].mask = mask;
        numevents++;
    }
    return numevents;
}

int aeApiReopen(aeEventLoop *eventLoop) {
    aeApiState *state = (aeApiState *)eventLoop->apidata;
    // Closing this descriptor leaves the parent's registrations alone: they
    // belong to the instance, which the parent still holds.
    close(state->epfd);
    state->epfd = epoll_create1(EPOLL_CLOEXEC);
    return state->epfd == -1 ? -1 : 0;
}

const char *aeApiName(void) { return "epoll"; }
