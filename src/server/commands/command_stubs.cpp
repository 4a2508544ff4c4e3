// Handlers of commands whose subsystem is not built yet. Each answers
// "-ERR command '<name>' is not available yet" so a client learns at once
// that the command exists but cannot run. A subsystem that brings its
// handlers deletes its block here (the linker reports any it forgot).

#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/net/reply.h"

[[maybe_unused]] static void notAvailableYet(client *c) {
    addReplyErrorFormat(c, "command '%s' is not available yet", c->cmd ? c->cmd->name : "?");
}

#define NOT_AVAILABLE(handler)                                                                               \
    void handler(client *c) { notAvailableYet(c); }

// Strings and bit operations (types/t_string, types/bitops, types/hyperloglog, types/lcs).

// Persistence and replication.

// Modules.

// Cluster.

// Diagnostics.
