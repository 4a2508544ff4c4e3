// The nodes file: loading, saving in place, the lock, and the node
// description lines it shares with CLUSTER NODES.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cluster/cluster_internal.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/process/ldbchild.h"

// ---------------------------------------------------------------------------
// Loading.

// Every refused line ends the process with one message; the line number of
// the check that refused it goes to the debug log.
#define CONFIG_CORRUPT()                                                                                     \
    do {                                                                                                     \
        corrupt_line = __LINE__;                                                                             \
        goto fmterr;                                                                                         \
    } while (0)

// A slot number of the nodes file: decimal 0..16383, else -1.
static int parseSlot(const char *s, size_t len) {
    long long v;
    // The length comes from the caller because the text may end at a dash inside a longer
    // argument. "16383" gives 16383, while "16384", "-1" and an empty text give -1.
    if (len == 0 || string2ll(s, len, &v) == 0 || v < 0 || v >= CLUSTER_SLOTS) return -1;
    return (int)v;
}

// The node of this name, created with no flags when unknown.
static clusterNode *lookupOrCreate(const char *name) {
    clusterNode *n = clusterLookupNode(name);
    if (!n) {
        // A name can turn up as a master or a slot target before its own line is read. The node
        // made here gets its address and flags when that line comes.
        n = createClusterNode(name, 0);
        clusterAddNode(n);
    }
    return n;
}

// C_ERR means only that there is nothing to load, for a missing or empty file. Any other failure
// ends the process, so a damaged file cannot be mistaken for an absent one.
int clusterLoadConfig(const char *filename) {
    FILE *fp = fopen(filename, "r");
    if (fp == NULL) {
        if (errno == ENOENT) return C_ERR;
        serverLog(LL_WARNING, "Loading the cluster node config from %s: %s", filename, strerror(errno));
        exit(1);
    }
    struct stat sb;
    // An empty file counts as no file, because clusterLockConfig creates the file when it is
    // missing and leaves it empty until the first save.
    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        fclose(fp);
        return C_ERR;
    }

    int corrupt_line = 0;
    // With 16384 slots this is 2098176 bytes. The longest line is this node's own, where each slot
    // may add a run and a bracketed item of about 51 bytes, so 128 bytes per slot leave room.
    int maxline = 1024 + CLUSTER_SLOTS * 128;
    char *line = (char *)zmalloc((size_t)maxline);
    int argc = 0;
    // Non-NULL only while a split line is waiting to be freed. Each free below resets it, so that
    // fmterr does not free the same array twice.
    sds *argv = NULL;

    while (fgets(line, maxline, fp) != NULL) {
        // Blank lines are expected: clusterSaveConfig pads with newlines, and they stay if the
        // process stops before the truncation.
        if (line[0] == '\n' || line[0] == '\0') continue;
        argv = sdssplitargs(line, &argc);
        if (argv == NULL) CONFIG_CORRUPT();
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            argv = NULL;
            continue;
        }

        if (strcasecmp(argv[0], "vars") == 0) {
            // The word "vars" plus name and value pairs makes an odd count, as in "vars
            // currentEpoch 5 lastVoteEpoch 4" with 5 words. This is what makes argv[j + 1] below
            // exist.
            if (!(argc % 2)) CONFIG_CORRUPT();
            for (int j = 1; j < argc; j += 2) {
                if (strcasecmp(argv[j], "currentEpoch") == 0) {
                    CLUSTER_STATE->currentEpoch = strtoull(argv[j + 1], NULL, 10);
                } else if (strcasecmp(argv[j], "lastVoteEpoch") == 0) {
                    CLUSTER_STATE->lastVoteEpoch = strtoull(argv[j + 1], NULL, 10);
                } else {
                    serverLog(LL_WARNING, "Skipping unknown cluster config variable '%s'", argv[j]);
                }
            }
            sdsfreesplitres(argv, argc);
            argv = NULL;
            continue;
        }

        // The eight fixed fields are name, address, flags, master, ping time, pong time, epoch and
        // link state. The link state, argv[7], is not read back, and slots start at index 8.
        if (argc < 8) CONFIG_CORRUPT();
        // Names are exactly 40 bytes; anything else would be read past.
        if (sdslen(argv[0]) != CLUSTER_NAMELEN) CONFIG_CORRUPT();
        {
            clusterNode *n = lookupOrCreate(argv[0]);

            // Address: ip, then port after the last colon, then "@" and the
            // bus port (port + 10000 when absent).
            char *p = strrchr(argv[1], ':');
            if (p == NULL) CONFIG_CORRUPT();
            size_t iplen = (size_t)(p - argv[1]);
            if (iplen >= NET_IP_STR_LEN) CONFIG_CORRUPT();
            memcpy(n->ip, argv[1], iplen);
            n->ip[iplen] = '\0';
            char *port = p + 1;
            char *busp = strchr(port, '@');
            if (busp) {
                *busp = '\0';
                busp++;
            }
            // Read as the C library reads leading digits, but only a real
            // port: this one may become the master this node follows.
            long portnum = strtol(port, NULL, 10), busnum = busp ? strtol(busp, NULL, 10) : 0;
            if (portnum < 0 || portnum > 65535 || busnum < 0 || busnum > 65535) CONFIG_CORRUPT();
            n->port = (int)portnum;
            n->cport = busp ? (int)busnum : n->port + CLUSTER_PORT_INCR;
            // The file does not hold this port: clusterSaveConfig asks for lines with use_pport 0.
            n->pport = 0;

            // Flags.
            int flagc = 0;
            sds *flagv = sdssplitlen(argv[2], (ssize_t)sdslen(argv[2]), ",", 1, &flagc);
            // A bad flag is only noted here and refused after flagv is freed, because fmterr knows
            // nothing of that array.
            int badflag = 0;
            for (int j = 0; j < flagc && !badflag; j++) {
                const char *s = flagv[j];
                if (!strcasecmp(s, "myself")) {
                    // Two different nodes marked as myself make the file unusable, while a
                    // repeated line for the same node passes.
                    if (myself != NULL && myself != n) badflag = 1;
                    myself = n;
                    n->flags |= CLUSTER_NODE_MYSELF;
                } else if (!strcasecmp(s, "master")) {
                    n->flags |= CLUSTER_NODE_MASTER;
                } else if (!strcasecmp(s, "slave")) {
                    n->flags |= CLUSTER_NODE_SLAVE;
                } else if (!strcasecmp(s, "fail?")) {
                    n->flags |= CLUSTER_NODE_PFAIL;
                } else if (!strcasecmp(s, "fail")) {
                    n->flags |= CLUSTER_NODE_FAIL;
                    // The file records that the node failed but not when, so the failure is dated
                    // from this load.
                    n->fail_time = mstime();
                } else if (!strcasecmp(s, "handshake")) {
                    n->flags |= CLUSTER_NODE_HANDSHAKE;
                } else if (!strcasecmp(s, "noaddr")) {
                    n->flags |= CLUSTER_NODE_NOADDR;
                } else if (!strcasecmp(s, "nofailover")) {
                    n->flags |= CLUSTER_NODE_NOFAILOVER;
                } else if (!strcasecmp(s, "noflags")) {
                    // nothing
                } else {
                    // A word this server never writes: not a damaged file
                    // but one from elsewhere, reported with a full report.
                    serverPanic("Unknown flag in keldo cluster config file");
                }
            }
            sdsfreesplitres(flagv, flagc);
            if (badflag) CONFIG_CORRUPT();

            // Master.
            if (argv[3][0] != '-' || argv[3][1] != '\0') {
                if (sdslen(argv[3]) != CLUSTER_NAMELEN) CONFIG_CORRUPT();
                // A node is never its own master.
                if (memcmp(argv[3], n->name, CLUSTER_NAMELEN) == 0) CONFIG_CORRUPT();
                clusterNode *master = lookupOrCreate(argv[3]);
                // When the same node appears twice with different masters, the last line wins.
                // Leaving the old master's list first keeps the node in one replica list at a
                // time.
                if (n->slaveof && n->slaveof != master) clusterNodeRemoveReplica(n->slaveof, n);
                n->slaveof = master;
                clusterNodeAddReplica(master, n);
            }

            // The saved times are not restored. The load time replaces them, so that clusterCron
            // measures its timeouts from this start and does not count the time the server was
            // down.
            if (atoi(argv[4])) n->ping_sent = mstime();
            if (atoi(argv[5])) n->pong_received = mstime();
            n->configEpoch = strtoull(argv[6], NULL, 10);

            // Slots and the migrating / importing items.
            for (int j = 8; j < argc; j++) {
                if (argv[j][0] == '[') {
                    // "[slot->-name]" or "[slot-<-name]".
                    char *dash = strchr(argv[j], '-');
                    if (dash == NULL) CONFIG_CORRUPT();
                    // In "[93->-name]" the first dash is at index 3, so the slot text is the 3 - 1
                    // = 2 bytes after the bracket. From the dash on, dash[1] is the direction and
                    // the name starts at dash + 3.
                    int slot = parseSlot(argv[j] + 1, (size_t)(dash - argv[j] - 1));
                    if (slot < 0) CONFIG_CORRUPT();
                    size_t rest = sdslen(argv[j]) - (size_t)(dash - argv[j]);
                    // Three bytes of arrow and 40 of name must follow, or the lookup below would
                    // read past the end of the argument.
                    if (rest < 3 + CLUSTER_NAMELEN) CONFIG_CORRUPT();
                    char direction = dash[1];
                    clusterNode *cn = lookupOrCreate(dash + 3);
                    if (direction == '>')
                        CLUSTER_STATE->migrating_slots_to[slot] = cn;
                    else
                        CLUSTER_STATE->importing_slots_from[slot] = cn;
                    continue;
                }
                char *dash = strchr(argv[j], '-');
                int start, stop;
                // An item is a range such as "0-5460" or a single slot such as "93", which becomes
                // a range of one.
                if (dash) {
                    start = parseSlot(argv[j], (size_t)(dash - argv[j]));
                    stop = parseSlot(dash + 1, strlen(dash + 1));
                } else {
                    start = stop = parseSlot(argv[j], sdslen(argv[j]));
                }
                if (start < 0 || stop < 0) CONFIG_CORRUPT();
                while (start <= stop) {
                    // A slot that already has an owner keeps it, so the first line to claim a slot
                    // wins. A range whose start is above its stop assigns nothing.
                    if (CLUSTER_STATE->slots[start] == NULL) clusterAddSlot(n, start);
                    start++;
                }
            }
        }
        sdsfreesplitres(argv, argc);
        argv = NULL;
    }
    // Without its own line the server would not know its name, and the code after loading uses
    // myself without a check.
    if (myself == NULL) CONFIG_CORRUPT();

    zfree(line);
    fclose(fp);
    serverLog(LL_NOTICE, "Node configuration loaded, I'm %.40s", myself->name);
    // This has to wait until the end, when the configEpoch of each node in the file has been read.
    CLUSTER_STATE->currentEpoch = clusterGetMaxEpoch();
    return C_OK;

fmterr:
    serverLog(LL_DEBUG, "Nodes file refused by the check at line %d", corrupt_line);
    serverLog(LL_WARNING, "Unrecoverable error: corrupted cluster config file.");
    if (argv) sdsfreesplitres(argv, argc);
    zfree(line);
    fclose(fp);
    exit(1);
}

// ---------------------------------------------------------------------------
// Saving.

int clusterSaveConfig(int do_fsync) {
    // The request is cleared before the outcome is known, so a failed save is not retried by
    // itself. The caller has to act on C_ERR.
    CLUSTER_STATE->todo_before_sleep &= ~CLUSTER_TODO_SAVE_CONFIG;
    // The file is the server's: a forked debugging session's changes stay
    // in its own memory.
    if (inLdbChild()) return C_OK;

    // Nodes still in handshake are left out of the file.
    sds ci = clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE, 0);
    ci = sdscatprintf(ci, "vars currentEpoch %llu lastVoteEpoch %llu\n",
                      (unsigned long long)CLUSTER_STATE->currentEpoch,
                      (unsigned long long)CLUSTER_STATE->lastVoteEpoch);
    size_t content_size = sdslen(ci);
    // There is no O_TRUNC here. Truncating first would open a moment in which a crash leaves an
    // empty file, which clusterLoadConfig takes for no configuration at all.
    int fd = open(server.cluster_configfile, O_WRONLY | O_CREAT, 0644);
    if (fd == -1) goto err;

    {
        // Overwrite in place: pad with newlines to the old length so no stale
        // text survives while the write runs, then truncate.
        struct stat sb;
        // With 900 old bytes and 700 new ones, 200 newlines are added, 900 bytes are written in
        // one call, and the file is then cut to 700. content_size keeps the real length, since ci
        // itself grows.
        if (fstat(fd, &sb) != -1 && (size_t)sb.st_size > content_size) {
            size_t pad = (size_t)sb.st_size - content_size;
            ci = sdsgrowzero(ci, (size_t)sb.st_size);
            memset(ci + content_size, '\n', pad);
        }
        if (write(fd, ci, sdslen(ci)) != (ssize_t)sdslen(ci)) goto err;
        // The sync comes before the truncation. If the truncation is lost in a crash, only blank
        // lines remain, and the loader skips those.
        if (do_fsync) {
            CLUSTER_STATE->todo_before_sleep &= ~CLUSTER_TODO_FSYNC_CONFIG;
            if (fsync(fd) == -1) goto err;
        }
        if (content_size != sdslen(ci) && ftruncate(fd, (off_t)content_size) == -1) {
            // Only trailing newlines remain; nothing to do.
        }
    }
    close(fd);
    sdsfree(ci);
    return C_OK;

err:
    if (fd != -1) {
        // close may overwrite errno, and the caller should see the error that made the save fail.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    sdsfree(ci);
    return C_ERR;
}

// Going on after a failed save could let a restart forget an epoch or a vote already given to
// other nodes, so the process ends instead.
void clusterSaveConfigOrDie(int do_fsync) {
    if (clusterSaveConfig(do_fsync) == C_ERR) {
        serverLog(LL_WARNING, "Fatal: can't update cluster config file.");
        exit(1);
    }
}

// The descriptor that holds the lock, -1 before it is taken.
static int config_lock_fd = -1;

// The lock sits on the file itself, not on its name. It holds across saves because
// clusterSaveConfig rewrites the same file; replacing the file by a rename would leave the lock on
// the old one.
int clusterLockConfig(const char *filename) {
    // The descriptor stays open, and the lock held, for the process's life.
    int fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        serverLog(LL_WARNING, "Can't open %s in order to acquire a lock: %s", filename, strerror(errno));
        return C_ERR;
    }
    // LOCK_NB makes a second server on the same file fail at once instead of waiting. Since this
    // is flock, the open and close in clusterSaveConfig do not release it.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            serverLog(LL_WARNING,
                      "Sorry, the cluster configuration file %s is already used by a different Keldo Cluster "
                      "node. Please make sure that different nodes use different cluster configuration "
                      "files.",
                      filename);
        } else {
            serverLog(LL_WARNING, "Impossible to lock %s: %s", filename, strerror(errno));
        }
        close(fd);
        return C_ERR;
    }
    config_lock_fd = fd;
    return C_OK;
}

// O_CLOEXEC closes the descriptor only on exec, so a forked child that runs on without exec has to
// call this. Otherwise the child could keep the file locked after the server is gone.
void clusterCloseConfigLockInChild(void) {
    // The lock belongs to the open file, which the server keeps open: it is
    // held for as long as any process has a descriptor of it.
    if (config_lock_fd != -1) close(config_lock_fd);
    config_lock_fd = -1;
}

// ---------------------------------------------------------------------------
// Node lines.

static const struct {
    // Table order is print order. Each name without its comma must be a word clusterLoadConfig
    // knows, or the next start panics on the saved file. A flag with no row here, such as
    // CLUSTER_NODE_MIGRATE_TO, is not written.
    uint16_t flag;
    const char *name;
} nodeFlagsTable[] = {
    {CLUSTER_NODE_MYSELF, "myself,"}, {CLUSTER_NODE_MASTER, "master,"},
    {CLUSTER_NODE_SLAVE, "slave,"},   {CLUSTER_NODE_PFAIL, "fail?,"},
    {CLUSTER_NODE_FAIL, "fail,"},     {CLUSTER_NODE_HANDSHAKE, "handshake,"},
    {CLUSTER_NODE_NOADDR, "noaddr,"}, {CLUSTER_NODE_NOFAILOVER, "nofailover,"},
};

sds representClusterNodeFlags(sds ci, uint16_t flags) {
    size_t orig_len = sdslen(ci);
    for (const auto &nf : nodeFlagsTable)
        if (flags & nf.flag) ci = sdscat(ci, nf.name);
    // Nothing was added, so no flag has a row in the table. The placeholder keeps the field
    // non-empty, which the loader needs to count its words, and gives the comma removal below
    // something to remove.
    if (sdslen(ci) == orig_len) ci = sdscat(ci, "noflags,");
    sdsIncrLen(ci, -1); // the last comma
    return ci;
}

static sds appendSlotRun(sds s, int start, int end) {
    if (start == end) return sdscatfmt(s, " %i", start);
    return sdscatfmt(s, " %i-%i", start, end);
}

// One pass over the slot table: each owner not filtered out gets its runs.
static void clusterGenNodesSlotsInfo(int filter) {
    clusterNode *n = NULL;
    int start = -1;
    // The loop runs one step past the last slot with cur NULL, which closes a run that reaches
    // slot 16383.
    for (int i = 0; i <= CLUSTER_SLOTS; i++) {
        clusterNode *cur = i < CLUSTER_SLOTS ? CLUSTER_STATE->slots[i] : NULL;
        // If slots 0 to 2 belong to one node and 3 to another, step 3 writes " 0-2" for the first.
        // Resetting n then lets the same step open the second node's run at 3.
        if (n != NULL && cur != n) {
            if (!(n->flags & filter)) {
                if (!n->slots_info) n->slots_info = sdsempty();
                n->slots_info = appendSlotRun(n->slots_info, start, i - 1);
            }
            n = NULL;
        }
        if (cur != NULL && n == NULL) {
            n = cur;
            start = i;
        }
    }
}

// Returns a new string without a newline, which the caller frees. The field order is the one
// clusterLoadConfig reads by index.
sds clusterGenNodeDescription(clusterNode *node, int use_pport) {
    sds ci = sdsnewlen(node->name, CLUSTER_NAMELEN);
    int port = use_pport && node->pport ? node->pport : node->port;
    ci = sdscatfmt(ci, " %s:%i@%i ", node->ip, port, node->cport);
    ci = representClusterNodeFlags(ci, (uint16_t)node->flags);
    if (node->slaveof) {
        ci = sdscatlen(ci, " ", 1);
        ci = sdscatlen(ci, node->slaveof->name, CLUSTER_NAMELEN);
    } else {
        ci = sdscatlen(ci, " -", 2);
    }
    uint64_t nodeEpoch = node->configEpoch;
    // A replica is shown with its master's epoch, and this is also the value it gets back when the
    // file is loaded.
    if (nodeIsSlave(node) && node->slaveof) nodeEpoch = node->slaveof->configEpoch;
    // This node has no link to itself, so it is reported as connected by its flag.
    ci = sdscatfmt(ci, " %I %I %U %s", node->ping_sent, node->pong_received, (unsigned long long)nodeEpoch,
                   (node->link || node->flags & CLUSTER_NODE_MYSELF) ? "connected" : "disconnected");

    // clusterGenNodesDescription has prepared the runs for all nodes in one pass over the slots.
    // For a single node without that text, its own bitmap is scanned, again with one extra step to
    // close the last run.
    if (node->slots_info) {
        ci = sdscatsds(ci, node->slots_info);
    } else if (node->numslots > 0) {
        int start = -1;
        for (int j = 0; j <= CLUSTER_SLOTS; j++) {
            int bit = j < CLUSTER_SLOTS && clusterNodeGetSlotBit(node, j);
            if (bit && start == -1) start = j;
            if (start != -1 && !bit) {
                ci = appendSlotRun(ci, start, j - 1);
                start = -1;
            }
        }
    }

    // The two tables describe this node's own open slots, so they belong on its line alone. The
    // items have the form the loader parses, such as "[93->-name]".
    if (node->flags & CLUSTER_NODE_MYSELF) {
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            if (CLUSTER_STATE->migrating_slots_to[j]) {
                ci = sdscatprintf(ci, " [%d->-%.40s]", j, CLUSTER_STATE->migrating_slots_to[j]->name);
            } else if (CLUSTER_STATE->importing_slots_from[j]) {
                ci = sdscatprintf(ci, " [%d-<-%.40s]", j, CLUSTER_STATE->importing_slots_from[j]->name);
            }
        }
    }
    return ci;
}

sds clusterGenNodesDescription(int filter, int use_pport) {
    sds ci = sdsempty();
    // This must come before the loop and use the same filter, so that runs are built for the nodes
    // the loop will print and free.
    clusterGenNodesSlotsInfo(filter);
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node->flags & filter) continue;
        sds ni = clusterGenNodeDescription(node, use_pport);
        ci = sdscatsds(ci, ni);
        sdsfree(ni);
        ci = sdscatlen(ci, "\n", 1);
        // Text left here would be wrong later: the next pass appends to an existing slots_info, so
        // the old runs would be printed again before the new ones.
        sdsfree(node->slots_info);
        node->slots_info = NULL;
    }
    dictReleaseIterator(di);
    return ci;
}
