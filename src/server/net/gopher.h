#pragma once
// Gopher: with gopher-enabled on, a one-word inline request starting with
// "/" (or an empty line) is a Gopher selector, answered with the raw value of
// the string key of that name.

#include "server/objects/object.h"

// 1 when a request of the client may be taken for a Gopher request: only an
// ordinary client (not our master, whose keep-alive newlines look like
// empty requests, a replica, a monitor or a subscriber) that needs no
// authentication.
int gopherClientMayRequest(client *c);
// Answers the Gopher request in the client's argv: a key the client's user
// may not read is answered as a missing one. The caller resets the
// client and closes it once the answer is written.
void processGopherRequest(client *c);
// Appends one Gopher menu line "<type><descr>\t<selector>\t<host>\t<port>\r\n"
// as raw bytes; a NULL selector or host is written "(NULL)".
void addReplyGopherItem(client *c, const char *type, const char *descr, const char *selector,
                        const char *hostname, int port);
