// Events (logged, published on the channel named after their type, handed
// to the notification script) and the queue of script children.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "sentinel/sentinel_int.h"
#include "server/net/pubsub.h"
#include "server/net/reply.h"
#include "server/objects/object.h"

// Reports what the sentinel notices and runs scripts as child processes. sentinelEvent formats a
// message for the log, for pub/sub and, for warnings tied to an instance, for
// sentinelScheduleScript, which appends a job to sentinel.scripts_queue. sentinelRunPendingScripts
// forks the jobs that are due, sentinelKillTimedoutScripts kills those that run too long, and
// sentinelCollectTerminatedScripts reaps the children and reschedules or frees their jobs.
// sentinel.running_scripts has to match the number of jobs flagged as running: it goes up after a
// successful fork and down when the child is collected.
extern char **environ;

#define SENTINEL_EVENT_MAX_LEN 1024

const char *sentinelInstanceTypeName(sentinelInstance *ri) {
    if (ri->flags & SEI_MASTER) return "master";
    if (ri->flags & SEI_SLAVE) return "slave";
    if (ri->flags & SEI_SENTINEL) return "sentinel";
    return "unknown";
}

void sentinelEvent(int level, const char *type, sentinelInstance *ri, const char *fmt, ...) {
    char msg[SENTINEL_EVENT_MAX_LEN];
    msg[0] = '\0';

    // "%@" is understood only at the very start of fmt; what follows it is ordinary printf text.
    // For replica r1 of master m1 it gives "slave r1 host2 6380 @ m1 host1 6379", for a master
    // just the part before the @, and with a NULL ri nothing.
    if (fmt[0] == '%' && fmt[1] == '@') {
        if (ri) {
            sentinelInstance *master = (ri->flags & SEI_MASTER) ? NULL : ri->master;
            if (master) {
                snprintf(msg, sizeof(msg), "%s %s %s %d @ %s %s %d", sentinelInstanceTypeName(ri), ri->name,
                         sentinelAddrShownHost(ri->addr), ri->addr->port, master->name,
                         sentinelAddrShownHost(master->addr), master->addr->port);
            } else {
                snprintf(msg, sizeof(msg), "%s %s %s %d", sentinelInstanceTypeName(ri), ri->name,
                         sentinelAddrShownHost(ri->addr), ri->addr->port);
            }
        }
        fmt += 2;
    }

    if (fmt[0] != '\0') {
        va_list ap;
        va_start(ap, fmt);
        size_t used = strlen(msg);
        // The first part holds at most SENTINEL_EVENT_MAX_LEN - 1 characters, so there is room for
        // the terminator here, and a message that is too long is cut.
        vsnprintf(msg + used, sizeof(msg) - used, fmt, ap);
        va_end(ap);
    }

    if (level >= server.verbosity) serverLog(level, "%s %s", type, msg);

    if (level != LL_DEBUG) {
        robj *channel = createStringObject(type, strlen(type));
        robj *payload = createStringObject(msg, strlen(msg));
        pubsubPublishMessage(channel, payload);
        decrRefCount(channel);
        decrRefCount(payload);
    }

    // Events raised with a NULL ri do not reach a script. -script-error depends on that: otherwise
    // a failing notification script would be queued again to report its own failure.
    if (level == LL_WARNING && ri != NULL) {
        sentinelInstance *master = (ri->flags & SEI_MASTER) ? ri : ri->master;
        if (master && master->notification_script)
            sentinelScheduleScript(master->notification_script, type, msg, NULL);
    }
}

// ---------------------------------------------------------------------------
// Script jobs.

static void sentinelReleaseScriptJob(sentinelScriptJob *sj) {
    for (int j = 0; sj->argv[j]; j++) sdsfree(sj->argv[j]);
    zfree(sj->argv);
    zfree(sj);
}

// The arguments must end with a NULL. The path takes slot 0, so at most SENTINEL_SCRIPT_MAX_ARGS -
// 1 more words are kept and later ones are dropped. The strings are copied, so callers may pass
// local buffers.
void sentinelScheduleScript(const char *path, ...) {
    va_list ap;
    const char *argv[SENTINEL_SCRIPT_MAX_ARGS + 1];
    int argc = 1;

    argv[0] = path;
    va_start(ap, path);
    while (argc < SENTINEL_SCRIPT_MAX_ARGS) {
        argv[argc] = va_arg(ap, const char *);
        if (!argv[argc]) break;
        argc++;
    }
    va_end(ap);

    sentinelScriptJob *sj = (sentinelScriptJob *)zmalloc(sizeof(*sj));
    sj->flags = 0;
    sj->retry_num = 0;
    sj->argv = (char **)zmalloc(sizeof(char *) * (argc + 1));
    // For a waiting job start_time is the earliest moment it may run, with 0 for at once; for a
    // running job it is the moment it was started.
    sj->start_time = 0;
    sj->pid = 0;
    for (int j = 0; j < argc; j++) sj->argv[j] = sdsnew(argv[j]);
    sj->argv[argc] = NULL;
    listAddNodeTail(sentinel.scripts_queue, sj);

    // Over the limit: the oldest job that is not running goes.
    if (listLength(sentinel.scripts_queue) > SENTINEL_SCRIPT_MAX_QUEUE) {
        listIter li;
        listNode *ln;
        listRewind(sentinel.scripts_queue, &li);
        while ((ln = listNext(&li)) != NULL) {
            sentinelScriptJob *old = (sentinelScriptJob *)ln->value;
            // A running job must stay, as its pid has to be found when the child ends. The job
            // just added is not running, so the walk finds one to drop, if need be the new one
            // itself.
            if (old->flags & SENTINEL_SCRIPT_RUNNING) continue;
            listDelNode(sentinel.scripts_queue, ln);
            // The job is freed by hand after its node is gone, so the queue must not have a free
            // callback of its own.
            sentinelReleaseScriptJob(old);
            break;
        }
        serverAssert(listLength(sentinel.scripts_queue) <= SENTINEL_SCRIPT_MAX_QUEUE);
    }
}

static listNode *sentinelGetScriptListNodeByPid(pid_t pid) {
    listIter li;
    listNode *ln;
    listRewind(sentinel.scripts_queue, &li);
    while ((ln = listNext(&li)) != NULL) {
        sentinelScriptJob *sj = (sentinelScriptJob *)ln->value;
        if ((sj->flags & SENTINEL_SCRIPT_RUNNING) && sj->pid == pid) return ln;
    }
    return NULL;
}

void sentinelRunPendingScripts(void) {
    listIter li;
    listNode *ln;
    long long now = mstime();

    listRewind(sentinel.scripts_queue, &li);
    while (sentinel.running_scripts < SENTINEL_SCRIPT_MAX_RUNNING && (ln = listNext(&li)) != NULL) {
        sentinelScriptJob *sj = (sentinelScriptJob *)ln->value;
        if (sj->flags & SENTINEL_SCRIPT_RUNNING) continue;
        if (sj->start_time && sj->start_time > now) continue;

        sj->flags |= SENTINEL_SCRIPT_RUNNING;
        sj->start_time = mstime();
        // Counts attempts, including a failed fork. In that case start_time is already the present
        // moment, so the job is due again on the next call.
        sj->retry_num++;
        pid_t pid = fork();
        if (pid == -1) {
            sentinelEvent(LL_WARNING, "-script-error", NULL, "%s %d %d", sj->argv[0], 99, 0);
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
        } else if (pid == 0) {
            execve(sj->argv[0], sj->argv, environ);
            // _exit leaves out the exit handlers and the stdio buffers inherited from the parent.
            // Status 2 is not the 1 that asks for another try, so the collector drops the job.
            _exit(2); // the script could not be executed
        } else {
            sentinel.running_scripts++;
            sj->pid = pid;
            sentinelEvent(LL_DEBUG, "+script-child", NULL, "%ld", (long)pid);
        }
    }
}

long long sentinelScriptRetryDelay(int retry_num) {
    // Doubles with each attempt after the first: for a base delay d, attempts 1, 2 and 3 give d,
    // 2d and 4d.
    long long delay = SENTINEL_SCRIPT_RETRY_DELAY;
    while (retry_num-- > 1) delay *= 2;
    return delay;
}

void sentinelCollectTerminatedScripts(void) {
    int statloc;
    pid_t pid;

    while ((pid = waitpid(-1, &statloc, WNOHANG)) > 0) {
        int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : 0;
        int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
        sentinelEvent(LL_DEBUG, "-script-child", NULL, "%ld %d %d", (long)pid, exitcode, bysignal);

        listNode *ln = sentinelGetScriptListNodeByPid(pid);
        if (ln == NULL) {
            serverLog(LL_WARNING,
                      "waitpid() returned a pid (%ld) we can't find in our scripts execution queue!",
                      (long)pid);
            // This child has no job, so the decrement at the end of the loop must be skipped.
            continue;
        }
        sentinelScriptJob *sj = (sentinelScriptJob *)ln->value;
        // A signal or exit status 1 asks for another try until the limit is reached; any other
        // status ends the job. A script killed for running too long died by a signal, so it is
        // tried again too.
        if ((bysignal || exitcode == 1) && sj->retry_num < SENTINEL_SCRIPT_MAX_RETRY) {
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
            sj->start_time = mstime() + sentinelScriptRetryDelay(sj->retry_num);
        } else {
            if (bysignal || exitcode != 0)
                sentinelEvent(LL_WARNING, "-script-error", NULL, "%s %d %d", sj->argv[0], bysignal, exitcode);
            listDelNode(sentinel.scripts_queue, ln);
            sentinelReleaseScriptJob(sj);
        }
        sentinel.running_scripts--;
    }
}

void sentinelKillTimedoutScripts(void) {
    listIter li;
    listNode *ln;
    long long now = mstime();

    listRewind(sentinel.scripts_queue, &li);
    while ((ln = listNext(&li)) != NULL) {
        sentinelScriptJob *sj = (sentinelScriptJob *)ln->value;
        if ((sj->flags & SENTINEL_SCRIPT_RUNNING) && (now - sj->start_time) > SENTINEL_SCRIPT_MAX_RUNTIME) {
            sentinelEvent(LL_WARNING, "-script-timeout", NULL, "%s %ld", sj->argv[0], (long)sj->pid);
            // The job keeps its flag and its slot until waitpid reports the child.
            kill(sj->pid, SIGKILL);
        }
    }
}

void sentinelCallClientReconfScript(sentinelInstance *master, int role, const char *state, sentinelAddr *from,
                                    sentinelAddr *to) {
    char fromport[32], toport[32];
    if (master->client_reconfig_script == NULL) return;
    snprintf(fromport, sizeof(fromport), "%d", from->port);
    snprintf(toport, sizeof(toport), "%d", to->port);
    sentinelScheduleScript(master->client_reconfig_script, master->name,
                           (role == SENTINEL_LEADER) ? "leader" : "observer", state,
                           sentinelAddrShownHost(from), fromport, sentinelAddrShownHost(to), toport, NULL);
}

void sentinelPendingScriptsReply(client *c) {
    listIter li;
    listNode *ln;
    long long now = mstime();

    addReplyArrayLen(c, listLength(sentinel.scripts_queue));
    listRewind(sentinel.scripts_queue, &li);
    while ((ln = listNext(&li)) != NULL) {
        sentinelScriptJob *sj = (sentinelScriptJob *)ln->value;
        // Five pairs are promised here, so the two branches below must each add exactly one,
        // run-time or run-delay.
        addReplyMapLen(c, 5);

        addReplyBulkCString(c, "argv");
        int j = 0;
        while (sj->argv[j]) j++;
        addReplyArrayLen(c, j);
        for (j = 0; sj->argv[j]; j++) addReplyBulkCString(c, sj->argv[j]);

        addReplyBulkCString(c, "flags");
        addReplyBulkCString(c, (sj->flags & SENTINEL_SCRIPT_RUNNING) ? "running" : "scheduled");

        addReplyBulkCString(c, "pid");
        addReplyBulkLongLong(c, sj->pid);

        if (sj->flags & SENTINEL_SCRIPT_RUNNING) {
            addReplyBulkCString(c, "run-time");
            addReplyBulkLongLong(c, now - sj->start_time);
        } else {
            long long delay = sj->start_time ? (sj->start_time - now) : 0;
            // A job whose time has come but which has not been started yet shows 0 and not a
            // negative delay.
            if (delay < 0) delay = 0;
            addReplyBulkCString(c, "run-delay");
            addReplyBulkLongLong(c, delay);
        }

        addReplyBulkCString(c, "retry-num");
        addReplyBulkLongLong(c, sj->retry_num);
    }
}
