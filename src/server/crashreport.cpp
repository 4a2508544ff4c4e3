// Crash report: stack trace, the fatal-signal handler and the report
// sections that exist so far.

#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include "server/crashreport.h"
#include "server/listeners.h"
#include "server/object.h"

void logStackTrace(void *eip, int skip) {
    int fd = openDirectLogFiledes();
    if (fd == -1) return;

    void *trace[100];
    int trace_size = backtrace(trace, 100);
    const char *msg = "\n------ STACK TRACE ------\n";
    if (write(fd, msg, strlen(msg)) == -1) { /* nothing to do */ }
    if (eip) {
        msg = "EIP:\n";
        if (write(fd, msg, strlen(msg)) == -1) { /* nothing to do */ }
        backtrace_symbols_fd(&eip, 1, fd);
    }
    msg = "\nBacktrace:\n";
    if (write(fd, msg, strlen(msg)) == -1) { /* nothing to do */ }
    int first = skip + 1;
    if (first < trace_size) backtrace_symbols_fd(trace + first, trace_size - first, fd);
    closeDirectLogFiledes(fd);
}

void logCurrentClient(void) {
    if (server.current_client == NULL) return;
    serverLogRaw(LL_WARNING | LL_RAW, "\n------ CURRENT CLIENT INFO ------\n");
}

void printCrashReport(void) {
    logCurrentClient();
}

void logClientContext(const client *c) {
    (void)c;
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

static void *getInstructionPointer(ucontext_t *uc) {
#if defined(__x86_64__)
    return (void *)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (void *)uc->uc_mcontext.pc;
#else
    (void)uc;
    return NULL;
#endif
}

void sigsegvHandler(int sig, siginfo_t *info, void *secret) {
    ucontext_t *uc = (ucontext_t *)secret;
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
    printCrashReport();
    bugReportEnd(1, sig);
}
