// SENTINEL SET (per master) and SENTINEL CONFIG (global settings) at run
// time. Every accepted change is saved at once.

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/util.h"
#include "sentinel/sentinel_int.h"
#include "server/config/config.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"

namespace {

// Changes and reports sentinel settings while the process runs. A setter checks a value before
// storing it, saves the configuration file, and answers the client; SENTINEL SET can take several
// options in one call, CONFIG SET takes one. Optional strings go through replaceSds, which frees
// the old string and stores NULL for an empty value, so NULL means "not set" throughout. Because
// the old string is freed before the copy is made, the value passed in must not be the slot's own
// string. Passwords are masked in events and in CONFIG GET replies.
void replaceSds(char **slot, const char *value) {
    sdsfree(*slot);
    *slot = (value && value[0]) ? sdsnew(value) : NULL;
}

// Refuses "0", "05" and "+5", and leaves *out untouched on failure.
bool positiveInt(const char *text, int *out) { return sentinelParsePositiveInt(text, strlen(text), out); }

const char *yesNo(int v) { return v ? "yes" : "no"; }

} // namespace

void sentinelSetCommand(client *c) {
    // Reads argv[2], so the caller must have made sure that a master name was given.
    sentinelInstance *ri = (sentinelInstance *)dictFetchValue(sentinel.masters, c->argv[2]->ptr);
    if (ri == NULL) {
        addReplyError(c, "No such master with that name");
        return;
    }

    int changes = 0;
    // Declared outside the loop because the error labels after it read both.
    const char *badarg = NULL;
    const char *option = NULL;
    int j;
    for (j = 3; j < c->argc; j++) {
        option = (const char *)c->argv[j]->ptr;
        // Arguments left after the option. For "SENTINEL SET m quorum 2", argc is 5 and j is 3, so
        // moreargs is 1. An option in last place gets a NULL value, but no branch accepts it then,
        // and it ends in the error reply.
        int moreargs = (c->argc - 1) - j;
        const char *value = moreargs > 0 ? (const char *)c->argv[j + 1]->ptr : NULL;
        int number;

        if (!strcasecmp(option, "down-after-milliseconds") && moreargs > 0) {
            j++;
            if (!positiveInt(value, &number)) {
                badarg = value;
                goto badfmt;
            }
            ri->down_after_period = number;
            // Must follow the assignment: the call is given only the master and finds the new
            // period there.
            sentinelPropagateDownAfter(ri);
        } else if (!strcasecmp(option, "failover-timeout") && moreargs > 0) {
            j++;
            if (!positiveInt(value, &number)) {
                badarg = value;
                goto badfmt;
            }
            ri->failover_timeout = number;
        } else if (!strcasecmp(option, "parallel-syncs") && moreargs > 0) {
            j++;
            if (!positiveInt(value, &number)) {
                badarg = value;
                goto badfmt;
            }
            ri->parallel_syncs = number;
        } else if ((!strcasecmp(option, "notification-script") ||
                    !strcasecmp(option, "client-reconfig-script")) &&
                   moreargs > 0) {
            j++;
            int notification = !strcasecmp(option, "notification-script");
            // Tested before the path, so a denied client learns nothing about which files exist.
            // The reply is sent here, as seterr adds none.
            if (sentinel.deny_scripts_reconfig) {
                addReplyError(c,
                              "Reconfiguration of scripts path is denied for security reasons. Check the "
                              "deny-scripts-reconfig configuration directive in your Sentinel configuration");
                goto seterr;
            }
            // An empty value skips the file test and removes the script.
            if (value[0] && access(value, X_OK) == -1) {
                addReplyError(c, notification
                                     ? "Notification script seems non existing or non executable"
                                     : "Client reconfiguration script seems non existing or non executable");
                goto seterr;
            }
            replaceSds(notification ? &ri->notification_script : &ri->client_reconfig_script, value);
        } else if (!strcasecmp(option, "auth-pass") && moreargs > 0) {
            j++;
            replaceSds(&ri->auth_pass, value);
        } else if (!strcasecmp(option, "auth-user") && moreargs > 0) {
            j++;
            replaceSds(&ri->auth_user, value);
        } else if (!strcasecmp(option, "quorum") && moreargs > 0) {
            j++;
            if (!positiveInt(value, &number)) {
                badarg = value;
                goto badfmt;
            }
            ri->quorum = number;
        } else if (!strcasecmp(option, "rename-command") && moreargs > 1) {
            const char *oldname = value;
            const char *newname = (const char *)c->argv[j + 2]->ptr;
            j += 2;
            if (oldname[0] == '\0' || newname[0] == '\0') {
                badarg = newname[0] == '\0' ? newname : oldname;
                goto badfmt;
            }
            sds oldsds = sdsnew(oldname);
            // Removing the old entry first lets dictAdd succeed for a command that was renamed
            // before. Giving a command its own name, in whatever case, stops after the removal and
            // so undoes the rename.
            dictDelete(ri->command_renames, oldsds);
            if (strcasecmp(oldname, newname)) dictAdd(ri->command_renames, sdsdup(oldsds), sdsnew(newname));
            sdsfree(oldsds);
            changes++;
            sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s %s", option, oldname, newname);
            // Its event with both names is already sent and the change counted, so the shared
            // tail, which knows one value, is skipped.
            continue;
        } else {
            addReplyErrorFormat(c, "Unknown option or number of arguments for SENTINEL SET '%s'", option);
            goto seterr;
        }

        // Reached only by branches that required a value, so value isn't NULL here.
        changes++;
        sentinelEvent(LL_WARNING, "+set", ri, "%@ %s %s", option,
                      !strcasecmp(option, "auth-pass") ? "******" : value);
    }

    // One save covers all the options. With no options given, nothing is written and the reply is
    // still OK.
    if (changes) sentinelFlushConfig();
    addReply(c, shared.ok);
    return;

badfmt:
    // `option` still names the failing option, since the jump leaves the loop before it is read
    // again. Control then runs on into seterr.
    addReplyErrorFormat(c, "Invalid argument '%s' for SENTINEL SET '%s'", badarg, option);
seterr:
    // What was applied before the failing option stays, and is saved.
    if (changes) sentinelFlushConfig();
}

// Reads argv[3] and argv[4], so the caller must guarantee five arguments.
void sentinelConfigSetCommand(client *c) {
    const char *option = (const char *)c->argv[3]->ptr;
    const char *value = (const char *)c->argv[4]->ptr;
    int drop_conns = 0;

    if (!strcasecmp(option, "resolve-hostnames") || !strcasecmp(option, "announce-hostnames")) {
        // -1 stands for anything but yes or no, and is caught before either setting changes.
        int yn = yesnotoi((char *)value);
        if (yn == -1) goto badfmt;
        if (!strcasecmp(option, "resolve-hostnames"))
            sentinel.resolve_hostnames = yn;
        else
            sentinel.announce_hostnames = yn;
    } else if (!strcasecmp(option, "announce-ip")) {
        replaceSds(&sentinel.announce_ip, value);
    } else if (!strcasecmp(option, "announce-port")) {
        int port;
        // The minimum of 0 lets a client return to the initial value, 0, set by initSentinel.
        if (!sentinelParsePort(value, strlen(value), 0, &port)) goto badfmt;
        sentinel.announce_port = port;
    } else if (!strcasecmp(option, "sentinel-user")) {
        replaceSds(&sentinel.sentinel_auth_user, value);
        // Only noted here; the links are dropped after the save and the reply.
        drop_conns = 1;
    } else if (!strcasecmp(option, "sentinel-pass")) {
        replaceSds(&sentinel.sentinel_auth_pass, value);
        drop_conns = 1;
    } else {
        addReplyErrorFormat(c, "Invalid argument '%s' to SENTINEL CONFIG SET", option);
        return;
    }

    sentinelFlushConfig();
    addReply(c, shared.ok);
    // The new credentials apply when the sentinel links reconnect.
    if (drop_conns) sentinelDropSentinelConnections();
    return;

badfmt:
    // Every jump here comes before an assignment, so a refused value changes nothing and needs no
    // save.
    addReplyErrorFormat(c, "Invalid value '%s' to SENTINEL CONFIG SET '%s'", value, option);
}

void sentinelConfigGetCommand(client *c) {
    const char *pattern = (const char *)c->argv[3]->ptr;
    // The number of matches is known only after the loop, so the map header is reserved now and
    // filled in at the end.
    void *replylen = addReplyDeferredLen(c);
    int matches = 0;
    char portbuf[16];
    snprintf(portbuf, sizeof(portbuf), "%d", sentinel.announce_port);

    // The entries borrow their pointers, portbuf included, so they are valid only within this
    // call. Unset strings are shown as empty.
    const struct {
        const char *name;
        const char *value;
    } options[] = {
        {"resolve-hostnames", yesNo(sentinel.resolve_hostnames)},
        {"announce-hostnames", yesNo(sentinel.announce_hostnames)},
        {"announce-ip", sentinel.announce_ip ? sentinel.announce_ip : ""},
        {"announce-port", portbuf},
        {"sentinel-user", sentinel.sentinel_auth_user ? sentinel.sentinel_auth_user : ""},
        {"sentinel-pass", sentinel.sentinel_auth_pass ? "******" : ""},
    };
    for (const auto &o : options) {
        // The 1 makes matching ignore case: "ANNOUNCE-*" finds announce-hostnames, announce-ip and
        // announce-port, giving a map of 3 pairs. A pattern that matches nothing yields an empty
        // map, not an error.
        if (!stringmatch(pattern, o.name, 1)) continue;
        addReplyBulkCString(c, o.name);
        addReplyBulkCString(c, o.value);
        matches++;
    }
    setDeferredMapLen(c, replylen, matches);
}
