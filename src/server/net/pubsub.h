#pragma once
// Publish/subscribe: clients subscribe to channels by exact name or by glob
// pattern, and a publication is delivered to every subscriber of the
// channel and of every matching pattern.
//
// Invariants:
//  1. server.pubsub_channels (channel -> list of clients) and
//     server.pubsub_patterns (pattern -> list of clients) hold an entry only
//     while its list is non-empty; each dict key holds one reference.
//  2. A client is on the server list of a channel exactly when the channel
//     is in its own pubsub_channels dict, and on the list of a pattern
//     exactly when the pattern is in its pubsub_patterns list (each holding
//     one reference).
//  3. CLIENT_PUBSUB is set by any subscribe and cleared by an unsubscribe
//     command that leaves the client without subscriptions.
//
// Main thread only.

#include "server/net/client.h"
#include "server/objects/object.h"

// Number of channels plus number of patterns of the client.
int clientSubscriptionsCount(client *c);

// Subscribe: 1 when newly subscribed, 0 when it already was. The
// confirmation is always replied. The client takes its own references.
int pubsubSubscribeChannel(client *c, robj *channel);
int pubsubSubscribePattern(client *c, robj *pattern);
// Unsubscribe: 1 when it was subscribed. With notify the confirmation is
// replied (also when it was not subscribed).
int pubsubUnsubscribeChannel(client *c, robj *channel, int notify);
int pubsubUnsubscribePattern(client *c, robj *pattern, int notify);
// Drop every channel / pattern; returns how many. With notify each drop is
// confirmed, and a client with none gets one confirmation with a null name.
int pubsubUnsubscribeAllChannels(client *c, int notify);
int pubsubUnsubscribeAllPatterns(client *c, int notify);

// Delivers the message to the channel's subscribers and then to the
// subscribers of every matching pattern; returns the number of deliveries
// (a client reached by the channel and by patterns counts each time).
int pubsubPublishMessage(robj *channel, robj *message);

// The message forms (array in KWP2, push in KWP3), written even while the
// client has its replies switched off.
void addReplyPubsubMessage(client *c, robj *channel, robj *msg);
void addReplyPubsubPatMessage(client *c, robj *pat, robj *channel, robj *msg);
