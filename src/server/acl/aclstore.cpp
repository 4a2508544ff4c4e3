// Loading and saving the ACL file.

#include "server/acl/aclstore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "server/acl/acl.h"
#include "server/config/configrewrite.h"
#include "server/process/server.h"

sds ACLUserLine(const char *name, size_t namelen, user *u) {
    sds line = sdsnew("user ");
    line = rewriteConfigCatArg(line, name, namelen);
    // No rule word holds a space (patterns, first arguments and names with
    // spaces are refused), so the description splits back into its words.
    sds descr = ACLDescribeUser(u);
    int argc;
    sds *argv = sdssplitlen(descr, (ssize_t)sdslen(descr), " ", 1, &argc);
    for (int j = 0; j < argc; j++) {
        if (sdslen(argv[j]) == 0) continue;
        line = sdscatlen(line, " ", 1);
        line = rewriteConfigCatArg(line, argv[j], sdslen(argv[j]));
    }
    sdsfreesplitres(argv, argc);
    sdsfree(descr);
    return line;
}

// The whole file as one string; NULL with errno set when it cannot be read.
static sds readWholeFile(const char *filename) {
    FILE *fp = fopen(filename, "r");
    if (fp == NULL) return NULL;
    sds text = sdsempty();
    char buf[1024];
    while (fgets(buf, sizeof(buf), fp) != NULL) text = sdscat(text, buf);
    fclose(fp);
    return text;
}

// Applies the users of the lines to the current Users set (a fresh one set
// up by the caller). Returns the errors found (empty when none).
static sds ACLLoadLines(const char *filename, sds *lines, int totlines) {
    sds errors = sdsempty();
    user *fakeuser = ACLCreateUnlinkedUser();
    for (int i = 0; i < totlines; i++) {
        int linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (sdslen(lines[i]) == 0) continue;

        int argc;
        sds *argv = sdssplitargs(lines[i], &argc);
        if (argv == NULL) {
            errors = sdscatprintf(errors, "%s:%d: unbalanced quotes in acl line. ", filename, linenum);
            continue;
        }
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        if (strcmp(argv[0], "user") || argc < 2) {
            errors = sdscatprintf(errors, "%s:%d should start with user keyword followed by the username. ",
                                  filename, linenum);
            sdsfreesplitres(argv, argc);
            continue;
        }
        if (ACLStringHasSpaces(argv[1], sdslen(argv[1]))) {
            errors = sdscatprintf(errors, "'%s:%d: username '%s' contains invalid characters. ", filename,
                                  linenum, argv[1]);
            sdsfreesplitres(argv, argc);
            continue;
        }

        // Every rule is tried on a scratch user, so that every problem of
        // the file is reported, not only the first.
        ACLSetUser(fakeuser, "reset", -1);
        for (int j = 2; j < argc; j++) {
            argv[j] = sdstrim(argv[j], "\t\r\n");
            if (ACLSetUser(fakeuser, argv[j], (ssize_t)sdslen(argv[j])) != C_OK) {
                const char *errmsg = ACLSetUserStringError();
                errors = sdscatprintf(errors, "%s:%d: %s. ", filename, linenum, errmsg);
            }
        }
        // After the first problem nothing more is applied: the whole load
        // is going to be dropped.
        if (sdslen(errors) != 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        user *u = ACLCreateUser(argv[1], sdslen(argv[1]));
        if (u == NULL) {
            u = ACLGetUserByName(argv[1], sdslen(argv[1]));
            serverAssert(u != NULL);
            ACLResetUserForLoading(u);
        }
        for (int j = 2; j < argc; j++) serverAssert(ACLSetUser(u, argv[j], (ssize_t)sdslen(argv[j])) == C_OK);
        sdsfreesplitres(argv, argc);
    }
    ACLFreeUser(fakeuser);
    return errors;
}

sds ACLLoadFromFile(const char *filename) {
    sds acls = readWholeFile(filename);
    if (acls == NULL) {
        return sdscatprintf(sdsempty(), "Error loading ACLs, opening file '%s': %s", filename,
                            strerror(errno));
    }
    int totlines;
    sds *lines = sdssplitlen(acls, (ssize_t)sdslen(acls), "\n", 1, &totlines);
    sdsfree(acls);

    // The new set is built aside. Its default user starts as the current
    // one: a file that does not mention it leaves it (and the password
    // requirepass gave it) as it is.
    rax *old_users = Users;
    Users = raxNew();
    user *newdefault = ACLCreateUser("default", 7);
    ACLCopyUser(newdefault, DefaultUser);

    sds errors = ACLLoadLines(filename, lines, totlines);
    sdsfreesplitres(lines, totlines);

    if (sdslen(errors) != 0) {
        ACLFreeUsersSet(Users);
        Users = old_users;
        errors =
            sdscat(errors, "WARNING: ACL errors detected, no change to the previously active ACL rules was "
                           "performed");
        return errors;
    }
    sdsfree(errors);

    // Clients hold pointers to the default user's record: it stays, with the
    // new rules copied in. Every other old user goes, closing its clients.
    newdefault = ACLGetUserByName("default", 7);
    ACLCopyUser(DefaultUser, newdefault);
    ACLFreeUser(newdefault);
    raxInsert(Users, (unsigned char *)"default", 7, DefaultUser, NULL);
    raxRemove(old_users, (unsigned char *)"default", 7, NULL);
    ACLFreeUsersSet(old_users);
    return NULL;
}

// Writes all the bytes; -1 with errno on failure.
static int writeAll(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n == -1) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int ACLSaveToFile(const char *filename) {
    sds acl = sdsempty();
    raxIterator ri;
    raxStart(&ri, Users);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        sds line = ACLUserLine((const char *)ri.key, ri.key_len, (user *)ri.data);
        acl = sdscatsds(acl, line);
        acl = sdscatlen(acl, "\n", 1);
        sdsfree(line);
    }
    raxStop(&ri);

    // The new file gets the old one's permission bits; until then, and
    // when there is no old file, nobody else may read it.
    struct stat st;
    mode_t mode = 0644;
    int had_file = stat(filename, &st) == 0;
    if (had_file) mode = st.st_mode & 07777;

    int retval = C_ERR;
    int fd = -1;
    sds tmpfilename = sdsnew(filename);
    tmpfilename = sdscatfmt(tmpfilename, ".tmp-%i-%I", (int)getpid(), (long long)mstime());
    if ((fd = open(tmpfilename, O_WRONLY | O_CREAT | O_TRUNC, had_file ? 0600 : 0644)) == -1) {
        serverLog(LL_WARNING, "Opening temp ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    if (writeAll(fd, acl, sdslen(acl)) == -1 || (had_file && fchmod(fd, mode) == -1) || fsync(fd) == -1) {
        serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    if (close(fd) == -1) {
        fd = -1;
        serverLog(LL_WARNING, "Writing ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    fd = -1;
    if (rename(tmpfilename, filename) == -1) {
        serverLog(LL_WARNING, "Renaming ACL file for ACL SAVE: %s", strerror(errno));
        goto cleanup;
    }
    sdsfree(tmpfilename);
    tmpfilename = NULL;
    retval = C_OK;

cleanup:
    if (fd != -1) close(fd);
    if (tmpfilename) {
        unlink(tmpfilename);
        sdsfree(tmpfilename);
    }
    sdsfree(acl);
    return retval;
}
