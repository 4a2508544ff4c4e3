// Module subscriptions to what happens in the server: server events,
// keyspace events, and messages from modules on other cluster nodes.
//
// Invariants:
//  1. A (module, event id) pair occurs at most once in moduleEventListeners.
//  2. A keyspace subscriber's `active` is 1 only while its callback runs.
//  3. Callbacks run with moduleReusedClient switched to the database they
//     need; the client's database is put back afterwards, so a callback that
//     runs inside another one leaves the outer one's database as it was.
//
// Main thread only.

#include <cstring>

#include "cluster/cluster.h"
#include "cluster/cluster_internal.h"
#include "foundation/adlist.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/networking.h"

// ---------------------------------------------------------------------------
// Server events.

typedef struct KeldoModuleEventListener {
    KeldoModule *module;
    // The id is matched against the firing event, and the whole value is handed back to the
    // callback. Its dataver decides which version of the client info the listener is given.
    KeldoModuleEvent event;
    KeldoModuleEventCallback callback;
} KeldoModuleEventListener;

// Stays NULL until the first subscription, so code that can run before that checks the pointer as
// well as the length.
static list *moduleEventListeners = NULL;
// Number of server event callbacks now on the call stack. Above zero, removal only marks nodes and
// a further firing builds its own client.
static int moduleEventNesting = 0;

#define KELDOMODULE_EVENT_MAX KELDOMODULE_EVENT_FORK_CHILD

// While events fire, the list is being walked: a listener removed then (by
// a callback that unsubscribes or unloads another module) is only marked,
// and swept once the outermost firing ends.
static int listenersRemoved = 0;

static void removeListener(listNode *ln) {
    // Clearing both fields serves two readers: a NULL callback makes the firing loop pass over the
    // node, and a NULL module keeps findListener from matching it and tells the sweep to free it.
    // A module that subscribes again during the same firing therefore gets a new node instead of
    // reviving the marked one.
    KeldoModuleEventListener *el = (KeldoModuleEventListener *)ln->value;
    if (moduleEventNesting > 0) {
        el->module = NULL;
        el->callback = NULL;
        listenersRemoved = 1;
        return;
    }
    zfree(el);
    listDelNode(moduleEventListeners, ln);
}

static void sweepListeners(void) {
    listenersRemoved = 0;
    listIter li;
    listNode *ln;
    listRewind(moduleEventListeners, &li);
    // listNext moves the iterator on before it returns a node, so the returned node can be deleted
    // inside the loop. Deleting its successor would leave the iterator pointing at freed memory.
    while ((ln = listNext(&li))) {
        KeldoModuleEventListener *el = (KeldoModuleEventListener *)ln->value;
        if (el->module) continue;
        zfree(el);
        listDelNode(moduleEventListeners, ln);
    }
}

// Looks up the one live listener for a module and event id. Nodes marked for removal have a NULL
// module and so do not match a real one.
static listNode *findListener(KeldoModule *module, uint64_t id) {
    if (!moduleEventListeners) return NULL;
    listIter li;
    listNode *ln;
    listRewind(moduleEventListeners, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleEventListener *el = (KeldoModuleEventListener *)ln->value;
        if (el->module == module && el->event.id == id) return ln;
    }
    return NULL;
}

int moduleApiSubscribeToServerEvent(KeldoModuleCtx *ctx, KeldoModuleEvent event,
                                    KeldoModuleEventCallback callback) {
    // A context without a module has no owner to record, and ids above the highest known event are
    // refused, so such ids never enter the list.
    if (ctx->module == NULL || event.id > KELDOMODULE_EVENT_MAX) return KELDOMODULE_ERR;
    if (!moduleEventListeners) moduleEventListeners = listCreate();
    // Searching before adding is what keeps the module and event id pair unique. An existing entry
    // gets its callback replaced, or is removed when the new callback is NULL; a NULL callback
    // without an entry changes nothing and still returns OK.
    listNode *ln = findListener(ctx->module, event.id);
    if (ln) {
        KeldoModuleEventListener *el = (KeldoModuleEventListener *)ln->value;
        if (callback)
            el->callback = callback;
        else
            removeListener(ln);
        return KELDOMODULE_OK;
    }
    if (callback) {
        KeldoModuleEventListener *el = (KeldoModuleEventListener *)zmalloc(sizeof(*el));
        el->module = ctx->module;
        el->event = event;
        el->callback = callback;
        listAddNodeTail(moduleEventListeners, el);
    }
    return KELDOMODULE_OK;
}

// Subevents are numbered from 0, so an event with count subevents accepts 0 to count - 1. For the
// loading event, 4 < 5 gives 1 and 5 < 5 gives 0. A count of 0 means the event has no subevents,
// so even subevent 0 is reported as unsupported.
int moduleApiIsSubEventSupported(KeldoModuleEvent event, int64_t subevent) {
    int64_t count;
    switch (event.id) {
        case KELDOMODULE_EVENT_PERSISTENCE:
        case KELDOMODULE_EVENT_LOADING: count = 5; break;
        case KELDOMODULE_EVENT_REPL_BACKUP: count = 3; break;
        case KELDOMODULE_EVENT_SHUTDOWN:
        case KELDOMODULE_EVENT_CRON_LOOP:
        case KELDOMODULE_EVENT_SWAPDB: count = 0; break;
        default:
            // Unknown ids must be turned away here, since the known events not listed above share
            // the count of 2.
            if (event.id > KELDOMODULE_EVENT_MAX) return 0;
            count = 2;
            break;
    }
    return subevent < count;
}

void moduleUnsubscribeAllServerEvents(KeldoModule *module) {
    if (!moduleEventListeners) return;
    listIter li;
    listNode *ln;
    listRewind(moduleEventListeners, &li);
    // Drops a module's listeners for whatever events it holds. When this runs inside a firing, the
    // nodes stay in the list as marked entries until the sweep.
    while ((ln = listNext(&li))) {
        KeldoModuleEventListener *el = (KeldoModuleEventListener *)ln->value;
        if (el->module == module) removeListener(ln);
    }
}

// A fake client for a callback that runs inside another event callback.
static client *createEventClient(void) {
    client *c = createClient(NULL);
    c->flags |= CLIENT_MODULE;
    c->user = NULL;
    return c;
}

// Calls each live listener of the event in list order. For each one it picks a client, builds the
// data structure that the event calls for, runs the callback and then undoes the client changes.
// The structures live on this stack frame, so a callback must not keep the pointer it receives.
void moduleFireServerEvent(uint64_t eid, int subid, void *data) {
    if (!moduleEventListeners || listLength(moduleEventListeners) == 0) return;
    listIter li;
    listNode *ln;
    listRewind(moduleEventListeners, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleEventListener *el = (KeldoModuleEventListener *)ln->value;
        // A callback that ran earlier in this same walk may have removed this listener, so the
        // NULL check is needed here and not just at subscription.
        if (el->event.id != eid || el->callback == NULL) continue;

        // The module an event is about is not told about itself.
        KeldoModule *about = eid == KELDOMODULE_EVENT_MODULE_CHANGE ? (KeldoModule *)data : NULL;
        if (about && about == el->module) continue;

        KeldoModuleCtx ctx;
        moduleInitContext(&ctx);
        ctx.module = el->module;
        client *fresh = NULL;
        keyspaceDb *saved_db = NULL;
        if (eid == KELDOMODULE_EVENT_CLIENT_CHANGE) {
            // The context works on the very client the event is about. Its selected database is
            // left alone, and since saved_db and fresh stay NULL, nothing is restored or freed for
            // it afterwards.
            ctx.client = (client *)data;
        } else {
            // The shared client is used only by an outermost firing. A nested one gets a temporary
            // client, because the outer callback still holds a context on the shared client.
            if (moduleEventNesting == 0 && moduleReusedClient) {
                ctx.client = moduleReusedClient;
                saved_db = moduleReusedClient->db;
            } else {
                fresh = createEventClient();
                ctx.client = fresh;
            }
            // Database 0 is the default for the callback; a flush of a single database switches to
            // that one further down.
            selectDb(ctx.client, 0);
        }

        KeldoModuleClientInfo ci;
        KeldoModuleReplicationInfo ri;
        KeldoModuleModuleChange mc;
        void *moduledata = NULL;
        switch (eid) {
            case KELDOMODULE_EVENT_CLIENT_CHANGE:
                // Zeroed first so that fields left unset by the populate call do not hold stack
                // garbage. If that call does not return OK, the listener is still called, with
                // NULL data.
                memset(&ci, 0, sizeof(ci));
                if (modulePopulateClientInfoStructure(&ci, (client *)data, (int)el->event.dataver) ==
                    KELDOMODULE_OK)
                    moduledata = &ci;
                break;
            case KELDOMODULE_EVENT_REPLICATION_ROLE_CHANGED:
                memset(&ri, 0, sizeof(ri));
                modulePopulateReplicationInfoStructure(&ri, 1);
                moduledata = &ri;
                break;
            case KELDOMODULE_EVENT_FLUSHDB: {
                moduledata = data;
                KeldoModuleFlushInfo *fi = (KeldoModuleFlushInfo *)data;
                // A dbnum of -1 names no single database, so the client stays on database 0 in
                // that case.
                if (fi->dbnum != -1) selectDb(ctx.client, fi->dbnum);
                break;
            }
            case KELDOMODULE_EVENT_CRON_LOOP:
            case KELDOMODULE_EVENT_LOADING_PROGRESS:
            case KELDOMODULE_EVENT_SWAPDB: moduledata = data; break;
            case KELDOMODULE_EVENT_MODULE_CHANGE:
                // Here data is the module itself, not a structure for callbacks, so its name and
                // version are copied into one. The caller must pass a module with this event.
                mc.version = 1;
                mc.module_name = about->name;
                mc.module_version = about->ver;
                moduledata = &mc;
                break;
            default: break;
        }

        // Kept in a local because the callback may remove its own listener, which sets el->module
        // to NULL while in_hook still has to be decremented.
        KeldoModule *module = el->module;
        // Raised before the call so that removals made by the callback take the marking path.
        // Otherwise the node this loop is standing on, or the next one, could be freed during the
        // walk.
        moduleEventNesting++;
        module->in_hook++;
        el->callback(&ctx, el->event, (uint64_t)(int64_t)subid, moduledata);
        module->in_hook--;
        moduleEventNesting--;

        // The context goes first, while the client it refers to still exists; only then is a
        // temporary client freed or the shared client's database put back.
        moduleFreeContext(&ctx);
        if (fresh) freeClient(fresh);
        if (saved_db) moduleReusedClient->db = saved_db;
    }
    if (moduleEventNesting == 0 && listenersRemoved) sweepListeners();
}

void processModuleLoadingProgressEvent(int is_aof) {
    // Earliest time, in microseconds, for the next report. It is shared by both kinds of loading.
    static long long next_event = 0;
    long long now = server.ustime;
    if (now < next_event) return;
    KeldoModuleLoadingProgress fi;
    fi.version = 1;
    fi.hz = server.hz;
    // Progress is in 1/1024 parts, not percent: 512 bytes loaded of 2048 gives 512 * 1024 / 2048 =
    // 256, a quarter. With a total of 0 the division is avoided and -1 stands for unknown.
    fi.progress = server.loading_total_bytes
                      ? (int32_t)(server.loading_loaded_bytes * 1024 / server.loading_total_bytes)
                      : -1;
    moduleFireServerEvent(
        KELDOMODULE_EVENT_LOADING_PROGRESS,
        is_aof ? KELDOMODULE_SUBEVENT_LOADING_PROGRESS_AOF : KELDOMODULE_SUBEVENT_LOADING_PROGRESS_KSF, &fi);
    // Limits reports to about hz per second: with hz at 10 the next one is due 1000000 / 10 =
    // 100000 microseconds later. The fallback to 1 guards against dividing by zero.
    next_event = now + 1000000 / (server.hz > 0 ? server.hz : 1);
}

// ---------------------------------------------------------------------------
// Keyspace events.

typedef struct KeldoModuleKeyspaceSubscriber {
    KeldoModule *module;
    KeldoModuleNotificationFunc notify_callback;
    // Bits of the event types wanted; a delivery needs at least one bit in common with the event's
    // type.
    int event_mask;
    // Stops recursion: if the callback changes a key and so raises another keyspace event, this
    // subscriber is skipped for it while the others still receive it.
    int active;
} KeldoModuleKeyspaceSubscriber;

static list *moduleKeyspaceSubscribers = NULL;
// Deliveries in progress: subscribers removed meanwhile are marked (module
// NULL) and swept when the outermost delivery ends.
static int keyspaceNesting = 0;
static int subscribersRemoved = 0;

int moduleApiSubscribeToKeyspaceEvents(KeldoModuleCtx *ctx, int types, KeldoModuleNotificationFunc callback) {
    if (!moduleKeyspaceSubscribers) moduleKeyspaceSubscribers = listCreate();
    // Unlike server events, there is no search for an earlier entry. A module that subscribes
    // twice has two subscribers, each with its own mask and active flag, and both are called when
    // both match.
    KeldoModuleKeyspaceSubscriber *sub = (KeldoModuleKeyspaceSubscriber *)zmalloc(sizeof(*sub));
    sub->module = ctx->module;
    sub->notify_callback = callback;
    sub->event_mask = types;
    sub->active = 0;
    listAddNodeTail(moduleKeyspaceSubscribers, sub);
    return KELDOMODULE_OK;
}

int moduleApiGetNotifyKeyspaceEvents(void) { return server.notify_keyspace_events; }

int moduleApiNotifyKeyspaceEvent(KeldoModuleCtx *ctx, int type, const char *event, KeldoModuleString *key) {
    if (ctx == NULL || ctx->client == NULL) return KELDOMODULE_ERR;
    // The event is raised for the database currently selected on the context's client, so a module
    // that wants another database has to select it first.
    notifyKeyspaceEvent(type, event, key, ctx->client->db->id);
    return KELDOMODULE_OK;
}

// The calls to the subscribers, out of line: the common case (none) is
// decided in moduleNotifyKeyspaceEvent without setting up this frame.
__attribute__((noinline)) static void notifyModuleSubscribers(int type, const char *event, robj *key,
                                                              int dbid) {
    // These two bits are removed so that they cannot produce a match with a subscriber's mask by
    // themselves. The callback also sees the type without them.
    type &= ~(NOTIFY_KEYEVENT | NOTIFY_KEYSPACE);
    listIter li;
    listNode *ln;
    listRewind(moduleKeyspaceSubscribers, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleKeyspaceSubscriber *sub = (KeldoModuleKeyspaceSubscriber *)ln->value;
        if (sub->module == NULL || !(sub->event_mask & type) || sub->active) continue;
        KeldoModuleCtx ctx;
        moduleInitContext(&ctx);
        ctx.module = sub->module;
        ctx.client = moduleReusedClient;
        // Deliveries nest on this one client, so each level remembers the database it found and
        // puts it back after its callback. moduleReusedClient must exist by the time a subscriber
        // can be reached.
        keyspaceDb *saved_db = moduleReusedClient->db;
        selectDb(ctx.client, dbid);
        sub->active = 1;
        keyspaceNesting++;
        sub->module->in_hook++;
        // The subscriber may be marked as removed during its own callback, which clears
        // sub->module, so the decrement of in_hook goes through this copy. The subscriber itself
        // stays allocated until the sweep, which is why sub->active can still be written.
        KeldoModule *module = sub->module;
        sub->notify_callback(&ctx, type, event, key);
        module->in_hook--;
        keyspaceNesting--;
        sub->active = 0;
        moduleFreeContext(&ctx);
        moduleReusedClient->db = saved_db;
    }
    // An inner delivery leaves the marked nodes alone because an outer loop may be standing on one
    // of them. The flag spares the second walk when nothing was removed.
    if (keyspaceNesting == 0 && subscribersRemoved) {
        subscribersRemoved = 0;
        listRewind(moduleKeyspaceSubscribers, &li);
        while ((ln = listNext(&li))) {
            KeldoModuleKeyspaceSubscriber *sub = (KeldoModuleKeyspaceSubscriber *)ln->value;
            if (sub->module) continue;
            zfree(sub);
            listDelNode(moduleKeyspaceSubscribers, ln);
        }
    }
}

void moduleNotifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    if (!moduleKeyspaceSubscribers || listLength(moduleKeyspaceSubscribers) == 0) return;
    notifyModuleSubscribers(type, event, key, dbid);
}

void moduleUnsubscribeNotifications(KeldoModule *module) {
    if (!moduleKeyspaceSubscribers) return;
    listIter li;
    listNode *ln;
    listRewind(moduleKeyspaceSubscribers, &li);
    while ((ln = listNext(&li))) {
        KeldoModuleKeyspaceSubscriber *sub = (KeldoModuleKeyspaceSubscriber *)ln->value;
        if (sub->module != module) continue;
        // Within a delivery some loop up the stack may hold this node, so it is only marked.
        // Outside one it can be freed at once.
        if (keyspaceNesting > 0) {
            sub->module = NULL;
            subscribersRemoved = 1;
            continue;
        }
        zfree(sub);
        listDelNode(moduleKeyspaceSubscribers, ln);
    }
}

// ---------------------------------------------------------------------------
// Cluster messages and node queries.

typedef struct moduleClusterReceiver {
    // Messages are matched by this id, which travels with them, while module is the local module
    // whose context the callback gets.
    uint64_t module_id;
    KeldoModuleClusterMessageReceiver callback;
    KeldoModule *module;
    struct moduleClusterReceiver *next;
} moduleClusterReceiver;

// One chain for each message type. With 256 heads, every uint8_t value is a valid index.
static moduleClusterReceiver *clusterReceivers[UINT8_MAX + 1];

// The module's name packed like a data-type name (9 characters of the
// type-name alphabet, 6 bits each, then 10 bits of encoding version 0); 0
// for every other name.
static uint64_t moduleClusterId(const char *name) {
    // A character's position here is its 6-bit value, so reordering the set would change the ids
    // that nodes exchange.
    static const char charset[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (strlen(name) != 9) return 0;
    uint64_t id = 0;
    for (int j = 0; j < 9; j++) {
        const char *p = strchr(charset, name[j]);
        if (p == NULL || name[j] == '\0') return 0;
        // Each step makes room for 6 bits and adds the next character, the first one ending up
        // highest. For AAAAAAAAB the loop yields 1, and the final shift by 10 makes it 1024. Nine
        // characters use 54 bits, which with the 10 low bits fills the 64 exactly.
        id = (id << 6) | (uint64_t)(p - charset);
    }
    return id << 10;
}

void moduleApiRegisterClusterMessageReceiver(KeldoModuleCtx *ctx, uint8_t type,
                                             KeldoModuleClusterMessageReceiver callback) {
    if (!server.cluster_enabled) return;
    uint64_t module_id = moduleClusterId(ctx->module->name);
    moduleClusterReceiver *r = clusterReceivers[type], *prev = NULL;
    while (r) {
        if (r->module_id == module_id) {
            if (callback) {
                r->callback = callback;
                r->module = ctx->module;
            } else {
                // The predecessor's link, or the head of the chain when there is none, must skip
                // the entry before it is freed.
                if (prev)
                    prev->next = r->next;
                else
                    clusterReceivers[type] = r->next;
                zfree(r);
            }
            return;
        }
        prev = r;
        r = r->next;
    }
    if (callback) {
        r = (moduleClusterReceiver *)zmalloc(sizeof(*r));
        r->module_id = module_id;
        r->callback = callback;
        r->module = ctx->module;
        // New entries go to the front; their order does not matter, since delivery picks by id.
        r->next = clusterReceivers[type];
        clusterReceivers[type] = r;
    }
}

void moduleCallClusterReceivers(const char *sender_id, uint64_t module_id, uint8_t type,
                                const unsigned char *payload, uint32_t len) {
    for (moduleClusterReceiver *r = clusterReceivers[type]; r; r = r->next) {
        if (r->module_id != module_id) continue;
        KeldoModuleCtx ctx;
        moduleInitContext(&ctx);
        ctx.module = r->module;
        ctx.client = moduleReusedClient;
        keyspaceDb *saved_db = moduleReusedClient->db;
        selectDb(ctx.client, 0);
        // The callback may unregister itself, which frees r at once, so r must not be read after
        // the call. The module pointer is therefore copied out beforehand.
        KeldoModule *module = r->module;
        module->in_hook++;
        r->callback(&ctx, sender_id, type, payload, len);
        module->in_hook--;
        moduleFreeContext(&ctx);
        moduleReusedClient->db = saved_db;
        // Registration keeps an id at most once in a chain, so there is nothing more to find.
        // Leaving here also avoids reading r->next from an entry the callback may have freed.
        break;
    }
}

void moduleUnregisterClusterReceivers(KeldoModule *module) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int type = 0; type <= UINT8_MAX; type++) {
        // link points at whichever pointer leads to the current entry, be it the head or a next
        // field, so unlinking needs no special case. After an unlink it stays put, as it already
        // leads to the following entry.
        moduleClusterReceiver **link = &clusterReceivers[type];
        while (*link) {
            moduleClusterReceiver *r = *link;
            if (r->module == module) {
                *link = r->next;
                zfree(r);
            } else {
                link = &r->next;
            }
        }
    }
}

int moduleApiSendClusterMessage(KeldoModuleCtx *ctx, const char *target_id, uint8_t type,
                                const unsigned char *msg, uint32_t len) {
    if (!server.cluster_enabled) return KELDOMODULE_ERR;
    uint64_t module_id = moduleClusterId(ctx->module->name);
    if (clusterSendModuleMessageToTarget(target_id, module_id, type, msg, len) == C_OK) return KELDOMODULE_OK;
    return KELDOMODULE_ERR;
}

int moduleApiGetClusterNodeInfo(KeldoModuleCtx *ctx, const char *id, char *ip, char *master_id, int *port,
                                int *flags) {
    (void)ctx;
    if (!server.cluster_enabled) return KELDOMODULE_ERR;
    clusterNode *node = clusterLookupNode(id);
    // A node without a known address or still in handshake is treated as not found, and none of
    // the outputs are written.
    if (node == NULL || (node->flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)))
        return KELDOMODULE_ERR;
    // strncpy fills the rest with zeros and so writes NET_IP_STR_LEN bytes in total; the caller's
    // buffer must be that large even for a short address.
    if (ip) strncpy(ip, node->ip, NET_IP_STR_LEN);
    // Exactly KELDOMODULE_NODE_ID_LEN bytes are written and no terminator is added. All zeros mean
    // that the node is not a replica or that its master is not known.
    if (master_id) {
        if (nodeIsSlave(node) && node->slaveof)
            memcpy(master_id, node->slaveof->name, KELDOMODULE_NODE_ID_LEN);
        else
            memset(master_id, 0, KELDOMODULE_NODE_ID_LEN);
    }
    if (port) *port = node->port;
    if (flags) {
        *flags = 0;
        // The internal flags are translated one by one, so modules depend only on the
        // KELDOMODULE_NODE values. Several can be set together, such as MYSELF with MASTER.
        if (node->flags & CLUSTER_NODE_MYSELF) *flags |= KELDOMODULE_NODE_MYSELF;
        if (node->flags & CLUSTER_NODE_MASTER) *flags |= KELDOMODULE_NODE_MASTER;
        if (node->flags & CLUSTER_NODE_SLAVE) *flags |= KELDOMODULE_NODE_SLAVE;
        if (node->flags & CLUSTER_NODE_PFAIL) *flags |= KELDOMODULE_NODE_PFAIL;
        if (node->flags & CLUSTER_NODE_FAIL) *flags |= KELDOMODULE_NODE_FAIL;
        if (node->flags & CLUSTER_NODE_NOFAILOVER) *flags |= KELDOMODULE_NODE_NOFAILOVER;
    }
    return KELDOMODULE_OK;
}

// Returns a NULL-terminated array of separately allocated ids, to be released with
// moduleApiFreeClusterNodesList. The ids are fixed-length and carry no terminator, so they must
// not be treated as C strings.
char **moduleApiGetClusterNodesList(KeldoModuleCtx *ctx, size_t *numnodes) {
    (void)ctx;
    if (!server.cluster_enabled) {
        if (numnodes) *numnodes = 0;
        return NULL;
    }
    size_t count = dictSize(CLUSTER_STATE->nodes);
    // Sized for every known node plus the closing NULL. Skipped nodes just leave slots unused at
    // the end, and numnodes reports the ids actually stored.
    char **ids = (char **)zmalloc((count + 1) * sizeof(char *));
    size_t j = 0;
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node->flags & (CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;
        ids[j] = (char *)zmalloc(KELDOMODULE_NODE_ID_LEN);
        memcpy(ids[j], node->name, KELDOMODULE_NODE_ID_LEN);
        j++;
    }
    dictReleaseIterator(di);
    ids[j] = NULL;
    if (numnodes) *numnodes = j;
    return ids;
}

void moduleApiFreeClusterNodesList(char **ids) {
    if (ids == NULL) return;
    // Stops at the NULL entry, so the array must still have the closing NULL it was built with.
    for (int j = 0; ids[j]; j++) zfree(ids[j]);
    zfree(ids);
}

const char *moduleApiGetMyClusterID(void) {
    if (!server.cluster_enabled) return NULL;
    // Points into the node's own structure; the caller must not free or change it.
    return myself->name;
}

size_t moduleApiGetClusterSize(void) {
    if (!server.cluster_enabled) return 0;
    // Counts every node in the table, including those in handshake or without an address, so it
    // can be larger than the number that moduleApiGetClusterNodesList returns.
    return dictSize(CLUSTER_STATE->nodes);
}

void moduleApiSetClusterFlags(KeldoModuleCtx *ctx, uint64_t flags) {
    (void)ctx;
    // Flags are only added here: a call that omits one leaves it set from an earlier call.
    if (flags & KELDOMODULE_CLUSTER_FLAG_NO_FAILOVER)
        server.cluster_module_flags |= CLUSTER_MODULE_FLAG_NO_FAILOVER;
    if (flags & KELDOMODULE_CLUSTER_FLAG_NO_REDIRECTION)
        server.cluster_module_flags |= CLUSTER_MODULE_FLAG_NO_REDIRECTION;
}
