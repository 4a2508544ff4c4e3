#pragma once
// The ACL log: refused commands, keys and channels and failed
// authentications, newest first, at most acllog-max-len entries. A refusal
// like one of the 10 newest entries within a minute of it (same reason,
// context, whole object and whole user name) is merged into that entry
// instead of adding one.
//
// Main thread only.

#include <cstdint>

#include "foundation/sds.h"
#include "server/acl/acl.h"

struct list;

// Contexts of a refusal.
#define ACL_LOG_CTX_TOPLEVEL 0
#define ACL_LOG_CTX_LUA 1
#define ACL_LOG_CTX_MULTI 2

// Entries within this many milliseconds of each other may merge.
#define ACL_LOG_GROUPING_MAX_TIME_DELTA 60000
// How many of the newest entries a new refusal is compared with.
#define ACL_LOG_GROUPING_MAX_ENTRIES 10
// What an entry keeps of a refusal, whatever the request: the object and
// the user name at most ACL_LOG_MAX_FIELD_LEN bytes, the client description
// at most ACL_LOG_MAX_CINFO_LEN; a longer text keeps that many bytes
// followed by "... (N more bytes)" (sdscatcut). So the whole log stays
// within about acllog-max-len x 1.5 KB, and a refused request never makes
// the server keep its arguments. Two cut texts alike in what is kept may
// differ further on: an entry also keeps a hash of each whole text it cut,
// so that only equal refusals merge.
#define ACL_LOG_MAX_FIELD_LEN 128
#define ACL_LOG_MAX_CINFO_LEN 1024

typedef struct ACLLogEntry {
    long long count;        // refusals merged into this entry
    int reason;             // ACL_DENIED_CMD, _KEY, _AUTH or _CHANNEL
    int context;            // ACL_LOG_CTX_*
    sds object;             // the command name, the key or channel, or the AUTH name (cut)
    sds username;           // the name tried for AUTH, else the client's user (cut)
    uint64_t object_hash;   // hash of the whole object when it was cut, else 0
    uint64_t username_hash; // the same for the user name
    long long ctime;        // unix milliseconds of the latest refusal
    sds cinfo;              // the client's CLIENT LIST line (the caller's for scripts; cut)
} ACLLogEntry;

// The log, newest first (values: ACLLogEntry).
extern struct list *ACLLog;

// addACLLogEntry (acl.h) records a refusal: reason ACL_DENIED_*, argpos the
// refused key or channel argument, username the name tried by AUTH (NULL
// otherwise; borrowed).
// 1 when b may be merged into a: same reason, context, object and user
// (whole texts: kept bytes and hashes), at most
// ACL_LOG_GROUPING_MAX_TIME_DELTA ms apart.
int ACLLogMatchEntry(ACLLogEntry *a, ACLLogEntry *b);
void ACLFreeLogEntry(void *le);
// Frees every entry.
void ACLResetLog(void);
// ACL LOG [<count> | RESET].
void ACLLogCommand(client *c);
