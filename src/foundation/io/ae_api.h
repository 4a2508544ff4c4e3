#pragma once
// Interface between the event loop and its readiness backend (ae_epoll.cpp).
// Private to the loop; nothing else includes this.

#include "foundation/io/ae.h"

// Creates the backend state in eventLoop->apidata. 0, or -1 (nothing kept).
int aeApiCreate(aeEventLoop *eventLoop);
// Resizes the backend's result array for a new setsize. 0 or -1.
int aeApiResize(aeEventLoop *eventLoop, int setsize);
void aeApiFree(aeEventLoop *eventLoop);
// Adds interest in mask (AE_READABLE/AE_WRITABLE bits) for fd on top of the
// slot's current mask. 0, or -1 with errno from the kernel.
int aeApiAddEvent(aeEventLoop *eventLoop, int fd, int mask);
// Removes interest in delmask; the slot still holds the mask before removal.
void aeApiDelEvent(aeEventLoop *eventLoop, int fd, int delmask);
// Waits up to timeoutUs microseconds (-1: no bound, 0: no wait) and fills
// eventLoop->fired; returns the number of entries (0 on error or time-out).
int aeApiPoll(aeEventLoop *eventLoop, long long timeoutUs);
// Drops the backend's readiness instance (a forked child's copy of its
// parent's) for a new, empty one. 0, or -1 with errno (the old one is
// closed either way and later calls fail).
int aeApiReopen(aeEventLoop *eventLoop);
const char *aeApiName(void);
