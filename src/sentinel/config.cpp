// The "sentinel" lines of the configuration file: queued while the file is
// read, applied in three passes (lines that must come before any master,
// the monitor lines, everything else), and written back by the rewrite.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "sentinel/sentinel_int.h"
#include "server/config/configrewrite.h"

// Turns configuration words into sentinel state and that state back into configuration text.
// queueSentinelConfig copies a line into one of three lists held by server.sentinel_config;
// loadSentinelConfigFromQueue later passes the lists in order to sentinelApplyConfigLine, which
// changes the global sentinel object or a master looked up by name, and then frees the queue. In
// the other direction, sentinelFlushConfig runs the rewrite and syncs the file to disk, while
// rewriteConfigSentinelOption and rewriteMaster build the lines. The two directions have to agree:
// what the rewrite writes must be accepted by sentinelApplyConfigLine at the next start.
typedef struct sentinelConfigLine {
    int argc;
    sds *argv;
    int linenum;
    sds line;
} sentinelConfigLine;

// The list a line lands in decides when it is applied; inside one list the file order is kept,
// since entries are added at the tail and read from the head. The struct is made for the first
// queued line and freed by the load, so a NULL server.sentinel_config means that nothing is
// waiting.
typedef struct sentinelConfigQueue {
    list *pre_monitor;
    list *monitor;
    list *post_monitor;
} sentinelConfigQueue;

// Free callback of the three lists, run by listRelease on the value of each node. The entry owns
// its argv array, the words in it and the line text, all of them copies made by
// queueSentinelConfig.
static void freeConfigLine(void *ptr) {
    sentinelConfigLine *entry = (sentinelConfigLine *)ptr;
    for (int j = 0; j < entry->argc; j++) sdsfree(entry->argv[j]);
    zfree(entry->argv);
    sdsfree(entry->line);
    zfree(entry);
}

// These names concern the whole sentinel: none of their branches in sentinelApplyConfigLine looks
// up a master, so they can run while no master exists. A name that is not in the table falls into
// the last pass, after the masters have been created.
static int sentinelIsPreMonitorDirective(const char *name) {
    static const char *pre[] = {"announce-ip",   "announce-port",     "deny-scripts-reconfig",
                                "sentinel-user", "sentinel-pass",     "current-epoch",
                                "myid",          "resolve-hostnames", "announce-hostnames"};
    for (size_t j = 0; j < sizeof(pre) / sizeof(pre[0]); j++)
        if (!strcasecmp(name, pre[j])) return 1;
    return 0;
}

// Needs argc of at least 1, since argv[0] picks the list. Nothing is validated here: a misspelt
// directive joins the last group and is reported only when that group is applied. The word
// "sentinel" itself is not part of argv, so "sentinel monitor m1 host1 6379 2" arrives with
// argv[0] "monitor" and argc 5.
void queueSentinelConfig(sds *argv, int argc, int linenum, sds line) {
    sentinelConfigQueue *queue = (sentinelConfigQueue *)server.sentinel_config;
    if (queue == NULL) {
        queue = (sentinelConfigQueue *)zmalloc(sizeof(*queue));
        queue->pre_monitor = listCreate();
        queue->monitor = listCreate();
        queue->post_monitor = listCreate();
        queue->pre_monitor->free = freeConfigLine;
        queue->monitor->free = freeConfigLine;
        queue->post_monitor->free = freeConfigLine;
        server.sentinel_config = queue;
    }

    sentinelConfigLine *entry = (sentinelConfigLine *)zmalloc(sizeof(*entry));
    entry->argc = argc;
    entry->argv = (sds *)zmalloc(sizeof(sds) * argc);
    // The words and the line are duplicated because the entry has to live until the load, whatever
    // the caller does with its own strings in the meantime.
    for (int j = 0; j < argc; j++) entry->argv[j] = sdsdup(argv[j]);
    entry->linenum = linenum;
    entry->line = sdsdup(line);

    // A monitor line gets its own list so that directives naming a master find it, even when the
    // file puts "auth-pass m1 ..." above "monitor m1 ...".
    if (!strcasecmp(argv[0], "monitor"))
        listAddNodeTail(queue->monitor, entry);
    else if (sentinelIsPreMonitorDirective(argv[0]))
        listAddNodeTail(queue->pre_monitor, entry);
    else
        listAddNodeTail(queue->post_monitor, entry);
}

// Applies every line of l; the first error ends the process.
static void applyQueuedLines(list *l) {
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    while ((ln = listNext(&li)) != NULL) {
        sentinelConfigLine *entry = (sentinelConfigLine *)ln->value;
        const char *err = sentinelApplyConfigLine(entry->argv, entry->argc);
        if (err) {
            // The report uses the line number and text saved when the line was queued, because
            // reading and applying are separate steps. Exiting here also means that the sentinel
            // does not run with a half applied configuration.
            fprintf(stderr, "\n*** FATAL CONFIG FILE ERROR (Keldo %s) ***\n", KELDO_VERSION);
            fprintf(stderr, "Reading the configuration file, at line %d\n", entry->linenum);
            fprintf(stderr, ">>> '%s'\n", entry->line);
            fprintf(stderr, "%s\n", err);
            exit(1);
        }
    }
}

void loadSentinelConfigFromQueue(void) {
    sentinelConfigQueue *queue = (sentinelConfigQueue *)server.sentinel_config;
    if (queue == NULL) return;
    applyQueuedLines(queue->pre_monitor);
    applyQueuedLines(queue->monitor);
    applyQueuedLines(queue->post_monitor);
    listRelease(queue->pre_monitor);
    listRelease(queue->monitor);
    listRelease(queue->post_monitor);
    zfree(queue);
    // Cleared so that a second call returns at once and does not walk freed lists, and so that a
    // later queueSentinelConfig builds a fresh queue.
    server.sentinel_config = NULL;
}

// The slot owns its string, and a NULL value clears the setting. The old string is freed before
// the new one is made, so value must not point into the string being replaced.
static void replaceString(char **slot, const char *value) {
    sdsfree(*slot);
    *slot = value ? sdsnew(value) : NULL;
}

#define NO_SUCH_MASTER "No such master with specified name."
#define INVALID_PORT "Invalid port number."
// Every port of the file is read in 0..65535: port 0 is how an address found
// invalid is saved (and older files may hold it for a master or a replica
// too); it loads as such and is never connected to.
#define FILE_PORT_MIN 0
#define INVALID_EPOCH "Invalid epoch."

// Returns NULL on success, otherwise the error text. Each branch tests the word count together
// with the name, so a known directive with a wrong count, such as "monitor" with argc 4, falls
// through to the last branch and is reported as unrecognized. Branches that work on a master take
// its name from argv[1] and need its monitor line to have been applied before.
const char *sentinelApplyConfigLine(sds *argv, int argc) {
    sentinelInstance *ri;
    const char *name = argv[0];

    if (!strcasecmp(name, "monitor") && argc == 5) {
        long long quorum;
        int port;
        // The quorum is parsed as 64 bits and bounded before the cast to int further down:
        // 2147483648 is refused here, while 0 and negative values get the message of the next
        // check.
        if (!string2ll(argv[4], sdslen(argv[4]), &quorum) || quorum > INT_MAX) return "Invalid quorum.";
        if (quorum <= 0) return "Quorum must be 1 or greater.";
        if (!sentinelValidMasterName(argv[1], sdslen(argv[1])))
            return "Master names may not contain ',', spaces, CR or LF.";
        if (!sentinelParsePort(argv[3], sdslen(argv[3]), FILE_PORT_MIN, &port)) return INVALID_PORT;
        if (sentinelInstanceCreate(argv[1], SEI_MASTER, argv[2], port, (int)quorum, NULL) == NULL)
            return sentinelCreateErrorText(SEI_MASTER);
    } else if (!strcasecmp(name, "down-after-milliseconds") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        // atoi gives 0 for text that is not a number, so "abc" is refused by the next check just
        // like "-5".
        ri->down_after_period = atoi(argv[2]);
        if (ri->down_after_period <= 0) return "negative or zero time parameter.";
        // A bad value has already returned above, so only a positive period is propagated.
        sentinelPropagateDownAfter(ri);
    } else if (!strcasecmp(name, "failover-timeout") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        ri->failover_timeout = atoi(argv[2]);
        if (ri->failover_timeout <= 0) return "negative or zero time parameter.";
    } else if (!strcasecmp(name, "parallel-syncs") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        int n = atoi(argv[2]);
        // No replica would ever be reconfigured with 0 or less.
        if (n < 1) return "parallel-syncs must be 1 or greater.";
        ri->parallel_syncs = n;
    } else if (!strcasecmp(name, "notification-script") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        // The path is tested when the line is applied, so a script that is removed later is not
        // noticed here.
        if (access(argv[2], X_OK) == -1) return "Notification script seems non existing or non executable.";
        replaceString(&ri->notification_script, argv[2]);
    } else if (!strcasecmp(name, "client-reconfig-script") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        if (access(argv[2], X_OK) == -1)
            return "Client reconfiguration script seems non existing or non executable.";
        replaceString(&ri->client_reconfig_script, argv[2]);
    } else if (!strcasecmp(name, "auth-pass") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        replaceString(&ri->auth_pass, argv[2]);
    } else if (!strcasecmp(name, "auth-user") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        replaceString(&ri->auth_user, argv[2]);
    } else if (!strcasecmp(name, "current-epoch") && argc == 2) {
        uint64_t current_epoch;
        if (!sentinelParseEpoch(argv[1], sdslen(argv[1]), &current_epoch)) return INVALID_EPOCH;
        // The epoch only goes up: with current_epoch at 7, a line that says 5 is accepted and
        // changes nothing.
        if (current_epoch > sentinel.current_epoch) sentinel.current_epoch = current_epoch;
    } else if (!strcasecmp(name, "myid") && argc == 2) {
        // The length must match exactly, because the copy takes CONFIG_RUN_ID_SIZE bytes without
        // looking for an end. It writes no terminator either, so the byte after the id has to be
        // zero already: the rewrite and the election read sentinel.myid as a C string.
        if (sdslen(argv[1]) != CONFIG_RUN_ID_SIZE) return "Malformed Sentinel id in myid option.";
        memcpy(sentinel.myid, argv[1], CONFIG_RUN_ID_SIZE);
    } else if (!strcasecmp(name, "config-epoch") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        if (!sentinelParseEpoch(argv[2], sdslen(argv[2]), &ri->config_epoch)) return INVALID_EPOCH;
        // The sentinel's epoch may not lag behind that of a master: if the first pass set
        // current_epoch to 4 and this line says 9, it becomes 9. leader-epoch below is stored
        // without such an adjustment.
        if (ri->config_epoch > sentinel.current_epoch) sentinel.current_epoch = ri->config_epoch;
    } else if (!strcasecmp(name, "leader-epoch") && argc == 3) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        if (!sentinelParseEpoch(argv[2], sdslen(argv[2]), &ri->leader_epoch)) return INVALID_EPOCH;
    } else if ((!strcasecmp(name, "known-slave") || !strcasecmp(name, "known-replica")) && argc == 4) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        int port;
        if (!sentinelParsePort(argv[3], sdslen(argv[3]), FILE_PORT_MIN, &port)) return INVALID_PORT;
        // The replica is created without a name argument and takes the quorum of its master, which
        // is passed last. Both spellings of the directive lead here.
        if (sentinelInstanceCreate(NULL, SEI_SLAVE, argv[2], port, ri->quorum, ri) == NULL)
            return sentinelCreateErrorText(SEI_SLAVE);
    } else if (!strcasecmp(name, "known-sentinel") && (argc == 4 || argc == 5)) {
        // The form with 4 words carries no run id. It is accepted without effect, so it neither
        // stops the load nor adds a peer to the voters of the master.
        if (argc == 5) {
            if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
            int port;
            if (!sentinelParsePort(argv[3], sdslen(argv[3]), FILE_PORT_MIN, &port)) return INVALID_PORT;
            sentinelInstance *si =
                sentinelInstanceCreate(argv[4], SEI_SENTINEL, argv[2], port, ri->quorum, ri);
            if (si == NULL) return sentinelCreateErrorText(SEI_SENTINEL);
            // argv[4] serves twice, as the name of the instance and as its run id. The id has to
            // be stored as well, because rewriteMaster leaves out a sentinel without one and the
            // peer would be lost at the next rewrite.
            si->runid = sdsnew(argv[4]);
            sentinelTryConnectionSharing(si);
        }
    } else if (!strcasecmp(name, "rename-command") && argc == 4) {
        if ((ri = sentinelFindMaster(argv[1])) == NULL) return NO_SUCH_MASTER;
        sds oldname = sdsnew(argv[2]);
        sds newname = sdsnew(argv[3]);
        // dictAdd fails when the old name is already a key. Both strings then still belong to this
        // function and must be freed; after a success they stay with the dictionary.
        if (dictAdd(ri->command_renames, oldname, newname) != DICT_OK) {
            sdsfree(oldname);
            sdsfree(newname);
            return "Same command renamed multiple times with rename-command.";
        }
    } else if (!strcasecmp(name, "announce-ip") && argc == 2) {
        // An empty word is accepted and ignored, so the field keeps what it had. sentinel-user and
        // sentinel-pass below follow the same rule.
        if (sdslen(argv[1])) replaceString(&sentinel.announce_ip, argv[1]);
    } else if (!strcasecmp(name, "announce-port") && argc == 2) {
        int port;
        if (!sentinelParsePort(argv[1], sdslen(argv[1]), FILE_PORT_MIN, &port)) return INVALID_PORT;
        // Port 0 passes the range check and counts as unset: the rewrite produces no line for it.
        sentinel.announce_port = port;
    } else if (!strcasecmp(name, "deny-scripts-reconfig") && argc == 2) {
        if ((sentinel.deny_scripts_reconfig = yesnotoi(argv[1])) == -1)
            return "Please specify yes or no for the deny-scripts-reconfig options.";
    } else if (!strcasecmp(name, "sentinel-user") && argc == 2) {
        if (sdslen(argv[1])) replaceString(&sentinel.sentinel_auth_user, argv[1]);
    } else if (!strcasecmp(name, "sentinel-pass") && argc == 2) {
        if (sdslen(argv[1])) replaceString(&sentinel.sentinel_auth_pass, argv[1]);
    } else if (!strcasecmp(name, "resolve-hostnames") && argc == 2) {
        if ((sentinel.resolve_hostnames = yesnotoi(argv[1])) == -1)
            return "Please specify yes or no for the resolve-hostnames option.";
    } else if (!strcasecmp(name, "announce-hostnames") && argc == 2) {
        if ((sentinel.announce_hostnames = yesnotoi(argv[1])) == -1)
            return "Please specify yes or no for the announce-hostnames option.";
    } else {
        return "Unrecognized sentinel configuration statement.";
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Rewrite. Every string argument goes through rewriteConfigCatArg, which
// quotes it when it is not a plain word, so a space, a quote or a newline in
// a password, a name or a path reads back as the same single argument.

static sds catArg(sds line, const char *arg) {
    // Either append may move the string, so callers must go on with the returned pointer and
    // forget the one they passed. The separating space is added here, which is why callers pass
    // text without a trailing one. The argument ends at its first zero byte.
    line = sdscatlen(line, " ", 1);
    return rewriteConfigCatArg(line, arg, strlen(arg));
}

// "sentinel <kind>" plus each string argument, quoted as needed.
static sds startLine(const char *kind) { return sdscatprintf(sdsempty(), "sentinel %s", kind); }

// Each line is built as a fresh string and given away to rewriteConfigRewriteLine; nothing here
// frees it or uses it afterwards. The word order must match the argv positions that
// sentinelApplyConfigLine reads.
static void rewriteMaster(rewriteConfigState *state, sentinelInstance *master) {
    sds line;
    // The monitor line carries this address and not simply master->addr, so a sentinel restarted
    // in the middle of a failover starts from the current master.
    sentinelAddr *master_addr = sentinelCurrentMasterAddr(master);

    line = catArg(startLine("monitor"), master->name);
    line = catArg(line, sentinelAddrShownHost(master_addr));
    line = sdscatprintf(line, " %d %d", master_addr->port, master->quorum);
    rewriteConfigRewriteLine(state, "sentinel monitor", line, 1);

    // A value equal to the default gets no line, and the loop over kinds in
    // rewriteConfigSentinelOption drops one left from an earlier value. The next two settings work
    // the same way, as do the scripts and credentials, with NULL in the role of the default.
    if (master->down_after_period != SENTINEL_DEFAULT_DOWN_AFTER) {
        line = catArg(startLine("down-after-milliseconds"), master->name);
        line = sdscatprintf(line, " %lld", master->down_after_period);
        rewriteConfigRewriteLine(state, "sentinel down-after-milliseconds", line, 1);
    }
    if (master->failover_timeout != SENTINEL_DEFAULT_FAILOVER_TIMEOUT) {
        line = catArg(startLine("failover-timeout"), master->name);
        line = sdscatprintf(line, " %lld", master->failover_timeout);
        rewriteConfigRewriteLine(state, "sentinel failover-timeout", line, 1);
    }
    if (master->parallel_syncs != SENTINEL_DEFAULT_PARALLEL_SYNCS) {
        line = catArg(startLine("parallel-syncs"), master->name);
        line = sdscatprintf(line, " %d", master->parallel_syncs);
        rewriteConfigRewriteLine(state, "sentinel parallel-syncs", line, 1);
    }
    if (master->notification_script) {
        line = catArg(catArg(startLine("notification-script"), master->name), master->notification_script);
        rewriteConfigRewriteLine(state, "sentinel notification-script", line, 1);
    }
    if (master->client_reconfig_script) {
        line =
            catArg(catArg(startLine("client-reconfig-script"), master->name), master->client_reconfig_script);
        rewriteConfigRewriteLine(state, "sentinel client-reconfig-script", line, 1);
    }
    if (master->auth_pass) {
        line = catArg(catArg(startLine("auth-pass"), master->name), master->auth_pass);
        rewriteConfigRewriteLine(state, "sentinel auth-pass", line, 1);
    }
    if (master->auth_user) {
        line = catArg(catArg(startLine("auth-user"), master->name), master->auth_user);
        rewriteConfigRewriteLine(state, "sentinel auth-user", line, 1);
    }

    // Both epochs are written without a condition, even when they are 0, so that a restart takes
    // up the same numbers.
    line = catArg(startLine("config-epoch"), master->name);
    line = sdscatprintf(line, " %llu", (unsigned long long)master->config_epoch);
    rewriteConfigRewriteLine(state, "sentinel config-epoch", line, 1);

    line = catArg(startLine("leader-epoch"), master->name);
    line = sdscatprintf(line, " %llu", (unsigned long long)master->leader_epoch);
    rewriteConfigRewriteLine(state, "sentinel leader-epoch", line, 1);

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *slave = (sentinelInstance *)dictGetVal(de);
        sentinelAddr *slave_addr = slave->addr;
        // During a failover the promoted replica is the current address:
        // the old master is remembered as a replica in its place.
        if (sentinelAddrSame(slave_addr, master_addr)) slave_addr = master->addr;
        // Suppose the old master is host1 6379 and the promoted replica host2 6380. The monitor
        // line then says host2 6380, and the entry of that replica is written as host1 6379.
        // Without the swap host2 would be listed as a replica of itself and host1 would be
        // forgotten.
        line = catArg(catArg(startLine("known-replica"), master->name), sentinelAddrShownHost(slave_addr));
        line = sdscatprintf(line, " %d", slave_addr->port);
        rewriteConfigRewriteLine(state, "sentinel known-replica", line, 1);
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->sentinels);
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        // A line without a run id would have no effect when loaded, so such a peer is not written.
        if (ri->runid == NULL) continue;
        line = catArg(catArg(startLine("known-sentinel"), master->name), sentinelAddrShownHost(ri->addr));
        line = sdscatprintf(line, " %d", ri->addr->port);
        line = catArg(line, ri->runid);
        rewriteConfigRewriteLine(state, "sentinel known-sentinel", line, 1);
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->command_renames);
    while ((de = dictNext(di)) != NULL) {
        line = catArg(catArg(startLine("rename-command"), master->name), (const char *)dictGetKey(de));
        line = catArg(line, (const char *)dictGetVal(de));
        rewriteConfigRewriteLine(state, "sentinel rename-command", line, 1);
    }
    dictReleaseIterator(di);
}

// The order of the lines below need not follow the order in which they are applied, since loading
// sorts them into passes again.
void rewriteConfigSentinelOption(struct rewriteConfigState *state) {
    sds line;

    line = catArg(startLine("myid"), sentinel.myid);
    rewriteConfigRewriteLine(state, "sentinel myid", line, 1);

    line = sdscatprintf(startLine("deny-scripts-reconfig"), " %s",
                        sentinel.deny_scripts_reconfig ? "yes" : "no");
    // The last argument is 1 when the answer is no. The two hostname settings below do the
    // reverse: they pass their own value, so 1 for yes.
    rewriteConfigRewriteLine(state, "sentinel deny-scripts-reconfig", line,
                             sentinel.deny_scripts_reconfig == 0);

    line = sdscatprintf(startLine("resolve-hostnames"), " %s", sentinel.resolve_hostnames ? "yes" : "no");
    rewriteConfigRewriteLine(state, "sentinel resolve-hostnames", line, sentinel.resolve_hostnames);

    line = sdscatprintf(startLine("announce-hostnames"), " %s", sentinel.announce_hostnames ? "yes" : "no");
    rewriteConfigRewriteLine(state, "sentinel announce-hostnames", line, sentinel.announce_hostnames);

    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) rewriteMaster(state, (sentinelInstance *)dictGetVal(de));
    dictReleaseIterator(di);

    line = sdscatprintf(startLine("current-epoch"), " %llu", (unsigned long long)sentinel.current_epoch);
    rewriteConfigRewriteLine(state, "sentinel current-epoch", line, 1);

    if (sentinel.announce_ip) {
        // The text ends with a space because this line does not go through catArg, and sdscatrepr
        // appends just the quoted address.
        line = startLine("announce-ip ");
        line = sdscatrepr(line, sentinel.announce_ip, strlen(sentinel.announce_ip));
        rewriteConfigRewriteLine(state, "sentinel announce-ip", line, 1);
    } else {
        // With no value there is no line to write; marking the kind makes an old line go away. The
        // port, user and password below are handled in the same pair of branches.
        rewriteConfigMarkAsProcessed(state, "sentinel announce-ip");
    }
    if (sentinel.announce_port) {
        line = sdscatprintf(startLine("announce-port"), " %d", sentinel.announce_port);
        rewriteConfigRewriteLine(state, "sentinel announce-port", line, 1);
    } else {
        rewriteConfigMarkAsProcessed(state, "sentinel announce-port");
    }
    if (sentinel.sentinel_auth_user) {
        line = catArg(startLine("sentinel-user"), sentinel.sentinel_auth_user);
        rewriteConfigRewriteLine(state, "sentinel sentinel-user", line, 1);
    } else {
        rewriteConfigMarkAsProcessed(state, "sentinel sentinel-user");
    }
    if (sentinel.sentinel_auth_pass) {
        line = catArg(startLine("sentinel-pass"), sentinel.sentinel_auth_pass);
        rewriteConfigRewriteLine(state, "sentinel sentinel-pass", line, 1);
    } else {
        rewriteConfigMarkAsProcessed(state, "sentinel sentinel-pass");
    }

    // Old lines of these kinds that were not reused (a removed master, a
    // forgotten replica) go away. known-slave is the older spelling of
    // known-replica: its lines are replaced by known-replica lines.
    static const char *kinds[] = {"sentinel monitor",
                                  "sentinel down-after-milliseconds",
                                  "sentinel failover-timeout",
                                  "sentinel parallel-syncs",
                                  "sentinel notification-script",
                                  "sentinel client-reconfig-script",
                                  "sentinel auth-pass",
                                  "sentinel auth-user",
                                  "sentinel config-epoch",
                                  "sentinel leader-epoch",
                                  "sentinel known-replica",
                                  "sentinel known-slave",
                                  "sentinel known-sentinel",
                                  "sentinel rename-command"};
    // With no master left, rewriteMaster does not run at all and names none of these kinds.
    // Marking them here covers that case too.
    for (size_t j = 0; j < sizeof(kinds) / sizeof(kinds[0]); j++)
        rewriteConfigMarkAsProcessed(state, kinds[j]);
}

// A failed save is logged and not returned, so the caller goes on with the state in memory.
void sentinelFlushConfig(void) {
    int fd = -1;
    int saved_hz = server.hz;
    // The rewrite sees the default hz, so the rate in use at the moment does not reach the file.
    // The real value is put back before the result is examined, so no error path can leave the
    // default in force.
    server.hz = CONFIG_DEFAULT_HZ;
    int rewrite_status = rewriteConfig(server.configfile, 0);
    server.hz = saved_hz;

    if (rewrite_status == -1) goto werr;
    // The file is opened again only to fsync it, for which read access is enough. Without this
    // step a crash of the machine could lose epochs that had seemingly been saved.
    if ((fd = open(server.configfile, O_RDONLY)) == -1) goto werr;
    if (fsync(fd) == -1) goto werr;
    if (close(fd) == -1) {
        // The descriptor is treated as gone even when close fails; clearing it keeps the error
        // path from closing the same number twice.
        fd = -1;
        goto werr;
    }
    return;

werr:
    // Logged before the close below, which could overwrite errno.
    serverLog(LL_WARNING, "WARNING: Sentinel was not able to save the new configuration on disk!!!: %s",
              strerror(errno));
    if (fd != -1) close(fd);
}
