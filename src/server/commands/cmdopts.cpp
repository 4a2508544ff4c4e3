// The table-driven option reader (see cmdopts.h).

#include "server/commands/cmdopts.h"

#include <string.h>
#include <strings.h>

#include "foundation/sds.h"
#include "foundation/serverassert.h"

// Turns a command's option words into flag bits and argv positions. The parser looks each word up
// in the caller's table, checks conflicts and then the value count, and records indexes by bit
// number. The accessors later use the same bit number to fetch the value or modifier objects from
// argv, so they need the argv that was parsed.
static const cmdOption *findOption(const cmdOption *table, size_t n, sds word) {
    size_t len = sdslen(word);
    for (size_t i = 0; i < n; i++) {
        // Compared by length first, so a word with a NUL byte never matches.
        if (strlen(table[i].name) == len && strncasecmp(table[i].name, word, len) == 0) return &table[i];
    }
    return nullptr;
}

static bool isModifier(const char *const *modifiers, sds word) {
    size_t len = sdslen(word);
    for (size_t i = 0; modifiers[i]; i++) {
        if (strlen(modifiers[i]) == len && memcmp(modifiers[i], word, len) == 0) return true;
    }
    return false;
}

cmdOptStatus cmdOptionsParse(robj **argv, int argc, int start, const cmdOption *table, size_t n,
                             bool stop_at_unknown, cmdOptions *out) {
    out->flags = 0;
    for (int &v : out->value_index) v = 0;
    for (int &v : out->modifier_index) v = 0;
    out->error_index = 0;
    out->next = start;

    int j = start;
    while (j < argc) {
        serverAssert(sdsEncodedObject(argv[j]));
        const cmdOption *opt = findOption(table, n, (sds)argv[j]->ptr);
        if (opt == nullptr) {
            out->next = j;
            if (stop_at_unknown) return CMDOPT_OK;
            out->error_index = j;
            return CMDOPT_UNKNOWN;
        }
        // The bit's position indexes both arrays below, and __builtin_ctzll is undefined for 0.
        serverAssert(opt->flag != 0 && (opt->flag & (opt->flag - 1)) == 0);
        // Only this word's own list is tested against earlier bits, so a pair that excludes each
        // other in either order must be listed in both rows.
        if (out->flags & opt->conflicts) {
            out->error_index = j;
            out->next = j;
            return CMDOPT_CONFLICT;
        }
        if (argc - j - 1 < opt->nargs) {
            out->error_index = j;
            out->next = j;
            return CMDOPT_NOVALUE;
        }
        // A modifier word is taken only when the values still follow it.
        int modifier = 0;
        // With one value, MAXLEN at 3 and argc 6, a "~" at 4 is the modifier and the value is at
        // 5. With argc 5, 6 - 1 - 3 - 2 is 0, so "~" itself becomes the value.
        if (opt->modifiers && argc - j - 2 >= opt->nargs && isModifier(opt->modifiers, (sds)argv[j + 1]->ptr))
            modifier = j + 1;
        int bit = __builtin_ctzll(opt->flag);
        out->flags |= opt->flag;
        out->modifier_index[bit] = modifier;
        int first_value = (modifier ? modifier : j) + 1;
        out->value_index[bit] = opt->nargs > 0 ? first_value : 0;
        j = first_value + opt->nargs;
    }
    out->next = j;
    return CMDOPT_OK;
}

const cmdOption *cmdOptionFind(const cmdOption *table, size_t n, robj *word) {
    serverAssert(sdsEncodedObject(word));
    return findOption(table, n, (sds)word->ptr);
}

robj *cmdOptionValue(robj **argv, const cmdOptions *opts, uint64_t flag, int i) {
    if (!(opts->flags & flag)) return nullptr;
    int idx = opts->value_index[__builtin_ctzll(flag)];
    // A value stands after its option word, so its index is at least 1 and 0 can mean none. The
    // offset i is not checked against nargs; the caller must keep it below that.
    return idx == 0 ? nullptr : argv[idx + i];
}

robj *cmdOptionModifier(robj **argv, const cmdOptions *opts, uint64_t flag) {
    if (!(opts->flags & flag)) return nullptr;
    int idx = opts->modifier_index[__builtin_ctzll(flag)];
    return idx == 0 ? nullptr : argv[idx];
}
