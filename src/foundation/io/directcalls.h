#pragma once
// The system calls of the request path, made directly.
//
// Once the process has threads, the C library wraps read, write, writev and
// epoll_wait in its thread-cancellation bookkeeping, two calls around every
// system call. No thread that is cancelled at cancellation points (deferred)
// ever waits in these: the main thread is never cancelled and the I/O
// threads are cancelled asynchronously. Results and errno are those of the
// library calls. The sanitizer build keeps the library calls: it checks
// their buffers.

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
static inline ssize_t sysRead(int fd, void *buf, size_t len) { return read(fd, buf, len); }
static inline ssize_t sysWrite(int fd, const void *buf, size_t len) { return write(fd, buf, len); }
static inline ssize_t sysWritev(int fd, const struct iovec *iov, int iovcnt) {
    return writev(fd, iov, iovcnt);
}
static inline int sysEpollWait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
    return epoll_wait(epfd, events, maxevents, timeout);
}
#else
static inline ssize_t sysRead(int fd, void *buf, size_t len) { return syscall(SYS_read, fd, buf, len); }
static inline ssize_t sysWrite(int fd, const void *buf, size_t len) {
    return syscall(SYS_write, fd, buf, len);
}
static inline ssize_t sysWritev(int fd, const struct iovec *iov, int iovcnt) {
    return syscall(SYS_writev, fd, iov, iovcnt);
}
static inline int sysEpollWait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
    return (int)syscall(SYS_epoll_wait, epfd, events, maxevents, timeout);
}
#endif
