// Instance links: the command and pub/sub connections of an instance, shared
// between the instances of one remote sentinel, and their reconnection.

#include <strings.h>

#include <cstring>

#include "foundation/io/anet.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "sentinel/ae_adapter.h"
#include "sentinel/sentinel_int.h"

// Keeps the command (cc) and pub/sub (pc) connections of an instance in a reference-counted link.
// A new link starts disconnected; sentinelReconnectLinks opens what is missing, and the connection
// callbacks or instanceLinkCloseConnection clear the pointer and set disconnected again, so that a
// later reconnection call retries. Instances with the same run id under different masters can
// share one link, freed when the last of them releases it. Each context carries its link in the
// data field, where NULL tells callbacks that the sentinel has dropped the connection.
instanceLink *instanceLinkCreate(void) {
    instanceLink *link = (instanceLink *)zmalloc(sizeof(*link));
    long long now = mstime();
    link->refcount = 1;
    link->disconnected = 1;
    link->pending_commands = 0;
    link->cc = NULL;
    link->pc = NULL;
    link->cc_conn_time = 0;
    link->pc_conn_time = 0;
    link->pc_last_activity = 0;
    link->last_avail_time = now;
    link->act_ping_time = now;
    link->last_ping_time = 0;
    link->last_pong_time = now;
    link->last_reconn_time = 0;
    return link;
}

// Drops one connection from this side. The order matters: the link's pointer and c->data are
// cleared before the context is freed, so a callback that still runs for it finds no link and
// changes no counter. Closing cc also zeroes pending_commands. A NULL context is ignored.
void instanceLinkCloseConnection(instanceLink *link, keldoAsyncContext *c) {
    if (c == NULL) return;
    if (link->cc == c) {
        link->cc = NULL;
        link->pending_commands = 0;
    }
    if (link->pc == c) link->pc = NULL;
    c->data = NULL;
    link->disconnected = 1;
    keldoAsyncFree(c);
}

// Gives up one reference. While others remain, the link stays open and is returned; at zero both
// connections are closed, the link is freed and NULL is returned. A non-NULL ri must still point
// to its link, because the reply queue is reached through it.
instanceLink *instanceLinkRelease(instanceLink *link, sentinelInstance *ri) {
    serverAssert(link->refcount > 0);
    link->refcount--;
    if (link->refcount != 0) {
        // Replies still to come for the released instance must not reach it.
        if (ri && ri->link->cc) {
            for (keldoCallback *cb = ri->link->cc->replies.head; cb != NULL; cb = cb->next) {
                if (cb->privdata == ri) {
                    cb->fn = sentinelDiscardReplyCallback;
                    cb->privdata = NULL;
                }
            }
        }
        return link;
    }
    instanceLinkCloseConnection(link, link->cc);
    instanceLinkCloseConnection(link, link->pc);
    zfree(link);
    return NULL;
}

// Counts the reply without reading it. privdata may be NULL, as instanceLinkRelease leaves it, so
// only c->data is used.
void sentinelDiscardReplyCallback(keldoAsyncContext *c, void *reply, void *privdata) {
    (void)reply;
    (void)privdata;
    instanceLink *link = (instanceLink *)c->data;
    if (link) link->pending_commands--;
}

// Looks under the other masters for an instance with the same run id and adopts its link, dropping
// the private one. A sentinel seen under masters A and B thus ends with two instances on one link
// of refcount 2. Returns 0 when shared, -1 when the run id is unknown, the link is already shared
// or nothing matches.
int sentinelTryConnectionSharing(sentinelInstance *ri) {
    serverAssert(ri->flags & SEI_SENTINEL);
    if (ri->runid == NULL) return -1;
    if (ri->link->refcount > 1) return -1;

    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *master = (sentinelInstance *)dictGetVal(de);
        if (master == ri->master) continue;
        sentinelInstance *match = sentinelFindInstance(master->sentinels, NULL, 0, ri->runid);
        if (match == NULL || match == ri) continue;
        instanceLinkRelease(ri->link, NULL);
        ri->link = match->link;
        match->link->refcount++;
        dictReleaseIterator(di);
        return 0;
    }
    dictReleaseIterator(di);
    return -1;
}

// Copies the address of ri to the instances with the same run id under the other masters and
// returns how many were changed. The links of all matches, ri included, are closed so that
// reconnection uses the new address; on a shared link, later matches find the pointers already
// NULL.
int sentinelSpreadSentinelAddr(sentinelInstance *ri) {
    serverAssert(ri->flags & SEI_SENTINEL);
    int reconfigured = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *master = (sentinelInstance *)dictGetVal(de);
        sentinelInstance *match = sentinelFindInstance(master->sentinels, NULL, 0, ri->runid);
        if (match == NULL) continue;
        if (match->link->cc != NULL) instanceLinkCloseConnection(match->link, match->link->cc);
        if (match->link->pc != NULL) instanceLinkCloseConnection(match->link, match->link->pc);
        if (match == ri) continue;
        sentinelAddrRelease(match->addr);
        match->addr = sentinelAddrDup(ri->addr);
        reconfigured++;
    }
    dictReleaseIterator(di);
    if (reconfigured)
        sentinelEvent(LL_NOTICE, "+sentinel-address-update", ri, "%@ %d additional matching instances",
                      reconfigured);
    return reconfigured;
}

int sentinelDropSentinelConnections(void) {
    int dropped = 0;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *master = (sentinelInstance *)dictGetVal(de);
        dictIterator *sdi = dictGetIterator(master->sentinels);
        dictEntry *sde;
        while ((sde = dictNext(sdi)) != NULL) {
            sentinelInstance *ri = (sentinelInstance *)dictGetVal(sde);
            // A shared link counts once: closing it at its first instance sets disconnected, so
            // the other instances skip it.
            if (!ri->link->disconnected) {
                instanceLinkCloseConnection(ri->link, ri->link->pc);
                instanceLinkCloseConnection(ri->link, ri->link->cc);
                dropped++;
            }
        }
        dictReleaseIterator(sdi);
    }
    dictReleaseIterator(di);
    return dropped;
}

// ---------------------------------------------------------------------------
// Connection callbacks. The library frees the context itself after these.

static void instanceLinkConnectionError(const keldoAsyncContext *c) {
    instanceLink *link = (instanceLink *)c->data;
    if (link == NULL) return;
    int pubsub = link->pc == c;
    if (pubsub)
        link->pc = NULL;
    else
        link->cc = NULL;
    link->disconnected = 1;
}

static void sentinelLinkEstablishedCallback(const keldoAsyncContext *c, int status) {
    if (status != KELDO_OK) instanceLinkConnectionError(c);
}

static void sentinelDisconnectCallback(const keldoAsyncContext *c, int status) {
    (void)status;
    instanceLinkConnectionError(c);
}

// The source address of outgoing connections: the first listening address,
// without the "-" that marks it optional. A wildcard ("*", "::*") names no
// address to bind to: the connection is then left unbound.
static const char *sentinelSourceAddr(void) {
    if (server.bindaddr_count == 0) return NULL;
    const char *addr = server.bindaddr[0];
    if (addr[0] == '-') addr++;
    if (!strcmp(addr, "*") || !strcmp(addr, "::*")) return NULL;
    return addr;
}

// A new non-blocking connection to the instance, or NULL after the
// reconnection event.
static keldoAsyncContext *connectInstance(sentinelInstance *ri, const char *event) {
    const char *source = sentinelSourceAddr();
    keldoAsyncContext *c = keldoAsyncConnectBind(ri->addr->ip, ri->addr->port, source);
    if (c == NULL) {
        sentinelEvent(LL_DEBUG, event, ri, "%@ #Failed to establish connection");
        return NULL;
    }
    // A context can come back already failed. Its error text goes into the event before the
    // context that holds it is freed.
    if (c->err) {
        sentinelEvent(LL_DEBUG, event, ri, "%@ #%s", c->errstr);
        keldoAsyncFree(c);
        return NULL;
    }
    anetCloexec(c->c.fd);
    return c;
}

void sentinelReconnectLinks(sentinelInstance *ri) {
    instanceLink *link = ri->link;
    if (!link->disconnected) return;
    if (ri->addr->port == 0) return; // declared invalid by a hello
    long long now = mstime();
    if (now - link->last_reconn_time < SENTINEL_MIN_LINK_RECONNECT_PERIOD) return;
    // Stored before connecting, so a failed attempt also has to wait out the minimum period.
    link->last_reconn_time = now;

    if (link->cc == NULL) {
        if (sentinel.resolve_hostnames) {
            // The name is resolved again in case it now leads elsewhere. If that fails, the old
            // address stays in use.
            sentinelAddr *fresh = sentinelAddrCreate(ri->addr->hostname, ri->addr->port, 0);
            if (fresh) {
                sentinelAddrRelease(ri->addr);
                ri->addr = fresh;
            }
        }
        keldoAsyncContext *c = connectInstance(ri, "-cmd-link-reconnection");
        if (c) {
            link->cc = c;
            link->pending_commands = 0;
            link->cc_conn_time = mstime();
            c->data = link;
            keldoAeAttach(server.el, c);
            keldoAsyncSetConnectCallback(c, sentinelLinkEstablishedCallback);
            keldoAsyncSetDisconnectCallback(c, sentinelDisconnectCallback);
            sentinelSendAuthIfNeeded(ri, c);
            sentinelSetClientName(ri, c, "cmd");
            sentinelSendPing(ri);
        }
    }

    if ((ri->flags & (SEI_MASTER | SEI_SLAVE)) && link->pc == NULL) {
        keldoAsyncContext *c = connectInstance(ri, "-pubsub-link-reconnection");
        if (c) {
            link->pc = c;
            link->pc_conn_time = mstime();
            c->data = link;
            keldoAeAttach(server.el, c);
            keldoAsyncSetConnectCallback(c, sentinelLinkEstablishedCallback);
            keldoAsyncSetDisconnectCallback(c, sentinelDisconnectCallback);
            sentinelSendAuthIfNeeded(ri, c);
            sentinelSetClientName(ri, c, "pubsub");
            // Without the subscription this connection brings no hellos, so it is closed.
            // disconnected stays 1, and a later call retries pc while keeping cc.
            if (keldoAsyncCommand(c, sentinelReceiveHelloMessages, ri, "%s %s",
                                  sentinelMapCommand(ri, "SUBSCRIBE"), SENTINEL_HELLO_CHANNEL) != KELDO_OK) {
                instanceLinkCloseConnection(link, c);
                return;
            }
        }
    }

    // Cleared once the contexts exist, even if connecting is still in progress; a failure reported
    // later sets it back to 1. A sentinel needs only cc, a master or slave needs both.
    if (link->cc && ((ri->flags & SEI_SENTINEL) || link->pc)) link->disconnected = 0;
}
