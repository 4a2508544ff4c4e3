// The option table, typed option behaviour and the configuration file.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/sds.h"
#include "foundation/util.h"
#include "persistence/replication.h"
#include "persistence/aof.h"
#include "server/config/config.h"
#include "server/config/config_commands.h"
#include "server/config/configrewrite.h"
#include "server/keyspace/evict.h"
#include "server/net/listeners.h"
#include "server/objects/object.h"
#include "server/acl/acl.h"
#include "server/process/proctitle.h"

// ---------------------------------------------------------------------------
// Enum tables.

configEnum maxmemory_policy_enum[] = {{"volatile-lru", MAXMEMORY_VOLATILE_LRU},
                                      {"volatile-lfu", MAXMEMORY_VOLATILE_LFU},
                                      {"volatile-random", MAXMEMORY_VOLATILE_RANDOM},
                                      {"volatile-ttl", MAXMEMORY_VOLATILE_TTL},
                                      {"allkeys-lru", MAXMEMORY_ALLKEYS_LRU},
                                      {"allkeys-lfu", MAXMEMORY_ALLKEYS_LFU},
                                      {"allkeys-random", MAXMEMORY_ALLKEYS_RANDOM},
                                      {"noeviction", MAXMEMORY_NO_EVICTION},
                                      {NULL, 0}};

configEnum syslog_facility_enum[] = {{"user", LOG_USER},     {"local0", LOG_LOCAL0},
                                     {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
                                     {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
                                     {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
                                     {"local7", LOG_LOCAL7}, {NULL, 0}};

configEnum loglevel_enum[] = {
    {"debug", LL_DEBUG}, {"verbose", LL_VERBOSE}, {"notice", LL_NOTICE}, {"warning", LL_WARNING}, {NULL, 0}};

configEnum supervised_mode_enum[] = {{"upstart", SUPERVISED_UPSTART},
                                     {"systemd", SUPERVISED_SYSTEMD},
                                     {"auto", SUPERVISED_AUTODETECT},
                                     {"no", SUPERVISED_NONE},
                                     {NULL, 0}};

configEnum aof_fsync_enum[] = {
    {"everysec", AOF_FSYNC_EVERYSEC}, {"always", AOF_FSYNC_ALWAYS}, {"no", AOF_FSYNC_NO}, {NULL, 0}};

configEnum repl_diskless_load_enum[] = {{"disabled", REPL_DISKLESS_LOAD_DISABLED},
                                        {"on-empty-db", REPL_DISKLESS_LOAD_WHEN_DB_EMPTY},
                                        {"swapdb", REPL_DISKLESS_LOAD_SWAPDB},
                                        {NULL, 0}};

// "yes" and "relative" share one value. configEnumGetName scans from the top, so an option set to
// "relative" reads back as "yes"; swapping the two rows would change what is reported.
configEnum oom_score_adj_enum[] = {{"no", OOM_SCORE_ADJ_NO},
                                   {"yes", OOM_SCORE_RELATIVE},
                                   {"relative", OOM_SCORE_RELATIVE},
                                   {"absolute", OOM_SCORE_ADJ_ABSOLUTE},
                                   {NULL, 0}};

// "resetchannels" is the absence of the flag, hence 0. The end marker also holds 0, but the
// lookups test for the NULL name before they compare a value, so the two are not confused.
configEnum acl_pubsub_default_enum[] = {
    {"allchannels", USER_FLAG_ALLCHANNELS}, {"resetchannels", 0}, {NULL, 0}};

configEnum sanitize_dump_payload_enum[] = {
    {"no", SANITIZE_DUMP_NO}, {"yes", SANITIZE_DUMP_YES}, {"clients", SANITIZE_DUMP_CLIENTS}, {NULL, 0}};

// Output-buffer limits by class: normal, replica, pubsub.
clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_TYPE_OBUF_COUNT] = {
    {0, 0, 0},
    {1024 * 1024 * 256, 1024 * 1024 * 64, 60},
    {1024 * 1024 * 32, 1024 * 1024 * 8, 60},
};

// Kept in ascending order, which is the order updateOOMScoreAdjValues expects without logging a
// warning.
int configOOMScoreAdjValuesDefaults[CONFIG_OOM_COUNT] = {0, 200, 800};

// Run-time error texts (enum list, numeric bounds) live here until the next
// such error.
static char loadbuf[256];

int yesnotoi(char *s) {
    if (!strcasecmp(s, "yes")) return 1;
    if (!strcasecmp(s, "no")) return 0;
    return -1;
}

// INT_MIN is the "not found" answer, so no table may use it as a real value. enumConfigSet relies
// on this to tell a bad name from a valid 0 or negative value.
int configEnumGetValue(configEnum *ce, char *name) {
    while (ce->name != NULL) {
        if (!strcasecmp(ce->name, name)) return ce->val;
        ce++;
    }
    return INT_MIN;
}

// The first row with the value wins, which is what makes row order matter for values that have
// several names.
const char *configEnumGetName(configEnum *ce, int val) {
    while (ce->name != NULL) {
        if (ce->val == val) return ce->name;
        ce++;
    }
    return NULL;
}

// Never returns NULL, so the result can go straight into sdsnew or a format string even when the
// stored value matches no row.
const char *configEnumGetNameOrUnknown(configEnum *ce, int val) {
    const char *name = configEnumGetName(ce, val);
    return name ? name : "unknown";
}

const char *evictPolicyToString(void) {
    return configEnumGetNameOrUnknown(maxmemory_policy_enum, server.maxmemory_policy);
}

// ---------------------------------------------------------------------------
// Save points and the module queue.

void resetServerSaveParams(void) {
    // The pointer and the length are reset together: appendServerSaveParams reallocates from the
    // pointer and indexes by the length, so a stale value in either would corrupt the next append.
    zfree(server.saveparams);
    server.saveparams = NULL;
    server.saveparamslen = 0;
}

void appendServerSaveParams(time_t seconds, int changes) {
    // Grows the array by exactly one element per call. The old length is the index of the new
    // slot, so it is raised only after both fields are written.
    server.saveparams =
        (saveparam *)zrealloc(server.saveparams, sizeof(saveparam) * (server.saveparamslen + 1));
    server.saveparams[server.saveparamslen].seconds = seconds;
    server.saveparams[server.saveparamslen].changes = changes;
    server.saveparamslen++;
}

sds *splitConfigList(const char *text, size_t len, int *count) {
    return sdssplitlen(text, (ssize_t)len, " ", 1, count);
}

// A part of a save list: a base-10 number that is the whole part, every
// byte of it (a NUL inside ends no number early).
static int parseSaveParamsPart(sds part, long long *out) { return string2ll(part, sdslen(part), out); }

// Walks the list two parts at a time. "900 1 300 10" gives four parts and two passes, (900, 1) and
// (300, 10). With no parts the loop does not run and the answer is 1.
int saveParamsListIsValid(sds *v, int count) {
    // An odd count must be refused before the loop, because the loop reads v[j + 1] without a
    // check of its own.
    if (count % 2 != 0) return 0;
    for (int j = 0; j < count; j += 2) {
        long long seconds, changes;
        // The parses come first in the chain, so the range tests run only on numbers that were
        // really read. The upper limit on changes is there because appendServerSaveParamsList
        // narrows it to int.
        if (!parseSaveParamsPart(v[j], &seconds) || !parseSaveParamsPart(v[j + 1], &changes) || seconds < 1 ||
            changes < 0 || changes > INT_MAX)
            return 0;
    }
    return 1;
}

// Parses the text a second time and ignores the results, which is why the list must already have
// passed saveParamsListIsValid: a part that failed here would silently be stored as 0.
void appendServerSaveParamsList(sds *v, int count) {
    for (int j = 0; j + 1 < count; j += 2) {
        long long seconds = 0, changes = 0;
        parseSaveParamsPart(v[j], &seconds);
        parseSaveParamsPart(v[j + 1], &changes);
        appendServerSaveParams((time_t)seconds, (int)changes);
    }
}

// Only records the request: the entry goes to the tail of server.loadmodule_queue, so modules keep
// the order in which they were queued. The list then holds the entry.
void queueLoadModule(sds path, sds *argv, int argc) {
    moduleLoadQueueEntry *loadmod = (moduleLoadQueueEntry *)zmalloc(sizeof(*loadmod));
    // With no arguments one slot is still allocated, so argv is a real block rather than the
    // result of a zero-sized request; argc stays 0 and tells readers not to look at it.
    loadmod->argv = (keldoObject **)zmalloc(sizeof(keldoObject *) * (argc > 0 ? argc : 1));
    loadmod->path = sdsnew(path);
    loadmod->argc = argc;
    for (int i = 0; i < argc; i++) loadmod->argv[i] = createRawStringObject(argv[i], sdslen(argv[i]));
    listAddNodeTail(server.loadmodule_queue, loadmod);
}

// Works in stages: parse every element into a local array, warn about the order, store, then apply
// if asked. A bad element therefore returns before the server state is touched. The caller must
// supply at least CONFIG_OOM_COUNT elements, since the count is not checked here. err may be NULL,
// and with apply 0 the values are stored only.
int updateOOMScoreAdjValues(sds *args, const char **err, int apply) {
    int i;
    int values[CONFIG_OOM_COUNT];

    for (i = 0; i < CONFIG_OOM_COUNT; i++) {
        char *eptr;
        // strtoll reports overflow through errno and never clears it, so a leftover error from an
        // earlier call would make a good number look bad.
        errno = 0;
        // eptr stops at the first byte that is not part of the number. For "12x" it points at the
        // x, short of the end, and for an empty argument it equals the start; both cases are
        // refused below.
        long long val = strtoll(args[i], &eptr, 10);
        // The number is the whole argument, every byte of it.
        if (eptr != args[i] + sdslen(args[i]) || eptr == args[i] || errno != 0 || val < -2000 || val > 2000) {
            if (err) *err = "Invalid oom-score-adj-values, elements must be between -2000 and 2000.";
            return C_ERR;
        }
        values[i] = (int)val;
    }

    // Warn when the values are not ascending: a non-privileged process may
    // not be able to lower its score again.
    for (i = 1; i < CONFIG_OOM_COUNT; i++) {
        // Equal neighbours are fine. 0 200 800 passes quietly, while 0 800 200 warns at the third
        // element. One warning is enough, so the loop stops, and the values are still accepted.
        if (values[i] < values[i - 1]) {
            serverLog(LL_WARNING,
                      "The oom-score-adj-values configuration may not work for non-privileged processes! "
                      "Please consult the documentation.");
            break;
        }
    }

    // Kept so that a failed apply can put back all the elements, not just the one that caused
    // trouble.
    int old_values[CONFIG_OOM_COUNT];
    for (i = 0; i < CONFIG_OOM_COUNT; i++) {
        old_values[i] = server.oom_score_adj_values[i];
        server.oom_score_adj_values[i] = values[i];
    }
    if (!apply) return C_OK;

    // The new values must already be in server state at this point, as the call is not given them.
    // When it fails, the old ones are copied back and the caller sees no change.
    if (setOOMScoreAdj(-1) == C_ERR) {
        if (err) *err = "Failed to apply oom-score-adj-values configuration, check server logs.";
        for (i = 0; i < CONFIG_OOM_COUNT; i++) server.oom_score_adj_values[i] = old_values[i];
        return C_ERR;
    }
    return C_OK;
}

// ---------------------------------------------------------------------------
// Typed behaviour: booleans.

static void boolConfigInit(typeData data) { *data.yesno.config = data.yesno.default_value; }

// Shows the sequence that the other setters follow too: parse, validate, store, run the apply
// callback, and undo the store if the callback refuses. It returns 1 on success and 0 with *err
// set. err must not be NULL, because the parse failure writes to it directly.
static int boolConfigSet(typeData data, sds value, int update, const char **err) {
    int yn = yesnotoi(value);
    if (yn == -1) {
        *err = "argument must be 'yes' or 'no'";
        return 0;
    }
    // Validation does not depend on update, so a value read at start-up has to pass the same test
    // as one set at run time. Nothing has been stored yet, so refusal needs no undo.
    if (data.yesno.is_valid_fn && !data.yesno.is_valid_fn(yn, err)) return 0;
    int prev = *data.yesno.config;
    *data.yesno.config = yn;
    // The callback runs after the store, so it can read the new value from server state; several
    // callbacks below ignore their arguments and depend on that. With update 0 it is skipped.
    if (update && data.yesno.update_fn && !data.yesno.update_fn(yn, prev, err)) {
        *data.yesno.config = prev;
        return 0;
    }
    return 1;
}

// Strings.

static void stringConfigInit(typeData data) {
    *data.string.config =
        (data.string.convert_empty_to_null && data.string.default_value && !data.string.default_value[0])
            ? NULL
            : (data.string.default_value ? zstrdup(data.string.default_value) : NULL);
}

// The option owns a heap copy of the text, so the caller keeps ownership of value. Exactly one of
// the old and new strings survives the call: the new one on success, the old one on refusal.
static int stringConfigSet(typeData data, sds value, int update, const char **err) {
    if (data.string.is_valid_fn && !data.string.is_valid_fn(value, err)) return 0;
    // The old string is held back rather than freed at once, since the callback receives it and a
    // refusal must restore it.
    char *prev = *data.string.config;
    // For options that treat empty as unset, "" is stored as NULL. Code that reads such a field
    // must be ready for NULL; getConfigValueAsSds turns it back into an empty text.
    if (data.string.convert_empty_to_null && !value[0]) {
        *data.string.config = NULL;
    } else {
        *data.string.config = zstrdup(value);
    }
    if (update && data.string.update_fn && !data.string.update_fn(*data.string.config, prev, err)) {
        // On refusal the new copy is dropped and the old pointer returns to the field, so prev
        // must not be freed on this path.
        zfree(*data.string.config);
        *data.string.config = prev;
        return 0;
    }
    // Only here is the old string no longer needed: the callback has accepted the new one, or was
    // not run.
    zfree(prev);
    return 1;
}

// sds values.

static void sdsConfigInit(typeData data) {
    *data.sds.config =
        (data.sds.convert_empty_to_null && data.sds.default_value && !data.sds.default_value[0])
            ? NULL
            : (data.sds.default_value ? sdsnew(data.sds.default_value) : NULL);
}

// Has the same ownership rules as stringConfigSet, but the copy goes by stored length, so a value
// with a NUL byte inside is kept whole.
static int sdsConfigSet(typeData data, sds value, int update, const char **err) {
    if (data.sds.is_valid_fn && !data.sds.is_valid_fn(value, err)) return 0;
    sds prev = *data.sds.config;
    // Emptiness is judged by length and not by the first byte, so a value that merely starts with
    // a NUL byte does not count as empty.
    if (data.sds.convert_empty_to_null && sdslen(value) == 0) {
        *data.sds.config = NULL;
    } else {
        *data.sds.config = sdsdup(value);
    }
    if (update && data.sds.update_fn && !data.sds.update_fn(*data.sds.config, prev, err)) {
        sdsfree(*data.sds.config);
        *data.sds.config = prev;
        return 0;
    }
    sdsfree(prev);
    return 1;
}

// Enums.

static void enumConfigInit(typeData data) { *data.enumd.config = data.enumd.default_value; }

// Turns the name into its value by the option's own table, ignoring case. The number is what gets
// stored, validated and passed to the callback.
static int enumConfigSet(typeData data, sds value, int update, const char **err) {
    int enumval = configEnumGetValue(data.enumd.enum_value, value);
    if (enumval == INT_MIN) {
        // The list of choices is built from the table, so a new row shows up in the message by
        // itself. For aof_fsync_enum it ends in "everysec, always, no".
        sds enumerr = sdsnew("argument must be one of the following: ");
        configEnum *enumNode = data.enumd.enum_value;
        while (enumNode->name != NULL) {
            enumerr = sdscatlen(enumerr, enumNode->name, strlen(enumNode->name));
            enumerr = sdscatlen(enumerr, ", ", 2);
            enumNode++;
        }
        // Index -1 is the last byte, so an end of -3 cuts exactly two.
        sdsrange(enumerr, 0, -3); // drop the last ", "
        // The message has to outlive enumerr, which is freed below, so it moves to the static
        // buffer. strncpy leaves no terminator when the text fills the buffer, hence the explicit
        // one on the next line.
        strncpy(loadbuf, enumerr, sizeof(loadbuf));
        loadbuf[sizeof(loadbuf) - 1] = '\0';
        sdsfree(enumerr);
        *err = loadbuf;
        return 0;
    }
    if (data.enumd.is_valid_fn && !data.enumd.is_valid_fn(enumval, err)) return 0;
    int prev = *data.enumd.config;
    *data.enumd.config = enumval;
    if (update && data.enumd.update_fn && !data.enumd.update_fn(enumval, prev, err)) {
        *data.enumd.config = prev;
        return 0;
    }
    return 1;
}

// Numbers.

static int isUnsignedNumeric(numericType t) {
    return t == NUMERIC_TYPE_UINT || t == NUMERIC_TYPE_ULONG_LONG || t == NUMERIC_TYPE_SIZE_T;
}

// The type tag selects which pointer of the union is valid, and so the width of the write. Using
// another member could overwrite the neighbouring fields of the server state. The casts do not
// check the range; numericConfigSet does that beforehand.
static void setNumericValue(typeData data, long long val) {
    switch (data.numeric.numeric_type) {
        case NUMERIC_TYPE_INT: *data.numeric.config.i = (int)val; break;
        case NUMERIC_TYPE_UINT: *data.numeric.config.ui = (unsigned int)val; break;
        case NUMERIC_TYPE_LONG: *data.numeric.config.l = (long)val; break;
        case NUMERIC_TYPE_ULONG: *data.numeric.config.ul = (unsigned long)val; break;
        case NUMERIC_TYPE_LONG_LONG: *data.numeric.config.ll = val; break;
        case NUMERIC_TYPE_ULONG_LONG: *data.numeric.config.ull = (unsigned long long)val; break;
        case NUMERIC_TYPE_SIZE_T: *data.numeric.config.st = (size_t)val; break;
        case NUMERIC_TYPE_SSIZE_T: *data.numeric.config.sst = (ssize_t)val; break;
        case NUMERIC_TYPE_OFF_T: *data.numeric.config.ot = (off_t)val; break;
        case NUMERIC_TYPE_TIME_T: *data.numeric.config.tt = (time_t)val; break;
    }
}

// Every type travels as long long. An unsigned 64-bit value above LLONG_MAX comes out negative
// here, but its bits are intact, and casting back to unsigned restores it.
static long long getNumericValue(typeData data) {
    switch (data.numeric.numeric_type) {
        case NUMERIC_TYPE_INT: return *data.numeric.config.i;
        case NUMERIC_TYPE_UINT: return *data.numeric.config.ui;
        case NUMERIC_TYPE_LONG: return *data.numeric.config.l;
        case NUMERIC_TYPE_ULONG: return (long long)*data.numeric.config.ul;
        case NUMERIC_TYPE_LONG_LONG: return *data.numeric.config.ll;
        case NUMERIC_TYPE_ULONG_LONG: return (long long)*data.numeric.config.ull;
        case NUMERIC_TYPE_SIZE_T: return (long long)*data.numeric.config.st;
        case NUMERIC_TYPE_SSIZE_T: return *data.numeric.config.sst;
        case NUMERIC_TYPE_OFF_T: return *data.numeric.config.ot;
        case NUMERIC_TYPE_TIME_T: return *data.numeric.config.tt;
    }
    return 0;
}

// The default is written as it stands, without the bounds check or the validation callback, so the
// table row itself must hold a sensible value.
static void numericConfigInit(typeData data) { setNumericValue(data, data.numeric.default_value); }

// Bounds are inclusive at both ends. The limits sit in the table as long long, so unsigned types
// are compared after a cast back, and a limit above LLONG_MAX regains its true size.
static int numericBoundaryCheck(typeData data, long long ll, const char **err) {
    if (isUnsignedNumeric(data.numeric.numeric_type)) {
        // A negative input becomes a very large number. With bounds 0 to 100, -1 turns into
        // 18446744073709551615 and fails the upper test.
        unsigned long long ull = (unsigned long long)ll;
        unsigned long long upper = (unsigned long long)data.numeric.upper_bound;
        unsigned long long lower = (unsigned long long)data.numeric.lower_bound;
        // Keeps a wide table limit from letting through a number the field cannot hold. Without
        // the cap, 4294967296 could pass and then be stored as 0 in a 32-bit unsigned int.
        if (data.numeric.numeric_type == NUMERIC_TYPE_UINT && upper > UINT_MAX) upper = UINT_MAX;
        if (ull > upper || ull < lower) {
            snprintf(loadbuf, sizeof(loadbuf), "argument must be between %llu and %llu inclusive", lower,
                     upper);
            *err = loadbuf;
            return 0;
        }
    } else {
        if (ll > data.numeric.upper_bound || ll < data.numeric.lower_bound) {
            snprintf(loadbuf, sizeof(loadbuf), "argument must be between %lld and %lld inclusive",
                     data.numeric.lower_bound, data.numeric.upper_bound);
            *err = loadbuf;
            return 0;
        }
    }
    return 1;
}

int parseWholeLongLong(const char *s, long long *out) { return string2ll(s, strlen(s), out); }

// Memory values: what memtoll accepts, not negative.
int parseMemoryValue(const char *value, long long *out) {
    int memerr;
    long long ll = memtoll(value, &memerr);
    // *out is written only on success, so a caller's variable keeps its old content after a
    // failure.
    if (memerr || ll < 0) return 0;
    *out = ll;
    return 1;
}

// parseClientBufferLimits casts the seconds to time_t without a range check. On a platform with a
// narrower time_t the build stops here instead of the value being cut.
static_assert(sizeof(time_t) >= sizeof(long long), "soft seconds hold every whole number the parser reads");

// All three numbers go into locals first and reach the record only when every test has passed.
// "256mb", "64mb" and "60" give 268435456, 67108864 and 60.
const char *parseClientBufferLimits(const char *hard, const char *soft, const char *seconds,
                                    clientBufferLimitsConfig *out) {
    long long hard_bytes, soft_bytes, soft_seconds;
    if (!parseMemoryValue(hard, &hard_bytes) || !parseMemoryValue(soft, &soft_bytes) ||
        !parseWholeLongLong(seconds, &soft_seconds))
        return "Invalid client-output-buffer-limit value: the limits must be memory values and the soft "
               "seconds an integer";
    // Only the seconds need this test: parseMemoryValue already refuses negative byte counts, and
    // those get the first message.
    if (soft_seconds < 0) return "Negative number of seconds in soft limit is invalid";
    out->hard_limit_bytes = (unsigned long long)hard_bytes;
    out->soft_limit_bytes = (unsigned long long)soft_bytes;
    out->soft_limit_seconds = (time_t)soft_seconds;
    return NULL;
}

// Memory options accept a unit, so "1gb" reads as 1073741824, while a plain number option refuses
// the same text. Memory options can therefore never be set to a negative number.
static int numericParseString(typeData data, sds value, const char **err, long long *res) {
    if (data.numeric.is_memory) {
        if (!parseMemoryValue(value, res)) {
            *err = "argument must be a memory value";
            return 0;
        }
        return 1;
    }
    if (!string2ll(value, sdslen(value), res)) {
        *err = "argument couldn't be parsed into an integer";
        return 0;
    }
    return 1;
}

// Order matters: the bounds check comes before the option's own validation, so is_valid_fn only
// sees numbers in range, and both come before the narrowing store.
static int numericConfigSet(typeData data, sds value, int update, const char **err) {
    long long ll, prev = 0;
    if (!numericParseString(data, value, err, &ll)) return 0;
    if (!numericBoundaryCheck(data, ll, err)) return 0;
    if (data.numeric.is_valid_fn && !data.numeric.is_valid_fn(ll, err)) return 0;
    // Read before the store overwrites it; the callback compares against it and a refusal writes
    // it back.
    prev = getNumericValue(data);
    setNumericValue(data, ll);
    if (update && data.numeric.update_fn && !data.numeric.update_fn(ll, prev, err)) {
        setNumericValue(data, prev);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Numeric values for CONFIG GET and CONFIG REWRITE (configrewrite.cpp).

long long configNumericValue(typeData data) { return getNumericValue(data); }
int configNumericIsUnsigned(typeData data) { return isUnsignedNumeric(data.numeric.numeric_type); }

// ---------------------------------------------------------------------------
// Values as text.

sds getConfigValueAsSds(standardConfig *config) {
    // Records carry no type tag, so the type is recognised by its init function. Anything that
    // matches none of the four tests is taken as numeric, so a new option type needs its own
    // branch before that point. The caller owns the returned string.
    typeData data = config->data;
    if (config->interface.init == boolConfigInit) return sdsnew(*data.yesno.config ? "yes" : "no");
    if (config->interface.init == stringConfigInit)
        return sdsnew(*data.string.config ? *data.string.config : "");
    if (config->interface.init == sdsConfigInit)
        return *data.sds.config ? sdsdup(*data.sds.config) : sdsempty();
    if (config->interface.init == enumConfigInit)
        return sdsnew(configEnumGetNameOrUnknown(data.enumd.enum_value, *data.enumd.config));
    // Unsigned types are cast back before printing. A size_t with all bits set arrives here as -1
    // and is shown as 18446744073709551615 on a 64-bit platform.
    long long v = getNumericValue(data);
    if (isUnsignedNumeric(data.numeric.numeric_type))
        return sdscatprintf(sdsempty(), "%llu", (unsigned long long)v);
    return sdsfromlonglong(v);
}

// ---------------------------------------------------------------------------
// Validation and apply callbacks.

static int isValidActiveDefrag(int val, const char **err) {
    // Refuses "yes" unconditionally and lets "no" through, so a configuration that spells out the
    // disabled state still loads.
    if (val) {
        *err =
            "Active defragmentation cannot be enabled: it requires a Keldo server compiled with a modified "
            "Jemalloc like the one shipped by default with the Keldo source distribution";
        return 0;
    }
    return 1;
}

static int isValidKSFfilename(char *val, const char **err) {
    if (!pathIsBaseName(val)) {
        *err = "dbfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

static int isValidAOFfilename(char *val, const char **err) {
    if (!pathIsBaseName(val)) {
        *err = "appendfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

static int isValidProcTitleTemplate(char *val, const char **err) {
    if (!validateProcTitleTemplate(val)) {
        *err = "template format is invalid or contains unknown variables";
        return 0;
    }
    return 1;
}

static int updateProcTitleTemplate(char *val, char *prev, const char **err) {
    // No template is passed, because stringConfigSet has stored the new one before calling this.
    // If the title cannot be set, the setter restores the earlier template.
    if (keldoSetProcTitle(NULL) != C_OK) {
        *err = "failed to set process title";
        return 0;
    }
    return 1;
}

static int updateJemallocBgThread(int val, int prev, const char **err) {
    set_jemalloc_bg_thread(val);
    return 1;
}

static int updateAppendonly(int val, int prev, const char **err) {
    // Compares the wanted value with the actual AOF state rather than with prev, so repeating the
    // current setting neither stops nor restarts anything. If starting fails, boolConfigSet puts
    // the old value back.
    if (!val && server.aof_state != AOF_OFF) {
        stopAppendOnly();
    } else if (val && server.aof_state == AOF_OFF) {
        if (startAppendOnly() == C_ERR) {
            *err = "Unable to turn on AOF. Check server logs.";
            return 0;
        }
    }
    return 1;
}

static int updateSighandlerEnabled(int val, int prev, const char **err) {
    if (val)
        setupSignalHandlers();
    else
        removeSigSegvHandlers();
    return 1;
}

static int updateRequirePass(sds val, sds prev, const char **err) {
    // Receives the copy that the option now owns, not the text the caller passed in.
    ACLUpdateDefaultUserPassword(val);
    return 1;
}

static int updateOOMScoreAdj(int val, int prev, const char **err) {
    // Choosing "no" makes no call here, so that change cannot fail. For the other modes a failure
    // makes enumConfigSet restore the previous mode.
    if (val != OOM_SCORE_ADJ_NO && setOOMScoreAdj(-1) == C_ERR) {
        *err = "Failed to set current oom_score_adj. Check server logs.";
        return 0;
    }
    return 1;
}

static int updatePort(long long val, long long prev, const char **err) {
    // An unchanged port is skipped, so the listening sockets are left alone. On failure
    // numericConfigSet writes the old port back.
    if (val != prev && changeListenPort((int)val, &server.ipfd, acceptTcpHandler) == C_ERR) {
        *err = "Unable to listen on this port. Check server logs.";
        return 0;
    }
    return 1;
}

static int updateHZ(long long val, long long prev, const char **err) {
    // Out-of-range values are clamped here instead of refused. Since this runs after the setter's
    // store, the clamped number written to config_hz is the one that stays, and hz follows it.
    if (val < CONFIG_MIN_HZ) val = CONFIG_MIN_HZ;
    if (val > CONFIG_MAX_HZ) val = CONFIG_MAX_HZ;
    server.config_hz = (int)val;
    server.hz = server.config_hz;
    return 1;
}

static int updateGoodSlaves(long long val, long long prev, const char **err) {
    // The count is worked out again from server state, which already holds the new setting, so
    // neither argument is needed.
    refreshGoodSlavesCount();
    return 1;
}

static int updateMaxclients(long long val, long long prev, const char **err) {
    // Only a raise needs more descriptors and a larger event loop; lowering the limit is accepted
    // without further work.
    if (val > prev) {
        adjustOpenFilesLimit();
        // adjustOpenFilesLimit may reduce server.maxclients to what the system allows, so a
        // mismatch means the request could not be met. Going from 10000 to 50000 where only 20000
        // fit, the message suggests 20000 and the limit returns to 10000.
        if (server.maxclients != val) {
            // Static because *err is read after this function has returned.
            static char msg[128];
            snprintf(
                msg, sizeof(msg),
                "The operating system is not able to handle the specified number of clients, try with %d",
                server.maxclients);
            *err = msg;
            if (server.maxclients > prev) {
                // The old limit must be back in place before the second call, which works from
                // server.maxclients.
                server.maxclients = (unsigned int)prev;
                adjustOpenFilesLimit();
            }
            return 0;
        }
        // The event loop needs room for CONFIG_FDSET_INCR descriptors beyond the clients. It is
        // resized only when too small, and if that fails the setter restores the old limit.
        if ((unsigned int)aeGetSetSize(server.el) < server.maxclients + CONFIG_FDSET_INCR) {
            if (aeResizeSetSize(server.el, server.maxclients + CONFIG_FDSET_INCR) == AE_ERR) {
                *err =
                    "The event loop API used by Keldo is not able to handle the specified number of clients";
                return 0;
            }
        }
    }
    return 1;
}

static int updateReplBacklogSize(long long val, long long prev, const char **err) {
    // The setter has already stored the new size, so the old one is put back first.
    // resizeReplicationBacklog then starts from the old size and receives the new one as its
    // argument.
    server.repl_backlog_size = prev;
    resizeReplicationBacklog(val);
    return 1;
}

static int updateMaxmemory(long long val, long long prev, const char **err) {
    // Warns when below the current usage and evicts at once (evict.cpp).
    maxmemoryLimitChanged((unsigned long long)val);
    return 1;
}

// ---------------------------------------------------------------------------
// The option table.

#define ALLOW_EMPTY_STRING 0
// One of these two names is passed as empty_to_null for string and sds options, and decides
// whether "" is stored as an empty text or as NULL.
#define EMPTY_STRING_IS_NULL 1
#define INTEGER_CONFIG 0
#define MEMORY_CONFIG 1

// The braces follow the field order of standardConfig, and the four functions follow
// typeInterface, so reordering either struct means changing these macros. config_addr is given as
// the plain field; the macro takes its address.
#define createBoolConfig(name, alias, flags, config_addr, default, is_valid, update)                         \
    {                                                                                                        \
        name, alias, flags, {boolConfigInit, boolConfigSet, boolConfigGet, boolConfigRewrite}, {             \
            .yesno = { &(config_addr), default, is_valid, update }                                           \
        }                                                                                                    \
    }

// empty_to_null comes before the callbacks in the argument list but last in the record, so the
// initialiser deliberately uses a different order.
#define createStringConfig(name, alias, flags, config_addr, default, empty_to_null, is_valid, update)        \
    {                                                                                                        \
        name, alias, flags, {stringConfigInit, stringConfigSet, stringConfigGet, stringConfigRewrite}, {     \
            .string = { &(config_addr), default, is_valid, update, empty_to_null }                           \
        }                                                                                                    \
    }

#define createSDSConfig(name, alias, flags, config_addr, default, empty_to_null, is_valid, update)           \
    {                                                                                                        \
        name, alias, flags, {sdsConfigInit, sdsConfigSet, sdsConfigGet, sdsConfigRewrite}, {                 \
            .sds = { &(config_addr), default, is_valid, update, empty_to_null }                              \
        }                                                                                                    \
    }

#define createEnumConfig(name, alias, flags, enum_table, config_addr, default, is_valid, update)             \
    {                                                                                                        \
        name, alias, flags, {enumConfigInit, enumConfigSet, enumConfigGet, enumConfigRewrite}, {             \
            .enumd = { &(config_addr), enum_table, default, is_valid, update }                               \
        }                                                                                                    \
    }

// type and member must name the same C type: member decides which union pointer is filled, type
// decides which one is later used. Limits and default are cast to long long, so a very large
// unsigned limit is stored as a negative number and cast back in numericBoundaryCheck.
#define createNumericConfig(name, alias, flags, type, member, config_addr, memory, lower, upper, default,    \
                            is_valid, update)                                                                \
    {                                                                                                        \
        name, alias, flags, {numericConfigInit, numericConfigSet, numericConfigGet, numericConfigRewrite}, { \
            .numeric = {                                                                                     \
                {.member = &(config_addr)},                                                                  \
                memory,                                                                                      \
                type,                                                                                        \
                (long long)(lower),                                                                          \
                (long long)(upper),                                                                          \
                (long long)(default),                                                                        \
                is_valid,                                                                                    \
                update                                                                                       \
            }                                                                                                \
        }                                                                                                    \
    }

// The rows come from the included table. The closing row with a NULL name must stay last, because
// it is the only thing that stops the loops below.
standardConfig configs[] = {
#include "server/config/config_table.inc"
    {NULL, NULL, 0, {NULL, NULL, NULL, NULL}, {.yesno = {NULL, 0, NULL, NULL}}},
};

// Calls each option's init function, which overwrites the field without freeing what was there. It
// therefore belongs before any value is set, and no validation or apply callback runs.
void initConfigValues(void) {
    for (standardConfig *config = configs; config->name != NULL; config++)
        config->interface.init(config->data);
}

// Scans linearly and tests the name and then the alias of each row. If a text matched two rows,
// the earlier one would win, so names and aliases must be unique across the table.
standardConfig *lookupConfig(const char *name) {
    for (standardConfig *config = configs; config->name != NULL; config++) {
        if (!strcasecmp(config->name, name) || (config->alias && !strcasecmp(config->alias, name)))
            return config;
    }
    return NULL;
}
