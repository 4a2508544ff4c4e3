#pragma once
// Temporary stand-ins for command dispatch and access control, used by the
// client code until the real command table, dispatch and ACL users exist.
// This header and dispatch_stub.cpp are deleted then; their users include the
// dispatch and ACL headers instead.

#include <cstddef>
#include <cstdint>

#include "foundation/sds.h"
#include "server/client.h"

// The leading fields of an ACL user: its name and flag bits.
typedef struct user {
    sds name;
    uint64_t flags;
} user;

#define USER_FLAG_ENABLED (1 << 0)
#define USER_FLAG_DISABLED (1 << 1)
#define USER_FLAG_NOPASS (1 << 4)

// The leading field of a command record: its name.
struct keldoCommand {
    char *name;
};

// The user every client starts as.
extern user *DefaultUser;

// Runs the parsed command of c: PING, ECHO and QUIT are answered, anything
// else gets the unknown-command error. C_ERR after QUIT.
int processCommand(client *c);
// Counts one error reply under the code.
void incrementErrorCount(const char *fullerr, size_t namelen);
