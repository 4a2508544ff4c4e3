// Client classes and the accept handlers of the listeners.
//
// Until client connections are served, an accepted connection is closed at
// once: the listeners exist and accept, but no request is read.

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "foundation/anet.h"
#include "server/listeners.h"
#include "server/networking.h"

// Maps client class names to CLIENT_TYPE numbers and back, and drains the accept queues of the
// listening sockets. The two lookups are inverse, except that "replica" comes back as "slave". The
// TCP and Unix handlers accept in a loop, share server.neterr for the error text and close each
// descriptor right after logging it; the TLS handler reuses the TCP one.
int getClientTypeByName(const char *name) {
    if (!strcasecmp(name, "normal")) return CLIENT_TYPE_NORMAL;
    if (!strcasecmp(name, "slave")) return CLIENT_TYPE_SLAVE;
    if (!strcasecmp(name, "replica")) return CLIENT_TYPE_SLAVE;
    if (!strcasecmp(name, "pubsub")) return CLIENT_TYPE_PUBSUB;
    if (!strcasecmp(name, "master")) return CLIENT_TYPE_MASTER;
    return -1;
}

const char *getClientTypeName(int klass) {
    switch (klass) {
    case CLIENT_TYPE_NORMAL: return "normal";
    case CLIENT_TYPE_SLAVE: return "slave";
    case CLIENT_TYPE_PUBSUB: return "pubsub";
    case CLIENT_TYPE_MASTER: return "master";
    default: return NULL;
    }
}

// Bounds one handler call, so that a flood of connections cannot keep the event loop from its
// other work.
#define MAX_ACCEPTS_PER_CALL 1000

void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    int cport, cfd, max = MAX_ACCEPTS_PER_CALL;
    char cip[NET_IP_STR_LEN];
    while (max--) {
        cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            // EWOULDBLOCK is the normal way out: the queue is empty. Other errors are logged and
            // end the call too.
            if (errno != EWOULDBLOCK) serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            return;
        }
        serverLog(LL_VERBOSE, "Accepted %s:%d", cip, cport);
        close(cfd);
    }
}

void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    acceptTcpHandler(el, fd, privdata, mask);
}

void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    int cfd, max = MAX_ACCEPTS_PER_CALL;
    while (max--) {
        cfd = anetUnixAccept(server.neterr, fd);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK) serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            return;
        }
        serverLog(LL_VERBOSE, "Accepted connection to %s", server.unixsocket);
        close(cfd);
    }
}
