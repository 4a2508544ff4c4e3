// Cluster hooks of the command path: the client commands that set the
// routing flags (ASKING, READONLY, READWRITE), MIGRATE's cached connections
// and the redirection of clients blocked on keys whose slot moved.

#include "cluster/cluster.h"
#include "cluster/cluster_internal.h"
#include "foundation/dict.h"
#include "modules/module.h"
#include "server/commands/commands.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

void askingCommand(client *c) {
    if (server.cluster_enabled == 0) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    c->flags |= CLIENT_ASKING;
    addReply(c, shared.ok);
}

void readonlyCommand(client *c) {
    if (server.cluster_enabled == 0) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    c->flags |= CLIENT_READONLY;
    addReply(c, shared.ok);
}

void readwriteCommand(client *c) {
    c->flags &= ~CLIENT_READONLY;
    addReply(c, shared.ok);
}

int clusterRedirectBlockedClientIfNeeded(client *c) {
    if (!(c->flags & CLIENT_BLOCKED)) return 0;
    if (c->btype != BLOCKED_LIST && c->btype != BLOCKED_ZSET && c->btype != BLOCKED_STREAM &&
        c->btype != BLOCKED_MODULE)
        return 0;
    if (CLUSTER_STATE->state == CLUSTER_FAIL) {
        addReplyError(c, "-CLUSTERDOWN The cluster is down");
        return 1;
    }
    // A module client waiting on something other than keys is left alone.
    if (c->btype == BLOCKED_MODULE && !moduleClientIsBlockedOnKeys(c)) return 0;
    if (c->bpop.keys == NULL || dictSize(c->bpop.keys) == 0) return 0;

    dictIterator *di = dictGetIterator(c->bpop.keys);
    dictEntry *de = dictNext(di);
    robj *key = (robj *)dictGetKey(de);
    dictReleaseIterator(di);
    int slot = (int)keyHashSlot((char *)key->ptr, (int)sdslen((sds)key->ptr));
    clusterNode *node = CLUSTER_STATE->slots[slot];

    // A READONLY client reading on a replica of the slot's master stays.
    if ((c->flags & CLIENT_READONLY) && c->lastcmd && !(c->lastcmd->flags & CMD_WRITE) &&
        nodeIsSlave(myself) && myself->slaveof == node) {
        node = myself;
    }
    if (node != myself && CLUSTER_STATE->importing_slots_from[slot] == NULL) {
        if (node == NULL) {
            clusterRedirectClient(c, NULL, slot, CLUSTER_REDIR_DOWN_UNBOUND);
        } else {
            clusterRedirectClient(c, node, slot, CLUSTER_REDIR_MOVED);
        }
        return 1;
    }
    return 0;
}
