/* Test module "hooks": server events, keyspace subscribers, timers, command
 * filters, module users, memory queries and the module fork child. What the
 * callbacks see is appended to a log that "<name>.log" returns (and empties).
 *
 * Load arguments:
 *   name <n>     register under the name <n> (default "hooks"); commands
 *                are "<n>.<command>"
 *   noevents     subscribe to nothing at load
 */
#define _POSIX_C_SOURCE 200809L
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The callbacks append to this log through logf_, and the log command hands the lines over and
   empties it. Once it holds 4096 lines, new ones are dropped until it is emptied. */
#define LOG_MAX 4096
/* Entries below logCount are strdup copies owned by the log; entries from logCount on must not be
   read, as clearLog leaves their old pointers in place. */
static char *logLines[LOG_MAX];
static int logCount = 0;
/* Filled in OnLoad before any command is created, because makeCommand builds the names from it. */
static char prefix[64];

/* Formats into a fixed buffer, so a line is cut at 511 characters, and then keeps a heap copy. The
   arguments need to live just for the duration of the call. */
static void logf_(const char *fmt, ...) {
    if (logCount == LOG_MAX) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    logLines[logCount++] = strdup(buf);
}

/* Resetting the count is what retires the freed pointers; without it the next log command would
   read them. */
static void clearLog(void) {
    for (int j = 0; j < logCount; j++) free(logLines[j]);
    logCount = 0;
}

/* Compares as C strings, so the match is exact and case counts. */
static int argIs(KeldoModuleString *s, const char *text) {
    return strcmp(KeldoModule_StringPtrLen(s, NULL), text) == 0;
}

/* The conversion result isn't checked. As v starts at 0, text that can't be converted and leaves v
   alone counts as 0, with no error to the client. */
static long long argLL(KeldoModuleString *s) {
    long long v = 0;
    KeldoModule_StringToLongLong(s, &v);
    return v;
}

/* <n>.log: the lines logged since the last call; a cron-loop event is
 * counted, not logged. */
static int cronCount = 0, cronHz = 0;
static int LogCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* The announced length must match the number of lines sent after it, and the lines are freed
       after the last of them has been replied. */
    KeldoModule_ReplyWithArray(ctx, logCount);
    for (int j = 0; j < logCount; j++) KeldoModule_ReplyWithCString(ctx, logLines[j]);
    clearLog();
    return KELDOMODULE_OK;
}

/* ---- Server events ------------------------------------------------------- */

static void OnEvent(KeldoModuleCtx *ctx, KeldoModuleEvent e, uint64_t sub, void *data) {
    /* Taken up front so that the flush line can show the context's database next to the one named
       in the event. The type behind data depends on e.id, so each case casts it to its own struct
       before reading. */
    int db = KeldoModule_GetSelectedDb(ctx);
    switch (e.id) {
        case KELDOMODULE_EVENT_FLUSHDB: {
            KeldoModuleFlushInfo *fi = data;
            logf_("flush %llu db=%d selected=%d sync=%d", (unsigned long long)sub, fi->dbnum, db, fi->sync);
            break;
        }
        case KELDOMODULE_EVENT_CLIENT_CHANGE: {
            KeldoModuleClientInfo *ci = data;
            /* Logs the client id twice, from the event's data and from the context, so a test can
               check that the two agree. */
            logf_("client %llu id=%llu ctxid=%llu", (unsigned long long)sub, (unsigned long long)ci->id,
                  KeldoModule_GetClientId(ctx));
            break;
        }
        case KELDOMODULE_EVENT_CRON_LOOP: {
            KeldoModuleCronLoop *cl = data;
            /* These events recur for as long as the server runs and would soon fill the log, so
               just their number and the latest hz are kept for the cron command. */
            cronCount++;
            cronHz = cl->hz;
            break;
        }
        case KELDOMODULE_EVENT_MODULE_CHANGE: {
            KeldoModuleModuleChange *mc = data;
            logf_("module %llu %s %d", (unsigned long long)sub, mc->module_name, mc->module_version);
            break;
        }
        case KELDOMODULE_EVENT_SWAPDB: {
            KeldoModuleSwapDbInfo *si = data;
            logf_("swapdb %d %d", si->dbnum_first, si->dbnum_second);
            break;
        }
        case KELDOMODULE_EVENT_LOADING_PROGRESS: {
            KeldoModuleLoadingProgress *lp = data;
            logf_("progress %llu hz=%d progress=%d", (unsigned long long)sub, lp->hz, lp->progress);
            break;
        }
        /* The log lives in memory and can't be queried once the server is gone, so this event
           leaves its trace in a file instead. */
        case KELDOMODULE_EVENT_SHUTDOWN: {
            /* The working directory is the server's: the test reads it. */
            FILE *f = fopen("shutdown-event.txt", "w");
            if (f) {
                fprintf(f, "shutdown %llu\n", (unsigned long long)sub);
                fclose(f);
            }
            break;
        }
        /* Events without a case land here with bare numbers. KELDOMODULE_EVENT_LOADING, which
           OnLoad subscribes to, is one of them. */
        default: logf_("event %llu %llu", (unsigned long long)e.id, (unsigned long long)sub); break;
    }
}

/* Marks its lines with "second", so the log shows which of the two callbacks received an event
   after the subscribe command has been used. */
static void OnEventSecond(KeldoModuleCtx *ctx, KeldoModuleEvent e, uint64_t sub, void *data) {
    (void)ctx;
    (void)data;
    logf_("second %llu %llu", (unsigned long long)e.id, (unsigned long long)sub);
}

/* <n>.subscribe <id> first|second|none */
static int SubscribeCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    KeldoModuleEvent e = {(uint64_t)argLL(argv[1]), 1};
    /* Any word other than first or second gives a NULL callback, not just "none". The reply is the
       plain return code, so refusals are visible to the test. */
    KeldoModuleEventCallback cb = argIs(argv[2], "first")    ? OnEvent
                                  : argIs(argv[2], "second") ? OnEventSecond
                                                             : NULL;
    return KeldoModule_ReplyWithLongLong(ctx, KeldoModule_SubscribeToServerEvent(ctx, e, cb));
}

/* <n>.supported <id> <sub> */
static int SupportedCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    /* The 1 is the data version, the same one that OnLoad and the subscribe command use. */
    KeldoModuleEvent e = {(uint64_t)argLL(argv[1]), 1};
    return KeldoModule_ReplyWithLongLong(ctx, KeldoModule_IsSubEventSupported(e, argLL(argv[2])));
}

/* <n>.cron: number of cron-loop events since the last call, and their hz. */
static int CronCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModule_ReplyWithArray(ctx, 2);
    KeldoModule_ReplyWithLongLong(ctx, cronCount);
    KeldoModule_ReplyWithLongLong(ctx, cronHz);
    /* Just the counter restarts; cronHz keeps its last value, so a call made before the next event
       still reports it. */
    cronCount = 0;
    return KELDOMODULE_OK;
}

/* <n>.load <path>: loads another module from inside a module command. */

/* ---- Keyspace events ----------------------------------------------------- */

/* The first subscriber logs string and generic events; on a key named
 * "echo" it raises a module event on the same key (which it does not see
 * again, while the second subscriber does), and on "selectdb" it switches
 * the context's client to database 5. */
static int OnKeyspace(KeldoModuleCtx *ctx, int type, const char *event, KeldoModuleString *key) {
    const char *k = KeldoModule_StringPtrLen(key, NULL);
    /* Logged before the two special keys are handled: the database shown is the one before any
       switch, and for "echo" this line comes ahead of what the nested event adds. */
    logf_("ks1 %d %s %s db=%d", type, event, k, KeldoModule_GetSelectedDb(ctx));
    if (!strcmp(k, "echo")) KeldoModule_NotifyKeyspaceEvent(ctx, KELDOMODULE_NOTIFY_MODULE, "echoed", key);
    if (!strcmp(k, "selectdb")) KeldoModule_SelectDb(ctx, 5);
    return KELDOMODULE_OK;
}

static int OnKeyspaceModule(KeldoModuleCtx *ctx, int type, const char *event, KeldoModuleString *key) {
    (void)ctx;
    /* The "ks2" tag tells this subscriber's lines from the "ks1" lines of OnKeyspace. OnLoad
       registers it for module events alone. */
    logf_("ks2 %d %s %s", type, event, KeldoModule_StringPtrLen(key, NULL));
    return KELDOMODULE_OK;
}

/* <n>.notify <key>: raises a module keyspace event from a command. */
static int NotifyCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    /* Raised as a string event, so it matches the classes OnKeyspace subscribed to but not those
       of OnKeyspaceModule. The reply then shows which event classes are enabled. */
    KeldoModule_NotifyKeyspaceEvent(ctx, KELDOMODULE_NOTIFY_STRING, "custom", argv[1]);
    return KeldoModule_ReplyWithLongLong(ctx, KeldoModule_GetNotifyKeyspaceEvents());
}

/* ---- Timers -------------------------------------------------------------- */

static void OnTimer(KeldoModuleCtx *ctx, void *data) {
    /* Read before the notification below, whose key "selectdb" makes OnKeyspace select database 5.
       The log line sets this value beside the one read afterwards, showing whether the switch
       reached the timer's own context. */
    int before = KeldoModule_GetSelectedDb(ctx);
    /* A keyspace subscriber that switches its client's database runs here. */
    KeldoModuleString *key = KeldoModule_CreateString(ctx, "selectdb", 8);
    KeldoModule_NotifyKeyspaceEvent(ctx, KELDOMODULE_NOTIFY_STRING, "fromtimer", key);
    /* The string was created here and is released here, after the notification that uses it has
       returned. */
    KeldoModule_FreeString(ctx, key);
    logf_("timer %s db=%d after=%d", (const char *)data, before, KeldoModule_GetSelectedDb(ctx));
}

/* The timers carry pointers to these names and fire after the command has returned, so the names
   need static storage. The eight entries go with the limit in TimersCommand. */
static const char *timerNames[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};

/* <n>.timers <count> <period>: creates count timers at once; replies their
 * ids (as text). */
static int TimersCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    long long count = argLL(argv[1]), period = argLL(argv[2]);
    /* Both ids and timerNames have eight entries, so a request for 20 creates 8 timers and replies
       8 ids. Raising the limit means enlarging both arrays. */
    if (count > 8) count = 8;
    KeldoModuleTimerID ids[8];
    for (int j = 0; j < count; j++)
        ids[j] = KeldoModule_CreateTimer(ctx, period, OnTimer, (void *)timerNames[j]);
    KeldoModule_ReplyWithArray(ctx, count);
    for (int j = 0; j < count; j++) {
        char buf[32];
        /* Sent as text because an id is an unsigned 64-bit number and an integer reply is signed.
           The commands that take an id parse it back with strtoull. */
        snprintf(buf, sizeof(buf), "%llu", (unsigned long long)ids[j]);
        KeldoModule_ReplyWithCString(ctx, buf);
    }
    return KELDOMODULE_OK;
}

/* <n>.selfstop: a timer whose callback tries to stop itself (it is no
 * longer pending) and schedules another timer with period 0. */
static KeldoModuleTimerID selfId;
/* Its line in the log shows that a timer created inside another timer's callback did run. */
static void OnChained(KeldoModuleCtx *ctx, void *data) {
    (void)ctx;
    (void)data;
    logf_("chained");
}
/* Tries to stop the timer that is running right now and logs the return code, then leaves a
   follow-up timer behind. */
static void OnSelfStop(KeldoModuleCtx *ctx, void *data) {
    (void)data;
    int rc = KeldoModule_StopTimer(ctx, selfId, NULL);
    KeldoModule_CreateTimer(ctx, 0, OnChained, NULL);
    logf_("selfstop rc=%d", rc);
}
static int SelfStopCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* The id is kept in a global because a timer callback isn't told its own id, and OnSelfStop
       needs it. */
    selfId = KeldoModule_CreateTimer(ctx, 1, OnSelfStop, NULL);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* <n>.timerinfo <id>: [status, remaining ms, data]. */
static int TimerInfoCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModuleTimerID id = strtoull(KeldoModule_StringPtrLen(argv[1], NULL), NULL, 10);
    /* The defaults matter when no such timer is found: with both left untouched, the reply is the
       error status, 0 and an empty string. */
    uint64_t remaining = 0;
    void *data = NULL;
    int rc = KeldoModule_GetTimerInfo(ctx, id, &remaining, &data);
    KeldoModule_ReplyWithArray(ctx, 3);
    KeldoModule_ReplyWithLongLong(ctx, rc);
    KeldoModule_ReplyWithLongLong(ctx, (long long)remaining);
    /* The data is read as a C string, which holds for the timers made here: they carry an entry of
       timerNames or NULL. The NULL of a selfstop timer is shown as an empty string. */
    KeldoModule_ReplyWithCString(ctx, data ? (const char *)data : "");
    return KELDOMODULE_OK;
}

/* <n>.stoptimer <id> */
static int StopTimerCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModuleTimerID id = strtoull(KeldoModule_StringPtrLen(argv[1], NULL), NULL, 10);
    void *data = NULL;
    /* The data handed back points to a static name or is NULL, so there is nothing to free after
       stopping. */
    int rc = KeldoModule_StopTimer(ctx, id, &data);
    return KeldoModule_ReplyWithLongLong(ctx, rc);
}

/* ---- Command filters ----------------------------------------------------- */

/* Commands named "filtered.append" become "<n>.argv" with one argument
 * appended (and a second insert past the end refused); "filtered.empty"
 * loses every argument; "filtered.name" has its name replaced. */
static char argvCommandName[96];
/* Starts at -1 until a "filtered.append" command has gone through the filter. ArgvCommand replies
   it as its first element. */
static int lastInsertPastEnd = -1;
/* Looks at the command name and may rewrite the arguments before the command is run, so the
   client's call can end up at another command. */
static void OnFilter(KeldoModuleCommandFilterCtx *fctx) {
    /* The name can be absent, as a filter is able to delete every argument, which "filtered.empty"
       does below. */
    KeldoModuleString *name = KeldoModule_CommandFilterArgGet(fctx, 0);
    if (name == NULL) return;
    const char *n = KeldoModule_StringPtrLen(name, NULL);
    if (!strcmp(n, "filtered.append")) {
        /* For "filtered.append a" argc is 2: inserting at 3 would leave a gap and has to be
           refused, while inserting at 2 appends. With the name replaced, ArgvCommand sees its own
           name, "a" and "appended". */
        int argc = KeldoModule_CommandFilterArgsCount(fctx);
        KeldoModuleString *past = KeldoModule_CreateString(NULL, "past", 4);
        lastInsertPastEnd = KeldoModule_CommandFilterArgInsert(fctx, argc + 1, past);
        /* A refused string still belongs to this code and is freed here. Accepted ones are taken
           over by the command's argument list, so the strings inserted below are not freed. */
        if (lastInsertPastEnd != KELDOMODULE_OK) KeldoModule_FreeString(NULL, past);
        KeldoModule_CommandFilterArgInsert(fctx, argc, KeldoModule_CreateString(NULL, "appended", 8));
        KeldoModule_CommandFilterArgReplace(
            fctx, 0, KeldoModule_CreateString(NULL, argvCommandName, strlen(argvCommandName)));
    } else if (!strcmp(n, "filtered.empty")) {
        while (KeldoModule_CommandFilterArgsCount(fctx) > 0) KeldoModule_CommandFilterArgDelete(fctx, 0);
    } else if (!strcmp(n, "filtered.outside")) {
        /* Tries index 5, which is past the end for a command of up to five arguments, and index
           -1. The three results are logged as they come: get shows 1 when nothing was found. */
        logf_("filter get=%d delete=%d replace=%d", KeldoModule_CommandFilterArgGet(fctx, 5) == NULL,
              KeldoModule_CommandFilterArgDelete(fctx, 5),
              KeldoModule_CommandFilterArgReplace(fctx, -1, NULL));
    }
}

/* NULL means that no filter is registered, which is what the on and off requests go by. */
static KeldoModuleCommandFilter *filter = NULL;

/* <n>.filter on|off */
static int FilterCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    if (argIs(argv[1], "on")) {
        /* A repeated "on" keeps the existing registration, so OnFilter isn't run twice for one
           command. The reply is 1 when a filter is in place. */
        if (!filter) filter = KeldoModule_RegisterCommandFilter(ctx, OnFilter, 0);
        return KeldoModule_ReplyWithLongLong(ctx, filter != NULL);
    }
    /* Asking for "off" with no filter replies the error code without calling the server. The
       handle is forgotten afterwards, so a later "on" registers anew. */
    int rc = filter ? KeldoModule_UnregisterCommandFilter(ctx, filter) : KELDOMODULE_ERR;
    filter = NULL;
    return KeldoModule_ReplyWithLongLong(ctx, rc);
}

/* <n>.argv ...: the arguments, and whether the insert past the end failed. */
static int ArgvCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    /* One element more than the arguments, for the stored insert result. The arguments include the
       command name at index 0. */
    KeldoModule_ReplyWithArray(ctx, argc + 1);
    KeldoModule_ReplyWithLongLong(ctx, lastInsertPastEnd);
    for (int j = 0; j < argc; j++) KeldoModule_ReplyWithString(ctx, argv[j]);
    return KELDOMODULE_OK;
}

/* ---- Module users -------------------------------------------------------- */

static KeldoModuleUser *moduleUser = NULL;
static int authChanged = 0;

/* The label in privdata is one of the string literals given in AuthCommand, so it stays valid
   however late the call comes. It shows which authentication the notice belongs to. */
static void OnUserChanged(uint64_t client_id, void *privdata) {
    authChanged++;
    logf_("user-changed %llu %s", (unsigned long long)client_id, (const char *)privdata);
}

/* <n>.auth first|second|acl <name>: authenticates the calling client as the
 * module user (created at the first call) or as an ACL user; replies the
 * client id, or -1. */
static int AuthCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc < 2) return KeldoModule_WrongArity(ctx);
    uint64_t id = 0;
    int rc;
    /* The ACL route needs the word and a name; the other calls go to the module user. */
    if (argIs(argv[1], "acl") && argc == 3) {
        size_t len;
        const char *name = KeldoModule_StringPtrLen(argv[2], &len);
        rc = KeldoModule_AuthenticateClientWithACLUser(ctx, name, len, OnUserChanged, "acl", &id);
    } else {
        /* Created once and kept until OnUnload, so later calls authenticate as the same user. The
           rules enable it and open all commands and keys; without them the client could do little
           after the switch. */
        if (!moduleUser) {
            moduleUser = KeldoModule_CreateModuleUser("modulebound");
            KeldoModule_SetModuleUserACL(moduleUser, "on");
            KeldoModule_SetModuleUserACL(moduleUser, "allcommands");
            KeldoModule_SetModuleUserACL(moduleUser, "allkeys");
        }
        /* "first" and "second" differ just in the label passed to OnUserChanged. Calling one after
           the other lets the log show whose callback fired when the client changed user again. */
        rc = KeldoModule_AuthenticateClientWithUser(ctx, moduleUser, OnUserChanged,
                                                    argIs(argv[1], "first") ? "first" : "second", &id);
    }
    return KeldoModule_ReplyWithLongLong(ctx, rc == KELDOMODULE_OK ? (long long)id : -1);
}

/* <n>.badrule: SetModuleUserACL with an unknown rule. */
static int BadRuleCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* A throwaway user, so the bad rule can't disturb the one that clients are bound to. It is
       freed whether or not the rule was refused. */
    KeldoModuleUser *u = KeldoModule_CreateModuleUser("scratch");
    int rc = KeldoModule_SetModuleUserACL(u, "no-such-rule");
    KeldoModule_FreeModuleUser(u);
    return KeldoModule_ReplyWithLongLong(ctx, rc);
}

/* <n>.deauth <id> */
static int DeauthCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    /* Takes a client id such as the auth command replies and returns the server's result code
       unchanged. */
    return KeldoModule_ReplyWithLongLong(
        ctx, KeldoModule_DeauthenticateAndCloseClient(ctx, (uint64_t)argLL(argv[1])));
}

/* ---- Memory and fork ----------------------------------------------------- */

/* <n>.memory: [MallocSize of a 100-byte block >= 100, ratio * 1000]. */
static int MemoryCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    void *p = KeldoModule_Alloc(100);
    /* The allocator may hand out more than was asked for, so the reply says whether the size is at
       least 100 and not what it is. */
    size_t size = KeldoModule_MallocSize(p);
    KeldoModule_Free(p);
    KeldoModule_ReplyWithArray(ctx, 2);
    KeldoModule_ReplyWithLongLong(ctx, size >= 100);
    /* Scaled to an integer and cut, not rounded: a ratio of 0.1239 is replied as 123. */
    KeldoModule_ReplyWithLongLong(ctx, (long long)(KeldoModule_GetUsedMemoryRatio() * 1000));
    return KELDOMODULE_OK;
}

/* Logs how the child ended, by exit code or by signal. The text is the literal passed to
   KeldoModule_Fork, so it outlives the command. */
static void OnForkDone(int exitcode, int bysignal, void *user_data) {
    logf_("fork-done %d %d %s", exitcode, bysignal, (const char *)user_data);
}

/* <n>.fork <exitcode> <sleep ms>: a child that sends a heartbeat, sleeps and
 * exits with the code; replies the pid (or -1). */
static int ForkCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    int code = (int)argLL(argv[1]);
    long long ms = argLL(argv[2]);
    /* From here two processes may run this code: the child sees 0, while the parent gets the
       child's pid, or -1 when no child was started. */
    int pid = KeldoModule_Fork(OnForkDone, "data");
    if (pid == 0) {
        KeldoModule_SendChildHeartbeat(0.5);
        /* Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. */
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
        nanosleep(&ts, NULL);
        /* The child has to end here. If it went on, it would run the parent's reply below and then
           continue as a second server process. */
        KeldoModule_ExitFromChild(code);
    }
    return KeldoModule_ReplyWithLongLong(ctx, pid);
}

/* <n>.kill <pid> */
static int KillCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    /* Expects the pid that the fork command replied. */
    return KeldoModule_ReplyWithLongLong(ctx, KeldoModule_KillForkChild((int)argLL(argv[1])));
}

/* ---- Loading ------------------------------------------------------------- */

static int makeCommand(KeldoModuleCtx *ctx, const char *suffix, KeldoModuleCmdFunc fn, const char *flags) {
    /* Large enough for a prefix of up to 63 characters, the dot and any suffix in the table below.
       The commands are registered without key positions. */
    char name[128];
    snprintf(name, sizeof(name), "%s.%s", prefix, suffix);
    return KeldoModule_CreateCommand(ctx, name, fn, flags, 0, 0, 0);
}

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    /* The module name comes from the load arguments, yet KeldoModule_Init needs that name and is
       also what sets up the API functions. To read the arguments first, this one function is
       looked up by hand: the start of the context holds a pointer to the lookup function. */
    typedef int (*lookup_fn)(const char *name, void *out);
    const char *(*ptrlen)(const void *, size_t *) = NULL;
    (*(lookup_fn *)(void *)ctx)("KeldoModule_StringPtrLen", (void *)&ptrlen);
    const char *name = "hooks";
    int events = 1;
    for (int j = 0; j < argc; j++) {
        const char *arg = ptrlen(argv[j], NULL);
        /* "name" counts just when a value follows, and ++j skips that value so it isn't read as an
           option itself. With "name h2 noevents" the commands become h2.log and so on, and nothing
           is subscribed. */
        if (!strcmp(arg, "name") && j + 1 < argc)
            name = ptrlen(argv[++j], NULL);
        else if (!strcmp(arg, "noevents"))
            events = 0;
    }
    /* Copied into globals because the commands need them after this call, while name points into
       an argument. A prefix longer than 63 characters is cut. */
    snprintf(prefix, sizeof(prefix), "%s", name);
    snprintf(argvCommandName, sizeof(argvCommandName), "%s.argv", name);
    if (KeldoModule_Init(ctx, name, 3, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;

    /* With "noevents" these lists are skipped, and the subscribe command can still add server
       events one at a time. Keyspace subscriptions are made nowhere else. */
    if (events) {
        static const uint64_t ids[] = {KELDOMODULE_EVENT_FLUSHDB,   KELDOMODULE_EVENT_CLIENT_CHANGE,
                                       KELDOMODULE_EVENT_CRON_LOOP, KELDOMODULE_EVENT_MODULE_CHANGE,
                                       KELDOMODULE_EVENT_SWAPDB,    KELDOMODULE_EVENT_LOADING_PROGRESS,
                                       KELDOMODULE_EVENT_LOADING,   KELDOMODULE_EVENT_SHUTDOWN};
        for (size_t j = 0; j < sizeof(ids) / sizeof(ids[0]); j++) {
            KeldoModuleEvent e = {ids[j], 1};
            KeldoModule_SubscribeToServerEvent(ctx, e, OnEvent);
        }
        /* The module class is included although OnKeyspace raises such an event itself, which is
           how a test can see that a subscriber isn't called again for its own notification. */
        KeldoModule_SubscribeToKeyspaceEvents(
            ctx, KELDOMODULE_NOTIFY_STRING | KELDOMODULE_NOTIFY_GENERIC | KELDOMODULE_NOTIFY_MODULE,
            OnKeyspace);
        KeldoModule_SubscribeToKeyspaceEvents(ctx, KELDOMODULE_NOTIFY_MODULE, OnKeyspaceModule);
    }

    /* The auth command alone carries the "no-auth" flag, since a client has to be able to call it
       before it has authenticated. */
    struct {
        const char *name;
        KeldoModuleCmdFunc fn;
        const char *flags;
    } cmds[] = {
        {"log", LogCommand, ""},
        {"subscribe", SubscribeCommand, ""},
        {"supported", SupportedCommand, ""},
        {"cron", CronCommand, ""},
        {"notify", NotifyCommand, ""},
        {"timers", TimersCommand, ""},
        {"timerinfo", TimerInfoCommand, ""},
        {"selfstop", SelfStopCommand, ""},
        {"stoptimer", StopTimerCommand, ""},
        {"filter", FilterCommand, ""},
        {"argv", ArgvCommand, ""},
        {"auth", AuthCommand, "no-auth"},
        {"badrule", BadRuleCommand, ""},
        {"deauth", DeauthCommand, ""},
        {"memory", MemoryCommand, ""},
        {"fork", ForkCommand, ""},
        {"kill", KillCommand, ""},
    };
    /* The first refused name ends the load with an error. */
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++)
        if (makeCommand(ctx, cmds[j].name, cmds[j].fn, cmds[j].flags) == KELDOMODULE_ERR)
            return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}

/* Releases what the module allocated for itself: the log lines and the module user, if the auth
   command ever created one. The pointer is cleared so that it can't be used after the free. */
KELDOMODULE_EXPORT int KeldoModule_OnUnload(KeldoModuleCtx *ctx) {
    (void)ctx;
    clearLog();
    if (moduleUser) KeldoModule_FreeModuleUser(moduleUser);
    moduleUser = NULL;
    return KELDOMODULE_OK;
}
