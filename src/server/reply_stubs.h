#pragma once
// Stand-in for the reply API until the client output path exists: the
// error-reply functions the object layer calls, with bodies that keep the
// last error line in memory instead of writing to a client. Replaced,
// together with reply_stubs.cpp, by the real reply functions.

#include "server/object.h"

// Error reply with the text (a "-ERR " prefix is added unless the text
// starts with '-').
void addReplyError(client *c, const char *err);
// printf-style error; CR and LF inside become spaces.
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A ready "-...\r\n" error object (for example shared.wrongtypeerr).
void addReplyErrorObject(client *c, robj *err);

// The last error line produced by the functions above, protocol framing
// included ("-ERR text\r\n"); "" when none since the last clear.
const char *replyStubLastError(void);
void replyStubClear(void);
