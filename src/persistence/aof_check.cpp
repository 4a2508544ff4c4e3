// The AOF checker mode: "keldo-check-aof [--fix] <file.aof>". Walks the
// command records (after checking a KSF preamble), reports up to which byte
// the file is sound and, with --fix, offers to cut it there.
//
// Single-threaded, a process of its own; it takes no lock on the file, so it
// must not run on a file a server is appending to.

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/sds.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"

// The error text: "0x%16llx: %s" (offset, message), at most this long.
#define CHECK_AOF_ERROR_MAX 1044
// A count or length line is read with a buffer of this size.
#define CHECK_AOF_LINE_MAX 128
// Bytes of a stated length read at a time: a length far beyond the file
// ends as a short read without allocating it.
#define CHECK_AOF_READ_CHUNK (1024 * 1024)

// State of the walk.
static char error[CHECK_AOF_ERROR_MAX];
static off_t epos;         // where the failing read started
static long long line = 1; // line terminators consumed, plus one

static void checkAofFormatError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void checkAofFormatError(const char *fmt, ...) {
    // The message fits the error text with its "0x<16>: " prefix.
    char msg[CHECK_AOF_ERROR_MAX - 20];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    snprintf(error, sizeof(error), "0x%16llx: %s", (long long)epos, msg);
}

static int checkAofConsumeNewline(const char *buf) {
    if (buf[0] != '\r' || buf[1] != '\n') {
        checkAofFormatError("Expected \\r\\n, got: %02x%02x", (unsigned char)buf[0], (unsigned char)buf[1]);
        return 0;
    }
    line++;
    return 1;
}

// 1 with the number after the prefix; 0 at the end of the file (no error
// text) or after recording an error.
static int checkAofReadLong(FILE *fp, char prefix, long long *target) {
    char buf[CHECK_AOF_LINE_MAX], *eptr;
    epos = ftello(fp);
    if (fgets(buf, sizeof(buf), fp) == NULL) return 0;
    if (buf[0] != prefix) {
        checkAofFormatError("Expected prefix '%c', got: '%c'", prefix, buf[0]);
        return 0;
    }
    *target = strtoll(buf + 1, &eptr, 10);
    // The two characters after the number; a line cut short ends in its
    // terminating zero, which is no CR.
    char nl[2] = {eptr[0], eptr[0] ? eptr[1] : '\0'};
    return checkAofConsumeNewline(nl);
}

// Reads length bytes into *out (may be NULL to skip them). A short read
// records "Expected to read %ld bytes, got %ld bytes".
static int checkAofReadBytes(FILE *fp, sds *out, long long length) {
    epos = ftello(fp);
    long long got = 0;
    char chunk[4096];
    while (got < length) {
        size_t want = (size_t)(length - got);
        if (want > sizeof(chunk)) want = sizeof(chunk);
        size_t n = fread(chunk, 1, want, fp);
        if (out && n) *out = sdscatlen(*out, chunk, n);
        got += (long long)n;
        if (n < want) break;
    }
    if (got != length) {
        checkAofFormatError("Expected to read %ld bytes, got %ld bytes", (long)length, (long)got);
        return 0;
    }
    return 1;
}

// A bulk string: "$<n>\r\n", n bytes, "\r\n". 1 with *target (a new sds);
// 0 after recording an error (or at the end of the file).
static int checkAofReadString(FILE *fp, sds *target) {
    long long len;
    *target = NULL;
    if (!checkAofReadLong(fp, '$', &len)) return 0;
    if (len < 0) {
        checkAofFormatError("Invalid bulk length %lld", len);
        return 0;
    }
    if ((unsigned long long)len + 2 > (unsigned long long)INT64_MAX) {
        checkAofFormatError("Invalid bulk length %lld", len);
        return 0;
    }
    sds s = sdsempty();
    if (!checkAofReadBytes(fp, &s, len + 2)) {
        sdsfree(s);
        return 0;
    }
    if (!checkAofConsumeNewline(s + len)) {
        sdsfree(s);
        return 0;
    }
    sdssetlen(s, (size_t)len);
    s[len] = '\0';
    *target = s;
    return 1;
}

// Walks the records; the offset up to which the file is sound.
static off_t checkAofProcess(FILE *fp) {
    off_t pos = 0;
    int multi = 0;
    long long argc;
    sds str;

    while (1) {
        if (!multi) pos = ftello(fp);
        if (!checkAofReadLong(fp, '*', &argc)) break;

        int failed = 0;
        for (long long i = 0; i < argc; i++) {
            if (!checkAofReadString(fp, &str)) {
                failed = 1;
                break;
            }
            if (i == 0) {
                if (strcasecmp(str, "multi") == 0) {
                    if (multi++) {
                        checkAofFormatError("Unexpected MULTI");
                        failed = 1;
                    }
                } else if (strcasecmp(str, "exec") == 0) {
                    if (--multi) {
                        checkAofFormatError("Unexpected EXEC");
                        failed = 1;
                    }
                }
            }
            sdsfree(str);
            if (failed) break;
        }
        if (failed) break;
    }

    if (feof(fp) && multi && strlen(error) == 0)
        checkAofFormatError("Reached EOF before reading EXEC for MULTI");
    if (strlen(error) > 0) printf("%s\n", error);
    return pos;
}

int keldoCheckAofMain(int argc, char **argv) {
    char *filename;
    int fix = 0;

    if (argc < 2) {
        printf("Usage: %s [--fix] <file.aof>\n", argv[0]);
        exit(1);
    } else if (argc == 2) {
        filename = argv[1];
    } else if (argc == 3) {
        if (strcmp(argv[1], "--fix") != 0) {
            printf("Invalid argument: %s\n", argv[1]);
            exit(1);
        }
        filename = argv[2];
        fix = 1;
    } else {
        printf("Invalid arguments\n");
        exit(1);
    }

    FILE *fp = fopen(filename, "r+");
    if (fp == NULL) {
        printf("Cannot open file: %s\n", filename);
        exit(1);
    }

    struct stat sb;
    if (fstat(fileno(fp), &sb) == -1) {
        printf("Cannot stat file: %s\n", filename);
        exit(1);
    }
    off_t size = sb.st_size;
    if (size == 0) {
        printf("Empty file: %s\n", filename);
        exit(1);
    }

    // A file that starts with a KSF preamble: check it first, then walk the
    // commands that follow its trailer.
    if (size >= 8) {
        char sig[5];
        int has_preamble = fread(sig, sizeof(sig), 1, fp) == 1 && memcmp(sig, "KELDO", sizeof(sig)) == 0;
        if (fseek(fp, 0, SEEK_SET) == -1) {
            printf("Cannot seek in file: %s\n", filename);
            exit(1);
        }
        if (has_preamble) {
            printf("The AOF appears to start with an KSF preamble.\n"
                   "Checking the KSF preamble to start:\n");
            if (keldoCheckKsfMain(argc, argv, fp) == -1) {
                printf("KSF preamble of AOF file is not sane, aborting.\n");
                exit(1);
            }
            printf("KSF preamble is OK, proceeding with AOF tail...\n");
        }
    }

    off_t pos = checkAofProcess(fp);
    off_t diff = size - pos;
    printf("AOF analyzed: size=%lld, ok_up_to=%lld, ok_up_to_line=%lld, diff=%lld\n", (long long)size,
           (long long)pos, line, (long long)diff);
    if (diff > 0) {
        if (fix) {
            char buf[2];
            printf("This will shrink the AOF from %lld bytes, with %lld bytes, to %lld bytes\n",
                   (long long)size, (long long)diff, (long long)pos);
            printf("Continue? [y/N]: ");
            fflush(stdout);
            if (fgets(buf, sizeof(buf), stdin) == NULL || strncasecmp(buf, "y", 1) != 0) {
                printf("Aborting...\n");
                exit(1);
            }
            if (ftruncate(fileno(fp), pos) == -1) {
                printf("Failed to truncate AOF\n");
                exit(1);
            } else {
                printf("Successfully truncated AOF\n");
            }
        } else {
            printf("AOF is not valid. Use the --fix option to try fixing it.\n");
            exit(1);
        }
    } else {
        printf("AOF is valid\n");
    }

    fclose(fp);
    exit(0);
}
