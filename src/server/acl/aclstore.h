#pragma once
// The ACL file named by `aclfile`: one "user <name> <rules...>" line per
// user, words split (and quoted where needed) as configuration lines are.
// Loading replaces every user at once or changes nothing; saving writes the
// whole file anew and renames it over the old one.
//
// Main thread only.

#include "foundation/sds.h"

// Loads the users of the file. NULL on success, else a new sds with one
// sentence per problem found (file name and line number first), ending with
// the sentence that nothing was changed. The caller frees it. A file that
// does not mention the default user leaves that user as it is.
sds ACLLoadFromFile(const char *filename);
// Writes every user to the file. C_OK, or C_ERR after logging why (the old
// file is then untouched). The file keeps its permission bits.
int ACLSaveToFile(const char *filename);
// One "user <name> <rules>" line (no newline) describing the user, each word
// quoted when it holds a space, a quote, a backslash or an unprintable byte,
// so that it reads back as the same words.
sds ACLUserLine(const char *name, size_t namelen, struct user *u);
