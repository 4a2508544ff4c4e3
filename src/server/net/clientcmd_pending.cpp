// CLIENT, HELLO, RESET and client pause are not built yet: those commands
// answer "not available yet" (command_stubs.cpp), so nothing pauses clients
// and the pause state is only read. The CLIENT code replaces this file.

#include "server/net/clientcmd.h"

#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/process/server.h"

// The start of the CLIENT LIST line: id, peer and local address.
sds catClientInfoString(sds s, client *c) {
    return sdscatfmt(s, "id=%U addr=%s laddr=%s", (unsigned long long)c->id,
                     c->conn ? getClientPeerId(c) : "", c->conn ? getClientLocalAddress(c) : "");
}

int checkClientPauseTimeoutAndReturnIfPaused(void) { return server.client_pause_type != CLIENT_PAUSE_OFF; }
