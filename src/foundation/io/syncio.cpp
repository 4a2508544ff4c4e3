// Synchronous, time-bounded I/O on a descriptor.

#include "foundation/io/syncio.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/io/ae.h"
#include "foundation/clocks/monotonic.h"

// Shortest wait between two attempts, in milliseconds.
#define SYNCIO__RESOLUTION 10

// Milliseconds since `start`. The monotonic clock keeps the time-outs right
// when the wall clock is changed.
static long long elapsedMs(monotime start) { return (long long)((getMonotonicUs() - start) / 1000); }

// Moves all `size` bytes with one write (mask AE_WRITABLE) or read
// (AE_READABLE) per try, waiting for the descriptor between tries, at least
// SYNCIO__RESOLUTION ms each time. Returns size, or -1 on a failure other
// than EAGAIN, at the end of stream (reads) or with errno ETIMEDOUT when
// `timeout` ms have passed. A try that a signal handler interrupted (EINTR:
// a blocking descriptor with a socket time-out) counts as one that could not
// move anything yet.
static ssize_t syncTransfer(int fd, char *ptr, ssize_t size, long long timeout, int mask) {
    const ssize_t total = size;
    long long remaining = timeout;
    monotime start = getMonotonicUs();

    while (true) {
        long long wait = remaining > SYNCIO__RESOLUTION ? remaining : SYNCIO__RESOLUTION;
        ssize_t n = (mask == AE_WRITABLE) ? write(fd, ptr, size) : read(fd, ptr, size);
        if (n == 0 && mask == AE_READABLE) return -1; // end of stream before all bytes came
        if (n == -1) {
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else {
            ptr += n;
            size -= n;
        }
        if (size == 0) return total;

        aeWait(fd, mask, wait);
        long long elapsed = elapsedMs(start);
        if (elapsed >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
        remaining = timeout - elapsed;
    }
}

ssize_t syncWrite(int fd, char *ptr, ssize_t size, long long timeout) {
    return syncTransfer(fd, ptr, size, timeout, AE_WRITABLE);
}

ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout) {
    if (size == 0) return 0;
    return syncTransfer(fd, ptr, size, timeout, AE_READABLE);
}

ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout) {
    ssize_t nread = 0;
    monotime start = getMonotonicUs();

    if (size < 1) { // not even room for the NUL
        errno = EINVAL;
        return -1;
    }
    size--;
    *ptr = '\0'; // terminated even when nothing is stored
    while (size) {
        // One deadline for the whole line: a peer trickling bytes cannot hold
        // the caller longer than the time-out.
        long long remaining = timeout - elapsedMs(start);
        if (nread > 0 && remaining <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        char c;
        if (syncRead(fd, &c, 1, remaining) == -1) return -1;
        if (c == '\n') {
            *ptr = '\0';
            if (nread && *(ptr - 1) == '\r') *(ptr - 1) = '\0';
            return nread;
        }
        *ptr++ = c;
        *ptr = '\0';
        nread++;
        size--;
    }
    return nread;
}
