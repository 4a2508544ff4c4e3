// Query routing: which node serves a command's keys, and the redirection
// replies.

#include <cstring>

#include "cluster/cluster_internal.h"
#include "foundation/hashing/crc16.h"
#include "server/commands/commands.h"
#include "server/commands/getkeys.h"
#include "server/keyspace/db.h"
#include "server/net/client.h"
#include "server/net/reply.h"

// Maps keys to hash slots, decides which node should run a command, and words the error reply when
// that is not this node. getNodeByQuery hashes the keys of a command, or of a whole queued
// transaction, with keyHashSlot and requires them to share one slot. It then weighs the slot's
// owner, any migration in progress, the cluster state and the client's flags. Its result is a node
// plus an error code, and clusterRedirectClient turns these into the reply. Both read the shared
// slot tables without changing them.
unsigned int keyHashSlot(char *key, int keylen) {
    int s, e;
    for (s = 0; s < keylen; s++)
        if (key[s] == '{') break;
    // Without an opening brace the whole key counts. The mask keeps the low 14 bits, giving slots
    // 0 to 16383.
    if (s == keylen) return crc16(key, keylen) & 0x3FFF;
    for (e = s + 1; e < keylen; e++)
        if (key[e] == '}') break;
    // No closing brace, or an empty tag: hash the whole key.
    if (e == keylen || e == s + 1) return crc16(key, keylen) & 0x3FFF;
    // Hashes what lies between the first '{' and the first '}' after it, so {a}1 and {a}2 share a
    // slot. For foo{{bar}}zap, s = 3 and e = 8, and the 4 bytes "{bar" are hashed.
    return crc16(key + s + 1, e - s - 1) & 0x3FFF;
}

// Returning myself means run the command here. Another node comes with ASK or MOVED, and NULL with
// one of the remaining codes. Both out pointers may be NULL; hashslot is written only once a slot
// is settled and the state check has passed.
clusterNode *getNodeByQuery(client *c, struct keldoCommand *cmd, robj **argv, int argc, int *hashslot,
                            int *error_code) {
    clusterNode *n = NULL;
    robj *firstkey = NULL;
    int multiple_keys = 0;
    multiState ms, *msp;
    multiCmd mc;
    int slot = 0, migrating_slot = 0, importing_slot = 0, missing_keys = 0;

    if (server.cluster_module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return myself;
    if (error_code) *error_code = CLUSTER_REDIR_NONE;

    if (cmd->proc == execCommand) {
        if (!(c->flags & CLIENT_MULTI)) return myself;
        msp = &c->mstate;
    } else {
        // A lone command is dressed up as a transaction of one, so the loop below serves both
        // cases. ms and mc live on this stack frame and must not outlast the call.
        memset(&ms, 0, sizeof(ms));
        ms.commands = &mc;
        ms.count = 1;
        mc.argv = argv;
        mc.argc = argc;
        mc.cmd = cmd;
        msp = &ms;
    }

    for (int i = 0; i < msp->count; i++) {
        struct keldoCommand *mcmd = msp->commands[i].cmd;
        robj **margv = msp->commands[i].argv;
        int margc = msp->commands[i].argc;
        // The common single-key command needs no key extraction.
        keysResult result;
        // Set even for the single-key shortcut, which never fills result, because
        // getKeysFreeResult runs on that path too.
        result.keys = NULL;
        result.numkeys = 0;
        result.size = MAX_KEYS_BUFFER;
        int single = 0, numkeys;
        int *keyindex;
        if (!(mcmd->flags & (CMD_MODULE | CMD_MODULE_GETKEYS)) && mcmd->getkeys_proc == NULL &&
            mcmd->firstkey > 0 && mcmd->lastkey == mcmd->firstkey && margc > mcmd->firstkey) {
            single = mcmd->firstkey;
            keyindex = &single;
            numkeys = 1;
        } else {
            numkeys = getKeysFromCommand(mcmd, margv, margc, &result);
            keyindex = result.keys;
        }

        for (int j = 0; j < numkeys; j++) {
            robj *thiskey = margv[keyindex[j]];
            int thisslot = (int)keyHashSlot((char *)thiskey->ptr, (int)sdslen((sds)thiskey->ptr));
            // The first key of the whole batch, not of each command, fixes the slot and its owner;
            // later keys are compared with it.
            if (firstkey == NULL) {
                firstkey = thiskey;
                slot = thisslot;
                n = CLUSTER_STATE->slots[slot];
                if (n == NULL) {
                    getKeysFreeResult(&result);
                    if (error_code) *error_code = CLUSTER_REDIR_DOWN_UNBOUND;
                    return NULL;
                }
                if (n == myself && CLUSTER_STATE->migrating_slots_to[slot] != NULL) {
                    migrating_slot = 1;
                } else if (CLUSTER_STATE->importing_slots_from[slot] != NULL) {
                    importing_slot = 1;
                }
            } else if (!equalStringObjects(firstkey, thiskey)) {
                // Only a key that differs from the first gets here, so naming one key twice does
                // not set multiple_keys.
                if (slot != thisslot) {
                    getKeysFreeResult(&result);
                    if (error_code) *error_code = CLUSTER_REDIR_CROSSSLOT;
                    return NULL;
                }
                multiple_keys = 1;
            }
            if ((migrating_slot || importing_slot) && lookupKeyRead(&server.db[0], thiskey) == NULL)
                missing_keys++;
        }
        getKeysFreeResult(&result);
    }

    // No command had a key, so any node can serve it; this comes before the state check, so such
    // commands also pass while the cluster is down.
    if (n == NULL) return myself;

    if (CLUSTER_STATE->state != CLUSTER_OK) {
        if (!server.cluster_allow_reads_when_down) {
            if (error_code) *error_code = CLUSTER_REDIR_DOWN_STATE;
            return NULL;
        } else if (cmd->flags & CMD_WRITE) {
            if (error_code) *error_code = CLUSTER_REDIR_DOWN_RO_STATE;
            return NULL;
        }
    }

    if (hashslot) *hashslot = slot;

    // MIGRATE is kept here even when keys are missing, since the ASK below would send it away from
    // the node where it has to work.
    if ((migrating_slot || importing_slot) && cmd->proc == migrateCommand) return myself;

    // One missing key is enough to send the client to the target, as it may have moved already.
    if (migrating_slot && missing_keys) {
        if (error_code) *error_code = CLUSTER_REDIR_ASK;
        return CLUSTER_STATE->migrating_slots_to[slot];
    }

    // Without ASKING an importing node falls through to MOVED, because the map still names the old
    // owner. With it, a single missing key is served here, but several keys with one missing may
    // be split between the nodes, hence TRYAGAIN.
    if (importing_slot && (c->flags & CLIENT_ASKING || cmd->flags & CMD_ASKING)) {
        if (multiple_keys && missing_keys) {
            if (error_code) *error_code = CLUSTER_REDIR_TRYAGAIN;
            return NULL;
        }
        return myself;
    }

    int is_write_command =
        (c->cmd->flags & CMD_WRITE) || (c->cmd->proc == execCommand && (c->mstate.cmd_flags & CMD_WRITE));
    // A replica may answer reads for its own master's slots, and only for clients that asked for
    // this with READONLY.
    if (c->flags & CLIENT_READONLY && !is_write_command && nodeIsSlave(myself) && myself->slaveof == n)
        return myself;

    if (n != myself && error_code) *error_code = CLUSTER_REDIR_MOVED;
    return n;
}

// n and hashslot are used for MOVED and ASK alone, so n may be NULL with the other codes. Slot 42
// gives "-MOVED 42 " followed by the node's ip:port. CLUSTER_REDIR_NONE must not be passed: it
// ends in the panic.
void clusterRedirectClient(client *c, clusterNode *n, int hashslot, int error_code) {
    if (error_code == CLUSTER_REDIR_CROSSSLOT) {
        addReplyError(c, "-CROSSSLOT Keys in request don't hash to the same slot");
    } else if (error_code == CLUSTER_REDIR_TRYAGAIN) {
        addReplyError(c, "-TRYAGAIN Multiple keys request during rehashing of slot");
    } else if (error_code == CLUSTER_REDIR_DOWN_STATE) {
        addReplyError(c, "-CLUSTERDOWN The cluster is down");
    } else if (error_code == CLUSTER_REDIR_DOWN_RO_STATE) {
        addReplyError(c, "-CLUSTERDOWN The cluster is down and only accepts read commands");
    } else if (error_code == CLUSTER_REDIR_DOWN_UNBOUND) {
        addReplyError(c, "-CLUSTERDOWN Hash slot not served");
    } else if (error_code == CLUSTER_REDIR_MOVED || error_code == CLUSTER_REDIR_ASK) {
        addReplyErrorSds(c, sdscatprintf(sdsempty(), "-%s %d %s:%d",
                                         (error_code == CLUSTER_REDIR_ASK) ? "ASK" : "MOVED", hashslot, n->ip,
                                         n->port));
    } else {
        serverPanic("getNodeByQuery() unknown error.");
    }
}
