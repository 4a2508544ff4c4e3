// Gopher requests on the ordinary port.

#include "server/net/gopher.h"

#include "server/acl/acl.h"
#include "server/keyspace/db.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"

void addReplyGopherItem(client *c, const char *type, const char *descr, const char *selector,
                        const char *hostname, int port) {
    // Only selector and hostname have a NULL fallback, so type and descr must be real strings.
    sds item = sdscatprintf(sdsempty(), "%s%s\t%s\t%s\t%d\r\n", type, descr, selector ? selector : "(NULL)",
                            hostname ? hostname : "(NULL)", port);
    addReplyProto(c, item, sdslen(item));
    sdsfree(item);
}

int gopherClientMayRequest(client *c) {
    // Any one of these flags rules the client out, whether or not it has authenticated.
    if (c->flags & (CLIENT_MASTER | CLIENT_SLAVE | CLIENT_MONITOR | CLIENT_PUBSUB)) return 0;
    return !authRequired(c);
}

void processGopherRequest(client *c) {
    // An empty line has argc 0 and reads the key "/", through an object created here; otherwise
    // the key is borrowed from argv, which is why the release at the end repeats the argc test.
    robj *keyname = c->argc == 0 ? createStringObject("/", 1) : c->argv[0];
    // The request runs no command, but its key is still the user's to read.
    robj *o = NULL;
    // On a refusal the lookup is skipped and o stays NULL, giving the missing-key answer below.
    if (ACLUserCheckKeyPerm(c->user, (const char *)keyname->ptr, sdslen((sds)keyname->ptr)) == ACL_OK)
        o = lookupKeyRead(c->db, keyname);

    if (o == NULL || o->type != OBJ_STRING) {
        const char *err = o == NULL ? "Error: no content at the specified key"
                                    : "Error: selected key type is invalid for Gopher output";
        // For a missing key this sends "iError: no content at the specified
        // key\t(NULL)\t(NULL)\t0\r\n".
        addReplyGopherItem(c, "i", err, NULL, NULL, 0);
        addReplyGopherItem(c, "i", "Keldo Gopher server", NULL, NULL, 0);
    } else {
        // The document as it is: no protocol framing.
        robj *value = getDecodedObject(o);
        // The length comes from sdslen, so zero bytes inside the value do not cut it short.
        addReplyProto(c, (const char *)value->ptr, sdslen((sds)value->ptr));
        decrRefCount(value);
    }
    if (c->argc == 0) decrRefCount(keyname);
}
