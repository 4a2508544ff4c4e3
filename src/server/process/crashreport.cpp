// Crash report: stack trace, the fatal-signal handler and the report
// sections that exist so far.

#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include "server/process/crashreport.h"
#include "foundation/connection.h"
#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "modules/module.h"
#include "server/net/client.h"
#include "server/process/info.h"
#include "server/net/listeners.h"
#include "server/net/networking.h"
#include "server/objects/object.h"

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
