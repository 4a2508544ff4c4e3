#pragma once
// The command handlers that sentinel mode brings itself.

#include "server/net/client.h"

// SENTINEL <subcommand> ...
void sentinelCommand(client *c);
// PUBLISH channel message: only hello messages are accepted.
void sentinelPublishCommand(client *c);
// INFO [section]: the server sections and the sentinel section.
void sentinelInfoCommand(client *c);
// ROLE: "sentinel" and the names of the monitored masters.
void sentinelRoleCommand(client *c);
