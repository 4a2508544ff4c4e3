#pragma once
// Publish/subscribe, as the client code calls it.
//
// Main thread only.

#include "server/objects/object.h"

// Unsubscribes the client from every channel / pattern; with notify, one
// unsubscribe message per subscription. Returns how many there were.
int pubsubUnsubscribeAllChannels(client *c, int notify);
int pubsubUnsubscribeAllPatterns(client *c, int notify);
