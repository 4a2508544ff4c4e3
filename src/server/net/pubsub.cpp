// Publish/subscribe: subscriptions, delivery and the SUBSCRIBE, UNSUBSCRIBE,
// PSUBSCRIBE, PUNSUBSCRIBE, PUBLISH and PUBSUB commands.

#include "server/net/pubsub.h"

#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/util.h"
#include "cluster/cluster.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

// Channels and patterns are summed without comparing their text, so a client subscribed to channel
// "a" and to pattern "a" counts 2. Confirmations report this number, and the unsubscribe commands
// clear CLIENT_PUBSUB when it reaches 0.
int clientSubscriptionsCount(client *c) {
    return (int)(dictSize(c->pubsub_channels) + listLength(c->pubsub_patterns));
}

// ---------------------------------------------------------------------------
// Message forms.

// The header of a message of n elements (n is 3 or 4): an array in KWP2, a
// push in KWP3. The caller has set CLIENT_PUSHING.
static void addReplyPubsubHeader(client *c, int n) {
    // KWP2 headers come ready-made from shared.mbulkhdr, indexed by n; every other protocol
    // version takes the push form.
    if (c->kwp == 2)
        addReply(c, shared.mbulkhdr[n]);
    else
        addReplyPushLen(c, n);
}

void addReplyPubsubMessage(client *c, robj *channel, robj *msg) {
    uint64_t old_flags = c->flags;
    // The flag goes up before the header and comes down only after the last element, so the whole
    // message is written under it.
    c->flags |= CLIENT_PUSHING;
    addReplyPubsubHeader(c, 3);
    addReply(c, shared.message);
    addReplyBulk(c, channel);
    addReplyBulk(c, msg);
    // Clears the flag only when this call set it; a caller that was already pushing keeps its
    // state.
    if (!(old_flags & CLIENT_PUSHING)) c->flags &= ~CLIENT_PUSHING;
}

void addReplyPubsubPatMessage(client *c, robj *pat, robj *channel, robj *msg) {
    uint64_t old_flags = c->flags;
    c->flags |= CLIENT_PUSHING;
    addReplyPubsubHeader(c, 4);
    addReply(c, shared.pmessage);
    addReplyBulk(c, pat);
    addReplyBulk(c, channel);
    addReplyBulk(c, msg);
    if (!(old_flags & CLIENT_PUSHING)) c->flags &= ~CLIENT_PUSHING;
}

// A subscribe or unsubscribe confirmation: kind, name (null when NULL), the
// subscription count after the change.
static void addReplyPubsubConfirmation(client *c, robj *kind, robj *name) {
    // Reads the subscription count while replying, so callers must finish changing the client's
    // dict or list first. A client holding only channels a and b that sends UNSUBSCRIBE a b is
    // told 1, then 0.
    uint64_t old_flags = c->flags;
    c->flags |= CLIENT_PUSHING;
    addReplyPubsubHeader(c, 3);
    addReply(c, kind);
    if (name)
        addReplyBulk(c, name);
    else
        addReplyNull(c);
    addReplyLongLong(c, clientSubscriptionsCount(c));
    if (!(old_flags & CLIENT_PUSHING)) c->flags &= ~CLIENT_PUSHING;
}

// ---------------------------------------------------------------------------
// Server lists.

// Appends c to the server list of name in d, creating the entry (one
// reference on name) when it is the first subscriber.
static void serverListAdd(dict *d, robj *name, client *c) {
    // Does not check whether c is already listed, so the caller must have established that the
    // subscription is new. A second node for c would deliver each message twice, and
    // serverListRemove would take only one of them away.
    dictEntry *de = dictFind(d, name);
    list *clients;
    if (de == NULL) {
        clients = listCreate();
        dictAdd(d, name, clients);
        // The dict keeps the first subscriber's name object as its key; later subscribers add only
        // a list node and no reference here.
        incrRefCount(name);
    } else {
        clients = (list *)dictGetVal(de);
    }
    listAddNodeTail(clients, c);
}

// Removes c from the server list of name in d, dropping the entry when its
// list becomes empty. Both must exist.
static void serverListRemove(dict *d, robj *name, client *c) {
    dictEntry *de = dictFind(d, name);
    // Both asserts catch a client whose own subscriptions disagree with the server dict, rather
    // than continuing with broken bookkeeping.
    serverAssertWithInfo(c, NULL, de != NULL);
    list *clients = (list *)dictGetVal(de);
    // The list comes from listCreate with no match function, so c is found by pointer in a linear
    // scan; the cost grows with the number of subscribers.
    listNode *ln = listSearchKey(clients, c);
    serverAssertWithInfo(c, NULL, ln != NULL);
    listDelNode(clients, ln);
    if (listLength(clients) == 0) dictDelete(d, name);
}

// ---------------------------------------------------------------------------
// Subscribing and unsubscribing.

int pubsubSubscribeChannel(client *c, robj *channel) {
    int added = 0;
    // dictAdd both tests and inserts: it fails when the channel is already present, and then
    // neither side changes and only the confirmation is sent.
    if (dictAdd(c->pubsub_channels, channel, NULL) == DICT_OK) {
        added = 1;
        // This reference belongs to the client's dict. The first subscriber of a channel therefore
        // adds two references to the object, one here and one in serverListAdd, and a later
        // subscriber adds one.
        incrRefCount(channel);
        serverListAdd(server.pubsub_channels, channel, c);
    }
    addReplyPubsubConfirmation(c, shared.subscribe, channel);
    return added;
}

int pubsubUnsubscribeChannel(client *c, robj *channel, int notify) {
    int removed = 0;
    // The channel may be the very object the dicts own: keep it alive until
    // the confirmation is written.
    incrRefCount(channel);
    if (dictFind(c->pubsub_channels, channel) != NULL) {
        removed = 1;
        serverListRemove(server.pubsub_channels, channel, c);
        dictDelete(c->pubsub_channels, channel);
    }
    if (notify) addReplyPubsubConfirmation(c, shared.unsubscribe, channel);
    decrRefCount(channel);
    return removed;
}

int pubsubSubscribePattern(client *c, robj *pattern) {
    int added = 0;
    if (listSearchKey(c->pubsub_patterns, pattern) == NULL) {
        added = 1;
        listAddNodeTail(c->pubsub_patterns, pattern);
        incrRefCount(pattern);
        serverListAdd(server.pubsub_patterns, pattern, c);
    }
    addReplyPubsubConfirmation(c, shared.psubscribe, pattern);
    return added;
}

int pubsubUnsubscribePattern(client *c, robj *pattern, int notify) {
    int removed = 0;
    // pubsubUnsubscribeAllPatterns passes the value of the very node deleted below, so this extra
    // reference keeps the pattern usable until the confirmation has been written.
    incrRefCount(pattern);
    listNode *ln = listSearchKey(c->pubsub_patterns, pattern);
    if (ln != NULL) {
        removed = 1;
        serverListRemove(server.pubsub_patterns, pattern, c);
        listDelNode(c->pubsub_patterns, ln);
    }
    if (notify) addReplyPubsubConfirmation(c, shared.punsubscribe, pattern);
    decrRefCount(pattern);
    return removed;
}

int pubsubUnsubscribeAllChannels(client *c, int notify) {
    int count = 0;
    if (dictSize(c->pubsub_channels) > 0) {
        // The loop body deletes the entry it stands on, which a safe iterator permits and a plain
        // one does not.
        dictIterator *di = dictGetSafeIterator(c->pubsub_channels);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            robj *channel = (robj *)dictGetKey(de);
            count += pubsubUnsubscribeChannel(c, channel, notify);
        }
        dictReleaseIterator(di);
    }
    if (notify && count == 0) addReplyPubsubConfirmation(c, shared.unsubscribe, NULL);
    return count;
}

int pubsubUnsubscribeAllPatterns(client *c, int notify) {
    int count = 0;
    listNode *ln;
    // Takes the head again on each pass because pubsubUnsubscribePattern deletes that node; the
    // loop ends only because every pass shortens the list.
    while ((ln = listFirst(c->pubsub_patterns)) != NULL) {
        robj *pattern = (robj *)listNodeValue(ln);
        count += pubsubUnsubscribePattern(c, pattern, notify);
    }
    if (notify && count == 0) addReplyPubsubConfirmation(c, shared.punsubscribe, NULL);
    return count;
}

// ---------------------------------------------------------------------------
// Publishing.

int pubsubPublishMessage(robj *channel, robj *message) {
    // Counts deliveries, not clients: one subscribed to news.tech and to news.* receives a message
    // and a pmessage for a publication to news.tech, and adds 2.
    int receivers = 0;
    listIter li;
    listNode *ln;
    // The server dicts hash the text of their keys.
    robj *chan = getDecodedObject(channel);

    dictEntry *de = dictFind(server.pubsub_channels, chan);
    if (de) {
        list *clients = (list *)dictGetVal(de);
        listRewind(clients, &li);
        while ((ln = listNext(&li)) != NULL) {
            addReplyPubsubMessage((client *)ln->value, chan, message);
            receivers++;
        }
    }

    if (dictSize(server.pubsub_patterns) > 0) {
        // A plain iterator is enough as long as the loop leaves this dict alone; delivering a
        // message must not subscribe or unsubscribe anyone.
        dictIterator *di = dictGetIterator(server.pubsub_patterns);
        while ((de = dictNext(di)) != NULL) {
            robj *pattern = (robj *)dictGetKey(de);
            // Each distinct pattern is matched once, however many clients share it, so the cost of
            // a publication grows with the number of distinct patterns. The final 0 asks for a
            // case-sensitive match.
            if (!stringmatchlen((const char *)pattern->ptr, (int)sdslen((sds)pattern->ptr),
                                (const char *)chan->ptr, (int)sdslen((sds)chan->ptr), 0))
                continue;
            list *clients = (list *)dictGetVal(de);
            listRewind(clients, &li);
            while ((ln = listNext(&li)) != NULL) {
                addReplyPubsubPatMessage((client *)ln->value, pattern, chan, message);
                receivers++;
            }
        }
        dictReleaseIterator(di);
    }
    // Gives back the reference obtained from getDecodedObject.
    decrRefCount(chan);
    return receivers;
}

// ---------------------------------------------------------------------------
// Commands.

// SUBSCRIBE channel [channel ...]
void subscribeCommand(client *c) {
    // CLIENT_MULTI lifts the refusal. The test runs before any subscription is made, so a refused
    // command changes nothing.
    if ((c->flags & CLIENT_DENY_BLOCKING) && !(c->flags & CLIENT_MULTI)) {
        // A script or module context could never read the messages.
        addReplyError(c, "SUBSCRIBE isn't allowed for a DENY BLOCKING client");
        return;
    }
    for (int j = 1; j < c->argc; j++) pubsubSubscribeChannel(c, c->argv[j]);
    c->flags |= CLIENT_PUBSUB;
}

// UNSUBSCRIBE [channel ...]
void unsubscribeCommand(client *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllChannels(c, 1);
    } else {
        for (int j = 1; j < c->argc; j++) pubsubUnsubscribeChannel(c, c->argv[j], 1);
    }
    // Patterns count too: a client with two channels and one pattern still has 1 left after a bare
    // UNSUBSCRIBE, and keeps CLIENT_PUBSUB until the pattern goes as well.
    if (clientSubscriptionsCount(c) == 0) c->flags &= ~CLIENT_PUBSUB;
}

// PSUBSCRIBE pattern [pattern ...]
void psubscribeCommand(client *c) {
    if ((c->flags & CLIENT_DENY_BLOCKING) && !(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "PSUBSCRIBE isn't allowed for a DENY BLOCKING client");
        return;
    }
    for (int j = 1; j < c->argc; j++) pubsubSubscribePattern(c, c->argv[j]);
    c->flags |= CLIENT_PUBSUB;
}

// PUNSUBSCRIBE [pattern ...]
void punsubscribeCommand(client *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllPatterns(c, 1);
    } else {
        for (int j = 1; j < c->argc; j++) pubsubUnsubscribePattern(c, c->argv[j], 1);
    }
    if (clientSubscriptionsCount(c) == 0) c->flags &= ~CLIENT_PUBSUB;
}

// PUBLISH channel message
void publishCommand(client *c) {
    // The count is taken from local delivery before the message is passed on, so the reply covers
    // only clients connected to this server.
    int receivers = pubsubPublishMessage(c->argv[1], c->argv[2]);
    // The message leaves by one route only: the cluster when cluster mode is on, otherwise the
    // replication stream.
    if (server.cluster_enabled)
        clusterPropagatePublish(c->argv[1], c->argv[2]);
    else
        forceCommandPropagation(c, PROPAGATE_REPL);
    addReplyLongLong(c, receivers);
}

// PUBSUB CHANNELS [pattern] | NUMSUB [channel ...] | NUMPAT | HELP
void pubsubCommand(client *c) {
    // The subcommand is read before any argc test, so the handler relies on being called with at
    // least two arguments.
    const char *sub = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {"CHANNELS [<pattern>]",
                              "    Return the currently active channels matching a <pattern> (default: '*').",
                              "NUMPAT",
                              "    Return number of subscriptions to patterns.",
                              "NUMSUB [<channel> ...]",
                              "    Return the number of subscribers for the specified channels, excluding",
                              "    pattern subscriptions(default: no channels).",
                              NULL};
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "channels") && (c->argc == 2 || c->argc == 3)) {
        sds pat = c->argc == 2 ? NULL : (sds)c->argv[2]->ptr;
        long matched = 0;
        // The number of matches is known only after the scan, so the array length is reserved here
        // and filled in by setDeferredArrayLen.
        void *replylen = addReplyDeferredLen(c);
        dictIterator *di = dictGetIterator(server.pubsub_channels);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            robj *cobj = (robj *)dictGetKey(de);
            sds channel = (sds)cobj->ptr;
            if (!pat || stringmatchlen(pat, (int)sdslen(pat), channel, (int)sdslen(channel), 0)) {
                addReplyBulk(c, cobj);
                matched++;
            }
        }
        dictReleaseIterator(di);
        setDeferredArrayLen(c, replylen, matched);
    } else if (!strcasecmp(sub, "numsub") && c->argc >= 2) {
        // Each name yields two elements, itself and its count: NUMSUB a b has argc 4 and gives (4
        // - 2) * 2 = 4, and NUMSUB alone gives an empty array.
        addReplyArrayLen(c, (long)(c->argc - 2) * 2);
        for (int j = 2; j < c->argc; j++) {
            dictEntry *de = dictFind(server.pubsub_channels, c->argv[j]);
            addReplyBulk(c, c->argv[j]);
            // A missing entry means zero subscribers, since an entry is dropped together with its
            // last client.
            addReplyLongLong(c, de ? (long long)listLength((list *)dictGetVal(de)) : 0);
        }
    } else if (!strcasecmp(sub, "numpat") && c->argc == 2) {
        // Counts distinct patterns: three clients on news.* add 1 in total.
        addReplyLongLong(c, (long long)dictSize(server.pubsub_patterns));
    } else {
        // A known subcommand with the wrong number of arguments also ends here, such as NUMPAT
        // followed by an extra word.
        addReplySubcommandSyntaxError(c);
    }
}
