// Bus messages: building headers, the senders of FAIL, UPDATE, PUBLISH and
// PONG broadcasts, and the processing of one received message.

#include <cstring>

#include "cluster/cluster_internal.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/replication.h"
#include "server/net/pubsub.h"
#include "server/objects/object.h"
#include "server/process/ldbchild.h"

using namespace clustermsg;

// The type number is the index, so the order must follow the CLUSTERMSG_TYPE_ values: entry 5,
// "auth-req", belongs to CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST. A new type needs its name here at
// the matching place.
static const char *msgTypeNames[CLUSTERMSG_TYPE_COUNT] = {
    "ping", "pong", "meet", "fail", "publish", "auth-req", "auth-ack", "update", "mfstart", "module"};

// The range check keeps a number taken from elsewhere from indexing past the table; such a number
// gives "unknown".
const char *clusterGetMessageTypeString(int type) {
    if (type >= 0 && type < CLUSTERMSG_TYPE_COUNT) return msgTypeNames[type];
    return "unknown";
}

// ---------------------------------------------------------------------------
// Building.

void clusterBuildMessageHdr(unsigned char *buf, int type) {
    // A replica announces the slots and configEpoch of its master, while name, flags and offset
    // stay its own. A replica whose master is not known yet falls back to its own record.
    clusterNode *master = (nodeIsSlave(myself) && myself->slaveof) ? myself->slaveof : myself;
    // Only the header is cleared, so callers bring a body area that is already zeroed. The zeros
    // matter: an empty slaveof means "no master", and mflags is later changed with |=.
    memset(buf, 0, kHeaderSize);
    memcpy(buf + kSig, "KCmb", 4);
    clusterPut16(buf + kVer, 1);
    clusterPut16(buf + kType, (uint16_t)type);
    memcpy(buf + kSender, myself->name, CLUSTER_NAMELEN);
    // With no configured address the field stays zero, and the receiver falls back to the peer
    // address of the link (see nodeIp2String).
    if (server.cluster_announce_ip) {
        strncpy((char *)buf + kMyip, server.cluster_announce_ip, NET_IP_STR_LEN);
        // strncpy writes no terminator when the text fills the whole field, so the last byte is
        // forced to NUL.
        buf[kMyip + NET_IP_STR_LEN - 1] = '\0';
    }
    memcpy(buf + kMyslots, master->slots, kSlotsBytes);
    if (myself->slaveof != NULL) memcpy(buf + kSlaveof, myself->slaveof->name, CLUSTER_NAMELEN);
    int port = server.cluster_announce_port ? server.cluster_announce_port : server.port;
    // Without an announced bus port the value is derived from the client port: 7000 gives 17000.
    int cport =
        server.cluster_announce_bus_port ? server.cluster_announce_bus_port : server.port + CLUSTER_PORT_INCR;
    clusterPut16(buf + kPort, (uint16_t)port);
    clusterPut16(buf + kCport, (uint16_t)cport);
    clusterPut16(buf + kPport, 0);
    clusterPut16(buf + kFlags, (uint16_t)myself->flags);
    buf[kState] = (unsigned char)CLUSTER_STATE->state;
    clusterPut64(buf + kCurrentEpoch, CLUSTER_STATE->currentEpoch);
    clusterPut64(buf + kConfigEpoch, master->configEpoch);
    // A replica reports how far it has got in its master's stream, a master the end of its own
    // stream.
    long long offset = nodeIsSlave(myself) ? replicationGetSlaveOffset() : server.master_repl_offset;
    clusterPut64(buf + kOffset, (uint64_t)offset);
    // A master with a manual failover under way marks its headers as paused. Its replica waits for
    // this mark before it takes the offset as final (see clusterProcessPacket).
    if (nodeIsMaster(myself) && CLUSTER_STATE->mf_end) buf[kMflags] |= CLUSTERMSG_FLAG0_PAUSED;
    // These two types have one fixed size, so their length is filled in here. The senders below
    // write totlen for the other types after this call, because the memset above would erase an
    // earlier value.
    if (type == CLUSTERMSG_TYPE_FAIL)
        clusterPut32(buf + kTotlen, kFailSize);
    else if (type == CLUSTERMSG_TYPE_UPDATE)
        clusterPut32(buf + kTotlen, kUpdateSize);
}

void clusterSendFail(const char *nodename) {
    unsigned char buf[kBuildArea] = {0};
    clusterBuildMessageHdr(buf, CLUSTERMSG_TYPE_FAIL);
    memcpy(buf + kHeaderSize, nodename, CLUSTER_NAMELEN);
    clusterBroadcastMessage(buf, kFailSize);
}

// A null link is accepted and sends nothing; clusterProcessPacket relies on this when it passes
// sender->link, which can be null.
void clusterSendUpdate(clusterLink *link, clusterNode *node) {
    if (link == NULL) return;
    unsigned char buf[kBuildArea] = {0};
    clusterBuildMessageHdr(buf, CLUSTERMSG_TYPE_UPDATE);
    clusterPut64(buf + kHeaderSize, node->configEpoch);
    memcpy(buf + kHeaderSize + 8, node->name, CLUSTER_NAMELEN);
    // The body holds the slots of the node being described, while myslots in the header still
    // holds those of this node or its master.
    memcpy(buf + kHeaderSize + 8 + CLUSTER_NAMELEN, node->slots, kSlotsBytes);
    clusterSendMessage(link, buf, kUpdateSize);
}

// The decoded objects replace the arguments, and the two decrRefCount calls at the end release
// them, also when the message is too long to send. With a null link the message goes to the whole
// cluster.
void clusterSendPublish(clusterLink *link, robj *channel, robj *message) {
    channel = getDecodedObject(channel);
    message = getDecodedObject(message);
    size_t channel_len = sdslen((sds)channel->ptr);
    size_t message_len = sdslen((sds)message->ptr);
    size_t totlen = kPublishFixed + channel_len + message_len;
    // totlen travels in a 32-bit field, so a longer message is dropped without any report to the
    // caller.
    if (totlen <= UINT32_MAX) {
        // A short message still gets the full build area, but just its first totlen bytes are
        // sent.
        unsigned char *buf = (unsigned char *)zcalloc(totlen < kBuildArea ? kBuildArea : totlen);
        clusterBuildMessageHdr(buf, CLUSTERMSG_TYPE_PUBLISH);
        clusterPut32(buf + kTotlen, (uint32_t)totlen);
        clusterPut32(buf + kHeaderSize, (uint32_t)channel_len);
        clusterPut32(buf + kHeaderSize + 4, (uint32_t)message_len);
        memcpy(buf + kPublishFixed, channel->ptr, channel_len);
        memcpy(buf + kPublishFixed + channel_len, message->ptr, message_len);
        if (link)
            clusterSendMessage(link, buf, totlen);
        else
            clusterBroadcastMessage(buf, totlen);
        zfree(buf);
    }
    decrRefCount(channel);
    decrRefCount(message);
}

void clusterPropagatePublish(robj *channel, robj *message) { clusterSendPublish(NULL, channel, message); }

// The module id goes out in this node's own byte order: the receiving
// module gets exactly the id the sending one was registered under.
static void clusterSendModule(clusterLink *link, uint64_t module_id, uint8_t type,
                              const unsigned char *payload, uint32_t len) {
    // The cast makes the addition run in size_t, so a len near the 32-bit limit is caught by the
    // next check instead of wrapping. With 2269 fixed bytes, the longest payload that fits is
    // 4294965026 bytes.
    size_t totlen = (size_t)kModuleFixed + len;
    if (totlen > UINT32_MAX) return;
    unsigned char *buf = (unsigned char *)zcalloc(totlen < kBuildArea ? kBuildArea : totlen);
    clusterBuildMessageHdr(buf, CLUSTERMSG_TYPE_MODULE);
    clusterPut32(buf + kTotlen, (uint32_t)totlen);
    memcpy(buf + kHeaderSize, &module_id, 8);
    clusterPut32(buf + kHeaderSize + 8, len);
    buf[kHeaderSize + 12] = type;
    // An empty payload may come with a null pointer, which must not reach memcpy.
    if (len) memcpy(buf + kModuleFixed, payload, len);
    if (link)
        clusterSendMessage(link, buf, totlen);
    else
        clusterBroadcastMessage(buf, totlen);
    zfree(buf);
}

// A null target means a broadcast and skips the lookup. A named target must be in the node table
// and have an outgoing link, otherwise the result is C_ERR and nothing is sent.
int clusterSendModuleMessageToTarget(const char *target, uint64_t module_id, uint8_t type,
                                     const unsigned char *payload, uint32_t len) {
    // From a forked debugging session no message can leave.
    if (inLdbChild()) return C_ERR;
    clusterNode *node = NULL;
    if (target != NULL) {
        node = clusterLookupNode(target);
        if (node == NULL || node->link == NULL) return C_ERR;
    }
    clusterSendModule(target ? node->link : NULL, module_id, type, payload, len);
    return C_OK;
}

void clusterRequestFailoverAuth(void) {
    unsigned char buf[kBuildArea] = {0};
    clusterBuildMessageHdr(buf, CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST);
    // During a manual failover masters vote although ours is up.
    if (CLUSTER_STATE->mf_end) buf[kMflags] |= CLUSTERMSG_FLAG0_FORCEACK;
    // There is no body, so the header is the whole message. The receiver drops the request unless
    // totlen is exactly this value.
    clusterPut32(buf + kTotlen, kHeaderSize);
    clusterBroadcastMessage(buf, kHeaderSize);
}

// Shared by the messages whose type says everything: who votes or asks, and in which epoch, is
// already in the header. A node without an outgoing link gets nothing.
static void sendHeaderOnly(clusterNode *node, int type) {
    if (node->link == NULL) return;
    unsigned char buf[kBuildArea] = {0};
    clusterBuildMessageHdr(buf, type);
    clusterPut32(buf + kTotlen, kHeaderSize);
    clusterSendMessage(node->link, buf, kHeaderSize);
}

void clusterSendFailoverAuth(clusterNode *node) { sendHeaderOnly(node, CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK); }

void clusterSendMFStart(clusterNode *node) { sendHeaderOnly(node, CLUSTERMSG_TYPE_MFSTART); }

void clusterBroadcastPong(int target) {
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (!node->link) continue;
        if (node == myself || nodeInHandshake(node)) continue;
        if (target == CLUSTER_BROADCAST_LOCAL_REPLICAS) {
            // On a master this picks its own replicas, on a replica the other replicas of the same
            // master. The test for a non-null slaveof is needed because two unset masters would
            // otherwise compare equal.
            int local_slave = nodeIsSlave(node) && node->slaveof &&
                              (node->slaveof == myself || node->slaveof == myself->slaveof);
            if (!local_slave) continue;
        }
        clusterSendPing(node->link, CLUSTERMSG_TYPE_PONG);
    }
    dictReleaseIterator(di);
}

// ---------------------------------------------------------------------------
// Processing.

// The length a well-formed message of this header must have; 0 for types
// without a rule. Sums are 64-bit, so no body length wraps them.
static uint64_t expectedLength(const unsigned char *msg, uint32_t totlen) {
    uint16_t type = clusterGet16(msg + kType);
    switch (type) {
        case CLUSTERMSG_TYPE_PING:
        case CLUSTERMSG_TYPE_PONG:
        case CLUSTERMSG_TYPE_MEET:
            // Three gossip entries, for example, need 2256 + 3 * 104 = 2568 bytes.
            return (uint64_t)kHeaderSize + (uint64_t)kGossipSize * clusterGet16(msg + kCount);
        case CLUSTERMSG_TYPE_FAIL: return kFailSize;
        case CLUSTERMSG_TYPE_PUBLISH:
            // The two length fields are not wholly inside such a short message. The value returned
            // is larger than totlen, so the caller's comparison fails and the fields are never
            // read.
            if (totlen < kPublishFixed) return kPublishFixed;
            return (uint64_t)kPublishFixed + clusterGet32(msg + kHeaderSize) +
                   clusterGet32(msg + kHeaderSize + 4);
        case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
        case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
        case CLUSTERMSG_TYPE_MFSTART: return kHeaderSize;
        case CLUSTERMSG_TYPE_UPDATE: return kUpdateSize;
        case CLUSTERMSG_TYPE_MODULE:
            // Same rule as for PUBLISH: too short to hold len means a certain mismatch.
            if (totlen < kModuleFixed) return kModuleFixed;
            return (uint64_t)kModuleFixed + clusterGet32(msg + kHeaderSize + 8);
        default: return 0;
    }
}

// Names are 40 raw bytes without a terminator, so they are compared with memcmp over the full
// length.
static int isZeroName(const unsigned char *p) {
    return memcmp(p, CLUSTER_NODE_NULL_NAME, CLUSTER_NAMELEN) == 0;
}

// Handles the message at the start of the link's receive buffer: checks its length, takes epochs
// and offset from a known sender, then either runs the ping, pong and meet steps or the switch at
// the end. Returns 0 where it has freed the link, which the caller must then not touch, and 1
// otherwise, also for a message it dropped.
int clusterProcessPacket(clusterLink *link) {
    const unsigned char *msg = link->rcvbuf;
    size_t rcvlen = link->rcvbuf_len;
    // The first 16 bytes cover totlen, ver and type, the fields read before the whole header is
    // known to be there.
    if (rcvlen < 16) return 1;
    uint32_t totlen = clusterGet32(msg + kTotlen);
    uint16_t type = clusterGet16(msg + kType);
    long long now = mstime();

    // The type comes from the peer, so it is checked before it is used as an index. Counting comes
    // before the length checks, so malformed messages are counted too.
    if (type < CLUSTERMSG_TYPE_COUNT) CLUSTER_STATE->stats_bus_messages_received[type]++;
    serverLog(LL_DEBUG, "--- Processing packet of type %d, %lu bytes", type, (unsigned long)totlen);

    // A totlen beyond the received bytes would let the later reads run past the buffer.
    if (totlen < 16 || totlen > rcvlen) return 1;
    if (clusterGet16(msg + kVer) != 1) return 1;
    // The framing guarantees a whole header; the body must match the type.
    if (totlen < kHeaderSize) return 1;
    uint64_t expected = expectedLength(msg, totlen);
    // From here on, the body lengths of known types can be relied on. Unknown types have no
    // expected length, so they pass and end in the default case, which logs them.
    if (type < CLUSTERMSG_TYPE_COUNT && expected != totlen) return 1;

    uint16_t hdrflags = clusterGet16(msg + kFlags);
    uint64_t senderCurrentEpoch = 0, senderConfigEpoch = 0;
    clusterNode *sender = clusterLookupNode((const char *)msg + kSender);
    // A peer that names this node as sender is only ever the end of a
    // handshake with our own address; it never speaks for us.
    clusterNode *self_claim = (sender == myself) ? sender : NULL;
    // With sender null, a header carrying our own name changes no epoch, offset, role or slot.
    // self_claim keeps the fact for the MEET and handshake steps.
    if (sender == myself) sender = NULL;

    // Any well-formed message counts as a sign of life, even during a handshake; epochs and offset
    // are taken only after it.
    if (sender) sender->data_received = now;
    if (sender && !nodeInHandshake(sender)) {
        senderCurrentEpoch = clusterGet64(msg + kCurrentEpoch);
        senderConfigEpoch = clusterGet64(msg + kConfigEpoch);
        // The cluster epoch only moves up here: holding 7, a header with 9 raises it to 9 and one
        // with 5 leaves it.
        if (senderCurrentEpoch > CLUSTER_STATE->currentEpoch)
            CLUSTER_STATE->currentEpoch = senderCurrentEpoch;
        // For a replica the header carries its master's configEpoch, so the record of the replica
        // follows that of its master.
        if (senderConfigEpoch > sender->configEpoch) {
            sender->configEpoch = senderConfigEpoch;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        }
        sender->repl_offset = (long long)clusterGet64(msg + kOffset);
        sender->repl_offset_time = now;
        // Taken once per manual failover: -1 stands for "not received yet". The paused mark is
        // required because the offset of a master that still accepts writes could grow past the
        // value stored here.
        if (CLUSTER_STATE->mf_end && nodeIsSlave(myself) && myself->slaveof == sender &&
            (msg[kMflags] & CLUSTERMSG_FLAG0_PAUSED) && CLUSTER_STATE->mf_master_offset == -1) {
            CLUSTER_STATE->mf_master_offset = sender->repl_offset;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_MANUALFAILOVER);
            serverLog(LL_WARNING, "Received replication offset for paused master manual failover: %lld",
                      CLUSTER_STATE->mf_master_offset);
        }
    }

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_MEET) {
        serverLog(LL_DEBUG, "Ping packet received: %p", (void *)link);
        // The local end of the connection shows the address under which the peer reached this
        // node. A MEET may replace a known address, a PING only fills in an empty one, and a
        // configured announce address rules out both.
        if ((type == CLUSTERMSG_TYPE_MEET || myself->ip[0] == '\0') && server.cluster_announce_ip == NULL) {
            char ip[NET_IP_STR_LEN];
            if (connSockName(link->conn, ip, sizeof(ip), NULL) != -1 && strcmp(ip, myself->ip)) {
                memcpy(myself->ip, ip, NET_IP_STR_LEN);
                serverLog(LL_WARNING, "IP address for this node updated to %s", myself->ip);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            }
        }
        // The new record starts under a random name, since the peer's own name is adopted only
        // when it answers on the link opened to it. A peer that is already known, or is this node
        // itself, gets no second record.
        if (!sender && !self_claim && type == CLUSTERMSG_TYPE_MEET) {
            clusterNode *node = createClusterNode(NULL, CLUSTER_NODE_HANDSHAKE);
            nodeIp2String(node->ip, link, (const char *)msg + kMyip);
            node->port = clusterGet16(msg + kPort);
            node->pport = clusterGet16(msg + kPport);
            node->cport = clusterGet16(msg + kCport);
            clusterAddNode(node);
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            // The gossip call further down needs a known sender, and sender is still null here, so
            // the entries of this MEET have to be read now.
            clusterProcessGossipSection(msg, link);
        }
        // The answer goes back on the same link, to unknown senders as well, because the other
        // side needs a reply to finish its own handshake.
        clusterSendPing(link, CLUSTERMSG_TYPE_PONG);
    }

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_PONG || type == CLUSTERMSG_TYPE_MEET) {
        serverLog(LL_DEBUG, "%s packet received: %p", type == CLUSTERMSG_TYPE_PING ? "ping" : "pong",
                  (void *)link);
        // True for the links this node opened; incoming links carry no node.
        if (link->node) {
            if (nodeInHandshake(link->node)) {
                clusterNode *known = sender ? sender : self_claim;
                // The address being contacted belongs to a node already in the table, or to this
                // node, so the handshake record is a duplicate and goes away.
                if (known) {
                    serverLog(LL_VERBOSE,
                              "Handshake: we already know node %.40s, updating the address if needed.",
                              known->name);
                    // Must run before the deletion below, which frees the link this call uses.
                    if (sender && nodeUpdateAddressIfNeeded(sender, link, msg))
                        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
                    clusterDelNode(link->node); // frees this link
                    return 0;
                }
                if (!clusterNodeNameIsValid(msg + kSender)) {
                    // A name the nodes file could not hold: the handshake
                    // is dropped as a failed one would be.
                    serverLog(LL_VERBOSE, "Handshake: dropping node %.40s, the peer sent an invalid name.",
                              link->node->name);
                    clusterDelNode(link->node); // frees this link
                    return 0;
                }
                clusterRenameNode(link->node, (const char *)msg + kSender);
                serverLog(LL_DEBUG, "Handshake with node %.40s completed.", link->node->name);
                link->node->flags &= ~CLUSTER_NODE_HANDSHAKE;
                // Just the role bits are taken over. The peer sends its own flags, so a master may
                // send 17 (MYSELF and MASTER), of which only 1 may be set on our record.
                link->node->flags |= hdrflags & (CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            } else if (memcmp(link->node->name, msg + kSender, CLUSTER_NAMELEN) != 0) {
                serverLog(
                    LL_DEBUG,
                    "PONG contains mismatching sender ID. About node %.40s added %d ms ago, having flags %d",
                    link->node->name, (int)(now - link->node->ctime), link->node->flags);
                // Someone else answers at the address stored for this node. The node stays in the
                // table, but its address is cleared and the link to the wrong peer closed.
                link->node->flags |= CLUSTER_NODE_NOADDR;
                link->node->ip[0] = '\0';
                link->node->port = 0;
                link->node->pport = 0;
                link->node->cport = 0;
                freeClusterLink(link);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
                return 0;
            }
        }

        if (sender) {
            // Clearing the bit before setting it lets the record follow the sender both ways, when
            // the flag appears and when it goes away.
            int nofailover = hdrflags & CLUSTER_NODE_NOFAILOVER;
            sender->flags &= ~CLUSTER_NODE_NOFAILOVER;
            sender->flags |= nofailover;
            if (type == CLUSTERMSG_TYPE_PING && !nodeInHandshake(sender) &&
                nodeUpdateAddressIfNeeded(sender, link, msg))
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
        }

        // A PONG on our own link proves that the node can be reached, and ping_sent 0 means no
        // ping is waiting for an answer. PFAIL is this node's private suspicion and is dropped at
        // once; FAIL is left to clearNodeFailureIfNeeded to judge.
        if (link->node && type == CLUSTERMSG_TYPE_PONG) {
            link->node->pong_received = now;
            link->node->ping_sent = 0;
            if (nodeTimedOut(link->node)) {
                link->node->flags &= ~CLUSTER_NODE_PFAIL;
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
            } else if (nodeFailed(link->node)) {
                clearNodeFailureIfNeeded(link->node);
            }
        }

        // A handshake completed above also ends here, because sender was looked up before the
        // rename. Role and slots are taken from the node's next message.
        if (!sender) return 1;

        // Role.
        const unsigned char *slaveof = msg + kSlaveof;
        if (isZeroName(slaveof)) {
            clusterSetNodeAsMaster(sender);
        } else if (memcmp(slaveof, msg + kSender, CLUSTER_NAMELEN) != 0) {
            // (A header naming the sender as its own master is ignored.)
            clusterNode *master = clusterLookupNode((const char *)slaveof);
            // A master has become a replica. It gives up its slots even when its new master is not
            // in the table yet; slaveof is then set by a later header, once that master is known.
            if (nodeIsMaster(sender)) {
                clusterDelNodeSlots(sender);
                sender->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
                sender->flags |= CLUSTER_NODE_SLAVE;
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
            }
            if (master && sender->slaveof != master) {
                // Leaving the old master's list first keeps the replica out of two lists at once.
                if (sender->slaveof) clusterNodeRemoveReplica(sender->slaveof, sender);
                clusterNodeAddReplica(master, sender);
                sender->slaveof = master;
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            }
        }

        // Slots.
        clusterNode *sender_master = nodeIsMaster(sender) ? sender : sender->slaveof;
        // Null for a replica whose master is unknown; there is then nothing to compare its claims
        // with.
        if (sender_master) {
            const unsigned char *myslots = msg + kMyslots;
            // One comparison of 2048 bytes spares the walk over all slots in the usual case of no
            // change. The result is not recomputed after the update below, so the loop still looks
            // for claims that were refused.
            int dirty_slots = memcmp(sender_master->slots, myslots, kSlotsBytes) != 0;
            // Only a master's claim may move slots. A replica's header can at most trigger the
            // UPDATE below.
            if (nodeIsMaster(sender) && dirty_slots)
                clusterUpdateSlotsConfigWith(sender, senderConfigEpoch, myslots);
            if (dirty_slots) {
                for (int j = 0; j < CLUSTER_SLOTS; j++) {
                    if (!bitmapTestBit(myslots, j)) continue;
                    clusterNode *owner = CLUSTER_STATE->slots[j];
                    if (owner == sender || owner == NULL) continue;
                    // The sender claims a slot that has a newer owner. If it claims slot 100 with
                    // epoch 5 while the owner here has epoch 8, it is told about that owner.
                    if (owner->configEpoch > senderConfigEpoch) {
                        serverLog(
                            LL_VERBOSE,
                            "Node %.40s has old slots configuration, sending an UPDATE message about %.40s",
                            sender->name, owner->name);
                        clusterSendUpdate(sender->link, owner);
                        // One UPDATE carries the owner's whole slot map, so further slots of that
                        // owner need no message of their own. Stale claims against other owners
                        // are left to later headers.
                        break;
                    }
                }
            }
        }

        // Two masters must not share a configEpoch, since a slot claim is decided by the newer
        // epoch. The test comes after the role step, which may just have changed the sender's
        // flags.
        if (nodeIsMaster(myself) && nodeIsMaster(sender) && senderConfigEpoch == myself->configEpoch)
            clusterHandleConfigEpochCollision(sender);

        clusterProcessGossipSection(msg, link);
        return 1;
    }

    switch (type) {
        case CLUSTERMSG_TYPE_FAIL: {
            if (!sender) {
                serverLog(LL_NOTICE, "Ignoring FAIL message from unknown node %.40s about %.40s",
                          (const char *)msg + kSender, (const char *)msg + kHeaderSize);
                break;
            }
            clusterNode *failing = clusterLookupNode((const char *)msg + kHeaderSize);
            // A node already marked keeps its first fail_time, and this node never marks itself as
            // failed on the word of another.
            if (failing && !(failing->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_MYSELF))) {
                serverLog(LL_NOTICE, "FAIL message received from %.40s about %.40s",
                          (const char *)msg + kSender, (const char *)msg + kHeaderSize);
                failing->flags |= CLUSTER_NODE_FAIL;
                failing->fail_time = now;
                // FAIL takes the place of PFAIL, so the two are not both left set.
                failing->flags &= ~CLUSTER_NODE_PFAIL;
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
            }
            break;
        }
        case CLUSTERMSG_TYPE_PUBLISH: {
            // Without a subscriber on this node the two objects would be built for nothing.
            if (dictSize(server.pubsub_channels) == 0 && dictSize(server.pubsub_patterns) == 0) break;
            uint32_t channel_len = clusterGet32(msg + kHeaderSize);
            uint32_t message_len = clusterGet32(msg + kHeaderSize + 4);
            robj *channel = createStringObject((const char *)msg + kPublishFixed, channel_len);
            // expectedLength has tied both lengths to totlen, so these reads stay inside the
            // message. Channel "news" with message "hi" makes 2264 + 4 + 2 = 2270 bytes, and the
            // message starts at 2268.
            robj *message = createStringObject((const char *)msg + kPublishFixed + channel_len, message_len);
            pubsubPublishMessage(channel, message);
            decrRefCount(channel);
            decrRefCount(message);
            break;
        }
        case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
            if (sender) clusterSendFailoverAuthIfNeeded(sender, msg);
            break;
        case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
            // Votes count only from masters that serve slots. The epoch test drops late votes of
            // an earlier election: with failover_auth_epoch 12, an answer carrying 11 is ignored.
            // An unfinished handshake leaves senderCurrentEpoch at 0.
            if (sender && nodeIsMaster(sender) && sender->numslots > 0 &&
                senderCurrentEpoch >= CLUSTER_STATE->failover_auth_epoch) {
                CLUSTER_STATE->failover_auth_count++;
                clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
            }
            break;
        case CLUSTERMSG_TYPE_UPDATE: {
            if (!sender) break;
            uint64_t reportedConfigEpoch = clusterGet64(msg + kHeaderSize);
            clusterNode *n = clusterLookupNode((const char *)msg + kHeaderSize + 8);
            if (!n) break;
            // The news is about n, which need not be the sender. An equal or older epoch brings
            // nothing new, so a repeated UPDATE has no effect.
            if (n->configEpoch >= reportedConfigEpoch) break;
            // The message presents n as an owner of slots, which only a master can be, so its role
            // is corrected before the slots are assigned.
            if (nodeIsSlave(n)) clusterSetNodeAsMaster(n);
            n->configEpoch = reportedConfigEpoch;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
            clusterUpdateSlotsConfigWith(n, reportedConfigEpoch, msg + kHeaderSize + 8 + CLUSTER_NAMELEN);
            break;
        }
        case CLUSTERMSG_TYPE_MFSTART: clusterHandleMFStart(sender, link); break;
        case CLUSTERMSG_TYPE_MODULE: {
            // Only nodes we know may talk to our modules.
            if (!sender) break;
            uint64_t module_id;
            // Copied byte for byte to match clusterSendModule; clusterGet64 would reverse the id
            // on a little-endian machine.
            memcpy(&module_id, msg + kHeaderSize, 8);
            uint32_t len = clusterGet32(msg + kHeaderSize + 8);
            uint8_t mtype = msg[kHeaderSize + 12];
            // The payload points into the link's receive buffer and is not a copy made for the
            // receiver.
            moduleCallClusterReceivers(sender->name, module_id, mtype, msg + kModuleFixed, len);
            break;
        }
        // Reached by type numbers of CLUSTERMSG_TYPE_COUNT and above. The message is skipped and
        // the link stays open.
        default: serverLog(LL_WARNING, "Received unknown packet type: %d", type); break;
    }
    return 1;
}
