#pragma once
// A client record without a connection whose replies stay in its buffers,
// so unit tests can read exactly what a function replied; and the server
// state that creating, linking, replying to and freeing clients touches.

#include <string>

#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/io/connection.h"
#include "foundation/rax.h"
#include "server/net/networking.h"
#include "server/objects/sharedobjects.h"

namespace keldotest {

// Once per process: shared objects, an event loop, the client lists and
// index, the error table and the default buffer limits.
inline void initClientServer() {
    static bool done = false;
    if (done) return;
    done = true;
    server.hz = CONFIG_DEFAULT_HZ;
    server.verbosity = LL_WARNING;
    server.logfile = (char *)"";
    createSharedObjects();
    server.el = aeCreateEventLoop(1024);
    connSetEventLoop(server.el);
    server.clients = listCreate();
    server.clients_index = raxNew();
    server.clients_to_close = listCreate();
    server.clients_pending_write = listCreate();
    server.clients_pending_read = listCreate();
    server.unblocked_clients = listCreate();
    server.slaves = listCreate();
    server.monitors = listCreate();
    server.tracking_pending_keys = listCreate();
    server.errors = raxNew();
    server.client_max_querybuf_len = 1024ULL * 1024 * 1024;
    server.proto_max_bulk_len = 512LL * 1024 * 1024;
    server.io_threads_num = 1;
    for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++)
        server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
}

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
