// The ACL log and the ACL command are not built yet. The log records
// nothing meanwhile; its real code replaces this file.

#include "server/acl/acl.h"

void addACLLogEntry(client *c, int reason, int argpos, sds username) {
    (void)c;
    (void)reason;
    (void)argpos;
    (void)username;
}
