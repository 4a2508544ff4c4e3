// Gossip: composing PING, PONG and MEET, applying received gossip, failure
// reports and failure detection, forgotten nodes, handshakes, address
// updates, configuration epochs and slot claims.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "cluster/cluster_internal.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/keyspace/keys.h"
#include "server/net/request.h"

using namespace clustermsg;

// ---------------------------------------------------------------------------
// Composing.

static void clusterSetGossipEntry(unsigned char *msg, int i, clusterNode *n) {
    // Entries sit back to back after the header, so the caller's buffer must have room for i + 1
    // of them; no bound is checked here.
    unsigned char *g = msg + kHeaderSize + (size_t)kGossipSize * (size_t)i;
    memcpy(g + kGNodename, n->name, CLUSTER_NAMELEN);
    // Times travel as whole seconds in 32 bits and the receiver multiplies by 1000 again, so the
    // milliseconds are lost: 1700000123456 is sent as 1700000123 and read back as 1700000123000.
    clusterPut32(g + kGPingSent, (uint32_t)(n->ping_sent / 1000));
    clusterPut32(g + kGPongReceived, (uint32_t)(n->pong_received / 1000));
    memcpy(g + kGIp, n->ip, NET_IP_STR_LEN);
    clusterPut16(g + kGPort, (uint16_t)n->port);
    clusterPut16(g + kGCport, (uint16_t)n->cport);
    clusterPut16(g + kGFlags, (uint16_t)n->flags);
    clusterPut16(g + kGPport, (uint16_t)n->pport);
}

// Scans the first count entries for the node's name. The comparison starts at the entry's first
// byte, so it relies on the name being the first field of an entry.
static int gossipHasEntry(const unsigned char *msg, int count, const clusterNode *n) {
    for (int i = 0; i < count; i++)
        if (memcmp(msg + kHeaderSize + (size_t)kGossipSize * (size_t)i, n->name, CLUSTER_NAMELEN) == 0)
            return 1;
    return 0;
}

void clusterSendPing(clusterLink *link, int type) {
    int gossipcount = 0;
    // Two nodes are never worth describing: this one and the receiver. With a single known node
    // this is negative, which the clamp on wanted and the loop condition both absorb.
    int freshnodes = (int)dictSize(CLUSTER_STATE->nodes) - 2;
    // Aims at a tenth of the known nodes, but at least 3 and no more than exist. With 50 nodes
    // that gives 5; with 4 nodes, 0 is raised to 3 and then cut to the 2 fresh ones.
    int wanted = (int)(dictSize(CLUSTER_STATE->nodes) / 10);
    if (wanted < 3) wanted = 3;
    if (wanted > freshnodes) wanted = freshnodes;
    if (wanted < 0) wanted = 0;
    // Read once, because it both sizes the buffer and limits the PFAIL loop below. If more nodes
    // carry the flag than this count says, the extra ones are left out instead of running past the
    // buffer.
    int pfail_wanted = (int)CLUSTER_STATE->stats_pfail_nodes;

    // An upper bound, since the random picks may yield fewer entries than wanted. The length
    // really sent is worked out at the end.
    size_t estlen = kHeaderSize + (size_t)kGossipSize * (size_t)(wanted + pfail_wanted);
    if (estlen < kBuildArea) estlen = kBuildArea;
    unsigned char *buf = (unsigned char *)zcalloc(estlen);

    // Only a PING starts the wait for an answer; PONG and MEET leave ping_sent alone. The link may
    // have no node attached yet, hence the first test.
    if (link->node && type == CLUSTERMSG_TYPE_PING) link->node->ping_sent = mstime();
    clusterBuildMessageHdr(buf, type);

    // Random draws can keep hitting nodes that are skipped or already included, so the number of
    // draws is capped: for 5 wanted entries, at most 15 draws. The message may then carry fewer
    // than wanted.
    int maxiterations = wanted * 3;
    while (freshnodes > 0 && gossipcount < wanted && maxiterations--) {
        dictEntry *de = dictGetRandomKey(CLUSTER_STATE->nodes);
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node == myself) continue;
        // Suspected nodes are appended by the second loop, so taking them here would list them
        // twice.
        if (node->flags & CLUSTER_NODE_PFAIL) continue;
        if (node->flags & (CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR) ||
            (node->link == NULL && node->numslots == 0)) {
            // This node can't be used, so one fewer candidate remains. Without the decrement a
            // cluster of mostly unusable nodes would always burn through the whole draw limit.
            freshnodes--;
            continue;
        }
        if (gossipHasEntry(buf, gossipcount, node)) continue;
        clusterSetGossipEntry(buf, gossipcount, node);
        freshnodes--;
        gossipcount++;
    }

    // Nodes in PFAIL are added on top of the random sample, so that failure reports spread quickly
    // and don't depend on a lucky draw. The total stays within wanted + pfail_wanted, which is
    // what the buffer was sized for.
    if (pfail_wanted) {
        dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL && pfail_wanted > 0) {
            clusterNode *node = (clusterNode *)dictGetVal(de);
            if (node->flags & CLUSTER_NODE_HANDSHAKE) continue;
            if (node->flags & CLUSTER_NODE_NOADDR) continue;
            if (!(node->flags & CLUSTER_NODE_PFAIL)) continue;
            clusterSetGossipEntry(buf, gossipcount, node);
            gossipcount++;
            pfail_wanted--;
        }
        dictReleaseIterator(di);
    }

    // The entry count is known only now, so the count and total length are written into the header
    // after it was built. They must agree with the entries actually filled in.
    size_t totlen = kHeaderSize + (size_t)kGossipSize * (size_t)gossipcount;
    clusterPut16(buf + kCount, (uint16_t)gossipcount);
    clusterPut32(buf + kTotlen, (uint32_t)totlen);
    clusterSendMessage(link, buf, totlen);
    // The buffer is released as soon as the send call returns, so clusterSendMessage must not hold
    // on to the pointer.
    zfree(buf);
}

// ---------------------------------------------------------------------------
// Failure reports.

int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender) {
    // Keeps at most one report per sender. A repeated report only renews its time and returns 0; 1
    // means a new report, which the caller uses to log it once rather than on each gossip.
    listIter li;
    listNode *ln;
    listRewind(failing->fail_reports, &li);
    while ((ln = listNext(&li)) != NULL) {
        clusterNodeFailReport *fr = (clusterNodeFailReport *)ln->value;
        if (fr->node == sender) {
            fr->time = mstime();
            return 0;
        }
    }
    clusterNodeFailReport *fr = (clusterNodeFailReport *)zmalloc(sizeof(*fr));
    // The report holds the sender's pointer, not its name, and later lookups match on that
    // pointer.
    fr->node = sender;
    fr->time = mstime();
    listAddNodeTail(failing->fail_reports, fr);
    return 1;
}

void clusterNodeCleanupFailureReports(clusterNode *node) {
    // Reports age out after a period derived from the node timeout, so old complaints can't add up
    // with fresh ones to form a majority. A report exactly at the limit is still kept.
    long long maxtime = clusterPeriodMul(server.cluster_node_timeout, CLUSTER_FAIL_REPORT_VALIDITY_MULT);
    long long now = mstime();
    listIter li;
    listNode *ln;
    listRewind(node->fail_reports, &li);
    while ((ln = listNext(&li)) != NULL) {
        clusterNodeFailReport *fr = (clusterNodeFailReport *)ln->value;
        // Deleting the current element is fine here because the iterator has already stored the
        // next one.
        if (now - fr->time > maxtime) listDelNode(node->fail_reports, ln);
    }
}

int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender) {
    listIter li;
    listNode *ln;
    listRewind(node->fail_reports, &li);
    while ((ln = listNext(&li)) != NULL) {
        clusterNodeFailReport *fr = (clusterNodeFailReport *)ln->value;
        if (fr->node == sender) break;
    }
    // ln is NULL only if the loop ran to the end without a match. In that case nothing changed,
    // and the expiry pass is skipped as well.
    if (!ln) return 0;
    listDelNode(node->fail_reports, ln);
    clusterNodeCleanupFailureReports(node);
    return 1;
}

int clusterNodeFailureReportsCount(clusterNode *node) {
    // Counting first drops expired reports, so this call can change the list. The count covers
    // other nodes' reports only; this node's own opinion isn't in it.
    clusterNodeCleanupFailureReports(node);
    return (int)listLength(node->fail_reports);
}

// ---------------------------------------------------------------------------
// Failure detection.

void markNodeAsFailingIfNeeded(clusterNode *node) {
    // A strict majority by integer division: a size of 5 needs 3, and a size of 6 needs 4.
    int needed_quorum = CLUSTER_STATE->size / 2 + 1;
    // Reports from others are not enough: this node must itself consider the target timed out
    // before it may promote it to FAIL.
    if (!nodeTimedOut(node)) return;
    if (nodeFailed(node)) return;
    int failures = clusterNodeFailureReportsCount(node);
    // This node's own view is not in the report list, so it is added here, but only if this node
    // is a master. With a size of 5, two reports plus our own vote reach the needed 3.
    if (nodeIsMaster(myself)) failures++;
    if (failures < needed_quorum) return;
    serverLog(LL_NOTICE, "Marking node %.40s as failing (quorum reached).", node->name);
    // FAIL replaces PFAIL rather than joining it. fail_time is what clearNodeFailureIfNeeded later
    // measures the undo delay from.
    node->flags &= ~CLUSTER_NODE_PFAIL;
    node->flags |= CLUSTER_NODE_FAIL;
    node->fail_time = mstime();
    clusterSendFail(node->name);
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
}

void clearNodeFailureIfNeeded(clusterNode *node) {
    long long now = mstime();
    // Callers may only pass a node that is already in FAIL.
    serverAssert(nodeFailed(node));
    // A replica or a master without slots serves no slots, so the flag can go as soon as the node
    // is reachable. At most one of the two branches can apply, as their conditions exclude each
    // other.
    if (nodeIsSlave(node) || node->numslots == 0) {
        serverLog(LL_NOTICE, "Clear FAIL state for node %.40s: %s is reachable again.", node->name,
                  nodeIsSlave(node) ? "replica" : "master without slots");
        node->flags &= ~CLUSTER_NODE_FAIL;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    }
    // A master that still owns slots must wait, which leaves time for a replica to take them over.
    // If the slots are still assigned to it after the delay, nobody did, and it may resume.
    if (nodeIsMaster(node) && node->numslots > 0 &&
        (now - node->fail_time) >
            clusterPeriodMul(server.cluster_node_timeout, CLUSTER_FAIL_UNDO_TIME_MULT)) {
        serverLog(LL_NOTICE,
                  "Clear FAIL state for node %.40s: is reachable again and nobody is serving its slots after "
                  "some time.",
                  node->name);
        node->flags &= ~CLUSTER_NODE_FAIL;
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    }
}

// ---------------------------------------------------------------------------
// Applying gossip.

int clusterNodeNameIsValid(const unsigned char *name) {
    // Names are fixed-length lowercase hex without a terminator, so exactly CLUSTER_NAMELEN bytes
    // are checked. Uppercase digits are refused.
    for (int j = 0; j < CLUSTER_NAMELEN; j++)
        if (!((name[j] >= '0' && name[j] <= '9') || (name[j] >= 'a' && name[j] <= 'f'))) return 0;
    return 1;
}

int clusterNodeIpIsValid(const char *ip) {
    // Scratch space for the parsed address, sized for IPv6, the larger of the two forms. An empty
    // string passes as valid and stands for an unknown address.
    unsigned char addr[sizeof(struct in6_addr)];
    return ip[0] == '\0' || inet_pton(AF_INET, ip, addr) == 1 || inet_pton(AF_INET6, ip, addr) == 1;
}

void nodeIp2String(char *buf, clusterLink *link, const char *announced_ip) {
    // The address the sender announces wins if it is present and parses. Otherwise the peer
    // address of the connection is used. The buffer must hold NET_IP_STR_LEN bytes.
    if (announced_ip[0] != '\0') {
        memcpy(buf, announced_ip, NET_IP_STR_LEN);
        // The field comes from the wire and may lack a terminator, so one is forced before the
        // string is parsed.
        buf[NET_IP_STR_LEN - 1] = '\0';
        if (clusterNodeIpIsValid(buf)) return;
    }
    connPeerToString(link->conn, buf, NET_IP_STR_LEN, NULL);
}

int nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, const unsigned char *hdr) {
    char ip[NET_IP_STR_LEN] = {0};
    int port = clusterGet16(hdr + kPort);
    int pport = clusterGet16(hdr + kPport);
    int cport = clusterGet16(hdr + kCport);
    // On the node's own link the connection was made to the address already stored, so there is
    // nothing to learn.
    if (link == node->link) return 0;
    nodeIp2String(ip, link, (const char *)hdr + kMyip);
    if (node->port == port && node->cport == cport && node->pport == pport && strcmp(ip, node->ip) == 0)
        return 0;
    memcpy(node->ip, ip, sizeof(ip));
    node->port = port;
    node->pport = pport;
    node->cport = cport;
    // The old link leads to the previous address. It can't be the link being processed, because
    // that case returned above.
    if (node->link) freeClusterLink(node->link);
    node->flags &= ~CLUSTER_NODE_NOADDR;
    serverLog(LL_WARNING, "Address updated for node %.40s, now %s:%d", node->name, node->ip, node->port);
    // A replica whose master moved must also point its replication at the new address, not just
    // the cluster table.
    if (nodeIsSlave(myself) && myself->slaveof == node) replicationSetMaster(node->ip, node->port);
    return 1;
}

// Copies one byte less than the field and terminates it, so a full, unterminated field can still
// be used as a string.
static void copyGossipIp(char *dst, const unsigned char *src) {
    memcpy(dst, src, NET_IP_STR_LEN - 1);
    dst[NET_IP_STR_LEN - 1] = '\0';
}

void clusterProcessGossipSection(const unsigned char *msg, clusterLink *link) {
    // The entries are walked by this count without comparing it to the message length, so the
    // caller must have made sure the message holds them all.
    uint16_t count = clusterGet16(msg + kCount);
    // The sender is NULL if its name is unknown, or if the message carries our own name. Reports
    // and new nodes are then ignored, while pong times and address changes still apply.
    clusterNode *sender = link->node ? link->node : clusterLookupNode((const char *)msg + kSender);
    if (sender == myself) sender = NULL;

    for (int i = 0; i < count; i++) {
        const unsigned char *g = msg + kHeaderSize + (size_t)kGossipSize * (size_t)i;
        uint16_t flags = clusterGet16(g + kGFlags);
        char gip[NET_IP_STR_LEN];
        copyGossipIp(gip, g + kGIp);
        // An entry the nodes file could not hold changes nothing.
        int gip_valid = clusterNodeIpIsValid(gip);
        int gport = clusterGet16(g + kGPort);
        int gcport = clusterGet16(g + kGCport);
        int gpport = clusterGet16(g + kGPport);

        if (server.verbosity == LL_DEBUG) {
            sds ci = representClusterNodeFlags(sdsempty(), flags);
            serverLog(LL_DEBUG, "GOSSIP %.40s %s:%d@%d %s", (const char *)g, gip, gport, gcport, ci);
            sdsfree(ci);
        }

        clusterNode *node = clusterLookupNode((const char *)g + kGNodename);
        if (node) {
            // Only masters have a say in failure detection, matching the quorum rule, and this
            // node never collects reports about itself.
            if (sender && nodeIsMaster(sender) && node != myself) {
                if (flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) {
                    if (clusterNodeAddFailureReport(node, sender))
                        serverLog(LL_VERBOSE, "Node %.40s reported node %.40s as not reachable.",
                                  sender->name, node->name);
                    // Checked even if the report was only renewed, since this node may have begun
                    // to suspect the target after the report first came in.
                    markNodeAsFailingIfNeeded(node);
                } else if (clusterNodeDelFailureReport(node, sender)) {
                    serverLog(LL_VERBOSE, "Node %.40s reported node %.40s is back online.", sender->name,
                              node->name);
                }
            }

            // Another node's pong time is believed only while we have no ping pending to the node
            // and no live report against it. This saves pinging a node that others have just heard
            // from.
            if (!(flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && node->ping_sent == 0 &&
                clusterNodeFailureReportsCount(node) == 0) {
                long long pongtime = (long long)clusterGet32(g + kGPongReceived) * 1000;
                // The time may only move forward, and at most 500 ms ahead of our clock. With
                // server.mstime at 10000200, a gossiped 10000 s is acceptable, while 10001 s
                // becomes 10001000, above the limit of 10000700, and is ignored.
                if (pongtime <= (server.mstime + 500) && pongtime > node->pong_received)
                    node->pong_received = pongtime;
            }

            // (Never from the node's own link, which is the one being
            // read: a node reaching us there keeps its address.)
            if (node->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL) && node->link != link && gip_valid &&
                !(flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) &&
                (strcasecmp(node->ip, gip) || node->port != gport || node->cport != gcport)) {
                // The link to the old address is dropped so that the new one can be tried. FAIL
                // and PFAIL stay set, because a new address doesn't prove that the node is
                // reachable.
                if (node->link) freeClusterLink(node->link);
                memcpy(node->ip, gip, NET_IP_STR_LEN);
                node->port = gport;
                node->pport = gpport;
                node->cport = gcport;
                node->flags &= ~CLUSTER_NODE_NOADDR;
            }
        } else if (sender && !(flags & CLUSTER_NODE_NOADDR) && gip_valid && clusterNodeNameIsValid(g) &&
                   !clusterBlacklistExists((const char *)g)) {
            // Gossip describes a node's role and health only: it never makes
            // a node "myself", a handshake or address-less.
            clusterNode *n = createClusterNode((const char *)g, flags & CLUSTER_NODE_GOSSIP_FLAGS);
            // This branch needs a known sender, and the blacklist test keeps a forgotten node from
            // returning through gossip before its entry expires. No failure report is recorded for
            // the new node in this pass.
            memcpy(n->ip, gip, NET_IP_STR_LEN);
            n->port = gport;
            n->pport = gpport;
            n->cport = gcport;
            clusterAddNode(n);
        }
    }
}

// ---------------------------------------------------------------------------
// Forgotten nodes.

void clusterBlacklistCleanup(void) {
    // Each entry maps a node name to its expiry time in seconds. A safe iterator is needed because
    // entries are deleted during the walk.
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes_black_list);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        int64_t expire = (int64_t)dictGetUnsignedIntegerVal(de);
        if (expire < (int64_t)server.unixtime) dictDelete(CLUSTER_STATE->nodes_black_list, dictGetKey(de));
    }
    dictReleaseIterator(di);
}

void clusterBlacklistAddNode(clusterNode *node) {
    sds id = sdsnewlen(node->name, CLUSTER_NAMELEN);
    clusterBlacklistCleanup();
    dictEntry *de = dictAddOrFind(CLUSTER_STATE->nodes_black_list, id);
    if (dictGetKey(de) != id) sdsfree(id); // already listed: the table keeps its key
    // Set for new and existing entries alike, so forgetting a node again restarts its full ban.
    dictSetUnsignedIntegerVal(de, (uint64_t)(server.unixtime + CLUSTER_BLACKLIST_TTL));
}

int clusterBlacklistExists(const char *id) {
    sds s = sdsnewlen(id, CLUSTER_NAMELEN);
    // The lookup itself doesn't compare times, so expired entries must be removed first or they
    // would still count as listed.
    clusterBlacklistCleanup();
    int retval = dictFind(CLUSTER_STATE->nodes_black_list, s) != NULL;
    sdsfree(s);
    return retval;
}

// ---------------------------------------------------------------------------
// Handshakes.

static int clusterHandshakeInProgress(const char *ip, int port, int cport) {
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (!nodeInHandshake(node)) continue;
        // Leaving by break keeps de set, which is how the result is told apart from a finished
        // walk. Addresses compare as text, so the caller must pass the normalized form.
        if (!strcasecmp(node->ip, ip) && node->port == port && node->cport == cport) break;
    }
    dictReleaseIterator(di);
    return de != NULL;
}

int clusterStartHandshake(const char *ip, int port, int cport) {
    struct sockaddr_storage sa;
    char norm_ip[NET_IP_STR_LEN];
    // Only numeric addresses are accepted; inet_pton resolves no host names. Bad input gives
    // EINVAL, whereas a handshake already under way gives EAGAIN.
    if (inet_pton(AF_INET, ip, &((struct sockaddr_in *)&sa)->sin_addr)) {
        sa.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, ip, &((struct sockaddr_in6 *)&sa)->sin6_addr)) {
        sa.ss_family = AF_INET6;
    } else {
        errno = EINVAL;
        return 0;
    }
    if (port <= 0 || port > 65535 || cport <= 0 || cport > 65535) {
        errno = EINVAL;
        return 0;
    }
    // Converting back from binary gives one spelling per address, so 0:0:0:0:0:0:0:1 and ::1 are
    // recognized as the same handshake target. Clearing the buffer first keeps stray bytes out of
    // the node's ip field.
    memset(norm_ip, 0, NET_IP_STR_LEN);
    if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&sa)->sin_addr, norm_ip, NET_IP_STR_LEN);
    else
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, norm_ip, NET_IP_STR_LEN);
    if (clusterHandshakeInProgress(norm_ip, port, cport)) {
        errno = EAGAIN;
        return 0;
    }
    // The peer's real name isn't known yet, so none is given, and the flags mark the entry as
    // provisional.
    clusterNode *n = createClusterNode(NULL, CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
    memcpy(n->ip, norm_ip, sizeof(n->ip));
    n->port = port;
    n->pport = 0;
    n->cport = cport;
    clusterAddNode(n);
    return 1;
}

// ---------------------------------------------------------------------------
// Epochs.

int clusterBumpConfigEpochWithoutConsensus(void) {
    uint64_t maxEpoch = clusterGetMaxEpoch();
    // Nothing is done if our epoch is nonzero and already the greatest known; C_ERR reports that.
    // Otherwise, with a current epoch of 7 and our own at 4, both become 8. No votes are asked
    // for, so two nodes may pick the same value, which clusterHandleConfigEpochCollision then
    // settles.
    if (myself->configEpoch == 0 || myself->configEpoch != maxEpoch) {
        CLUSTER_STATE->currentEpoch++;
        myself->configEpoch = CLUSTER_STATE->currentEpoch;
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        serverLog(LL_WARNING, "New configEpoch set to %llu", (unsigned long long)myself->configEpoch);
        return C_OK;
    }
    return C_ERR;
}

void clusterHandleConfigEpochCollision(clusterNode *sender) {
    // Equal epochs matter only between two masters, since slot claims are decided by comparing
    // epochs and a tie would have no winner.
    if (sender->configEpoch != myself->configEpoch || !nodeIsMaster(sender) || !nodeIsMaster(myself)) return;
    // Only the node with the smaller name moves.
    if (memcmp(sender->name, myself->name, CLUSTER_NAMELEN) <= 0) return;
    // If both masters are at 5 and the current epoch is 9, the one that moves goes to 10 and the
    // other stays at 5. The new value is saved at once, not left for a before-sleep task.
    CLUSTER_STATE->currentEpoch++;
    myself->configEpoch = CLUSTER_STATE->currentEpoch;
    clusterSaveConfigOrDie(1);
    serverLog(LL_VERBOSE, "WARNING: configEpoch collision with node %.40s. configEpoch set to %llu",
              sender->name, (unsigned long long)myself->configEpoch);
}

// Slots lost while a blocking operation held the dataset: a script or a
// load sees no key vanish under it.
static unsigned char lost_slots[CLUSTER_SLOTS / 8];

// Works in two steps: first hands each slot whose claim wins to the sender, then decides whether
// this node follows the sender as a replica or deletes the keys of the slots it lost.
void clusterUpdateSlotsConfigWith(clusterNode *sender, uint64_t senderConfigEpoch,
                                  const unsigned char *slots) {
    clusterNode *newmaster = NULL;
    uint16_t dirty_slots[CLUSTER_SLOTS];
    int dirty_slots_count = 0;
    int claimed_slots = 0;
    int taken_from_us = 0;

    if (sender == myself) {
        serverLog(LL_WARNING, "Discarding UPDATE message about myself.");
        return;
    }
    // The master whose slots matter to us: ourselves, or the one we replicate. It is NULL for a
    // replica without a master, which the tests below allow for.
    clusterNode *curmaster = nodeIsMaster(myself) ? myself : myself->slaveof;

    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!bitmapTestBit(slots, j)) continue;
        claimed_slots++;
        clusterNode *owner = CLUSTER_STATE->slots[j];
        if (owner == sender) continue;
        // A slot being imported here is left alone, so that a claim can't change its owner in the
        // middle of the migration.
        if (CLUSTER_STATE->importing_slots_from[j]) continue;
        // The claim must be strictly newer. An owner at epoch 6 keeps the slot against a claim at
        // 6 and loses it to one at 7; an unowned slot is taken at any epoch.
        if (owner != NULL && owner->configEpoch >= senderConfigEpoch) continue;
        // Must come before the slot changes hands, as it depends on the old owner. Slots without
        // keys need no cleanup and are not recorded.
        if (owner == myself && countKeysInSlot((unsigned int)j) && sender != myself)
            dirty_slots[dirty_slots_count++] = (uint16_t)j;
        if (owner != NULL && owner == curmaster) {
            newmaster = sender;
            taken_from_us++;
        }
        // The slot is released from its old owner before being assigned, which also lets numslots
        // fall to 0 for the test after the loop.
        clusterDelSlot(j);
        clusterAddSlot(sender, j);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE |
                             CLUSTER_TODO_FSYNC_CONFIG);
    }

    // With this flag the slot table is still updated, but the role change and the key deletion are
    // both skipped.
    if (server.cluster_module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return;

    // Follow the sender only when our master lost its last slot. If the sender claims 100 slots
    // and all came from that master, it is a plain takeover; if it claims 150 and only 100 did,
    // the replica migration setting must allow it.
    if (newmaster && curmaster && curmaster->numslots == 0 &&
        (server.cluster_allow_replica_migration || claimed_slots == taken_from_us)) {
        serverLog(LL_WARNING, "Configuration change detected. Reconfiguring myself as a replica of %.40s",
                  sender->name);
        clusterSetMaster(sender);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE |
                             CLUSTER_TODO_FSYNC_CONFIG);
    } else if (dirty_slots_count) {
        // Reached when this node doesn't switch to the sender: keys in slots it no longer owns
        // must go. A node that becomes a replica skips this.
        for (int j = 0; j < dirty_slots_count; j++) {
            if (ProcessingEventsWhileBlocked) {
                bitmapSetBit(lost_slots, dirty_slots[j]);
                clusterDoBeforeSleep(CLUSTER_TODO_DELETE_LOST_SLOT_KEYS);
            } else {
                delKeysInSlot(dirty_slots[j]);
            }
        }
    }
}

void clusterDeleteLostSlotKeys(void) {
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!bitmapTestBit(lost_slots, j)) continue;
        // Cleared first, so each recorded loss is handled once.
        bitmapClearBit(lost_slots, j);
        // The slot may have come back to us between the loss and this deferred run; its keys must
        // then be kept.
        if (CLUSTER_STATE->slots[j] != myself) delKeysInSlot(j);
    }
}
