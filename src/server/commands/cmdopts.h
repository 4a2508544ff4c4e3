// Command options: one table-driven reader for the option words that follow
// a command's fixed arguments (SET's NX/EX, ZADD's GT/CH, XADD's NOMKSTREAM
// and the like).
//
// A command describes each option word once:
//
//   static const cmdOption setOptions[] = {
//       {"NX", OPT_NX, OPT_XX | OPT_GET, 0},
//       {"EX", OPT_EX, OPT_PX | OPT_KEEPTTL, 1},   // one value follows
//       ...
//   };
//
// An option may also name modifier words that can stand between the word and
// its values (XADD's "MAXLEN ~ 1000"):
//
//   static const char *const trimModifiers[] = {"~", "=", nullptr};
//   {"MAXLEN", OPT_MAXLEN, OPT_MAXLEN | OPT_MINID, 1, trimModifiers},
//
// and the reader walks the arguments, sets the bits, records where each
// option's values are and stops at the first argument it cannot take. The
// caller chooses the reply: the reader itself never replies, so every command
// keeps its own error texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/objects/object.h"

struct cmdOption {
    const char *name;   // the option word, matched without regard to ASCII case
    uint64_t flag;      // the single bit this word sets
    uint64_t conflicts; // bits that must not be set already when this word is read
    int nargs;          // value arguments that follow the word (0, 1 or 2)
    // NULL, or a NULL-terminated list of words (matched exactly, case and
    // all) of which one may precede the values. It is taken only when all
    // the values still follow it; otherwise it is read as the first value.
    const char *const *modifiers;
};

enum cmdOptStatus {
    CMDOPT_OK = 0,   // every argument was read
    CMDOPT_UNKNOWN,  // argv[error_index] is no option word of the table
    CMDOPT_CONFLICT, // argv[error_index] conflicts with an earlier option
    CMDOPT_NOVALUE,  // argv[error_index] lacks its value arguments
};

struct cmdOptions {
    uint64_t flags;         // the bits of every option read
    int value_index[64];    // per flag bit: argv index of the option's first value
                            // (last occurrence wins), 0 when not given
    int modifier_index[64]; // per flag bit: argv index of the modifier word
                            // taken with that occurrence, 0 when none
    int error_index;        // the failing argument, when the status is not CMDOPT_OK
    int next;               // the first argument not read
};

// Reads argv[start..argc-1] against table[0..n-1] into *out (which it
// initialises). With stop_at_unknown set, an argument that is no option word
// ends the walk with CMDOPT_OK and out->next pointing at it, for commands
// whose options precede further arguments (ZADD's score-member pairs).
// Conflicts and missing values are reported in either mode. An option that
// appears twice is accepted (the later values win) unless it lists its own
// bit among its conflicts.
// REQUIRES: every argument from start on is an sds-encoded string object;
// every table flag is a single bit.
cmdOptStatus cmdOptionsParse(robj **argv, int argc, int start, const cmdOption *table, size_t n,
                             bool stop_at_unknown, cmdOptions *out);

// The table entry whose word is argv (sds-encoded), or NULL. For commands
// whose option words repeat and act in order (BITFIELD's operations, SORT's
// GET, the geo searches), which read one word at a time; the caller checks
// that the entry's nargs values follow.
const cmdOption *cmdOptionFind(const cmdOption *table, size_t n, robj *word);

// The value object of the option whose bit is flag, or NULL when it was not
// given; i selects a later value of a multi-value option.
robj *cmdOptionValue(robj **argv, const cmdOptions *opts, uint64_t flag, int i = 0);

// The modifier word taken with the option whose bit is flag (its last
// occurrence), or NULL when there was none or the option was not given.
robj *cmdOptionModifier(robj **argv, const cmdOptions *opts, uint64_t flag);
