// Keyspace events: the class letters of `notify-keyspace-events` and the
// publication of each event.

#include "server/keyspace/notify.h"

#include <cstring>

#include "foundation/util.h"
#include "modules/module.h"
#include "server/net/pubsub.h"
#include "server/process/server.h"

// Turns a keyspace change into up to two pub/sub messages and converts the setting that controls
// them between letters and bits. An event passes through the test hook and the modules whatever
// the setting, and reaches the publisher only if its class bit is set in
// server.notify_keyspace_events. The K and E bits of that same mask then choose the channel
// families, so a mask with classes but neither K nor E publishes nothing.
void (*keyspaceEventHook)(int type, const char *event, robj *key, int dbid) = NULL;

// Bits accumulate with OR, so order and repeats do not matter: "Kg" and "gKg" both give 1 | 4 = 5,
// and an empty string gives 0. The -1 result has every bit set, so it must be checked before use
// as a mask.
int keyspaceEventsStringToFlags(char *classes) {
    char *p = classes;
    int c, flags = 0;
    while ((c = *p++) != '\0') {
        switch (c) {
            case 'A': flags |= NOTIFY_ALL; break;
            case 'g': flags |= NOTIFY_GENERIC; break;
            case '$': flags |= NOTIFY_STRING; break;
            case 'l': flags |= NOTIFY_LIST; break;
            case 's': flags |= NOTIFY_SET; break;
            case 'h': flags |= NOTIFY_HASH; break;
            case 'z': flags |= NOTIFY_ZSET; break;
            case 'x': flags |= NOTIFY_EXPIRED; break;
            case 'e': flags |= NOTIFY_EVICTED; break;
            case 'K': flags |= NOTIFY_KEYSPACE; break;
            case 'E': flags |= NOTIFY_KEYEVENT; break;
            case 't': flags |= NOTIFY_STREAM; break;
            // NOTIFY_ALL leaves this bit out, so "A" alone does not enable key misses; "m" must be
            // given too.
            case 'm': flags |= NOTIFY_KEY_MISS; break;
            case 'd': flags |= NOTIFY_MODULE; break;
            default: return -1;
        }
    }
    return flags;
}

// The caller owns the returned sds. Letters come out in a fixed order, so "KEg" reads back as
// "gKE".
sds keyspaceEventsFlagsToString(int flags) {
    sds res = sdsempty();
    // The whole mask is compared, since a plain non-zero test would print "A" for a single class.
    if ((flags & NOTIFY_ALL) == NOTIFY_ALL) {
        res = sdscatlen(res, "A", 1);
    } else {
        if (flags & NOTIFY_GENERIC) res = sdscatlen(res, "g", 1);
        if (flags & NOTIFY_STRING) res = sdscatlen(res, "$", 1);
        if (flags & NOTIFY_LIST) res = sdscatlen(res, "l", 1);
        if (flags & NOTIFY_SET) res = sdscatlen(res, "s", 1);
        if (flags & NOTIFY_HASH) res = sdscatlen(res, "h", 1);
        if (flags & NOTIFY_ZSET) res = sdscatlen(res, "z", 1);
        if (flags & NOTIFY_EXPIRED) res = sdscatlen(res, "x", 1);
        if (flags & NOTIFY_EVICTED) res = sdscatlen(res, "e", 1);
        if (flags & NOTIFY_STREAM) res = sdscatlen(res, "t", 1);
        if (flags & NOTIFY_MODULE) res = sdscatlen(res, "d", 1);
    }
    if (flags & NOTIFY_KEYSPACE) res = sdscatlen(res, "K", 1);
    if (flags & NOTIFY_KEYEVENT) res = sdscatlen(res, "E", 1);
    if (flags & NOTIFY_KEY_MISS) res = sdscatlen(res, "m", 1);
    return res;
}

// "<prefix><dbid>__:<suffix>" as a string object.
static robj *eventChannel(const char *prefix, const char *dbid, size_t dbidlen, const char *suffix,
                          size_t suffixlen) {
    // For database 0 and key foo this builds "__keyspace@0__:foo". The explicit lengths keep zero
    // bytes inside a key.
    sds chan = sdsnew(prefix);
    chan = sdscatlen(chan, dbid, dbidlen);
    chan = sdscatlen(chan, "__:", 3);
    chan = sdscatlen(chan, suffix, suffixlen);
    // The object takes over chan, so releasing the object frees the string.
    return createObject(OBJ_STRING, chan);
}

// The messages of an event the configuration asks for, out of line: most
// events are not published.
__attribute__((noinline)) static void publishKeyspaceEvent(const char *event, robj *key, int dbid) {
    robj *eventobj = createStringObject(event, strlen(event));
    // An integer-encoded key has no sds behind ptr; this yields a string form, with a reference
    // dropped at the end.
    robj *keyobj = getDecodedObject(key);
    char dbbuf[24];
    size_t dblen = (size_t)ll2string(dbbuf, sizeof(dbbuf), dbid);

    if (server.notify_keyspace_events & NOTIFY_KEYSPACE) {
        robj *chan =
            eventChannel("__keyspace@", dbbuf, dblen, (const char *)keyobj->ptr, sdslen((sds)keyobj->ptr));
        pubsubPublishMessage(chan, eventobj);
        decrRefCount(chan);
    }
    // Independent of the test above: with both bits set, two messages go out, with event and key
    // swapping the roles of channel suffix and payload.
    if (server.notify_keyspace_events & NOTIFY_KEYEVENT) {
        robj *chan = eventChannel("__keyevent@", dbbuf, dblen, event, strlen(event));
        pubsubPublishMessage(chan, keyobj);
        decrRefCount(chan);
    }
    decrRefCount(keyobj);
    decrRefCount(eventobj);
}

void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    if (keyspaceEventHook) keyspaceEventHook(type, event, key, dbid);
    moduleNotifyKeyspaceEvent(type, event, key, dbid);
    if (server.notify_keyspace_events & type) publishKeyspaceEvent(event, key, dbid);
}
