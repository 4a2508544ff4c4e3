// Crash report: stack trace, registers, the code around the crash address,
// INFO, the client list, the current client and the fatal-signal handler.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include "server/process/crashreport.h"
#include "foundation/io/connection.h"
#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "modules/module.h"
#include "server/net/client.h"
#include "server/process/info.h"
#include "server/net/listeners.h"
#include "server/net/iothreads.h"
#include "server/net/networking.h"
#include "server/objects/object.h"
#include "server/process/bio.h"

void logStackTrace(void *eip, int skip) {
    int fd = openDirectLogFiledes();
    if (fd == -1) return;

    void *trace[100];
    int trace_size = backtrace(trace, 100);
    const char *msg = "\n------ STACK TRACE ------\n";
    if (write(fd, msg, strlen(msg)) == -1) { /* nothing to do */
    }
    if (eip) {
        msg = "EIP:\n";
        if (write(fd, msg, strlen(msg)) == -1) { /* nothing to do */
        }
        backtrace_symbols_fd(&eip, 1, fd);
    }
    msg = "\nBacktrace:\n";
    if (write(fd, msg, strlen(msg)) == -1) { /* nothing to do */
    }
    int first = skip + 1;
    if (first < trace_size) backtrace_symbols_fd(trace + first, trace_size - first, fd);
    closeDirectLogFiledes(fd);
}

void logCurrentClient(void) {
    client *cc = server.current_client;
    if (cc == NULL) return;

    serverLogRaw(LL_WARNING | LL_RAW, "\n------ CURRENT CLIENT INFO ------\n");
    sds client = clientLogDescription(cc);
    serverLogRaw(LL_WARNING | LL_RAW, client);
    serverLogRaw(LL_WARNING | LL_RAW, "\n");
    sdsfree(client);

    // The vector as received, so redacted arguments stay redacted.
    int argc = cc->original_argv ? cc->original_argc : cc->argc;
    robj **argv = cc->original_argv ? cc->original_argv : cc->argv;
    for (int j = 0; j < argc; j++) {
        robj *decoded = getDecodedObject(argv[j]);
        sds line = sdscatprintf(sdsempty(), "argv[%d]: '%s'\n", j, (char *)decoded->ptr);
        serverLogRaw(LL_WARNING | LL_RAW, line);
        sdsfree(line);
        decrRefCount(decoded);
    }

    if (cc->argc >= 2 && cc->db && cc->db->dict) {
        robj *key = getDecodedObject(cc->argv[1]);
        dictEntry *de = dictFind(cc->db->dict, key->ptr);
        if (de) {
            robj *val = (robj *)dictGetVal(de);
            serverLog(LL_WARNING, "key '%s' found in DB containing the following object:", (char *)key->ptr);
            logObjectContext(val);
        }
        decrRefCount(key);
    }
}

void printCrashReport(void) {
    // INFO and the client list read the runtime that initServer builds; a
    // process that never built it (a tool, a test) has neither.
    if (server.db != NULL && server.clients != NULL) {
        serverLogRaw(LL_WARNING | LL_RAW, "\n------ INFO OUTPUT ------\n");
        sds infostring = genKeldoInfoString("all");
        serverLogRaw(LL_WARNING | LL_RAW, infostring);
        sdsfree(infostring);

        serverLogRaw(LL_WARNING | LL_RAW, "\n------ CLIENT LIST OUTPUT ------\n");
        listIter li;
        listNode *ln;
        listRewind(server.clients, &li);
        while ((ln = listNext(&li)) != NULL) {
            sds line = clientLogDescription((client *)listNodeValue(ln));
            line = sdscatlen(line, "\n", 1);
            serverLogRaw(LL_WARNING | LL_RAW, line);
            sdsfree(line);
        }
    }

    logCurrentClient();

    serverLogRaw(LL_WARNING | LL_RAW, "\n------ MODULES INFO OUTPUT ------\n");
    sds modules = modulesCollectInfo(sdsempty(), NULL, 1, 0);
    serverLogRaw(LL_WARNING | LL_RAW, modules);
    sdsfree(modules);
}

void logClientContext(const client *c) {
    char conninfo[32];
    serverLog(LL_WARNING, "client->flags = %llu", (unsigned long long)c->flags);
    serverLog(LL_WARNING, "client->conn = %s", connGetInfo(c->conn, conninfo, sizeof(conninfo)));
    int argc = c->original_argv ? c->original_argc : c->argc;
    robj **argv = c->original_argv ? c->original_argv : c->argv;
    serverLog(LL_WARNING, "client->argc = %d", argc);
    for (int j = 0; j < argc; j++) {
        char buf[128];
        const char *arg;
        if (argv[j]->type == OBJ_STRING && sdsEncodedObject(argv[j])) {
            arg = (const char *)argv[j]->ptr;
        } else {
            snprintf(buf, sizeof(buf), "Object type: %u, encoding: %u", (unsigned)argv[j]->type,
                     (unsigned)argv[j]->encoding);
            arg = buf;
        }
        serverLog(LL_WARNING, "client->argv[%d] = \"%s\" (refcount: %d)", j, arg, argv[j]->refcount);
    }
}

void logObjectContext(const keldoObject *o) {
    serverLog(LL_WARNING, "Object type: %d", (int)o->type);
    serverLog(LL_WARNING, "Object encoding: %d", (int)o->encoding);
    serverLog(LL_WARNING, "Object refcount: %d", o->refcount);
}

// Stands in for the instruction pointer while the backtrace is taken after
// a call through a bad function pointer.
void invalidFunctionWasCalled(void) {}

static void setInstructionPointer(ucontext_t *uc, void *eip) {
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RIP] = (greg_t)eip;
#elif defined(__aarch64__)
    uc->uc_mcontext.pc = (unsigned long)eip;
#else
    (void)uc;
    (void)eip;
#endif
}

void *getInstructionPointer(ucontext_t *uc) {
#if defined(__x86_64__)
    return (void *)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (void *)uc->uc_mcontext.pc;
#else
    (void)uc;
    return NULL;
#endif
}

// True when len bytes at p can be read: a pipe reports EFAULT for an
// unmapped source instead of faulting, so a garbage stack pointer does not
// end the report early. Only pipe, write, read and close: safe here.
static int addressRangeReadable(const void *p, size_t len) {
    int fds[2];
    if (pipe(fds) == -1) return 0;
    int ok = 1;
    while (ok && len > 0) {
        size_t chunk = len < 4096 ? len : 4096;
        ssize_t n = write(fds[1], p, chunk);
        if (n <= 0) {
            ok = 0;
            break;
        }
        char sink[4096];
        if (read(fds[0], sink, (size_t)n) != n) ok = 0;
        p = (const char *)p + n;
        len -= (size_t)n;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

void logStackContent(void **sp) {
    if (!addressRangeReadable(sp, sizeof(void *) * 16)) {
        serverLog(LL_WARNING, "(%016lx) -> stack not readable", (unsigned long)(uintptr_t)sp);
        return;
    }
    for (int i = 15; i >= 0; i--) {
        unsigned long addr = (unsigned long)(uintptr_t)(sp + i);
        unsigned long val = (unsigned long)(uintptr_t)sp[i];
        serverLog(LL_WARNING, "(%016lx) -> %016lx", addr, val);
    }
}

void logRegisters(ucontext_t *uc) {
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ REGISTERS ------\n");
#if defined(__x86_64__) && defined(__linux__)
    const greg_t *r = uc->uc_mcontext.gregs;
    // CS, GS and FS share one word: 16 bits each, in that order.
    unsigned long csgsfs = (unsigned long)r[REG_CSGSFS];
    serverLog(
        LL_WARNING,
        "\nRAX:%016lx RBX:%016lx\nRCX:%016lx RDX:%016lx\nRDI:%016lx RSI:%016lx\nRBP:%016lx RSP:%016lx\nR8 "
        ":%016lx R9 :%016lx\nR10:%016lx R11:%016lx\nR12:%016lx R13:%016lx\nR14:%016lx R15:%016lx\nRIP:%016lx "
        "EFL:%016lx\nCS :%016lx FS:%016lx  GS:%016lx",
        (unsigned long)r[REG_RAX], (unsigned long)r[REG_RBX], (unsigned long)r[REG_RCX],
        (unsigned long)r[REG_RDX], (unsigned long)r[REG_RDI], (unsigned long)r[REG_RSI],
        (unsigned long)r[REG_RBP], (unsigned long)r[REG_RSP], (unsigned long)r[REG_R8],
        (unsigned long)r[REG_R9], (unsigned long)r[REG_R10], (unsigned long)r[REG_R11],
        (unsigned long)r[REG_R12], (unsigned long)r[REG_R13], (unsigned long)r[REG_R14],
        (unsigned long)r[REG_R15], (unsigned long)r[REG_RIP], (unsigned long)r[REG_EFL], csgsfs & 0xffff,
        (csgsfs >> 32) & 0xffff, (csgsfs >> 16) & 0xffff);
    logStackContent((void **)r[REG_RSP]);
#else
    (void)uc;
    serverLog(LL_WARNING, "  Dumping of registers not supported for this OS/arch");
#endif
}

void dumpX86Calls(void *addr, size_t len) {
    // Targets already printed, by their low byte.
    unsigned long remembered[256] = {0};
    unsigned char *p = (unsigned char *)addr;
    for (size_t j = 0; j + 4 < len; j++) {
        if (p[j] != 0xE8) continue; // a relative call
        int32_t disp;
        memcpy(&disp, p + j + 1, sizeof(disp));
        unsigned long target = (unsigned long)(uintptr_t)(p + j + 5) + (unsigned long)(long)disp;
        Dl_info info;
        if (dladdr((void *)target, &info) == 0 || info.dli_sname == NULL) continue;
        if (remembered[target & 0xff] != target) {
            printf("Function at 0x%lx is %s\n", target, info.dli_sname);
            remembered[target & 0xff] = target;
        }
        j += 4;
    }
    fflush(stdout);
}

void dumpCodeAroundEIP(void *eip) {
    Dl_info info;
    if (dladdr(eip, &info) == 0 || info.dli_sname == NULL) return;
    serverLog(
        LL_WARNING | LL_RAW,
        "\n------ DUMPING CODE AROUND EIP ------\nSymbol: %s (base: %p)\nModule: %s (base %p)\n$ xxd -r -p "
        "/tmp/dump.hex /tmp/dump.bin\n$ objdump --adjust-vma=%p -D -b binary -m i386:x86-64 "
        "/tmp/dump.bin\n------\n",
        info.dli_sname, info.dli_saddr, info.dli_fname, info.dli_fbase, info.dli_saddr);
    uintptr_t start = (uintptr_t)info.dli_saddr, at = (uintptr_t)eip;
    if (at < start || at - start >= 8192) return;
    uintptr_t pagesize = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t next_page = (at & ~(pagesize - 1)) + pagesize;
    uintptr_t end = at + 128 < next_page ? at + 128 : next_page;
    size_t len = (size_t)(end - start);
    if (!addressRangeReadable((void *)start, len)) return;
    serverLogHexDump(LL_WARNING, "dump of function", (void *)start, len);
    dumpX86Calls((void *)start, len);
}

void killThreads(void) {
    if (!pthread_equal(pthread_self(), server.main_thread_id)) {
        if (pthread_cancel(server.main_thread_id) == 0) {
            int err = pthread_join(server.main_thread_id, NULL);
            if (err != 0)
                serverLog(LL_WARNING, "main thread can not be joined: %s", strerror(err));
            else
                serverLog(LL_WARNING, "main thread terminated");
        }
    }
    bioKillThreads();
    killIOThreads();
}

// The fatal signal that started the report being written, for the watchdog
// alarm below.
static volatile sig_atomic_t crashSignal = 0;

// The report did not finish in time (it may wait forever on a lock the
// crashed code held, inside the allocator say, or on a log destination that
// no longer takes bytes): end the process now, by the crash signal itself.
static void crashReportTimeoutHandler(int sig) {
    (void)sig;
    int fatal = crashSignal ? (int)crashSignal : SIGABRT;
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = SIG_DFL;
    sigaction(fatal, &act, NULL);
    // Unblocked for this thread, so the default action runs at once.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, fatal);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    kill(getpid(), fatal);
    raise(fatal);
    _exit(1);
}

// Arms the alarm that ends the process should the report hang. Whatever
// handler SIGALRM had (the watchdog's) is replaced: the process is ending.
static void armCrashReportTimeout(int sig) {
    crashSignal = sig;
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER;
    act.sa_handler = crashReportTimeoutHandler;
    sigaction(SIGALRM, &act, NULL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    alarm(CRASH_REPORT_TIMEOUT_SECONDS);
}

void sigsegvHandler(int sig, siginfo_t *info, void *secret) {
    ucontext_t *uc = (ucontext_t *)secret;
    // Before anything that may take a lock: the process must always die and
    // give its port back.
    armCrashReportTimeout(sig);
    bugReportStart();
    serverLog(LL_WARNING, "Keldo %s crashed by signal: %d, si_code: %d", KELDO_VERSION, sig, info->si_code);
    if (sig == SIGSEGV || sig == SIGBUS) serverLog(LL_WARNING, "Accessing address: %p", info->si_addr);
    if (info->si_code == SI_USER && info->si_pid != -1)
        serverLog(LL_WARNING, "Killed by PID: %ld, UID: %d", (long)info->si_pid, (int)info->si_uid);
    void *eip = getInstructionPointer(uc);
    if (eip != NULL) serverLog(LL_WARNING, "Crashed running the instruction at: %p", eip);
    // A call through a bad function pointer leaves the faulting address in
    // the instruction pointer; point it at a real function while the
    // backtrace is taken, then put it back.
    if (eip != NULL && eip == info->si_addr) setInstructionPointer(uc, (void *)invalidFunctionWasCalled);
    logStackTrace(eip, 1);
    if (eip != NULL && eip == info->si_addr) setInstructionPointer(uc, eip);
    logRegisters(uc);
    printCrashReport();
    if (eip != NULL) dumpCodeAroundEIP(eip);
    bugReportEnd(1, sig);
}
