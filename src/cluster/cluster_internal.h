#pragma once
// Cluster mode internals shared by the files of src/cluster: the node and
// state records, links, the bus message layout and the functions the files
// call on each other. The core sees only cluster.h.
//
// Invariants:
//  1. slots[s] == n exactly when bit s of n->slots is set; n->numslots
//     counts those bits.
//  2. A replica is listed at most once in its master's slaves array, and a
//     node is never its own master.
//  3. Every node in `nodes` is keyed by its current 40-byte name; myself is
//     in `nodes` and is the only node with CLUSTER_NODE_MYSELF.
//  4. A node's `link` is its outgoing link; incoming links belong to their
//     connection only.

#include <climits>
#include <cstdint>

#include "cluster/cluster.h"
#include "foundation/adlist.h"
#include "foundation/io/anet.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "server/objects/object.h"

#define CLUSTER_NAMELEN 40
#define CLUSTER_OK 0
#define CLUSTER_FAIL 1
#define CLUSTER_PORT_INCR 10000
#define CLUSTER_FAIL_REPORT_VALIDITY_MULT 2
#define CLUSTER_FAIL_UNDO_TIME_MULT 2
#define CLUSTER_MAX_REJOIN_DELAY 5000
#define CLUSTER_MIN_REJOIN_DELAY 500
#define CLUSTER_WRITABLE_DELAY 2000
#define CLUSTER_BLACKLIST_TTL 60

// Products and sums of millisecond periods built from the node timeout, held
// at LLONG_MAX: the option takes any value up to LLONG_MAX, and a period
// past the clock's range only means "never". REQUIRES: a >= 0, b >= 0.
static inline long long clusterPeriodMul(long long a, long long b) {
    long long r;
    return __builtin_mul_overflow(a, b, &r) ? LLONG_MAX : r;
}
static inline long long clusterPeriodAdd(long long a, long long b) {
    long long r;
    return __builtin_add_overflow(a, b, &r) ? LLONG_MAX : r;
}

// Node flags.
#define CLUSTER_NODE_MASTER 1
#define CLUSTER_NODE_SLAVE 2
#define CLUSTER_NODE_PFAIL 4
#define CLUSTER_NODE_FAIL 8
#define CLUSTER_NODE_MYSELF 16
#define CLUSTER_NODE_HANDSHAKE 32
#define CLUSTER_NODE_NOADDR 64
#define CLUSTER_NODE_MEET 128
#define CLUSTER_NODE_MIGRATE_TO 256
#define CLUSTER_NODE_NOFAILOVER 512
#define CLUSTER_NODE_NULL_NAME                                                                               \
    "\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000"   \
    "\000"                                                                                                   \
    "\000\000\000\000\000\000\000\000\000\000\000\000\000\000"
// The only flags a gossip entry may set on a node it describes.
#define CLUSTER_NODE_GOSSIP_FLAGS                                                                            \
    (CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE | CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL |                     \
     CLUSTER_NODE_NOFAILOVER)

#define nodeIsMaster(n) ((n)->flags & CLUSTER_NODE_MASTER)
#define nodeIsSlave(n) ((n)->flags & CLUSTER_NODE_SLAVE)
#define nodeInHandshake(n) ((n)->flags & CLUSTER_NODE_HANDSHAKE)
#define nodeHasAddr(n) (!((n)->flags & CLUSTER_NODE_NOADDR))
#define nodeWithoutAddr(n) ((n)->flags & CLUSTER_NODE_NOADDR)
#define nodeTimedOut(n) ((n)->flags & CLUSTER_NODE_PFAIL)
#define nodeFailed(n) ((n)->flags & CLUSTER_NODE_FAIL)
#define nodeCantFailover(n) ((n)->flags & CLUSTER_NODE_NOFAILOVER)

// Before-sleep work.
#define CLUSTER_TODO_HANDLE_FAILOVER (1 << 0)
#define CLUSTER_TODO_UPDATE_STATE (1 << 1)
#define CLUSTER_TODO_SAVE_CONFIG (1 << 2)
#define CLUSTER_TODO_FSYNC_CONFIG (1 << 3)
#define CLUSTER_TODO_HANDLE_MANUALFAILOVER (1 << 4)
#define CLUSTER_TODO_DELETE_LOST_SLOT_KEYS (1 << 5)

// Message types.
#define CLUSTERMSG_TYPE_PING 0
#define CLUSTERMSG_TYPE_PONG 1
#define CLUSTERMSG_TYPE_MEET 2
#define CLUSTERMSG_TYPE_FAIL 3
#define CLUSTERMSG_TYPE_PUBLISH 4
#define CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST 5
#define CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK 6
#define CLUSTERMSG_TYPE_UPDATE 7
#define CLUSTERMSG_TYPE_MFSTART 8
#define CLUSTERMSG_TYPE_MODULE 9
#define CLUSTERMSG_TYPE_COUNT 10

#define CLUSTERMSG_FLAG0_PAUSED (1 << 0)
#define CLUSTERMSG_FLAG0_FORCEACK (1 << 1)

#define CLUSTER_BROADCAST_ALL 0
#define CLUSTER_BROADCAST_LOCAL_REPLICAS 1

// ---------------------------------------------------------------------------
// Bus message layout. Integers are big-endian except the module id of
// MODULE messages.
//
// Header:
//   OFFSET SIZE FIELD
//   0      4    sig "KCmb"
//   4      4    totlen (header included)
//   8      2    ver (1)
//   10     2    port (announced client port)
//   12     2    type
//   14     2    count (gossip entries)
//   16     8    currentEpoch
//   24     8    configEpoch (of the sender, or of its master)
//   32     8    replication offset
//   40     40   sender name
//   80     2048 myslots (of the sender, or of its master)
//   2128   40   slaveof (zeros: none)
//   2168   46   myip (announced address, NUL-terminated, or zeros)
//   2214   32   reserved
//   2246   2    pport
//   2248   2    cport (announced bus port)
//   2250   2    flags
//   2252   1    state (0 ok, 1 fail)
//   2253   3    mflags
//   2256        body
namespace clustermsg {
constexpr uint32_t kSig = 0;
constexpr uint32_t kTotlen = 4;
constexpr uint32_t kVer = 8;
constexpr uint32_t kPort = 10;
constexpr uint32_t kType = 12;
constexpr uint32_t kCount = 14;
constexpr uint32_t kCurrentEpoch = 16;
constexpr uint32_t kConfigEpoch = 24;
constexpr uint32_t kOffset = 32;
constexpr uint32_t kSender = 40;
constexpr uint32_t kMyslots = 80;
constexpr uint32_t kSlaveof = 2128;
constexpr uint32_t kMyip = 2168;
constexpr uint32_t kPport = 2246;
constexpr uint32_t kCport = 2248;
constexpr uint32_t kFlags = 2250;
constexpr uint32_t kState = 2252;
constexpr uint32_t kMflags = 2253;
constexpr uint32_t kHeaderSize = 2256;
constexpr uint32_t kSlotsBytes = CLUSTER_SLOTS / 8;

// Gossip entry (104 bytes, the i-th at kHeaderSize + 104 * i):
//   0 40 nodename, 40 4 ping_sent (s), 44 4 pong_received (s), 48 46 ip,
//   94 2 port, 96 2 cport, 98 2 flags, 100 2 pport, 102 2 reserved.
constexpr uint32_t kGossipSize = 104;
constexpr uint32_t kGNodename = 0;
constexpr uint32_t kGPingSent = 40;
constexpr uint32_t kGPongReceived = 44;
constexpr uint32_t kGIp = 48;
constexpr uint32_t kGPort = 94;
constexpr uint32_t kGCport = 96;
constexpr uint32_t kGFlags = 98;
constexpr uint32_t kGPport = 100;

// Bodies: FAIL nodename (40); PUBLISH channel_len (4), message_len (4),
// bytes; UPDATE configEpoch (8), nodename (40), slots (2048); MODULE
// module_id (8), len (4), type (1), payload.
constexpr uint32_t kFailSize = kHeaderSize + 40;
constexpr uint32_t kPublishFixed = kHeaderSize + 8;
constexpr uint32_t kUpdateSize = kHeaderSize + 8 + 40 + kSlotsBytes;
constexpr uint32_t kModuleFixed = kHeaderSize + 13;
// Messages are built in a zeroed area of this size (the UPDATE message).
constexpr uint32_t kBuildArea = kUpdateSize;
// The framing reads at most this much per call.
constexpr uint32_t kReadChunk = 4352;
// A message up to this size is read from anyone, a longer one only from a
// known sender: twice the largest fixed-size message, so that one sent with
// a wrong length still reaches processing, which counts and drops it.
constexpr uint32_t kAnySenderMax = 2 * kUpdateSize;
// At most this many gossip entries (the 16-bit count).
constexpr uint32_t kMaxGossip = 65535;
} // namespace clustermsg

uint16_t clusterGet16(const unsigned char *p);
uint32_t clusterGet32(const unsigned char *p);
uint64_t clusterGet64(const unsigned char *p);
void clusterPut16(unsigned char *p, uint16_t v);
void clusterPut32(unsigned char *p, uint32_t v);
void clusterPut64(unsigned char *p, uint64_t v);

// ---------------------------------------------------------------------------
// Records.

struct clusterNode;

typedef struct clusterLink {
    long long ctime;
    connection *conn;
    sds sndbuf;
    unsigned char *rcvbuf;
    size_t rcvbuf_len;
    size_t rcvbuf_alloc;
    struct clusterNode *node; // NULL for an incoming link
} clusterLink;

typedef struct clusterNodeFailReport {
    struct clusterNode *node; // the reporting master
    long long time;
} clusterNodeFailReport;

typedef struct clusterNode {
    long long ctime;
    char name[CLUSTER_NAMELEN];
    int flags;
    uint64_t configEpoch;
    unsigned char slots[CLUSTER_SLOTS / 8];
    sds slots_info;
    int numslots;
    int numslaves;
    struct clusterNode **slaves;
    struct clusterNode *slaveof;
    long long ping_sent;
    long long pong_received;
    long long data_received;
    long long fail_time;
    long long voted_time;
    long long repl_offset_time;
    long long orphaned_time;
    long long repl_offset;
    char ip[NET_IP_STR_LEN];
    int port;
    int pport;
    int cport;
    clusterLink *link;
    list *fail_reports;
} clusterNode;

typedef struct clusterState {
    clusterNode *myself; // first field: the dispatcher reads it
    uint64_t currentEpoch;
    int state;
    int size;
    dict *nodes;
    dict *nodes_black_list;
    clusterNode *migrating_slots_to[CLUSTER_SLOTS];
    clusterNode *importing_slots_from[CLUSTER_SLOTS];
    clusterNode *slots[CLUSTER_SLOTS];
    long long failover_auth_time;
    int failover_auth_count;
    int failover_auth_sent;
    int failover_auth_rank;
    uint64_t failover_auth_epoch;
    int cant_failover_reason;
    long long mf_end;
    clusterNode *mf_slave;
    long long mf_master_offset;
    int mf_can_start;
    uint64_t lastVoteEpoch;
    int todo_before_sleep;
    long long stats_bus_messages_sent[CLUSTERMSG_TYPE_COUNT];
    long long stats_bus_messages_received[CLUSTERMSG_TYPE_COUNT];
    long long stats_pfail_nodes;
} clusterState;

#define CLUSTER_STATE ((clusterState *)server.cluster)
#define myself (CLUSTER_STATE->myself)

// ---------------------------------------------------------------------------
// Node table and slot map (cluster_nodes.cpp).

// A new record, not in the table: the 40 bytes given, or a random name.
clusterNode *createClusterNode(const char *nodename, int flags);
// REQUIRES: the name is not in the table.
void clusterAddNode(clusterNode *node);
clusterNode *clusterLookupNode(const char *name);
void clusterRenameNode(clusterNode *node, const char *newname);
void clusterDelNode(clusterNode *delnode);
void freeClusterNode(clusterNode *n);
int clusterNodeAddReplica(clusterNode *master, clusterNode *slave);
int clusterNodeRemoveReplica(clusterNode *master, clusterNode *slave);
int clusterCountNonFailingReplicas(clusterNode *n);
int clusterMastersHaveReplicas(void);
void clusterSetNodeAsMaster(clusterNode *n);
uint64_t clusterGetMaxEpoch(void);
int bitmapTestBit(const unsigned char *bitmap, int pos);
void bitmapSetBit(unsigned char *bitmap, int pos);
void bitmapClearBit(unsigned char *bitmap, int pos);
int clusterNodeGetSlotBit(clusterNode *n, int slot);
int clusterNodeSetSlotBit(clusterNode *n, int slot);
int clusterNodeClearSlotBit(clusterNode *n, int slot);
int clusterAddSlot(clusterNode *n, int slot);
int clusterDelSlot(int slot);
int clusterDelNodeSlots(clusterNode *node);
void clusterCloseAllSlots(void);
void clusterDoBeforeSleep(int flags);
// The state record with its initial values and empty tables.
clusterState *clusterCreateState(void);
// Frees every node and the tables (tests).
void clusterFreeState(clusterState *state);

// ---------------------------------------------------------------------------
// Nodes file and node lines (cluster_config.cpp).

int clusterLoadConfig(const char *filename);
int clusterSaveConfig(int do_fsync);
void clusterSaveConfigOrDie(int do_fsync);
int clusterLockConfig(const char *filename);
sds clusterGenNodesDescription(int filter, int use_pport);
sds clusterGenNodeDescription(clusterNode *node, int use_pport);
sds representClusterNodeFlags(sds ci, uint16_t flags);

// ---------------------------------------------------------------------------
// Links and bus I/O (cluster_bus.cpp).

clusterLink *createClusterLink(clusterNode *node);
void freeClusterLink(clusterLink *link);
void clusterSendMessage(clusterLink *link, unsigned char *msg, size_t msglen);
void clusterBroadcastMessage(unsigned char *msg, size_t msglen);
void clusterConnectNode(clusterNode *node);
void clusterReadHandler(connection *conn);

// ---------------------------------------------------------------------------
// Messages (cluster_msg.cpp).

void clusterBuildMessageHdr(unsigned char *buf, int type);
int clusterProcessPacket(clusterLink *link);
void clusterSendFail(const char *nodename);
void clusterSendUpdate(clusterLink *link, clusterNode *node);
void clusterSendPublish(clusterLink *link, robj *channel, robj *message);
void clusterBroadcastPong(int target);
// Broadcasts a FAILOVER_AUTH_REQUEST (FORCEACK during a manual failover).
void clusterRequestFailoverAuth(void);
// A vote (FAILOVER_AUTH_ACK) or MFSTART on the node's link; nothing
// without one.
void clusterSendFailoverAuth(clusterNode *node);
void clusterSendMFStart(clusterNode *node);
const char *clusterGetMessageTypeString(int type);

// ---------------------------------------------------------------------------
// Gossip, failure detection and epochs (cluster_gossip.cpp).

void clusterSendPing(clusterLink *link, int type);
void clusterProcessGossipSection(const unsigned char *msg, clusterLink *link);
int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender);
int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender);
void clusterNodeCleanupFailureReports(clusterNode *node);
int clusterNodeFailureReportsCount(clusterNode *node);
void markNodeAsFailingIfNeeded(clusterNode *node);
void clearNodeFailureIfNeeded(clusterNode *node);
void clusterBlacklistAddNode(clusterNode *node);
int clusterBlacklistExists(const char *id);
void clusterBlacklistCleanup(void);
int clusterStartHandshake(const char *ip, int port, int cport);
// A peer's name and addresses end up in the nodes file, which must load
// again: a name is 40 lower-case hexadecimal characters, an address is
// IPv4 or IPv6 text (or empty). 1 when valid.
int clusterNodeNameIsValid(const unsigned char *name);
int clusterNodeIpIsValid(const char *ip);
// The announced address when it is a valid one, else the link's peer address.
void nodeIp2String(char *buf, clusterLink *link, const char *announced_ip);
int nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, const unsigned char *hdr);
int clusterBumpConfigEpochWithoutConsensus(void);
void clusterHandleConfigEpochCollision(clusterNode *sender);
// Gives the sender the slots it claims with a newer epoch. A master that
// keeps some slots deletes the keys of those it lost: at once, or, inside a
// blocking operation that serves events (a script past its time limit, a
// load), from the next before-sleep (clusterDeleteLostSlotKeys).
void clusterUpdateSlotsConfigWith(clusterNode *sender, uint64_t senderConfigEpoch,
                                  const unsigned char *slots);
// Deletes the keys of the slots lost inside a blocking operation, except
// those this node serves again.
void clusterDeleteLostSlotKeys(void);

// ---------------------------------------------------------------------------
// Elections, manual failover and replica migration (cluster_failover.cpp).

// Decides on the vote the node asked for with this request header.
void clusterSendFailoverAuthIfNeeded(clusterNode *node, const unsigned char *request);
// REQUIRES: myself is a replica.
int clusterGetReplicaRank(void);
void clusterLogCantFailover(int reason);
// One step of the election; on replicas, from the cron and before sleep.
void clusterHandleReplicaFailover(void);
// Makes myself the master of its master's slots.
void clusterFailoverReplaceYourMaster(void);
// Makes myself a replica of n and points replication at it.
// REQUIRES: n is not myself; myself serves no slot.
void clusterSetMaster(clusterNode *n);
void resetManualFailover(void);
void manualFailoverCheckTimeout(void);
void clusterHandleManualFailover(void);
// CLUSTER FAILOVER on a replica with a known master.
void clusterStartManualFailover(int force, int takeover);
// MFSTART from sender, received on link.
void clusterHandleMFStart(clusterNode *sender, clusterLink *link);
// max_slaves: the greatest number of working replicas of any master.
void clusterHandleReplicaMigration(int max_slaves);

// ---------------------------------------------------------------------------
// Cron and state (cluster_cron.cpp).

void clusterUpdateState(void);
void clusterUpdateMyselfFlags(void);
