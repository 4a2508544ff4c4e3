// Users declared by `user` directives of the configuration: checked and
// queued while the configuration is read, applied once at start-up.

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/acl/acl.h"
#include "server/acl/aclstore.h"
#include "server/process/server.h"

// Takes users from the configuration in two stages. While the configuration is read, each user
// directive is tried on a scratch user and its words are queued in UsersToLoad. At start-up, with
// modules loaded, the queue is applied in order to the real users, this time with unknown commands
// and categories treated as errors. Start-up then loads the ACL file if one is set, and any
// failure ends the process.
list *UsersToLoad = NULL;

int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err) {
    if (argc < 2 || strcasecmp(argv[0], "user")) {
        if (argc_err) *argc_err = 0;
        return C_ERR;
    }

    // Rules naming a command or category are let through: a module loaded
    // later may bring it, and applying the queue checks again.
    user *fakeuser = ACLCreateUnlinkedUser();
    for (int j = 2; j < argc; j++) {
        // ENOENT alone is forgiven, and checking goes on with the next rule. Any other error
        // rejects the whole directive, and nothing is queued.
        if (ACLSetUser(fakeuser, argv[j], (ssize_t)sdslen(argv[j])) == C_ERR && errno != ENOENT) {
            // Freeing the scratch user may change errno, which the caller needs for the error
            // text, so it is saved and put back.
            int saved_errno = errno;
            ACLFreeUser(fakeuser);
            if (argc_err) *argc_err = j;
            errno = saved_errno;
            return C_ERR;
        }
    }
    ACLFreeUser(fakeuser);

    // The name and the rules, NULL-terminated.
    sds *copy = (sds *)zmalloc(sizeof(sds) * (size_t)argc);
    for (int j = 1; j < argc; j++) copy[j - 1] = sdsdup(argv[j]);
    copy[argc - 1] = NULL;
    if (!UsersToLoad) UsersToLoad = listCreate();
    listAddNodeTail(UsersToLoad, copy);
    return C_OK;
}

// Works directly on the real users, with no scratch copy: on an error, the users and rules applied
// so far stay as they are. The queue is left in place after the run. Having no queue counts as
// success.
int ACLLoadConfiguredUsers(void) {
    if (!UsersToLoad) return C_OK;
    listIter li;
    listNode *ln;
    listRewind(UsersToLoad, &li);
    while ((ln = listNext(&li)) != NULL) {
        sds *aclrules = (sds *)listNodeValue(ln);
        sds username = aclrules[0];

        if (ACLStringHasSpaces(username, sdslen(username))) {
            serverLog(LL_WARNING, "Spaces not allowed in ACL usernames");
            return C_ERR;
        }

        // An existing user (the default one) starts again from nothing.
        user *u = ACLCreateUser(username, sdslen(username));
        if (!u) {
            u = ACLGetUserByName(username, sdslen(username));
            serverAssert(u != NULL);
            ACLResetUserForLoading(u);
        }

        for (int j = 1; aclrules[j]; j++) {
            if (ACLSetUser(u, aclrules[j], (ssize_t)sdslen(aclrules[j])) != C_OK) {
                const char *errmsg = ACLSetUserStringError();
                serverLog(LL_WARNING, "Error loading ACL rule '%s' for the user named '%s': %s", aclrules[j],
                          aclrules[0], errmsg);
                return C_ERR;
            }
        }

        // Only a notice: a user without "on" is legal but cannot log in, which is easy to overlook
        // in a configuration.
        if (u->flags & USER_FLAG_DISABLED) {
            serverLog(LL_NOTICE,
                      "The user '%s' is disabled (there is no 'on' modifier in the user description). Make "
                      "sure this is not a configuration error.",
                      aclrules[0]);
        }
    }
    return C_OK;
}

void ACLLoadUsersAtStartup(void) {
    // Tested before anything is applied. The two sources exclude each other, so at most one of the
    // steps below has users to bring in.
    if (server.acl_filename && server.acl_filename[0] != '\0' && UsersToLoad && listLength(UsersToLoad)) {
        serverLog(
            LL_WARNING,
            "Configuring Keldo with users defined in keldo.conf and at the same setting an ACL file path "
            "is invalid. This setup is very likely to lead to configuration errors and security holes, "
            "please define either an ACL file or declare users directly in your keldo.conf, but not "
            "both.");
        exit(1);
    }

    if (ACLLoadConfiguredUsers() == C_ERR) {
        serverLog(LL_WARNING, "Critical error while loading ACLs. Exiting.");
        exit(1);
    }
    if (server.acl_filename && server.acl_filename[0] != '\0') {
        // NULL means the file was loaded; otherwise the text describes the errors and is freed
        // here after logging.
        sds errors = ACLLoadFromFile(server.acl_filename);
        if (errors) {
            serverLog(LL_WARNING, "Aborting Keldo startup because of ACL errors: %s", errors);
            sdsfree(errors);
            exit(1);
        }
    }
}
