#pragma once
// The child of a forked debugging session (SCRIPT DEBUG YES).
//
// The child runs one script on its own copy of the server's memory and
// talks to the debugging client only. It inherits the whole server: the
// files and their descriptors, the readiness instance of the event loop,
// the pipes of the server's children and their pids, the connections to
// clients, replicas and cluster nodes. None of that is its own.
//
// So, in the child:
// - right after the fork, ldbChildDetach lets go of what a second process
//   holding it would disturb (below);
// - the sinks that would reach outside check inLdbChild(): an implicit
//   effect (the snapshot a FLUSHALL writes, a nodes-file save, a bus
//   message, an AOF write, a file removal, a connection to a master) is
//   skipped silently;
// - a command whose whole point is to reach outside (MIGRATE, CLUSTER
//   SAVECONFIG, MEET, REPLICATE, FAILOVER) replies LDB_CHILD_ERR, and a
//   module's cluster message fails;
// - nothing forks (keldoFork fails) and no events are served.
//
// The child writes to its own connection and its log lines go to the
// server's log. Replies and stream records it buffers for other clients and
// replicas are never sent: it runs no event loop, and their connections are
// no longer open in it.

#include "server/process/server.h"

// True in the child of a forked debugging session. A check of one int:
// cheap enough for any path.
static inline int inLdbChild(void) { return server.in_fork_child == CHILD_TYPE_LDB; }

// The error reply of a command that would reach outside the child (the
// reply functions put "-ERR " before it).
#define LDB_CHILD_ERR                                                                                        \
    "not allowed in a forked debugging session: it would reach outside the session's copy of the "           \
    "server (SCRIPT DEBUG SYNC runs in the server itself)"

// In the child, right after the fork, before anything else touches the
// event loop; own_fd is the debugging client's connection. Gives the event
// loop an empty readiness instance of its own (the inherited one is the
// server's), forgets the server's children (their pids, the child-info
// pipe, the snapshot transfer and AOF rewrite pipes and buffer), gives the
// modules' wake-up pipe a private replacement, lets go of the server's
// connections but own_fd (their numbers then name /dev/null) and of the
// cluster nodes file's lock. Never fails: what cannot be replaced is closed.
void ldbChildDetach(int own_fd);
