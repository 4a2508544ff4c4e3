// Temporary command dispatch: just enough for the connection code to be
// exercised (PING, ECHO, QUIT), a default user whose password follows
// `requirepass`, and the error-code counters.

#include "server/dispatch_stub.h"

#include <cstring>
#include <strings.h>

#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "server/hooks.h"
#include "server/networking.h"
#include "server/sharedobjects.h"

// Carries a parsed request to its reply, with one shared user record behind DefaultUser.
// processCommand compares names without regard to case, answers QUIT first, and then refuses
// everything except AUTH while authRequired holds. A correct AUTH marks the client itself, whereas
// ACLUpdateDefaultUserPassword only switches the no-password flag on the shared record. Error
// counting is separate and lives in the server.errors tree.
static user defaultUserRecord = {NULL, USER_FLAG_ENABLED | USER_FLAG_NOPASS};
user *DefaultUser = &defaultUserRecord;

void ACLUpdateDefaultUserPassword(sds password) {
    if (password == NULL || sdslen(password) == 0)
        DefaultUser->flags |= USER_FLAG_NOPASS;
    else
        DefaultUser->flags &= ~(uint64_t)USER_FLAG_NOPASS;
}

// The key is the first namelen bytes, so fullerr may continue past the name. A new name gets a
// heap counter starting at 1, which the tree then holds.
void incrementErrorCount(const char *fullerr, size_t namelen) {
    void *result = raxFind(server.errors, (unsigned char *)fullerr, namelen);
    if (result == raxNotFound) {
        uint64_t *counter = (uint64_t *)zmalloc(sizeof(*counter));
        *counter = 1;
        raxInsert(server.errors, (unsigned char *)fullerr, namelen, counter, NULL);
    } else {
        (*(uint64_t *)result)++;
    }
}

int processCommand(client *c) {
    const char *name = (const char *)c->argv[0]->ptr;
    // An integer-encoded argument has no string behind ptr, so an empty name is compared instead.
    if (c->argv[0]->encoding == OBJ_ENCODING_INT) name = "";
    if (!strcasecmp(name, "quit")) {
        addReply(c, shared.ok);
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        return C_ERR;
    }
    if (authRequired(c) && strcasecmp(name, "auth") != 0) {
        addReplyErrorObject(c, shared.noautherr);
        return C_OK;
    }
    if (!strcasecmp(name, "ping")) {
        if (c->argc == 1)
            addReply(c, shared.pong);
        else
            addReplyBulk(c, c->argv[1]);
    } else if (!strcasecmp(name, "echo") && c->argc == 2) {
        addReplyBulk(c, c->argv[1]);
    } else if (!strcasecmp(name, "auth") && c->argc == 2) {
        if (server.requirepass && !strcmp(server.requirepass, (const char *)c->argv[1]->ptr)) {
            c->authenticated = 1;
            addReply(c, shared.ok);
        } else {
            addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
        }
    } else {
        addReplyErrorFormat(c, "unknown command `%s`", name);
    }
    return C_OK;
}
