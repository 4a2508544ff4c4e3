#pragma once
// Socket layer of the client library: connects, socket options, waits for
// a connect in progress, and the single reads and writes the blocking and
// asynchronous layers build on. Every failure is recorded in the context's
// err/errstr.

#include <sys/types.h>

#include "tarlink/tarlink.h"

// Options of a TCP or Unix endpoint, as the connect shorthands of the
// blocking and the asynchronous layer build them (defined in tarlink.cpp).
keldoOptions keldoTcpOptions(const char *ip, int port, const char *source_addr, int opts);
keldoOptions keldoUnixOptions(const char *path, int opts);

// Closes fd when open and sets it to -1.
void keldoNetClose(keldoContext *c);
// One receive of at most bufcap bytes: the count, 0 for "try again", or -1
// after recording an error (EOF, time-out or I/O error).
ssize_t keldoNetRead(keldoContext *c, char *buf, size_t bufcap);
// One send of all of obuf: the count, 0 for "try again", or -1 after
// recording an error.
ssize_t keldoNetWrite(keldoContext *c);
// Sets (blocking = 1) or clears the blocking mode; a failure closes fd.
int keldoSetBlocking(keldoContext *c, int blocking);
// Sets TCP_NODELAY; a failure closes fd.
int keldoSetTcpNoDelay(keldoContext *c);
// Enables keep-alive with the given idle time in seconds.
int keldoKeepAlive(keldoContext *c, int interval);
int keldoEnableKeepAlive(keldoContext *c);
// Sets the socket's receive and send time-outs.
int keldoContextSetTimeout(keldoContext *c, const struct timeval tv);
// The same, only for a blocking context (KELDO_ERR otherwise).
int keldoSetTimeout(keldoContext *c, const struct timeval tv);
// Asks whether a connect in progress finished (*completed 1) or is still
// under way (*completed 0); KELDO_ERR (nothing recorded) when it failed.
int keldoCheckConnectDone(keldoContext *c, int *completed);
// Records the socket's pending error (or errno); KELDO_OK when there is none.
int keldoCheckSocketError(keldoContext *c);
// Waits up to msec (-1: no bound) for a connect in progress.
int keldoContextWaitReady(keldoContext *c, long msec);
// Converts a time-out to milliseconds (-1 for none): microseconds rounded
// up, capped at INT_MAX. KELDO_ERR for an invalid time-out.
int keldoContextTimeoutMsec(const struct timeval *tv, long *msec);
int keldoContextConnectTcp(keldoContext *c, const char *addr, int port, const struct timeval *timeout);
int keldoContextConnectBindTcp(keldoContext *c, const char *addr, int port, const struct timeval *timeout,
                               const char *source_addr);
int keldoContextConnectUnix(keldoContext *c, const char *path, const struct timeval *timeout);
// Store a copy of tv as the connect or command time-out.
int keldoContextUpdateConnectTimeout(keldoContext *c, const struct timeval *tv);
int keldoContextUpdateCommandTimeout(keldoContext *c, const struct timeval *tv);
