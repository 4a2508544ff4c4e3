// Request formatting: commands become multi-bulk requests
//   "*" <argc> CRLF, then per argument "$" <len> CRLF <bytes> CRLF.
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarlink/tarlink.h"

namespace {

// Number of decimal digits of v (1 for 0).
size_t countDigits(unsigned long long v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

// Wire length of one argument of len bytes.
size_t bulkLen(size_t len) { return 1 + countDigits(len) + 2 + len + 2; }

// Adds the wire length of an argument of len bytes to *totlen; false when the
// sum does not fit a size_t (only absurd caller-given lengths get there).
bool addBulkLen(size_t *totlen, size_t len) {
    // The fixed part is "$", the length digits and two CRLFs: for 3 bytes, 3 + 1 + 1 + 2 + 2 = 9.
    // On overflow the builtin still stores the wrapped sum, so a caller must drop *totlen after
    // false.
    size_t l;
    return !__builtin_add_overflow(len, 1 + countDigits(len) + 2 + 2, &l) &&
           !__builtin_add_overflow(*totlen, l, totlen);
}

// Collected arguments of the format form.
struct ArgList {
    // The array and the strings in it belong to the list and are released together by freeArgs.
    tl_sds *argv = nullptr;
    int argc = 0;
};

void freeArgs(ArgList *args) {
    for (int i = 0; i < args->argc; i++) tl_sdsfree(args->argv[i]);
    tl_free(args->argv);
    args->argv = nullptr;
    args->argc = 0;
}

// Takes ownership of arg on success. On failure the list is unchanged and arg still belongs to the
// caller, who must release it.
bool pushArg(ArgList *args, tl_sds arg) {
    auto *newargv = (tl_sds *)tl_realloc(args->argv, sizeof(tl_sds) * (args->argc + 1));
    if (newargv == nullptr) return false;
    args->argv = newargv;
    args->argv[args->argc++] = arg;
    return true;
}

// Appends on success; on failure *s stays valid.
bool cat(tl_sds *s, const void *p, size_t len) {
    tl_sds n = tl_sdscatlen(*s, p, len);
    if (n == nullptr) return false;
    *s = n;
    return true;
}

// A numeric conversion's value kind.
enum class NumKind { Int, Double, LongLong, Long, Invalid };

// Parses the numeric conversion that starts after '%' at p; sets *end to
// its conversion letter.
NumKind parseNumeric(const char *p, const char **end) {
    static const char *intFmts = "diouxX";
    static const char *flagChars = "#0-+ ";
    // The test for '\0' is needed because strchr also finds the terminator of the set, which would
    // make the end of the format count as a match.
    auto in = [](char c, const char *set) { return c != '\0' && strchr(set, c) != nullptr; };
    while (in(*p, flagChars)) p++;
    while (*p >= '0' && *p <= '9') p++;
    // Digits after the point are optional, as in printf, so "%.f" is accepted.
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9') p++;
    }
    if (in(*p, intFmts)) {
        *end = p;
        return NumKind::Int;
    }
    if (in(*p, "eEfFgGaA")) {
        *end = p;
        return NumKind::Double;
    }
    // The hh and h forms map to Int because char and short values are promoted to int when passed
    // through variable arguments.
    if (p[0] == 'h' && p[1] == 'h' && in(p[2], intFmts)) {
        *end = p + 2;
        return NumKind::Int;
    }
    if (p[0] == 'h' && in(p[1], intFmts)) {
        *end = p + 1;
        return NumKind::Int;
    }
    if (p[0] == 'l' && p[1] == 'l' && in(p[2], intFmts)) {
        *end = p + 2;
        return NumKind::LongLong;
    }
    if (p[0] == 'l' && in(p[1], intFmts)) {
        *end = p + 1;
        return NumKind::Long;
    }
    // *end is left unset here, so the caller must test for Invalid before using it. A '*' width or
    // a modifier such as z also ends up here, since neither is parsed.
    return NumKind::Invalid;
}

// Appends one numeric conversion (text from '%' through the letter,
// formatted with its value). Longer conversions are formatted whole as well.
bool catNumeric(tl_sds *cur, const char *conv, size_t convlen, NumKind kind, va_list *ap) {
    // Holds conversions of up to 15 characters plus the terminator; "%lld" needs 5 bytes. Longer
    // ones go to the heap.
    char small[16];
    char *fmt = small;
    if (convlen + 1 > sizeof(small)) {
        fmt = (char *)tl_malloc(convlen + 1);
        if (fmt == nullptr) {
            // The value is consumed all the same.
            switch (kind) {
                case NumKind::Int: (void)va_arg(*ap, int); break;
                case NumKind::Double: (void)va_arg(*ap, double); break;
                case NumKind::LongLong: (void)va_arg(*ap, long long); break;
                default: (void)va_arg(*ap, long); break;
            }
            return false;
        }
    }
    // The conversion sits inside the caller's format with more text behind it, so it is copied out
    // and terminated before being used as a format of its own.
    memcpy(fmt, conv, convlen);
    fmt[convlen] = '\0';
    tl_sds n = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // va_arg must read the type that the caller passed, since a wrong width would misread this
    // value and those after it. That is why parseNumeric reports the kind.
    switch (kind) {
        case NumKind::Int: n = tl_sdscatprintf(*cur, fmt, va_arg(*ap, int)); break;
        case NumKind::Double: n = tl_sdscatprintf(*cur, fmt, va_arg(*ap, double)); break;
        case NumKind::LongLong: n = tl_sdscatprintf(*cur, fmt, va_arg(*ap, long long)); break;
        default: n = tl_sdscatprintf(*cur, fmt, va_arg(*ap, long)); break;
    }
#pragma GCC diagnostic pop
    if (fmt != small) tl_free(fmt);
    if (n == nullptr) return false;
    *cur = n;
    return true;
}

// Writes the request for argc arguments into a new buffer of exactly
// totlen + 1 bytes.
char *writeRequest(int argc, const char *const *argv, const size_t *argvlen, size_t totlen) {
    // totlen must be the exact sum of the header and the argument lengths. For SET k v it is 4 + 9
    // + 7 + 7 = 27: "*3" with CRLF, then the three bulks.
    char *cmd = (char *)tl_malloc(totlen + 1);
    if (cmd == nullptr) return nullptr;
    // size_t: the argument-vector forms may build requests above 2 GiB.
    size_t pos = (size_t)sprintf(cmd, "*%d\r\n", argc);
    for (int j = 0; j < argc; j++) {
        pos += (size_t)sprintf(cmd + pos, "$%zu\r\n", argvlen[j]);
        // A zero-length argument may come with a null pointer, which memcpy must not be given. It
        // still gets its "$0" header and closing CRLF.
        if (argvlen[j]) memcpy(cmd + pos, argv[j], argvlen[j]);
        pos += argvlen[j];
        cmd[pos++] = '\r';
        cmd[pos++] = '\n';
    }
    assert(pos == totlen);
    cmd[pos] = '\0';
    return cmd;
}

} // namespace

// Arguments are split at spaces in the format itself, not in the inserted values: "SET k %s" with
// "a b" gives three arguments. Returns the request length, -2 for an unknown conversion, or -1 for
// other failures, including a request longer than INT_MAX.
int keldovFormatCommand(char **target, const char *format, va_list ap) {
    if (target == nullptr) return -1;
    ArgList args;
    tl_sds curarg = tl_sdsempty();
    // Tells an empty argument from no argument. "%s" with "" sets it and yields a zero-length
    // argument, while leading or repeated spaces leave it false and yield nothing.
    bool touched = false;
    int error = -1;
    va_list aq;
    // Values are read from a copy, so the caller's ap is not advanced. Both exits must end the
    // copy.
    va_copy(aq, ap);
    if (curarg == nullptr) goto fail;

    for (const char *c = format; *c != '\0'; c++) {
        // A '%' as the last character has no conversion after it and is taken literally.
        if (*c != '%' || c[1] == '\0') {
            if (*c == ' ') {
                if (touched) {
                    if (!pushArg(&args, curarg)) goto fail;
                    // pushArg has taken the old string, so curarg needs a new one. If that fails,
                    // curarg is null and the cleanup does not free the stored argument a second
                    // time.
                    curarg = tl_sdsempty();
                    if (curarg == nullptr) goto fail;
                    touched = false;
                }
            } else {
                if (!cat(&curarg, c, 1)) goto fail;
                touched = true;
            }
            continue;
        }
        c++;
        switch (*c) {
            case 's': {
                const char *str = va_arg(aq, const char *);
                if (!cat(&curarg, str, strlen(str))) goto fail;
                break;
            }
            // Takes a pointer and then a size_t length, so the bytes may contain zeros. The length
            // has to be passed as a size_t, because va_arg reads exactly that type.
            case 'b': {
                const char *str = va_arg(aq, const char *);
                size_t size = va_arg(aq, size_t);
                if (size > 0 && !cat(&curarg, str, size)) goto fail;
                break;
            }
            case '%':
                if (!cat(&curarg, "%", 1)) goto fail;
                break;
            default: {
                const char *end;
                NumKind kind = parseNumeric(c, &end);
                if (kind == NumKind::Invalid) {
                    error = -2;
                    goto fail;
                }
                // c - 1 is the '%' and the length runs through the letter. For "%5.2f", c is at
                // '5' and end at 'f', so it is 3 + 2 = 5.
                if (!catNumeric(&curarg, c - 1, (size_t)(end - c) + 2, kind, &aq)) goto fail;
                // Stops on the conversion letter; the loop's own increment then steps past it.
                c = end;
                break;
            }
        }
        touched = true;
    }

    if (touched) {
        if (!pushArg(&args, curarg)) goto fail;
    } else {
        tl_sdsfree(curarg);
    }
    // The string was either handed to the list or freed just above, so the pointer is dropped.
    curarg = nullptr;
    va_end(aq);

    {
        size_t totlen = 1 + countDigits((unsigned long long)args.argc) + 2;
        // At least one element is requested, so that a null result means failure even with no
        // arguments. An empty format gives a 4-byte request, "*0" and CRLF.
        size_t *lens = (size_t *)tl_malloc(sizeof(size_t) * (args.argc ? args.argc : 1));
        if (lens == nullptr) {
            freeArgs(&args);
            return -1;
        }
        for (int j = 0; j < args.argc; j++) {
            lens[j] = tl_sdslen(args.argv[j]);
            totlen += bulkLen(lens[j]);
        }
        // The length is returned as an int.
        char *cmd = totlen <= INT_MAX ? writeRequest(args.argc, args.argv, lens, totlen) : nullptr;
        tl_free(lens);
        freeArgs(&args);
        if (cmd == nullptr) return -1;
        *target = cmd;
        return (int)totlen;
    }

fail:
    // Releases the argument being built and those already collected. *target has not been written
    // on this path.
    va_end(aq);
    tl_sdsfree(curarg);
    freeArgs(&args);
    return error;
}

int keldoFormatCommand(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int len = keldovFormatCommand(target, format, ap);
    va_end(ap);
    // Folds the -2 of a bad format into -1, so callers of this form can't tell it from a memory
    // failure.
    return len < 0 ? -1 : len;
}

// With a null argvlen the arguments are taken as C strings and measured with strlen. *target is
// set on success alone and is then released with keldoFreeCommand.
long long keldoFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen) {
    if (target == nullptr || argc < 0) return -1;
    size_t totlen = 1 + countDigits((unsigned long long)argc) + 2;
    size_t *lens = (size_t *)tl_malloc(sizeof(size_t) * (argc ? argc : 1));
    if (lens == nullptr) return -1;
    for (int j = 0; j < argc; j++) {
        lens[j] = argvlen ? argvlen[j] : strlen(argv[j]);
        // SIZE_MAX itself is refused too, because writeRequest allocates totlen + 1 bytes and that
        // would wrap to 0.
        if (!addBulkLen(&totlen, lens[j]) || totlen == SIZE_MAX) {
            tl_free(lens);
            return -1;
        }
    }
    char *cmd = writeRequest(argc, argv, lens, totlen);
    tl_free(lens);
    if (cmd == nullptr) return -1;
    *target = cmd;
    return (long long)totlen;
}

// Works in two passes, measuring first and appending second, so no array of lengths is needed. The
// arguments must not change in between, or the total would no longer match.
long long keldoFormatSdsCommandArgv(tl_sds *target, int argc, const char **argv, const size_t *argvlen) {
    if (target == nullptr || argc < 0) return -1;
    size_t totlen = 1 + countDigits((unsigned long long)argc) + 2;
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        if (!addBulkLen(&totlen, len)) return -1;
    }
    tl_sds cmd = tl_sdsempty();
    if (cmd == nullptr) return -1;
    tl_sds grown = tl_sdsMakeRoomFor(cmd, totlen);
    if (grown == nullptr) {
        tl_sdsfree(cmd);
        return -1;
    }
    // The room is reserved, so the appends below never reallocate.
    cmd = grown;
    // Large enough for the longest header: '$', 20 digits for a 64-bit length and CRLF make 23
    // bytes.
    char num[24];
    num[0] = '*';
    int n = 1 + tl_sdsll2str(num + 1, argc);
    num[n++] = '\r';
    num[n++] = '\n';
    cmd = tl_sdscatlen(cmd, num, n);
    for (int j = 0; j < argc; j++) {
        size_t len = argvlen ? argvlen[j] : strlen(argv[j]);
        num[0] = '$';
        n = 1 + tl_sdsull2str(num + 1, len);
        num[n++] = '\r';
        num[n++] = '\n';
        cmd = tl_sdscatlen(cmd, num, n);
        cmd = tl_sdscatlen(cmd, argv[j], len);
        cmd = tl_sdscatlen(cmd, "\r\n", 2);
    }
    assert(cmd != nullptr && tl_sdslen(cmd) == totlen);
    *target = cmd;
    return (long long)totlen;
}

// The two release functions are not interchangeable: this one takes the plain buffers from
// writeRequest, the next one the strings from keldoFormatSdsCommandArgv.
void keldoFreeCommand(char *cmd) { tl_free(cmd); }

void keldoFreeSdsCommand(tl_sds cmd) { tl_sdsfree(cmd); }
