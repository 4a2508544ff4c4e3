// Listening sockets, the open-files limit and the signal handlers.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/io/anet.h"
#include "persistence/ksf.h"
#include "server/process/crashreport.h"
#include "server/net/listeners.h"
#include "server/process/proctitle.h"

// Opens, rebinds and closes the listening sockets, fits the descriptor limit to maxclients, and
// installs the signal handlers of the server and its fork children. Listening takes two steps:
// listenToPort fills a socketFds with non-blocking sockets, then createSocketAcceptHandler
// registers them with the event loop. changeBindAddr and changeListenPort repeat both steps at run
// time on the sets kept in the global server record. The shutdown handler normally just logs and
// raises server.shutdown_asap; it ends the process itself on a repeated SIGINT or during loading.
static const char *default_bindaddr[] = {"*", "-::*"};

// C_OK does not promise a listener: when every address is skipped, the set's count simply stays
// where it was.
int listenToPort(int port, socketFds *sfd) {
    char **bindaddr = server.bindaddr;
    int bindaddr_count = server.bindaddr_count;
    if (bindaddr_count == 0) {
        bindaddr = (char **)default_bindaddr;
        bindaddr_count = 2;
    }

    for (int j = 0; j < bindaddr_count; j++) {
        char *addr = bindaddr[j];
        int optional = *addr == '-';
        if (optional) addr++;
        // A full set ends the loop without an error; the remaining addresses are not tried.
        if (sfd->count >= CONFIG_BINDADDR_MAX) break;
        // A colon can only occur in an IPv6 address here, since the port is passed separately, so
        // it selects the address family.
        if (strchr(addr, ':')) {
            sfd->fd[sfd->count] = anetTcp6Server(server.neterr, port, addr, server.tcp_backlog);
        } else {
            sfd->fd[sfd->count] = anetTcpServer(server.neterr, port, addr, server.tcp_backlog);
        }
        if (sfd->fd[sfd->count] == ANET_ERR) {
            // Saved at once, because logging may overwrite errno before the tests below read it.
            int net_errno = errno;
            serverLog(LL_WARNING, "Warning: Could not create server TCP listening socket %s:%d: %s", addr,
                      port, server.neterr);
            // Skipping leaves count unchanged, so the next address reuses this slot and the set
            // stays free of failed entries.
            if (net_errno == EADDRNOTAVAIL && optional) continue;
            // A missing protocol or address family is skipped even for an address without the "-"
            // prefix.
            if (net_errno == ENOPROTOOPT || net_errno == EPROTONOSUPPORT || net_errno == ESOCKTNOSUPPORT ||
                net_errno == EPFNOSUPPORT || net_errno == EAFNOSUPPORT)
                continue;
            closeSocketListeners(sfd);
            return C_ERR;
        }
        anetNonBlock(NULL, sfd->fd[sfd->count]);
        anetCloexec(sfd->fd[sfd->count]);
        sfd->count++;
    }
    return C_OK;
}

// Safe to repeat on the same set, since count drops to 0 and a second call finds nothing to close.
void closeSocketListeners(socketFds *sfd) {
    for (int j = 0; j < sfd->count; j++) {
        if (sfd->fd[j] == -1) continue;
        // The event goes before the descriptor is closed: afterwards the kernel may give the same
        // number to another file. There may be no event loop yet when start-up fails early.
        if (server.el) aeDeleteFileEvent(server.el, sfd->fd[j], AE_READABLE);
        close(sfd->fd[j]);
    }
    sfd->count = 0;
}

int createSocketAcceptHandler(socketFds *sfd, aeFileProc *accept_handler) {
    for (int j = 0; j < sfd->count; j++) {
        if (aeCreateFileEvent(server.el, sfd->fd[j], AE_READABLE, accept_handler, NULL) == AE_ERR) {
            // Walks back from the entry before the failed one, so exactly the events added by this
            // call are removed. The sockets themselves stay open and remain the caller's to close.
            for (j = j - 1; j >= 0; j--) aeDeleteFileEvent(server.el, sfd->fd[j], AE_READABLE);
            return C_ERR;
        }
    }
    return C_OK;
}

// The strings of addrlist are copied, so the caller keeps its own. The list must fit in
// CONFIG_BINDADDR_MAX entries.
int changeBindAddr(sds *addrlist, int addrlist_len) {
    int i;
    int result = C_OK;
    char *prev_bindaddr[CONFIG_BINDADDR_MAX];
    int prev_bindaddr_count;

    // The old sockets close before the new ones open, as the new list may name an address already
    // bound on the same port. The price is a short time without listeners.
    closeSocketListeners(&server.ipfd);
    closeSocketListeners(&server.tlsfd);

    prev_bindaddr_count = server.bindaddr_count;
    // Only the pointers are saved. The old strings stay allocated until the outcome is known, so
    // that a failure can put them back.
    memcpy(prev_bindaddr, server.bindaddr, sizeof(server.bindaddr));
    memset(server.bindaddr, 0, sizeof(server.bindaddr));
    for (i = 0; i < addrlist_len; i++) server.bindaddr[i] = zstrdup(addrlist[i]);
    server.bindaddr_count = addrlist_len;

    if ((server.port != 0 && listenToPort(server.port, &server.ipfd) != C_OK) ||
        (server.tls_port != 0 && listenToPort(server.tls_port, &server.tlsfd) != C_OK)) {
        serverLog(LL_WARNING, "Failed to bind, trying to restore old listening sockets.");
        for (i = 0; i < addrlist_len; i++) zfree(server.bindaddr[i]);
        memcpy(server.bindaddr, prev_bindaddr, sizeof(server.bindaddr));
        server.bindaddr_count = prev_bindaddr_count;
        if ((server.port != 0 && listenToPort(server.port, &server.ipfd) != C_OK) ||
            (server.tls_port != 0 && listenToPort(server.tls_port, &server.tlsfd) != C_OK)) {
            // With neither the new nor the old addresses bound, the server could not be reached,
            // so it stops here.
            serverPanic("Failed to restore old listening sockets.");
        }
        result = C_ERR;
    } else {
        // The new list is in force, so the old strings have no owner left and are released.
        for (i = 0; i < prev_bindaddr_count; i++) zfree(prev_bindaddr[i]);
    }

    // Needed after success and after a restore alike: closing the old sockets removed their
    // events, and listenToPort registers none.
    if (createSocketAcceptHandler(&server.ipfd, acceptTcpHandler) != C_OK)
        serverPanic("Unrecoverable error creating TCP socket accept handler.");
    if (createSocketAcceptHandler(&server.tlsfd, acceptTLSHandler) != C_OK)
        serverPanic("Unrecoverable error creating TLS socket accept handler.");

    if (server.set_proc_title) keldoSetProcTitle(NULL);
    return result;
}

// Works in the opposite order to changeBindAddr: the new sockets are bound and registered in a
// local set first, so a failure leaves the old ones serving without interruption.
int changeListenPort(int port, socketFds *sfd, aeFileProc *accept_handler) {
    socketFds new_sfd = {{0}, 0};

    if (port == 0) {
        closeSocketListeners(sfd);
    } else {
        // Nothing to clean up here, since listenToPort closes the set it was given when it fails.
        if (listenToPort(port, &new_sfd) != C_OK) return C_ERR;
        if (createSocketAcceptHandler(&new_sfd, accept_handler) != C_OK) {
            closeSocketListeners(&new_sfd);
            return C_ERR;
        }
        // Closing must come before the assignment, which overwrites the old descriptors. After it
        // the caller's set owns the new ones.
        closeSocketListeners(sfd);
        *sfd = new_sfd;
    }
    if (server.set_proc_title) keldoSetProcTitle(NULL);
    return C_OK;
}

// Unlike closeSocketListeners, this neither removes events nor resets the counts, so the sets hold
// stale descriptor numbers afterwards and must not be used again.
void closeListeningSockets(int unlink_unix_socket) {
    for (int j = 0; j < server.ipfd.count; j++) close(server.ipfd.fd[j]);
    for (int j = 0; j < server.tlsfd.count; j++) close(server.tlsfd.fd[j]);
    if (server.sofd != -1) close(server.sofd);
    if (server.cluster_enabled)
        for (int j = 0; j < server.cfd.count; j++) close(server.cfd.fd[j]);
    if (unlink_unix_socket && server.unixsocket) {
        serverLog(LL_NOTICE, "Removing the unix socket file.");
        unlink(server.unixsocket);
    }
}

// The kernel's ceiling for the open-files limit: a limit above it is refused
// whatever the process's privileges. 0 when it cannot be read.
static rlim_t openFilesCeiling(void) {
    FILE *fp = fopen("/proc/sys/fs/nr_open", "r");
    if (!fp) return 0;
    unsigned long long ceiling = 0;
    if (fscanf(fp, "%llu", &ceiling) != 1) ceiling = 0;
    fclose(fp);
    return (rlim_t)ceiling;
}

void adjustOpenFilesLimit(void) {
    // 64-bit: maxclients may be as large as UINT_MAX.
    rlim_t maxfiles = (rlim_t)server.maxclients + CONFIG_MIN_RESERVED_FDS;
    struct rlimit limit;

    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        serverLog(LL_WARNING,
                  "Unable to obtain the current NOFILE limit (%s), assuming 1024 and setting the max clients "
                  "configuration accordingly.",
                  strerror(errno));
        // Keeps the reserved descriptors out of the assumed 1024, so clients cannot use up those
        // the server needs for itself.
        server.maxclients = 1024 - CONFIG_MIN_RESERVED_FDS;
        return;
    }
    rlim_t oldlimit = limit.rlim_cur;
    // The limit already covers the clients and the reserve; it is never lowered.
    if (oldlimit >= maxfiles) return;

    rlim_t bestlimit;
    int setrlimit_error = 0;
    // Try the wanted limit, then lower candidates in steps of 16, until one
    // is accepted or we are back at the old limit.
    bestlimit = maxfiles;
    // Candidates above the kernel's ceiling would each be refused (EPERM):
    // go straight to the first one at or below it, in the same steps of 16,
    // instead of trying millions of them one by one for a huge maxclients.
    rlim_t ceiling = openFilesCeiling();
    if (ceiling && bestlimit > ceiling && bestlimit > oldlimit) {
        // Rounds the excess up to whole steps of 16. With a wanted limit of 1000100 and a ceiling
        // of 1000000, (100 + 15) / 16 gives 7 steps, and 1000100 - 112 = 999988 is the first
        // candidate below the ceiling.
        rlim_t steps = (bestlimit - ceiling + 15) / 16;
        // rlim_t is unsigned, so a subtraction below zero would wrap to a huge limit; 0 is used
        // instead and raised to the old limit further down.
        bestlimit = steps * 16 < bestlimit ? bestlimit - steps * 16 : 0;
        // No setrlimit call may follow to set an error, yet the warning below prints one.
        setrlimit_error = EPERM;
    }
    while (bestlimit > oldlimit) {
        rlim_t decr_step = 16;
        limit.rlim_cur = bestlimit;
        limit.rlim_max = bestlimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != -1) break;
        setrlimit_error = errno;
        // Another subtraction would wrap around, so the search falls back to the old limit.
        if (bestlimit < decr_step) {
            bestlimit = oldlimit;
            break;
        }
        bestlimit -= decr_step;
    }
    // The last step can overshoot: from an old limit of 1024, a refused 1030 leads to 1014.
    // Nothing was applied in that case, so 1024 is still in force.
    if (bestlimit < oldlimit) bestlimit = oldlimit;

    if (bestlimit < maxfiles) {
        unsigned int old_maxclients = server.maxclients;
        // maxclients shrinks to what the accepted limit leaves once the reserve is taken off.
        server.maxclients = bestlimit - CONFIG_MIN_RESERVED_FDS;
        if (bestlimit <= CONFIG_MIN_RESERVED_FDS) {
            serverLog(
                LL_WARNING,
                "Your current 'ulimit -n' of %llu is not enough for the server to start. Please increase "
                "your open file limit to at least %llu. Exiting.",
                (unsigned long long)oldlimit, (unsigned long long)maxfiles);
            exit(1);
        }
        serverLog(LL_WARNING, "You requested maxclients of %d requiring at least %llu max file descriptors.",
                  old_maxclients, (unsigned long long)maxfiles);
        serverLog(LL_WARNING, "Server can't set maximum open files to %llu because of OS error: %s.",
                  (unsigned long long)maxfiles, strerror(setrlimit_error));
        serverLog(
            LL_WARNING,
            "Current maximum open files is %llu. maxclients has been reduced to %d to compensate for low "
            "ulimit. If you need higher maxclients increase 'ulimit -n'.",
            (unsigned long long)bestlimit, server.maxclients);
    } else {
        serverLog(LL_NOTICE,
                  "Increased maximum number of open files to %llu (it was originally set to %llu).",
                  (unsigned long long)maxfiles, (unsigned long long)oldlimit);
    }
}

int setOOMScoreAdj(int process_class) {
    if (server.oom_score_adj == OOM_SCORE_ADJ_NO) return C_OK;
    if (process_class == -1) return C_ERR;
    serverAssert(process_class >= 0 && process_class < CONFIG_OOM_COUNT);
    return C_ERR;
}

// ---------------------------------------------------------------------------
// Signals.

void sigShutdownHandler(int sig) {
    const char *msg;
    switch (sig) {
        case SIGINT: msg = "Received SIGINT scheduling shutdown..."; break;
        case SIGTERM: msg = "Received SIGTERM scheduling shutdown..."; break;
        default: msg = "Received shutdown signal, scheduling shutdown...";
    }

    // A second SIGINT while a shutdown is pending ends the process at once.
    // Only async-signal-safe calls here: _exit, never exit.
    if (server.shutdown_asap && sig == SIGINT) {
        serverLogFromHandler(LL_WARNING, "You insist... exiting now.");
        ksfRemoveTempFile(getpid(), 1);
        _exit(1);
    } else if (server.loading) {
        serverLogFromHandler(LL_WARNING, "Received shutdown signal during loading, exiting now.");
        _exit(0);
    }

    serverLogFromHandler(LL_WARNING, msg);
    // Only the flag is set inside the handler; the shutdown work itself does not run in signal
    // context.
    server.shutdown_asap = 1;
}

void setupSignalHandlers(void) {
    struct sigaction act;

    sigemptyset(&act.sa_mask);
    // Without SA_RESTART, a blocking call that one of these signals interrupts can return EINTR.
    act.sa_flags = 0;
    act.sa_handler = sigShutdownHandler;
    sigaction(SIGTERM, &act, NULL);
    sigaction(SIGINT, &act, NULL);

    sigemptyset(&act.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the crash handler ends the process instead of looping. SA_NODEFER leaves the signal
    // unblocked meanwhile, and SA_SIGINFO selects the three-argument handler.
    act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
    act.sa_sigaction = sigsegvHandler;
    if (server.crashlog_enabled) {
        // The first backtrace() loads the unwinder, which allocates. Do it
        // now, so that the crash handler does not allocate for it while the
        // faulting thread may hold an allocator lock.
        void *frame[1];
        backtrace(frame, 1);
        sigaction(SIGSEGV, &act, NULL);
        sigaction(SIGBUS, &act, NULL);
        sigaction(SIGFPE, &act, NULL);
        sigaction(SIGILL, &act, NULL);
        sigaction(SIGABRT, &act, NULL);
    }
}

// Undoes the crash part of setupSignalHandlers, so that a later fault or abort() takes the
// system's default action.
void removeSigSegvHandlers(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &act, NULL);
    sigaction(SIGBUS, &act, NULL);
    sigaction(SIGFPE, &act, NULL);
    sigaction(SIGILL, &act, NULL);
    sigaction(SIGABRT, &act, NULL);
}

void sigKillChildHandler(int sig) {
    (void)sig;
    // A module's child is logged at the quieter level, other children as a warning.
    int level = server.in_fork_child == CHILD_TYPE_MODULE ? LL_VERBOSE : LL_WARNING;
    serverLogFromHandler(level, "Received SIGUSR1 in child, exiting now.");
    exitFromChild(255);
}

void setupChildSignalHandlers(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = sigKillChildHandler;
    sigaction(SIGUSR1, &act, NULL);
}

// Asynchronous cancellation lets pthread_cancel stop the calling thread at any instruction, not
// just at cancellation points, so locks it holds at that moment may stay locked.
void makeThreadKillable(void) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
}

int blockMainThreadSignals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // SIG_BLOCK adds to the calling thread's mask and leaves other blocked signals as they were;
    // threads it creates later inherit the mask.
    return pthread_sigmask(SIG_BLOCK, &set, NULL);
}
