#pragma once
// The option table and the configuration file.
//
// Every tunable setting is one typed record of a static table: its name (and
// an older alias), flags, type, the field of the server state it drives, the
// default, bounds and optional validation and apply callbacks. The same table
// stores the defaults at start-up, reads the configuration text (file,
// standard input, command-line options) and serves run-time changes.
// Settings that are not one typed value (save points, bind addresses, ...)
// are special directives with parsers of their own.

#include "foundation/sds.h"
#include "server/process/server.h"

struct rewriteConfigState;

// Option flags.
#define MODIFIABLE_CONFIG 0
#define IMMUTABLE_CONFIG (1ULL << 0)
#define SENSITIVE_CONFIG (1ULL << 1)

// Enum name table entry; a table ends with a NULL name. Several names may
// share a value: the first one is the canonical name.
typedef struct configEnum {
    const char *name;
    const int val;
} configEnum;

typedef enum numericType {
    NUMERIC_TYPE_INT,
    NUMERIC_TYPE_UINT,
    NUMERIC_TYPE_LONG,
    NUMERIC_TYPE_ULONG,
    NUMERIC_TYPE_LONG_LONG,
    NUMERIC_TYPE_ULONG_LONG,
    NUMERIC_TYPE_SIZE_T,
    NUMERIC_TYPE_SSIZE_T,
    NUMERIC_TYPE_OFF_T,
    NUMERIC_TYPE_TIME_T,
} numericType;

typedef struct boolConfigData {
    int *config;
    int default_value;
    int (*is_valid_fn)(int val, const char **err);
    int (*update_fn)(int val, int prev, const char **err);
} boolConfigData;

typedef struct stringConfigData {
    char **config;
    const char *default_value;
    int (*is_valid_fn)(char *val, const char **err);
    int (*update_fn)(char *val, char *prev, const char **err);
    int convert_empty_to_null;
} stringConfigData;

typedef struct sdsConfigData {
    sds *config;
    const char *default_value;
    int (*is_valid_fn)(sds val, const char **err);
    int (*update_fn)(sds val, sds prev, const char **err);
    int convert_empty_to_null;
} sdsConfigData;

typedef struct enumConfigData {
    int *config;
    configEnum *enum_value;
    int default_value;
    int (*is_valid_fn)(int val, const char **err);
    int (*update_fn)(int val, int prev, const char **err);
} enumConfigData;

typedef struct numericConfigData {
    union {
        int *i;
        unsigned int *ui;
        long *l;
        unsigned long *ul;
        long long *ll;
        unsigned long long *ull;
        size_t *st;
        ssize_t *sst;
        off_t *ot;
        time_t *tt;
    } config;
    int is_memory;
    numericType numeric_type;
    long long lower_bound;
    long long upper_bound;
    long long default_value;
    int (*is_valid_fn)(long long val, const char **err);
    int (*update_fn)(long long val, long long prev, const char **err);
} numericConfigData;

typedef union typeData {
    boolConfigData yesno;
    stringConfigData string;
    sdsConfigData sds;
    enumConfigData enumd;
    numericConfigData numeric;
} typeData;

// Operations of one option type, in this order: store the default; parse
// and store a text value (update set for run-time changes, which run the
// apply callback); append the value to a client's reply; contribute the
// option's line to a configuration rewrite.
typedef struct typeInterface {
    void (*init)(typeData data);
    int (*set)(typeData data, sds value, int update, const char **err);
    void (*get)(client *c, typeData data);
    void (*rewrite)(typeData data, const char *name, struct rewriteConfigState *state);
} typeInterface;

typedef struct standardConfig {
    const char *name;
    const char *alias;
    const unsigned int flags;
    typeInterface interface;
    typeData data;
} standardConfig;

// The option table, ending with a NULL name.
extern standardConfig configs[];

// The enum tables.
extern configEnum maxmemory_policy_enum[];
extern configEnum syslog_facility_enum[];
extern configEnum loglevel_enum[];
extern configEnum supervised_mode_enum[];
extern configEnum aof_fsync_enum[];
extern configEnum repl_diskless_load_enum[];
extern configEnum oom_score_adj_enum[];
extern configEnum acl_pubsub_default_enum[];
extern configEnum sanitize_dump_payload_enum[];

// Stores the default of every option, in table order.
void initConfigValues(void);
// Finds an option by name or alias (case-insensitive); NULL when unknown.
standardConfig *lookupConfig(const char *name);
// The option's current value as text (as CONFIG GET shows it).
sds getConfigValueAsSds(standardConfig *config);

// 1 for "yes", 0 for "no" (case-insensitive), -1 otherwise.
int yesnotoi(char *s);
// INT_MIN when the name is unknown.
int configEnumGetValue(configEnum *ce, char *name);
// NULL when no name has the value.
const char *configEnumGetName(configEnum *ce, int val);
const char *configEnumGetNameOrUnknown(configEnum *ce, int val);
const char *evictPolicyToString(void);

void resetServerSaveParams(void);
void appendServerSaveParams(time_t seconds, int changes);
// The parts of a list value (save points, client-output-buffer-limit,
// oom-score-adj-values): the text split at single spaces over its whole
// length, binary-safe (an empty text has no part, two spaces in a row make
// an empty part). An array for sdsfreesplitres.
sds *splitConfigList(const char *text, size_t len, int *count);
// Save points as CONFIG SET, the configuration file and the command line
// take them, split by splitConfigList.
// 1 when the parts are a valid list (also when there is none): an even
// count of parts that are each entirely a base-10 number, seconds at least
// 1, changes between 0 and INT_MAX; else 0.
int saveParamsListIsValid(sds *v, int count);
// Appends every pair of the list. REQUIRES: saveParamsListIsValid(v, count).
void appendServerSaveParamsList(sds *v, int count);
void queueLoadModule(sds path, sds *argv, int argc);
int updateOOMScoreAdjValues(sds *args, const char **err, int apply);

// A memory value (units b, k, kb, m, mb, g, gb): 1 and the bytes, or 0 for
// an invalid text, a negative value or one beyond the 64-bit signed range.
int parseMemoryValue(const char *value, long long *out);
// A strict base-10 integer that is the whole text: 1 and the value, else 0.
int parseWholeLongLong(const char *s, long long *out);
// The three numbers of one client-output-buffer-limit class, read alike by
// the configuration file and CONFIG SET: hard and soft bytes as memory
// values, the soft seconds as a whole base-10 number, none negative. Every
// value the record holds is accepted, so whatever is set is rewritten in a
// form that loads. Returns NULL and fills *out, or the error text (and *out
// is left alone).
const char *parseClientBufferLimits(const char *hard, const char *soft, const char *seconds,
                                    clientBufferLimitsConfig *out);

// Builds the configuration text (the file, then standard input when asked,
// then the command-line options) and applies it. Any error is fatal.
void loadServerConfig(char *filename, char config_from_stdin, char *options);
// Applies a configuration text; any error prints the fatal report and exits 1.
void loadServerConfigFromString(char *config);
