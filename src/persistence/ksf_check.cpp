// The snapshot checker mode (keldo-check-ksf): reads a KSF file record by
// record with the server's own value loader under deep validation, prints
// what it meets, and either declares the file sound or prints an error
// block saying where and while doing what it failed. It also checks the
// preamble of an AOF for the AOF checker, and reports on a snapshot file
// that failed to load at start-up.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/encodings/endianconv.h"
#include "foundation/mt19937-64.h"
#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "persistence/ksf.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "persistence/loading.h"
#include "server/objects/sharedobjects.h"

// Walks a snapshot file from header to checksum, decoding each key and value and releasing them
// again instead of storing them. Both entry points, keldoCheckKsfMain and ksfCheckFailedFile, go
// through runCheck, which prepares process-wide settings and signal handlers before keldoCheckKsf
// reads the records. The reading loop keeps its position, current key and current step in the
// static checker state. ksfCheckError prints from that state, so a failure deep in a loader or a
// crash signal can still be placed in the file. The walk stops at the first error.
int ksfCheckMode = 0;
char *ksfFileBeingLoaded = NULL;

// What the checker was doing, for the error block.
enum {
    KSF_CHECK_DOING_START = 0,
    KSF_CHECK_DOING_READ_TYPE,
    KSF_CHECK_DOING_READ_EXPIRE,
    KSF_CHECK_DOING_READ_KEY,
    KSF_CHECK_DOING_READ_OBJECT_VALUE,
    KSF_CHECK_DOING_CHECK_SUM,
    KSF_CHECK_DOING_READ_LEN,
    KSF_CHECK_DOING_READ_AUX,
    KSF_CHECK_DOING_READ_MODULE_AUX,
};

// Indexed by checker.doing, so the order has to match the enum above.
static const char *const doing_labels[] = {"start",    "read-type",         "read-expire",
                                           "read-key", "read-object-value", "check-sum",
                                           "read-len", "read-aux",          "read-module-aux"};

// Labels of the value type codes 0..15.
static const char *const type_labels[] = {"string",
                                          "list-linked",
                                          "set-hashtable",
                                          "zset-v1",
                                          "hash-hashtable",
                                          "zset-v2",
                                          "module-value",
                                          "",
                                          "",
                                          "hash-zipmap",
                                          "list-ziplist",
                                          "set-intset",
                                          "zset-ziplist",
                                          "hash-ziplist",
                                          "quicklist",
                                          "stream"};

// One per process; a second check in the same process continues the counts.
static struct {
    rio *stream;
    // Set only while a key's value is being read and accounted for; the checker holds the
    // reference then.
    robj *key;
    // Set before the key is read, so an error in the key itself still names the type.
    int key_type; // -1 none
    // Includes keys whose value turned out to be empty.
    unsigned long keys;
    unsigned long expires;
    // A subset of expires.
    unsigned long already_expired;
    int doing;
} checker = {NULL, NULL, -1, 0, 0, 0, KSF_CHECK_DOING_START};

// The checker's file stream, reused by every check of the process.
static rio checker_rio;

// Gives 0 until the first check sets the stream, as for the opening message of runCheck. The
// stream is static, so the offset can still be read after keldoCheckKsf has returned.
static unsigned long long checkOffset(void) {
    return checker.stream ? (unsigned long long)checker.stream->processed_bytes : 0ULL;
}

static void ksfShowGenericInfo(void) {
    printf("[info] %lu keys read\n", checker.keys);
    printf("[info] %lu expires\n", checker.expires);
    printf("[info] %lu already expired\n", checker.already_expired);
}

// Prints the message, cut at 1023 characters, followed by whatever the checker state knows: step,
// key, type and counts. It only reports; ending the check is left to the caller.
void ksfCheckError(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);

    printf("--- KSF ERROR DETECTED ---\n");
    printf("[offset %llu] %s\n", checkOffset(), msg);
    printf("[additional info] While doing: %s\n", doing_labels[checker.doing]);
    if (checker.key) printf("[additional info] Reading key '%s'\n", (char *)checker.key->ptr);
    if (checker.key_type != -1)
        printf("[additional info] Reading type %d (%s)\n", checker.key_type,
               (checker.key_type >= 0 && checker.key_type <= 15) ? type_labels[checker.key_type] : "unknown");
    ksfShowGenericInfo();
}

static void ksfCheckInfo(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void ksfCheckInfo(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printf("[offset %llu] %s\n", checkOffset(), msg);
}

// Checks the file; fp is used when given (left after the KSF trailer),
// else the name is opened. 0 sound, 1 not.
static int keldoCheckKsf(char *ksffilename, FILE *fp) {
    uint64_t dbid;
    // Remembers ownership before fp is reassigned below: a file opened here is closed here, while
    // a caller's file stays open.
    int type, ksfver, closefile = (fp == NULL);
    char buf[1024];
    long long expiretime = -1, now = mstime();

    if (fp == NULL && (fp = fopen(ksffilename, "r")) == NULL) return 1;

    // From here on every exit has to pass stopLoading; the failed open above returns before the
    // loading state starts.
    startLoadingFile(fp, ksffilename, KSF_FLAGS_NONE);
    rioInitWithFile(&checker_rio, fp);
    checker.stream = &checker_rio;
    // Installed before the first read, so the header bytes count towards the checksum too.
    checker_rio.update_cksum = ksfLoadProgressCallback;
    rio *r = &checker_rio;

    if (rioRead(r, buf, 9) == 0) goto eoferr;
    buf[9] = '\0';
    if (memcmp(buf, "KELDO", 5) != 0) {
        ksfCheckError("Wrong signature trying to load DB from file");
        goto err;
    }
    // The four digits after the signature: "KELDO0009" gives 9. Text that is not a number gives 0
    // and is refused below.
    ksfver = atoi(buf + 5);
    if (ksfver < 1 || ksfver > KSF_VERSION) {
        ksfCheckError("Can't handle KSF format version %d", ksfver);
        goto err;
    }

    while (1) {
        robj *key, *val;

        checker.doing = KSF_CHECK_DOING_READ_TYPE;
        if ((type = ksfLoadType(r)) == -1) goto eoferr;

        if (type == KSF_OPCODE_EXPIRETIME) {
            checker.doing = KSF_CHECK_DOING_READ_EXPIRE;
            time_t t = ksfLoadTime(r);
            // The loaded time has no value reserved for failure, so the stream's error flag is
            // tested instead.
            if (r->flags & RIO_FLAG_READ_ERROR) goto eoferr;
            // Seconds become milliseconds to compare with now: 1700000000 becomes 1700000000000.
            // The value is kept across the following passes until the key it belongs to has been
            // read.
            expiretime = (long long)t * 1000;
            continue;
        } else if (type == KSF_OPCODE_EXPIRETIME_MS) {
            checker.doing = KSF_CHECK_DOING_READ_EXPIRE;
            expiretime = ksfLoadMillisecondTime(r);
            if (r->flags & RIO_FLAG_READ_ERROR) goto eoferr;
            continue;
        } else if (type == KSF_OPCODE_FREQ) {
            uint8_t byte;
            if (rioRead(r, &byte, 1) == 0) goto eoferr;
            continue;
        } else if (type == KSF_OPCODE_IDLE) {
            // Idle time and access frequency are read only to move past them; the checker does not
            // use them.
            if (ksfLoadLen(r, NULL) == KSF_LENERR) goto eoferr;
            continue;
        } else if (type == KSF_OPCODE_EOF) {
            break;
        } else if (type == KSF_OPCODE_SELECTDB) {
            checker.doing = KSF_CHECK_DOING_READ_LEN;
            if ((dbid = ksfLoadLen(r, NULL)) == KSF_LENERR) goto eoferr;
            ksfCheckInfo("Selecting DB ID %llu", (unsigned long long)dbid);
            continue;
        } else if (type == KSF_OPCODE_RESIZEDB) {
            checker.doing = KSF_CHECK_DOING_READ_LEN;
            if (ksfLoadLen(r, NULL) == KSF_LENERR) goto eoferr;
            if (ksfLoadLen(r, NULL) == KSF_LENERR) goto eoferr;
            continue;
        } else if (type == KSF_OPCODE_AUX) {
            robj *auxkey, *auxval;
            checker.doing = KSF_CHECK_DOING_READ_AUX;
            if ((auxkey = ksfLoadStringObject(r)) == NULL) goto eoferr;
            if ((auxval = ksfLoadStringObject(r)) == NULL) {
                decrRefCount(auxkey);
                goto eoferr;
            }
            ksfCheckInfo("AUX FIELD %s = '%s'", (char *)auxkey->ptr, (char *)auxval->ptr);
            decrRefCount(auxkey);
            decrRefCount(auxval);
            continue;
        } else if (type == KSF_OPCODE_MODULE_AUX) {
            char name[10];
            checker.doing = KSF_CHECK_DOING_READ_MODULE_AUX;
            uint64_t moduleid = ksfLoadLen(r, NULL);
            uint64_t when_opcode = ksfLoadLen(r, NULL);
            uint64_t when = ksfLoadLen(r, NULL);
            (void)when_opcode;
            (void)when;
            // One test covers the three lengths above, before the module ID is used.
            if (r->flags & RIO_FLAG_READ_ERROR) goto eoferr;
            moduleTypeNameByID(name, moduleid);
            ksfCheckInfo("MODULE AUX for: %s", name);
            robj *o = ksfLoadCheckModuleValue(r, name);
            if (o == NULL) goto eoferr;
            decrRefCount(o);
            continue;
        } else if (!ksfIsObjectType(type)) {
            ksfCheckError("Invalid object type: %d", type);
            goto err;
        }

        checker.key_type = type;
        checker.doing = KSF_CHECK_DOING_READ_KEY;
        if ((key = ksfLoadStringObject(r)) == NULL) goto eoferr;
        checker.key = key;
        checker.keys++;
        checker.doing = KSF_CHECK_DOING_READ_OBJECT_VALUE;
        int error;
        if ((val = ksfLoadObject(type, r, (sds)key->ptr, &error)) == NULL) {
            // With this error code val is NULL although the record was read, so the pass goes on
            // and the key still counts.
            if (error != KSF_LOAD_ERR_EMPTY_KEY) goto eoferr;
            // Sound, but empty: the loader skips the key, and so do we.
            ksfCheckInfo("Skipping empty key: %s", (char *)key->ptr);
        }
        if (expiretime != -1) {
            checker.expires++;
            // Expired keys are counted, not treated as errors. now was taken once at the start, so
            // all keys are judged against the same moment.
            if (expiretime < now) checker.already_expired++;
        }
        // Cleared before the release, so that a crash report does not print a freed key.
        checker.key = NULL;
        decrRefCount(key);
        if (val) decrRefCount(val);
        checker.key_type = -1;
        // An expiry applies to one key only; without the reset the next key would inherit it.
        expiretime = -1;
    }

    checker.doing = KSF_CHECK_DOING_CHECK_SUM;
    if (ksfver >= 5 && server.ksf_checksum) {
        // The running checksum has to be copied before the trailer is read, because those 8 bytes
        // pass through the same hook and change it.
        uint64_t cksum, expected = r->cksum;
        if (rioRead(r, &cksum, 8) == 0) goto eoferr;
        // The trailer is stored little-endian; this swaps it on big-endian hosts.
        memrev64ifbe(&cksum);
        if (cksum == 0) {
            ksfCheckInfo("KSF file was saved with checksum disabled: no check performed.");
        } else if (cksum != expected) {
            ksfCheckError("KSF CRC error");
            goto err;
        } else {
            ksfCheckInfo("Checksum OK");
        }
    }

    if (closefile) fclose(fp);
    stopLoading(1);
    return 0;

eoferr:
    // Also reached when a loader rejects a value, so the message does not always mean that the
    // file is short.
    ksfCheckError("Unexpected EOF reading KSF file");
err:
    // An error inside a value leaves the key set so that the report can name it; its reference is
    // dropped here, after the report.
    if (checker.key) {
        decrRefCount(checker.key);
        checker.key = NULL;
    }
    if (closefile) fclose(fp);
    stopLoading(0);
    return 1;
}

static void ksfCheckHandleCrash(int sig, siginfo_t *info, void *secret) {
    (void)sig;
    (void)info;
    (void)secret;
    ksfCheckError("Server crash checking the specified KSF file!");
    // _exit does not flush stdio buffers, so the report would be lost without this when output
    // goes to a file or pipe.
    fflush(stdout);
    _exit(1);
}

static void ksfCheckSetupSignals(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal
    // unblocked, so a repeat of the same fault inside the handler ends the process instead of
    // looping.
    act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
    act.sa_sigaction = ksfCheckHandleCrash;
    sigaction(SIGSEGV, &act, NULL);
    sigaction(SIGBUS, &act, NULL);
    sigaction(SIGFPE, &act, NULL);
    sigaction(SIGILL, &act, NULL);
    sigaction(SIGABRT, &act, NULL);
}

// Steps shared by the checker mode and the report on a failed load: the
// set-up and the check of the named file. 0 sound, 1 not.
static int runCheck(char *filename, FILE *fp) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    // Mixing in the pid gives checkers started in the same microsecond different seeds.
    init_genrand64(((long long)tv.tv_sec * 1000000 + tv.tv_usec) ^ getpid());

    // The checker may run inside a started server.
    if (shared.crlf == NULL) createSharedObjects();

    server.loading_process_events_interval_bytes = 0;
    server.sanitize_dump_payload = SANITIZE_DUMP_YES;
    // These settings are process-wide and are not restored when the check returns.
    ksfCheckMode = 1;
    ksfCheckInfo("Checking KSF file %s", filename);
    ksfCheckSetupSignals();
    int retval = keldoCheckKsf(filename, fp);
    if (retval == 0) {
        ksfCheckInfo("\\o/ KSF looks OK! \\o/");
        ksfShowGenericInfo();
    }
    fflush(stdout);
    return retval;
}

int keldoCheckKsfMain(int argc, char **argv, void *fp) {
    if (fp == NULL && argc != 2) {
        fprintf(stderr, "Usage: %s <ksf-file-name>\n", argv[0]);
        exit(1);
    }
    // With an open file the AOF checker runs us: the file's name is its last
    // argument.
    int retval = runCheck(argv[argc - 1], (FILE *)fp);
    // With an open file the result goes back to the caller, 1 becoming -1; otherwise it becomes
    // the exit status, 0 or 1.
    if (fp) return retval == 0 ? 0 : -1;
    exit(retval);
}

// Passing no file makes the check reopen the snapshot by name and read it from the beginning.
void ksfCheckFailedFile(char *filename) { runCheck(filename, NULL); }
