#pragma once
// Gopher: with gopher-enabled on, a one-word inline request starting with
// "/" (or an empty line) is a Gopher selector, answered with the raw value of
// the string key of that name.

#include "server/objects/object.h"

// Answers the Gopher request in the client's argv. The caller resets the
// client and closes it once the answer is written.
void processGopherRequest(client *c);
// Appends one Gopher menu line "<type><descr>\t<selector>\t<host>\t<port>\r\n"
// as raw bytes; a NULL selector or host is written "(NULL)".
void addReplyGopherItem(client *c, const char *type, const char *descr, const char *selector,
                        const char *hostname, int port);
