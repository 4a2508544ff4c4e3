#pragma once
// Synchronous, time-bounded I/O on a descriptor, for code that must finish a
// short exchange without the event loop (blocking connects, handshakes, a
// pipe to a child). The descriptor is normally non-blocking; the routines wait
// for readiness between attempts. Time-outs are in milliseconds; on time-out
// they return -1 with errno ETIMEDOUT. Signal handlers that interrupt a wait
// or a read or write do not end the routines before their time-out.

#include <sys/types.h>

// Writes all `size` bytes. Returns size, or -1 (errno from write, or
// ETIMEDOUT when `timeout` ms passed first).
ssize_t syncWrite(int fd, char *ptr, ssize_t size, long long timeout);

// Reads exactly `size` bytes. size 0 returns 0 without touching fd. Returns
// size, or -1 on error, time-out (ETIMEDOUT) or end of stream (errno left as
// it was).
ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout);

// Reads one line, byte by byte, into ptr (size >= 1), NUL-terminated. Stops at
// a newline (not stored; a carriage return just before it is replaced by the
// NUL) and returns the count of bytes stored before the newline, carriage
// return included: "+OK\r\n" gives 4 and "+OK". A line that fills the buffer
// returns size - 1 and leaves the rest unread. The whole line must arrive
// within `timeout` ms; -1 on time-out (ETIMEDOUT), error or end of stream.
ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout);
