// The table-driven option reader (see cmdopts.h).

#include "server/commands/cmdopts.h"

#include <string.h>
#include <strings.h>

#include "foundation/sds.h"
#include "foundation/serverassert.h"

static const cmdOption *findOption(const cmdOption *table, size_t n, sds word) {
    size_t len = sdslen(word);
    for (size_t i = 0; i < n; i++) {
        // Compared by length first, so a word with a NUL byte never matches.
        if (strlen(table[i].name) == len && strncasecmp(table[i].name, word, len) == 0) return &table[i];
    }
    return nullptr;
}

cmdOptStatus cmdOptionsParse(robj **argv, int argc, int start, const cmdOption *table, size_t n,
                             bool stop_at_unknown, cmdOptions *out) {
    out->flags = 0;
    for (int &v : out->value_index) v = 0;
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
        serverAssert(opt->flag != 0 && (opt->flag & (opt->flag - 1)) == 0);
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
        out->flags |= opt->flag;
        out->value_index[__builtin_ctzll(opt->flag)] = opt->nargs > 0 ? j + 1 : 0;
        j += 1 + opt->nargs;
    }
    out->next = j;
    return CMDOPT_OK;
}

robj *cmdOptionValue(robj **argv, const cmdOptions *opts, uint64_t flag, int i) {
    if (!(opts->flags & flag)) return nullptr;
    int idx = opts->value_index[__builtin_ctzll(flag)];
    return idx == 0 ? nullptr : argv[idx + i];
}
