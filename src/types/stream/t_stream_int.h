#pragma once
// Helpers shared by the stream source files only.

#include <cerrno>

#include "foundation/rax.h"
#include "foundation/serverassert.h"
#include "types/stream/t_stream.h"

// The integer of an element the stream layer wrote itself (an assertion
// when it is not one).
#define lpGetInteger(ele) lpGetIntegerIfValid(ele, NULL)

// Tree operations whose allocation failure would lose data end the process.
static inline rax *raxNewOrPanic(void) {
    rax *r = raxNew();
    if (r == NULL) serverPanic("Out of memory creating a stream tree");
    return r;
}

static inline void raxInsertOrPanic(rax *r, unsigned char *key, size_t len, void *data) {
    errno = 0;
    if (!raxInsert(r, key, len, data, NULL) && errno == ENOMEM)
        serverPanic("Out of memory growing a stream tree");
}
