// The commands the sentinel sends on its own: AUTH and CLIENT SETNAME on a
// new connection, then PING, INFO and the hello messages on a schedule, and
// the processing of the hellos other sentinels publish.
//
// Hello message: one line of eight fields separated by ",":
//
//   FIELD  CONTENT
//   1      sentinel address (announce-ip, else the command socket's own)
//   2      sentinel port (announce-port, else the listening port)
//   3      sentinel run id (40 hex characters)
//   4      sentinel current epoch
//   5      master name
//   6      master host (shown host of its current address)
//   7      master port
//   8      master configuration epoch

#include <strings.h>

#include <cstring>

#include "foundation/io/anet.h"
#include "foundation/clocks/ustime.h"
#include "sentinel/sentinel_int.h"

// Sends the sentinel's own commands over an instance's link and turns received hellos into
// knowledge of other sentinels. Timestamps decide whether INFO, PING or PUBLISH is due; each
// command queued here raises the link's pending_commands, and its reply callback lowers it and
// records the outcome. Hellos arriving on the pub/sub connection are filtered, then passed to
// sentinelProcessHelloMessage, which can add or move sentinels, raise the current epoch and switch
// a master to a new address.
#define SENTINEL_HELLO_FIELDS 8

// Picks the credentials by role: a master uses its own, a slave those of its master, and a
// sentinel sentinel_auth_pass or, failing that, a non-empty requirepass without a user. No
// password means no AUTH. The reply is discarded, so a refusal is not noticed here.
void sentinelSendAuthIfNeeded(sentinelInstance *ri, keldoAsyncContext *c) {
    const char *auth_pass = NULL;
    const char *auth_user = NULL;
    if (ri->flags & SEI_MASTER) {
        auth_pass = ri->auth_pass;
        auth_user = ri->auth_user;
    } else if (ri->flags & SEI_SLAVE) {
        auth_pass = ri->master->auth_pass;
        auth_user = ri->master->auth_user;
    } else if (ri->flags & SEI_SENTINEL) {
        if (sentinel.sentinel_auth_pass) {
            auth_pass = sentinel.sentinel_auth_pass;
            auth_user = sentinel.sentinel_auth_user;
        } else if (server.requirepass && sdslen(server.requirepass)) {
            auth_pass = server.requirepass;
        }
    }
    if (auth_pass == NULL) return;
    int retval;
    if (auth_user == NULL)
        retval = keldoAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s %s",
                                   sentinelMapCommand(ri, "AUTH"), auth_pass);
    else
        retval = keldoAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s %s %s",
                                   sentinelMapCommand(ri, "AUTH"), auth_user, auth_pass);
    if (retval == KELDO_OK) ri->link->pending_commands++;
}

void sentinelSetClientName(sentinelInstance *ri, keldoAsyncContext *c, const char *type) {
    char name[64];
    // Only the first eight characters of the run id go into the name, which keeps it short; type
    // tells the two connections apart.
    snprintf(name, sizeof(name), "sentinel-%.8s-%s", sentinel.myid, type);
    if (keldoAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s SETNAME %s",
                          sentinelMapCommand(ri, "CLIENT"), name) == KELDO_OK)
        ri->link->pending_commands++;
}

// ---------------------------------------------------------------------------
// Reply callbacks. A NULL reply means the context went away; the link is
// found through the context and is NULL once the sentinel dropped it.

static void sentinelInfoReplyCallback(keldoAsyncContext *c, void *reply, void *privdata) {
    sentinelInstance *ri = (sentinelInstance *)privdata;
    instanceLink *link = (instanceLink *)c->data;
    keldoReply *r = (keldoReply *)reply;
    if (!reply || !link) return;
    link->pending_commands--;
    if (r->type == KELDO_REPLY_STRING) sentinelRefreshInstanceInfo(ri, r->str);
}

static void sentinelPingReplyCallback(keldoAsyncContext *c, void *reply, void *privdata) {
    sentinelInstance *ri = (sentinelInstance *)privdata;
    instanceLink *link = (instanceLink *)c->data;
    keldoReply *r = (keldoReply *)reply;
    if (!reply || !link) return;
    link->pending_commands--;
    if (r->type == KELDO_REPLY_STATUS || r->type == KELDO_REPLY_ERROR) {
        if (strncmp(r->str, "PONG", 4) == 0 || strncmp(r->str, "LOADING", 7) == 0 ||
            strncmp(r->str, "MASTERDOWN", 10) == 0) {
            // These three answers count as available, even though LOADING and MASTERDOWN are
            // errors. Clearing act_ping_time ends the wait, so the next ping starts a new one.
            link->last_avail_time = mstime();
            link->act_ping_time = 0;
        } else if (strncmp(r->str, "BUSY", 4) == 0 && (ri->flags & SEI_S_DOWN) &&
                   !(ri->flags & SEI_SCRIPT_KILL_SENT)) {
            // A script keeps the instance busy: kill it once per down period.
            if (keldoAsyncCommand(ri->link->cc, sentinelDiscardReplyCallback, ri, "%s KILL",
                                  sentinelMapCommand(ri, "SCRIPT")) == KELDO_OK)
                ri->link->pending_commands++;
            ri->flags |= SEI_SCRIPT_KILL_SENT;
        }
    }
    // Set for any reply, acceptable or not: this time paces the pings, while last_avail_time and
    // act_ping_time track the useful answers.
    link->last_pong_time = mstime();
}

static void sentinelPublishReplyCallback(keldoAsyncContext *c, void *reply, void *privdata) {
    sentinelInstance *ri = (sentinelInstance *)privdata;
    instanceLink *link = (instanceLink *)c->data;
    keldoReply *r = (keldoReply *)reply;
    if (!reply || !link) return;
    link->pending_commands--;
    // After an error the time stays old, so the hello remains due and is tried again by the
    // periodic call.
    if (r->type != KELDO_REPLY_ERROR) ri->last_pub_time = mstime();
}

// Returns 1 when the ping was queued, 0 otherwise. act_ping_time keeps the time of the first ping
// still lacking an acceptable answer: with pings at 1000 and 2000 and no such answer, it stays
// 1000 while last_ping_time becomes 2000.
int sentinelSendPing(sentinelInstance *ri) {
    if (ri->link->cc == NULL) return 0;
    int retval =
        keldoAsyncCommand(ri->link->cc, sentinelPingReplyCallback, ri, "%s", sentinelMapCommand(ri, "PING"));
    if (retval != KELDO_OK) return 0;
    ri->link->pending_commands++;
    ri->link->last_ping_time = mstime();
    if (ri->link->act_ping_time == 0) ri->link->act_ping_time = ri->link->last_ping_time;
    return 1;
}

void sentinelSendPeriodicCommands(sentinelInstance *ri) {
    long long now = mstime();
    if (ri->link->disconnected) return;
    // Instances sharing a link also share its counter, so the limit grows with them: a link with
    // refcount 3 may have three times as many commands waiting. At the limit nothing more is sent
    // until replies arrive or the link is reset.
    if (ri->link->pending_commands >= SENTINEL_MAX_PENDING_COMMANDS * ri->link->refcount) return;

    long long info_period = SENTINEL_INFO_PERIOD;
    // A slave is asked every second while its master is objectively down or failing over, or while
    // it reports its master link down, because its state then matters and changes quickly.
    if ((ri->flags & SEI_SLAVE) &&
        ((ri->master->flags & (SEI_O_DOWN | SEI_FAILOVER_IN_PROGRESS)) || ri->master_link_down_time != 0))
        info_period = 1000;

    long long ping_period = ri->down_after_period;
    // A down_after_period shorter than the normal ping period shortens the pings too, so that an
    // instance is pinged at least once within it.
    if (ping_period > SENTINEL_PING_PERIOD) ping_period = SENTINEL_PING_PERIOD;

    // Sentinels get no INFO. An info_refresh of 0 makes it due at once.
    if ((ri->flags & SEI_SENTINEL) == 0 && (ri->info_refresh == 0 || now - ri->info_refresh > info_period)) {
        if (keldoAsyncCommand(ri->link->cc, sentinelInfoReplyCallback, ri, "%s",
                              sentinelMapCommand(ri, "INFO")) == KELDO_OK)
            ri->link->pending_commands++;
    }

    // The second test spaces out pings that get no answer. With a period of 1000 ms and the last
    // pong 1200 ms ago, a ping sent 400 ms ago holds back the next one; after more than 500 ms
    // another is sent.
    if (now - ri->link->last_pong_time > ping_period && now - ri->link->last_ping_time > ping_period / 2)
        sentinelSendPing(ri);

    if (now - ri->last_pub_time > SENTINEL_PUBLISH_PERIOD) sentinelSendHello(ri);
}

// Publishes, through the command connection of ri, a hello about its master, or about ri itself if
// it is one. Returns 0 once the command is queued, which does not mean delivered, and -1 if the
// link is down, the local address cannot be read or queuing fails.
int sentinelSendHello(sentinelInstance *ri) {
    char ip[NET_IP_STR_LEN];
    char payload[SENTINEL_HELLO_MAX_LEN];
    sentinelInstance *master = (ri->flags & SEI_MASTER) ? ri : ri->master;
    sentinelAddr *master_addr = sentinelCurrentMasterAddr(master);

    if (ri->link->disconnected || ri->link->cc == NULL) return -1;

    const char *announce_ip;
    if (sentinel.announce_ip) {
        announce_ip = sentinel.announce_ip;
    } else {
        // The local end of the command socket is the address this sentinel uses towards the
        // instance.
        if (anetFdToString(ri->link->cc->c.fd, ip, sizeof(ip), NULL, FD_TO_SOCK_NAME) == -1) return -1;
        announce_ip = ip;
    }
    int announce_port = sentinel.announce_port ? sentinel.announce_port : server.port;

    snprintf(payload, sizeof(payload), "%s,%d,%s,%llu,%s,%s,%d,%llu", announce_ip, announce_port,
             sentinel.myid, (unsigned long long)sentinel.current_epoch, master->name,
             sentinelAddrShownHost(master_addr), master_addr->port, (unsigned long long)master->config_epoch);
    int retval = keldoAsyncCommand(ri->link->cc, sentinelPublishReplyCallback, ri, "%s %s %s",
                                   sentinelMapCommand(ri, "PUBLISH"), SENTINEL_HELLO_CHANNEL, payload);
    if (retval != KELDO_OK) return -1;
    ri->link->pending_commands++;
    return 0;
}

void sentinelReceiveHelloMessages(keldoAsyncContext *c, void *reply, void *privdata) {
    sentinelInstance *ri = (sentinelInstance *)privdata;
    keldoReply *r = (keldoReply *)reply;
    if (!reply || !ri) return;
    instanceLink *link = (instanceLink *)c->data;
    if (link == NULL) return;
    // Any message counts as activity, including those filtered out below, such as our own hellos.
    link->pc_last_activity = mstime();

    // The confirmation of SUBSCRIBE is also an array of three, but its last element is an integer
    // and its first is not "message", so it stops here.
    if (r->type != KELDO_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != KELDO_REPLY_STRING ||
        r->element[1]->type != KELDO_REPLY_STRING || r->element[2]->type != KELDO_REPLY_STRING ||
        strcmp(r->element[0]->str, "message") != 0)
        return;
    // Our own hello, published through this instance.
    if (strstr(r->element[2]->str, sentinel.myid) != NULL) return;
    sentinelProcessHelloMessage(r->element[2]->str, (int)r->element[2]->len);
}

// Applies one hello: first the sender, then the current epoch, then the master's configuration. It
// needs exactly eight fields, so a master name containing a comma yields nine and the hello is
// ignored, as is one for an unknown master.
void sentinelProcessHelloMessage(const char *hello, int hello_len) {
    int numtokens;
    sds *token = sdssplitlen(hello, hello_len, ",", 1, &numtokens);
    if (token == NULL) return;
    if (numtokens != SENTINEL_HELLO_FIELDS) {
        sdsfreesplitres(token, numtokens);
        return;
    }

    sentinelInstance *master = sentinelFindMaster(token[4]);
    // The ports and epochs come from whoever may publish on the instance:
    // a hello with any of them out of range is ignored whole.
    int port, master_port;
    uint64_t current_epoch, master_config_epoch;
    if (master == NULL || !sentinelParsePort(token[1], sdslen(token[1]), 1, &port) ||
        !sentinelParseEpoch(token[3], sdslen(token[3]), &current_epoch) ||
        !sentinelParsePort(token[6], sdslen(token[6]), 1, &master_port) ||
        !sentinelParseEpoch(token[7], sdslen(token[7]), &master_config_epoch)) {
        sdsfreesplitres(token, numtokens);
        return;
    }

    const char *token2 = token[2];
    sentinelInstance *si = sentinelFindInstance(master->sentinels, token[0], port, token2);

    // A sentinel we don't know with this address and run id: the run id may
    // have moved, or the address may belong to a restarted sentinel. Known
    // sentinels are only touched for a sender whose address is usable.
    sentinelAddr *sender = si ? NULL : sentinelAddrCreate(token[0], port, 1);
    if (sender != NULL) {
        sentinelAddrRelease(sender);
        // A nonzero count means this run id was known under another address: the old entries go
        // and a new one is created below. Otherwise the address may still belong to an entry with
        // another run id.
        int removed = sentinelRemoveSentinelsByRunid(master, token2);
        if (removed) {
            sentinelEvent(LL_NOTICE, "+sentinel-address-switch", master, "%@ ip %s port %d for %s", token[0],
                          port, token2);
        } else {
            sentinelInstance *other = sentinelFindInstance(master->sentinels, token[0], port, NULL);
            if (other) {
                sentinelEvent(LL_NOTICE, "+sentinel-invalid-addr", other, "%@");
                // Port 0 marks the address invalid. The spread copies it to the same sentinel
                // under other masters and closes their links, and sentinelReconnectLinks leaves
                // such instances alone.
                other->addr->port = 0;
                sentinelSpreadSentinelAddr(other);
            }
        }

        si = sentinelInstanceCreate(token2, SEI_SENTINEL, token[0], port, master->quorum, master);
        if (si) {
            if (!removed) sentinelEvent(LL_NOTICE, "+sentinel", si, "%@");
            // The run id must be set before sharing is tried, as sentinelTryConnectionSharing
            // finds its match by it and gives up when it is NULL.
            si->runid = sdsnew(token2);
            sentinelTryConnectionSharing(si);
            if (removed) sentinelSpreadSentinelAddr(si);
            sentinelFlushConfig();
        }
    }

    // The epoch only moves up, and does so even if the sender could not be added, when si is NULL.
    if (current_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", (unsigned long long)sentinel.current_epoch);
    }

    // Only a strictly newer configuration is taken, so a late hello cannot move the master back.
    // If epoch 5 is known, a hello with 7 is applied and one with 5 or 4 is not. The same address
    // needs only the epoch updated.
    if (si && master->config_epoch < master_config_epoch) {
        if (master_port == master->addr->port && sentinelAddrMatchesHost(master->addr, token[5])) {
            master->config_epoch = master_config_epoch;
        } else {
            // The new address must be usable before the switch is taken
            // over or announced; otherwise everything stays as it was.
            sentinelAddr *newaddr = sentinelAddrCreate(token[5], master_port, 0);
            if (newaddr != NULL) {
                master->config_epoch = master_config_epoch;
                sentinelEvent(LL_WARNING, "+config-update-from", si, "%@");
                sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name,
                              sentinelAddrShownHost(master->addr), master->addr->port, token[5], master_port);
                // Copied before the reset changes the master's address, because the script is
                // given both the old and the new one.
                sentinelAddr *old_addr = sentinelAddrDup(master->addr);
                sentinelResetMasterAndChangeAddress(master, newaddr);
                sentinelCallClientReconfScript(master, SENTINEL_OBSERVER, "start", old_addr,
                                               sentinelCurrentMasterAddr(master));
                sentinelAddrRelease(old_addr);
            }
        }
    }

    if (si) si->last_hello_time = mstime();
    sdsfreesplitres(token, numtokens);
}

static void sentinelForceHelloInDict(dict *instances) {
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sentinelInstance *ri = (sentinelInstance *)dictGetVal(de);
        // Moves the last publication back just far enough to make a hello due. If the period were
        // 2000, a time of 10000 would become 7999, and at 10000 the age of 2001 exceeds it. The
        // test keeps the time from going below zero.
        if (ri->last_pub_time >= SENTINEL_PUBLISH_PERIOD + 1)
            ri->last_pub_time -= SENTINEL_PUBLISH_PERIOD + 1;
    }
    dictReleaseIterator(di);
}

// Sends nothing itself: the hellos for the master, its sentinels and its slaves go out with their
// next periodic commands. Returns -1 if the instance is not a master.
int sentinelForceHelloUpdateForMaster(sentinelInstance *master) {
    if (!(master->flags & SEI_MASTER)) return -1;
    if (master->last_pub_time >= SENTINEL_PUBLISH_PERIOD + 1)
        master->last_pub_time -= SENTINEL_PUBLISH_PERIOD + 1;
    sentinelForceHelloInDict(master->sentinels);
    sentinelForceHelloInDict(master->slaves);
    return 0;
}
