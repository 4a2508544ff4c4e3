// The ACL log and ACL LOG.

#include "server/acl/acllog.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/hashing/siphash.h"
#include "foundation/util.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// Keeps a list of refused commands, keys, channels and logins, newest first, and serves ACL LOG
// from it. addACLLogEntry builds a complete entry, then looks among the most recent ones for the
// same refusal. If it finds one, that entry is refreshed and moved to the head; otherwise the new
// entry goes there, and the tail is trimmed to the configured length. Long texts are stored cut,
// with a hash of the whole text so that different ones can still be told apart. ACLLogCommand
// prints the entries or empties the list.
list *ACLLog = NULL;

// Creates the list on first use, so other functions here go through this call instead of reading
// ACLLog. The free method is set at creation because trimming and resetting rely on it to release
// the entries.
static list *ACLLogList(void) {
    if (ACLLog == NULL) {
        ACLLog = listCreate();
        ACLLog->free = ACLFreeLogEntry;
    }
    return ACLLog;
}

// Frees an entry and the three texts it owns. A text may be NULL, as sdsfree accepts that; merging
// uses this after moving cinfo out.
void ACLFreeLogEntry(void *leptr) {
    ACLLogEntry *le = (ACLLogEntry *)leptr;
    sdsfree(le->object);
    sdsfree(le->username);
    sdsfree(le->cinfo);
    zfree(le);
}

void ACLResetLog(void) { listEmpty(ACLLogList()); }

// Two entries match when reason, context, object and user agree and their times are close enough.
// The client description is not compared, so the same refusal from different connections is
// grouped.
int ACLLogMatchEntry(ACLLogEntry *a, ACLLogEntry *b) {
    if (a->reason != b->reason) return 0;
    if (a->context != b->context) return 0;
    // The absolute difference is used, so the order of the arguments, or a clock that was set
    // back, does not matter.
    long long delta = a->ctime - b->ctime;
    if (delta < 0) delta = -delta;
    if (delta > ACL_LOG_GROUPING_MAX_TIME_DELTA) return 0;
    // Stored texts may be cut, so equal texts alone prove little. Two long keys that differ only
    // after the cut have equal texts but different hashes; a text kept whole has hash 0 and is
    // settled by the comparison.
    if (a->object_hash != b->object_hash || sdscmp(a->object, b->object) != 0) return 0;
    if (a->username_hash != b->username_hash || sdscmp(a->username, b->username) != 0) return 0;
    return 1;
}

// A text as an entry keeps it: a new sds, cut to max bytes. *hash is set to
// the hash of the whole text when it is cut, to 0 when it is kept whole.
static sds entryText(const char *p, size_t len, size_t max, uint64_t *hash) {
    *hash = len > max ? siphash((const uint8_t *)p, len, dictGetHashFunctionSeed()) : 0;
    return sdscatcut(sdsempty(), p, len, max);
}

// An argument as an entry keeps it (integer objects as their text); the
// argument itself is not copied.
static sds argumentText(robj *o, uint64_t *hash) {
    // Returns a reference that must be dropped again. The text is copied out before that, because
    // the decoded object may go away with it.
    robj *decoded = getDecodedObject(o);
    sds s = entryText((const char *)decoded->ptr, sdslen((sds)decoded->ptr), ACL_LOG_MAX_FIELD_LEN, hash);
    decrRefCount(decoded);
    return s;
}

void addACLLogEntry(client *c, int reason, int argpos, sds username) {
    ACLLogEntry *le = (ACLLogEntry *)zmalloc(sizeof(*le));
    le->count = 1;
    le->reason = reason;
    le->ctime = mstime();
    // A name passed in takes precedence, as for a failed login, where the name tried is not the
    // client's current user. With neither a name nor a user, the entry holds an empty name.
    if (!username && c->user) username = c->user->name;
    le->username_hash = 0;
    le->username = username ? entryText(username, sdslen(username), ACL_LOG_MAX_FIELD_LEN, &le->username_hash)
                            : sdsempty();

    le->object_hash = 0;
    switch (reason) {
        case ACL_DENIED_CMD:
            le->object = c->cmd ? entryText(c->cmd->name, strlen(c->cmd->name), ACL_LOG_MAX_FIELD_LEN,
                                            &le->object_hash)
                                : sdsempty();
            break;
        case ACL_DENIED_KEY:
        case ACL_DENIED_CHANNEL:
            // An index outside the arguments gives an empty object instead of reading past argv.
            le->object = argpos >= 0 && argpos < c->argc ? argumentText(c->argv[argpos], &le->object_hash)
                                                         : sdsempty();
            break;
        case ACL_DENIED_AUTH:
            // For a failed login the object is the command word only. The arguments after it can
            // hold the password and must not reach the log.
            le->object = c->argc > 0 ? argumentText(c->argv[0], &le->object_hash) : sdsempty();
            break;
        default: le->object = sdsempty(); break;
    }

    // A script's refusal is told about the client that ran the script.
    client *realclient = c;
    if ((c->flags & CLIENT_SCRIPT) && server.lua_caller) realclient = server.lua_caller;
    le->cinfo = clientLogDescription(realclient);
    if (sdslen(le->cinfo) > ACL_LOG_MAX_CINFO_LEN) {
        // A long client or user name: the line is cut, not kept whole.
        sds cut = sdscatcut(sdsempty(), le->cinfo, sdslen(le->cinfo), ACL_LOG_MAX_CINFO_LEN);
        sdsfree(le->cinfo);
        le->cinfo = cut;
    }
    // The context comes from c itself, not from realclient, which serves only the description
    // above. MULTI is tested first, so a client with both flags is logged as "multi".
    if (c->flags & CLIENT_MULTI)
        le->context = ACL_LOG_CTX_MULTI;
    else if (c->flags & CLIENT_SCRIPT)
        le->context = ACL_LOG_CTX_LUA;
    else
        le->context = ACL_LOG_CTX_TOPLEVEL;

    // Merge into a recent entry of the same refusal when there is one.
    list *log = ACLLogList();
    listIter li;
    listNode *ln;
    listRewind(log, &li);
    ACLLogEntry *match = NULL;
    // Only the newest few entries are searched, which bounds the cost of a refusal however long
    // the log is. An older equal entry is left alone and a new one is added.
    int toscan = ACL_LOG_GROUPING_MAX_ENTRIES;
    while (toscan-- && (ln = listNext(&li)) != NULL) {
        ACLLogEntry *current = (ACLLogEntry *)listNodeValue(ln);
        if (ACLLogMatchEntry(current, le)) {
            match = current;
            // Unlinked, not freed: it goes back at the head below.
            log->free = NULL;
            listDelNode(log, ln);
            // The free method must be put back at once, or later trimming would leak entries.
            log->free = ACLFreeLogEntry;
            break;
        }
    }
    if (match) {
        // The old entry survives with its count and takes over the newest client description.
        // Clearing the pointer in the new entry keeps ACLFreeLogEntry from freeing the string that
        // has just moved.
        sdsfree(match->cinfo);
        match->cinfo = le->cinfo;
        le->cinfo = NULL;
        // The time moves forward with each merge, so the grouping window slides: a steady stream
        // of equal refusals stays one entry, even when it lasts longer than the window.
        match->ctime = le->ctime;
        match->count++;
        ACLFreeLogEntry(le);
        le = match;
    }
    // Added first and trimmed after, from the tail, where the oldest entries are. With a maximum
    // of 0 the entry just added is removed again, so le must not be used after the trimming.
    listAddNodeHead(log, le);
    while (listLength(log) > server.acllog_max_len) listDelNode(log, listLast(log));
}

static const char *reasonName(int reason) {
    switch (reason) {
        case ACL_DENIED_CMD: return "command";
        case ACL_DENIED_KEY: return "key";
        case ACL_DENIED_AUTH: return "auth";
        case ACL_DENIED_CHANNEL: return "channel";
        default: return "unknown";
    }
}

static const char *contextName(int context) {
    switch (context) {
        case ACL_LOG_CTX_TOPLEVEL: return "toplevel";
        case ACL_LOG_CTX_LUA: return "lua";
        case ACL_LOG_CTX_MULTI: return "multi";
        default: return "unknown";
    }
}

// ACL LOG shows up to 10 entries, ACL LOG with a number shows up to that many, and ACL LOG RESET
// empties the log.
void ACLLogCommand(client *c) {
    long count = 10;
    list *log = ACLLogList();
    if (c->argc == 3) {
        robj *arg = c->argv[2];
        // The encoding is checked first, because the pointer of an integer-encoded object is not a
        // string.
        if (sdsEncodedObject(arg) && !strcasecmp((const char *)arg->ptr, "reset")) {
            ACLResetLog();
            addReply(c, shared.ok);
            return;
        }
        if (getLongFromObjectOrReply(c, arg, &count, NULL) != C_OK) return;
        // Negative counts must become 0 before the unsigned comparison below, where -1 would turn
        // into a huge number. With 3 entries stored, a count of 50 becomes 3 and -5 becomes 0.
        if (count < 0) count = 0;
    }
    if ((unsigned long)count > listLength(log)) count = (long)listLength(log);

    // The count is already limited to the list length, so the loop sends exactly as many entries
    // as announced.
    addReplyArrayLen(c, count);
    long long now = mstime();
    listIter li;
    listNode *ln;
    listRewind(log, &li);
    while (count-- > 0 && (ln = listNext(&li)) != NULL) {
        ACLLogEntry *le = (ACLLogEntry *)listNodeValue(ln);
        // Seven pairs follow; the number must match the fields written below.
        addReplyMapLen(c, 7);
        addReplyBulkCString(c, "count");
        addReplyLongLong(c, le->count);
        addReplyBulkCString(c, "reason");
        addReplyBulkCString(c, reasonName(le->reason));
        addReplyBulkCString(c, "context");
        addReplyBulkCString(c, contextName(le->context));
        addReplyBulkCString(c, "object");
        addReplyBulkCBuffer(c, le->object, sdslen(le->object));
        addReplyBulkCString(c, "username");
        addReplyBulkCBuffer(c, le->username, sdslen(le->username));
        addReplyBulkCString(c, "age-seconds");
        // Times are in milliseconds, so an age of 1500 is sent as 1.5. For a merged entry this is
        // the age of its latest refusal, not of the first.
        addReplyDouble(c, (double)(now - le->ctime) / 1000);
        addReplyBulkCString(c, "client-info");
        addReplyBulkCBuffer(c, le->cinfo, sdslen(le->cinfo));
    }
}
