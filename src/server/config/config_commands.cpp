// CONFIG GET, SET, RESETSTAT, REWRITE and HELP.

#include "server/config/config_commands.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "diagnostics/debug.h"
#include "foundation/sds.h"
#include "foundation/util.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/process/info.h"
#include "server/config/configrewrite.h"
#include "server/keyspace/lazyfree.h"
#include "server/net/listeners.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/keyspace/notify.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// Typed values.

void boolConfigGet(client *c, typeData data) { addReplyBulkCString(c, *data.yesno.config ? "yes" : "no"); }

// The option may hold a NULL pointer, which is shown as an empty string, so a client can't tell an
// unset string from an empty one.
void stringConfigGet(client *c, typeData data) {
    addReplyBulkCString(c, *data.string.config ? *data.string.config : "");
}

// The length comes from sdslen rather than from a terminator, so a value with zero bytes inside is
// sent whole. NULL is sent as an empty string.
void sdsConfigGet(client *c, typeData data) {
    if (*data.sds.config)
        addReplyBulkCBuffer(c, *data.sds.config, sdslen(*data.sds.config));
    else
        addReplyBulkCString(c, "");
}

// The stored integer is turned back into its name through the option's own enum table.
void enumConfigGet(client *c, typeData data) {
    addReplyBulkCString(c, configEnumGetNameOrUnknown(data.enumd.enum_value, *data.enumd.config));
}

// The value travels as a long long whatever the option's real type. An unsigned option is cast
// back before printing, since one above LLONG_MAX would otherwise come out negative. Twenty
// digits, a sign and the terminator fit easily in the 32 bytes.
void numericConfigGet(client *c, typeData data) {
    char buf[32];
    long long value = configNumericValue(data);
    if (configNumericIsUnsigned(data))
        snprintf(buf, sizeof(buf), "%llu", (unsigned long long)value);
    else
        snprintf(buf, sizeof(buf), "%lld", value);
    addReplyBulkCString(c, buf);
}

// ---------------------------------------------------------------------------
// CONFIG GET.

static void addReplyConfigPair(client *c, const char *name, const char *value, int *matches) {
    addReplyBulkCString(c, name);
    addReplyBulkCString(c, value);
    (*matches)++;
}

// Takes ownership of value and frees it once it is in the reply. Pass a freshly built string,
// never one that the server state still points to.
static void addReplyConfigPairSds(client *c, const char *name, sds value, int *matches) {
    addReplyBulkCString(c, name);
    addReplyBulkCBuffer(c, value, sdslen(value));
    sdsfree(value);
    (*matches)++;
}

// Walks the option table first and then the settings that have no table entry, writing name and
// value pairs as it finds them. An option's alias counts as a pair of its own, so the pattern *
// lists an aliased option twice.
void configGetCommand(client *c) {
    robj *o = c->argv[2];
    // The number of pairs is known only after everything has been matched, so a placeholder is
    // reserved here and filled in by setDeferredMapLen at the end. Every path that writes a pair
    // must also raise matches, or the map header would disagree with its content.
    void *replylen = addReplyDeferredLen(c);
    int matches = 0;

    serverAssertWithInfo(c, o, sdsEncodedObject(o));
    const char *pattern = (const char *)o->ptr;

    // Each option under its name, then under its alias.
    for (standardConfig *config = configs; config->name != NULL; config++) {
        for (const char *name : {config->name, config->alias}) {
            if (name && stringmatch(pattern, name, 1)) {
                addReplyBulkCString(c, name);
                config->interface.get(c, config->data);
                matches++;
            }
        }
    }

    if (stringmatch(pattern, "logfile", 1))
        addReplyConfigPair(c, "logfile", server.logfile ? server.logfile : "", &matches);
    if (stringmatch(pattern, "watchdog-period", 1)) {
        addReplyConfigPairSds(c, "watchdog-period", sdsfromlonglong(server.watchdog_period), &matches);
    }
    if (stringmatch(pattern, "dir", 1)) {
        char buf[1024];
        // The working directory is asked of the process, not kept in a setting, so it reflects the
        // last successful chdir. If it can't be read, or doesn't fit in the buffer, the value is
        // empty.
        if (getcwd(buf, sizeof(buf)) == NULL) buf[0] = '\0';
        addReplyConfigPair(c, "dir", buf, &matches);
    }
    if (stringmatch(pattern, "save", 1)) {
        sds buf = sdsempty();
        for (int j = 0; j < server.saveparamslen; j++) {
            // Save points are flattened into one list: 3600 seconds with 1 change and 300 seconds
            // with 100 changes give "3600 1 300 100". CONFIG SET save takes the same form back.
            buf = sdscatprintf(buf, "%jd %d", (intmax_t)server.saveparams[j].seconds,
                               server.saveparams[j].changes);
            if (j != server.saveparamslen - 1) buf = sdscatlen(buf, " ", 1);
        }
        addReplyConfigPairSds(c, "save", buf, &matches);
    }
    if (stringmatch(pattern, "client-output-buffer-limit", 1)) {
        sds buf = sdsempty();
        for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++) {
            // Each class gives four fields: name, hard limit, soft limit and soft seconds. That is
            // the grouping configSetClientOutputBufferLimit expects, with the limits printed as
            // plain byte counts.
            buf = sdscatprintf(buf, "%s %llu %llu %ld", getClientTypeName(j),
                               server.client_obuf_limits[j].hard_limit_bytes,
                               server.client_obuf_limits[j].soft_limit_bytes,
                               (long)server.client_obuf_limits[j].soft_limit_seconds);
            if (j != CLIENT_TYPE_OBUF_COUNT - 1) buf = sdscatlen(buf, " ", 1);
        }
        addReplyConfigPairSds(c, "client-output-buffer-limit", buf, &matches);
    }
    if (stringmatch(pattern, "unixsocketperm", 1)) {
        // Printed in octal because the configuration file is read in octal too: a stored 448 is
        // shown as 700.
        addReplyConfigPairSds(c, "unixsocketperm",
                              sdscatprintf(sdsempty(), "%lo", (unsigned long)server.unixsocketperm),
                              &matches);
    }
    if (stringmatch(pattern, "slaveof", 1) || stringmatch(pattern, "replicaof", 1)) {
        // Both names stand for one setting, and only one pair is written. When the pattern matches
        // both, as * does, slaveof is the name used.
        const char *optname = stringmatch(pattern, "slaveof", 1) ? "slaveof" : "replicaof";
        // Without a master the value is an empty string, not a missing entry.
        sds buf = server.masterhost ? sdscatprintf(sdsempty(), "%s %d", server.masterhost, server.masterport)
                                    : sdsempty();
        addReplyConfigPairSds(c, optname, buf, &matches);
    }
    if (stringmatch(pattern, "notify-keyspace-events", 1)) {
        addReplyConfigPairSds(c, "notify-keyspace-events",
                              keyspaceEventsFlagsToString(server.notify_keyspace_events), &matches);
    }
    if (stringmatch(pattern, "bind", 1)) {
        sds aux = sdsjoin(server.bindaddr, server.bindaddr_count, (char *)" ");
        addReplyConfigPairSds(c, "bind", aux, &matches);
    }
    if (stringmatch(pattern, "oom-score-adj-values", 0)) {
        sds buf = sdsempty();
        for (int j = 0; j < CONFIG_OOM_COUNT; j++) {
            buf = sdscatprintf(buf, "%d", server.oom_score_adj_values[j]);
            if (j != CONFIG_OOM_COUNT - 1) buf = sdscatlen(buf, " ", 1);
        }
        addReplyConfigPairSds(c, "oom-score-adj-values", buf, &matches);
    }

    // The map length counts pairs, not single strings, which is why matches goes up once for each
    // name and value together.
    setDeferredMapLen(c, replylen, matches);
}

// ---------------------------------------------------------------------------
// CONFIG SET.

// Each returns 1 when the value was applied, 0 when it is refused (the
// caller replies the invalid-argument error), -1 when it already replied.

static int configSetBind(client *c, sds value) {
    int vlen;
    sds *v = sdssplitlen(value, sdslen(value), " ", 1, &vlen);
    // The count is checked before changeBindAddr sees the list. A value that splits into no parts
    // is refused here as well.
    if (vlen < 1 || vlen > CONFIG_BINDADDR_MAX) {
        addReplyError(c, "Too many bind addresses specified.");
        sdsfreesplitres(v, vlen);
        return -1;
    }
    // The new addresses are tried at once. A failure has its own message, so -1 is returned to
    // keep the caller from adding a second reply.
    if (changeBindAddr(v, vlen) == C_ERR) {
        addReplyError(c, "Failed to bind to specified addresses.");
        sdsfreesplitres(v, vlen);
        return -1;
    }
    sdsfreesplitres(v, vlen);
    return 1;
}

static int configSetSave(sds value) {
    int vlen;
    sds *v = splitConfigList(value, sdslen(value), &vlen);
    // The check comes before the reset, so a refused list leaves the present save points in force.
    int ok = saveParamsListIsValid(v, vlen);
    if (ok) {
        // Validated as a whole: now replace every save point.
        resetServerSaveParams();
        appendServerSaveParamsList(v, vlen);
    }
    sdsfreesplitres(v, vlen);
    return ok;
}

// A part that is text: a NUL byte inside would end the name or number it
// is read as early.
static int partIsText(sds part) { return strlen(part) == sdslen(part); }

// Reads the value in groups of four parts, so "normal 0 0 0 pubsub 32mb 8mb 60" has eight parts
// and sets two classes. If a class is named twice, the later group wins.
static int configSetClientOutputBufferLimit(sds value) {
    int vlen;
    sds *v = splitConfigList(value, sdslen(value), &vlen);
    int ok = vlen % 4 == 0;
    // Every class is read into a copy first: a refused part changes nothing.
    clientBufferLimitsConfig next[CLIENT_TYPE_OBUF_COUNT];
    // Starting from the current limits keeps the classes that the value doesn't mention unchanged
    // when the whole array is copied back.
    memcpy(next, server.client_obuf_limits, sizeof(next));
    for (int j = 0; ok && j < vlen; j += 4) {
        int klass = partIsText(v[j]) ? getClientTypeByName(v[j]) : -1;
        // The master class is a known name but can't be limited here. Clearing ok also skips the
        // parsing below, so next is never indexed with -1.
        if (klass == -1 || klass == CLIENT_TYPE_MASTER) ok = 0;
        for (int k = 1; ok && k <= 3; k++)
            if (!partIsText(v[j + k])) ok = 0;
        if (ok && parseClientBufferLimits(v[j + 1], v[j + 2], v[j + 3], &next[klass]) != NULL) ok = 0;
    }
    if (ok) memcpy(server.client_obuf_limits, next, sizeof(next));
    sdsfreesplitres(v, vlen);
    return ok;
}

static int configSetOOMScoreAdjValues(sds value, const char **errstr) {
    int vlen;
    sds *v = splitConfigList(value, sdslen(value), &vlen);
    // The count is compared first, so updateOOMScoreAdjValues only ever sees a full set of
    // CONFIG_OOM_COUNT parts. With a wrong count errstr stays NULL and the client gets the general
    // message.
    int ok = vlen == CONFIG_OOM_COUNT && updateOOMScoreAdjValues(v, errstr, 1) == C_OK;
    sdsfreesplitres(v, vlen);
    return ok;
}

static int configSetWatchdogPeriod(sds value) {
    long long ll;
    // The upper bound makes the later cast to int lossless. Text that isn't a whole number is
    // refused in the same way as a negative one.
    if (!parseWholeLongLong(value, &ll) || ll < 0 || ll > INT_MAX) return 0;
    // Zero is not a period but the way to switch the watchdog off.
    if (ll)
        enableWatchdog((int)ll);
    else
        disableWatchdog();
    return 1;
}

// Tries the option table and then a chain of special names. The result is one reply: OK, an
// invalid-argument error through badfmt, or an error already sent by the setter.
void configSetCommand(client *c) {
    const char *errstr = NULL;
    serverAssertWithInfo(c, c->argv[2], sdsEncodedObject(c->argv[2]));
    serverAssertWithInfo(c, c->argv[3], sdsEncodedObject(c->argv[3]));
    const char *param = (const char *)c->argv[2]->ptr;
    sds value = (sds)c->argv[3]->ptr;
    int res;

    // Options of the table; immutable ones are unknown here.
    for (standardConfig *config = configs; config->name != NULL; config++) {
        // An immutable option is passed over as if it were absent. Its name then falls through the
        // special names and ends in the "Unsupported CONFIG parameter" error.
        if (config->flags & IMMUTABLE_CONFIG) continue;
        // strcasecmp returns nonzero for a difference, so this skips the entry only when neither
        // the name nor an existing alias matches.
        if (strcasecmp(config->name, param) && (!config->alias || strcasecmp(config->alias, param))) continue;
        // Argument 3 is the value. It is marked before the setter runs, so a sensitive value is
        // redacted even when it is then refused.
        if (config->flags & SENSITIVE_CONFIG) redactClientCommandArgument(c, 3);
        // A setter may leave a reason in errstr, which badfmt adds to the error. The 1 marks a
        // change at run time; the file loader passes 0 in the same place.
        if (!config->interface.set(config->data, value, 1, &errstr)) goto badfmt;
        addReply(c, shared.ok);
        return;
    }

    // Special settings.
    if (!strcasecmp(param, "bind")) {
        res = configSetBind(c, value);
    } else if (!strcasecmp(param, "save")) {
        res = configSetSave(value);
    } else if (!strcasecmp(param, "dir")) {
        // This moves the whole process, so relative paths used afterwards resolve from the new
        // directory. The error is sent here because it carries the system's reason.
        if (chdir(value) == -1) {
            addReplyErrorFormat(c, "Changing directory: %s", strerror(errno));
            return;
        }
        res = 1;
    } else if (!strcasecmp(param, "client-output-buffer-limit")) {
        res = configSetClientOutputBufferLimit(value);
    } else if (!strcasecmp(param, "oom-score-adj-values")) {
        res = configSetOOMScoreAdjValues(value, &errstr);
    } else if (!strcasecmp(param, "notify-keyspace-events")) {
        int flags = keyspaceEventsStringToFlags(value);
        if (flags == -1) {
            res = 0;
        } else {
            // Assigned only after the string has been decoded, so a bad character leaves the old
            // flags in place.
            server.notify_keyspace_events = flags;
            res = 1;
        }
    } else if (!strcasecmp(param, "watchdog-period")) {
        res = configSetWatchdogPeriod(value);
    } else {
        addReplyErrorFormat(c, "Unsupported CONFIG parameter: %s", param);
        return;
    }
    // A setter that returned -1 has already replied, and a second reply would put the client out
    // of step with its requests.
    if (res == -1) return;
    if (res == 0) goto badfmt;
    addReply(c, shared.ok);
    return;

badfmt:
    if (errstr) {
        addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s' - %s", value, param, errstr);
    } else {
        addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s'", value, param);
    }
}

// ---------------------------------------------------------------------------
// The command.

void configCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;

    // Only reading is allowed while the dataset loads.
    if (server.loading && strcasecmp(sub, "get")) {
        addReplyError(c, "Only CONFIG GET is allowed during loading");
        return;
    }

    // Each branch tests the argument count along with the name, so CONFIG SET with a name but no
    // value ends in the syntax error at the bottom, not in configSetCommand with a missing
    // argument.
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {
            "GET <pattern>",
            "    Return parameters matching the glob-like <pattern> and their values.",
            "SET <directive> <value>",
            "    Set the configuration <directive> to <value>.",
            "RESETSTAT",
            "    Reset statistics reported by the INFO command.",
            "REWRITE",
            "    Rewrite the configuration file.",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "set") && c->argc == 4) {
        configSetCommand(c);
    } else if (!strcasecmp(sub, "get") && c->argc == 3) {
        configGetCommand(c);
    } else if (!strcasecmp(sub, "resetstat") && c->argc == 2) {
        resetServerStats();
        resetCommandTableStats();
        resetErrorTableStats();
        lazyfreeResetStats();
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "rewrite") && c->argc == 2) {
        // A server started without a file has nowhere to write, so this is answered before
        // rewriteConfig is called.
        if (server.configfile == NULL) {
            addReplyError(c, "The server is running without a config file");
            return;
        }
        if (rewriteConfig(server.configfile, 0) == -1) {
            // errno is copied at once because serverLog may change it before the client's message
            // is built.
            int saved = errno;
            serverLog(LL_WARNING, "CONFIG REWRITE failed: %s", strerror(saved));
            addReplyErrorFormat(c, "Rewriting config file: %s", strerror(saved));
        } else {
            serverLog(LL_WARNING, "CONFIG REWRITE executed with success.");
            addReply(c, shared.ok);
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
