#pragma once
// A client record without a connection whose replies stay in its buffers,
// so unit tests can read exactly what a function replied. The server state
// that creating, linking, replying to and freeing clients touches comes
// from keldotest::ServerTest (unit/server_fixture.h).

#include <string>

#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/io/connection.h"
#include "foundation/rax.h"
#include "server/net/networking.h"
#include "server/objects/sharedobjects.h"

namespace keldotest {

// The output of c so far: static buffer, then every reply block.
inline std::string replyOutput(client *c) {
    std::string out(c->buf, c->bufpos);
    for (listNode *ln = listFirst(c->reply); ln; ln = ln->next) {
        clientReplyBlock *b = (clientReplyBlock *)listNodeValue(ln);
        if (b) out.append(b->buf, b->used);
    }
    return out;
}

// Drops the output of c.
inline void replyClear(client *c) {
    c->bufpos = 0;
    listEmpty(c->reply);
    c->reply_bytes = 0;
    c->sentlen = 0;
}

// The last CRLF-terminated line of the output, CRLF included; "" when none.
inline std::string replyLastLine(client *c) {
    std::string out = replyOutput(c);
    if (out.size() < 2) return "";
    size_t end = out.size() - 2;
    size_t start = out.rfind("\r\n", end == 0 ? 0 : end - 1);
    start = (start == std::string::npos || start >= end) ? 0 : start + 2;
    return out.substr(start);
}

// One process-wide capturing client. It is a module-style fake client, so
// every reply form is accepted and error texts are kept on the client
// instead of going to the server's statistics.
inline client *replyClient() {
    static client *c = nullptr;
    if (c == nullptr) {
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
    }
    return c;
}

} // namespace keldotest
