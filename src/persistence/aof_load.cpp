// Loading the append-only file: every record is run through its command's
// handler on a fake client, so the file needs no decoder of its own.
//
// The file is hostile input: every count, length and line end is checked
// before it is used. A stated size that the rest of the file cannot hold is
// a torn tail (the file ended early), never an allocation of that size; a
// malformed record is a format error. Both end the process with the
// messages below unless aof-load-truncated accepts the torn tail.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics/debug.h"
#include "foundation/adlist.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/aof_int.h"
#include "persistence/ksf.h"
#include "persistence/loading.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/net/client.h"
#include "server/net/iothreads.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/objects/object.h"

// Lines of counts and lengths are read with a buffer of this size: 127
// characters and the terminating zero.
#define AOF_LOAD_LINE_MAX 128
// Loading progress is reported, and clients are served, every this many
// commands.
#define AOF_LOAD_PROGRESS_COMMANDS 1000
// Room for this many arguments is made at first; more as they are read.
#define AOF_LOAD_ARGV_INITIAL 16

// The client that replays the file: no connection, no user restrictions,
// never blocked, recognised by modules by its id.
static client *createAOFClient(void) {
    client *c = createClient(NULL);
    c->id = CLIENT_ID_AOF;
    c->user = NULL;
    c->flags = CLIENT_DENY_BLOCKING;
    c->replstate = SLAVE_STATE_WAIT_BGSAVE_START;
    return c;
}

static void freeFakeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) decrRefCount(c->argv[j]);
    zfree(c->argv);
    c->argv = NULL;
    c->argv_cap = 0;
    c->argc = 0;
    c->argv_len_sum = 0;
}

// How a record read ended.
typedef enum {
    AOF_READ_OK,
    AOF_READ_EOF_CLEAN, // end of file before a record started
    AOF_READ_ERROR,     // the read failed (at the end of the file: a torn tail)
    AOF_READ_TORN,      // the record needs more bytes than the file has left
    AOF_READ_FORMAT     // malformed record
} aofReadResult;

// Reads a "<prefix><decimal>\r\n" line into *value. A line that did not
// end before the end of the file is a read failure; a complete line that is
// not well formed is a format error.
static aofReadResult readNumberLine(FILE *fp, char prefix, long long *value, int *clean_eof) {
    char buf[AOF_LOAD_LINE_MAX];
    if (fgets(buf, sizeof(buf), fp) == NULL) {
        if (clean_eof && feof(fp)) *clean_eof = 1;
        return AOF_READ_ERROR;
    }
    if (buf[0] != prefix) return AOF_READ_FORMAT;
    size_t len = strlen(buf);
    if (buf[len - 1] != '\n') {
        // Cut by the end of the file, or longer than any count or length
        // can be.
        return feof(fp) ? AOF_READ_ERROR : AOF_READ_FORMAT;
    }
    if (len < 3 || buf[len - 2] != '\r') return AOF_READ_FORMAT;
    if (!string2ll(buf + 1, len - 3, value)) return AOF_READ_FORMAT;
    return AOF_READ_OK;
}

// Reads one record's arguments into the fake client. On any result but
// AOF_READ_OK the arguments read so far are freed.
static aofReadResult readRecord(FILE *fp, off_t file_size, client *c) {
    long long argc;
    int clean_eof = 0;
    aofReadResult res = readNumberLine(fp, '*', &argc, &clean_eof);
    if (res == AOF_READ_ERROR && clean_eof) return AOF_READ_EOF_CLEAN;
    if (res != AOF_READ_OK) return res;
    if (argc < 1) return AOF_READ_FORMAT;

    // The vector grows with the arguments actually read: a count that the
    // file cannot hold ends at the end of the file, not in the allocator.
    size_t room = argc < AOF_LOAD_ARGV_INITIAL ? (size_t)argc : AOF_LOAD_ARGV_INITIAL;
    c->argv = (robj **)zmalloc(sizeof(robj *) * room);
    c->argv_cap = (int)room;
    c->argc = 0;

    for (long long j = 0; j < argc; j++) {
        long long len;
        res = readNumberLine(fp, '$', &len, NULL);
        if (res != AOF_READ_OK) goto fail;
        if (len < 0) {
            res = AOF_READ_FORMAT;
            goto fail;
        }
        off_t pos = ftello(fp);
        if (pos == -1) {
            res = AOF_READ_ERROR;
            goto fail;
        }
        // The bytes and their CR LF must still be in the file.
        if ((unsigned long long)len + 2 > (unsigned long long)(file_size - pos)) {
            res = AOF_READ_TORN;
            goto fail;
        }
        sds arg = sdsnewlen(SDS_NOINIT, (size_t)len);
        if (len && fread(arg, (size_t)len, 1, fp) == 0) {
            sdsfree(arg);
            res = AOF_READ_ERROR;
            goto fail;
        }
        if ((size_t)c->argc == room) {
            room *= 2;
            c->argv = (robj **)zrealloc(c->argv, sizeof(robj *) * room);
            c->argv_cap = (int)room;
        }
        c->argv[c->argc++] = createObject(OBJ_STRING, arg);
        c->argv_len_sum += (size_t)len;

        char crlf[2];
        if (fread(crlf, 2, 1, fp) == 0) {
            res = AOF_READ_ERROR;
            goto fail;
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') {
            res = AOF_READ_FORMAT;
            goto fail;
        }
    }
    return AOF_READ_OK;

fail:
    freeFakeClientArgv(c);
    return res;
}

int aofLoadKsfPreamble(FILE *fp) {
    rio r;
    rioInitWithFile(&r, fp);
    // Keys already expired are loaded too: the commands of the tail may
    // refer to them.
    return ksfLoadRio(&r, KSF_FLAGS_AOF_PREAMBLE, NULL) == C_OK ? C_OK : C_ERR;
}

aofPreambleLoaderFn *aofPreambleLoader = aofLoadKsfPreamble;

// An empty AOF while a snapshot exists: the snapshot is not loaded (the AOF
// is the dataset when appendonly is on), and the next save would replace it
// with the empty dataset.
static void warnIfSnapshotIgnored(void) {
    struct stat sb;
    if (server.ksf_filename == NULL || stat(server.ksf_filename, &sb) == -1) return;
    serverLog(LL_WARNING,
              "WARNING: appendonly is yes and the append only file %s is empty, but the snapshot %s (%lld "
              "bytes) exists and is NOT loaded. The dataset starts empty, and the next save will overwrite "
              "%s with it. To keep the snapshot's data, stop the server now, start it with appendonly no, "
              "then switch the AOF on with CONFIG SET appendonly yes.",
              server.aof_filename, server.ksf_filename, (long long)sb.st_size, server.ksf_filename);
}

int loadAppendOnlyFile(char *filename) {
    FILE *fp = fopen(filename, "r");
    struct stat sb;
    int old_aof_state = server.aof_state;
    long long loops = 0;
    off_t valid_up_to = 0;        // end of the last complete command
    off_t valid_before_multi = 0; // valid_up_to when the open MULTI was read
    client *fakeClient;
    char sig[5];

    if (fp == NULL) {
        serverLog(LL_WARNING, "Fatal error: can't open the append log file for reading: %s", strerror(errno));
        exit(1);
    }

    if (fstat(fileno(fp), &sb) != -1 && sb.st_size == 0) {
        server.aof_current_size = 0;
        server.aof_fsync_offset = server.aof_current_size;
        fclose(fp);
        warnIfSnapshotIgnored();
        return C_ERR;
    }

    // Nothing replayed may be fed back into the AOF.
    server.aof_state = AOF_OFF;

    fakeClient = createAOFClient();
    startLoadingFile(fp, filename, KSF_FLAGS_AOF_PREAMBLE);

    if (fread(sig, 1, 5, fp) != 5 || memcmp(sig, "KELDO", 5) != 0) {
        if (fseek(fp, 0, SEEK_SET) == -1) goto readerr;
    } else {
        serverLog(LL_NOTICE, "Reading KSF preamble from AOF file...");
        if (fseek(fp, 0, SEEK_SET) == -1) goto readerr;
        // A preamble that fails to load gives no offset to cut at: the
        // file is never truncated into or before it.
        valid_up_to = -1;
        if (aofPreambleLoader(fp) != C_OK) {
            serverLog(LL_WARNING, "Error reading the KSF preamble of the AOF file, AOF loading aborted");
            goto readerr;
        }
        serverLog(LL_NOTICE, "Reading the remaining AOF tail...");
        // A torn tail is cut after the preamble, not before it.
        valid_up_to = ftello(fp);
        valid_before_multi = valid_up_to;
    }

    while (1) {
        if (!(loops++ % AOF_LOAD_PROGRESS_COMMANDS)) {
            loadingProgress(ftello(fp));
            processEventsWhileBlocked();
            processModuleLoadingProgressEvent(1);
        }

        aofReadResult res = readRecord(fp, sb.st_size, fakeClient);
        if (res == AOF_READ_EOF_CLEAN) break;
        if (res == AOF_READ_ERROR) goto readerr;
        if (res == AOF_READ_TORN) goto uxeof;
        if (res == AOF_READ_FORMAT) goto fmterr;

        keldoCommand *cmd = lookupCommand((sds)fakeClient->argv[0]->ptr);
        if (!cmd) {
            serverLog(LL_WARNING, "Unknown command '%s' reading the append only file",
                      (char *)fakeClient->argv[0]->ptr);
            exit(1);
        }
        // A handler reads the arguments its arity promises.
        if ((cmd->arity > 0 && cmd->arity != fakeClient->argc) || fakeClient->argc < -cmd->arity) {
            serverLog(LL_WARNING, "Wrong number of arguments for '%s' reading the append only file",
                      cmd->name);
            goto fmterr;
        }

        if (cmd->proc == multiCommand) valid_before_multi = valid_up_to;

        fakeClient->cmd = fakeClient->lastcmd = cmd;
        // Queued as a live client's would be: a DISCARD, MULTI or WATCH
        // inside the transaction runs at once (and ends it, or fails),
        // never from the queue that EXEC walks.
        if ((fakeClient->flags & CLIENT_MULTI) && !runsInsideMulti(cmd->proc)) {
            queueMultiCommand(fakeClient);
        } else {
            cmd->proc(fakeClient);
        }

        // A client without a connection gets no replies, and may not block.
        serverAssert(fakeClient->bufpos == 0 && listLength(fakeClient->reply) == 0);
        serverAssert((fakeClient->flags & CLIENT_BLOCKED) == 0);

        freeFakeClientArgv(fakeClient);
        freeClientOriginalArgv(fakeClient);
        fakeClient->cmd = NULL;
        valid_up_to = ftello(fp);
        if (server.key_load_delay) debugDelay(server.key_load_delay);
    }

    // The end of the file inside MULTI: the transaction never completed.
    if (fakeClient->flags & CLIENT_MULTI) goto uxeof;

loaded_ok:
    fclose(fp);
    freeClient(fakeClient);
    server.aof_state = old_aof_state;
    stopLoading(1);
    aofUpdateCurrentSize();
    server.aof_rewrite_base_size = server.aof_current_size;
    server.aof_fsync_offset = server.aof_current_size;
    return C_OK;

readerr:
    if (!feof(fp)) {
        freeClient(fakeClient);
        fclose(fp);
        serverLog(LL_WARNING, "Unrecoverable error reading the append only file: %s", strerror(errno));
        exit(1);
    }

uxeof:
    // Inside MULTI the cut goes before it, whether the file ended between
    // records or inside one: a file cut inside a transaction would swallow
    // the records appended after the cut into it.
    if (fakeClient->flags & CLIENT_MULTI) {
        serverLog(LL_WARNING, "Revert incomplete MULTI/EXEC transaction in AOF file");
        valid_up_to = valid_before_multi;
    }
    if (server.aof_load_truncated) {
        serverLog(LL_WARNING, "!!! Warning: short read while loading the AOF file !!!");
        serverLog(LL_WARNING, "!!! Truncating the AOF at offset %llu !!!", (unsigned long long)valid_up_to);
        if (valid_up_to == -1) {
            serverLog(LL_WARNING, "Last valid command offset is invalid");
        } else if (truncate(filename, valid_up_to) == -1) {
            serverLog(LL_WARNING, "Error truncating the AOF file: %s", strerror(errno));
        } else if (server.aof_fd != -1 && lseek(server.aof_fd, 0, SEEK_END) == -1) {
            serverLog(LL_WARNING, "Can't seek the end of the AOF file: %s", strerror(errno));
        } else {
            serverLog(LL_WARNING, "AOF loaded anyway because aof-load-truncated is enabled");
            // The reverted transaction's queue goes with the client.
            goto loaded_ok;
        }
    }
    freeClient(fakeClient);
    fclose(fp);
    serverLog(LL_WARNING,
              "Unexpected end of file reading the append only file. You can: 1) Make a backup of your AOF "
              "file, then use ./keldo-check-aof --fix <filename>. 2) Alternatively you can set the "
              "'aof-load-truncated' configuration option to yes and restart the server.");
    exit(1);

fmterr:
    freeClient(fakeClient);
    fclose(fp);
    serverLog(LL_WARNING,
              "Bad file format reading the append only file: make a backup of your AOF file, then "
              "use ./keldo-check-aof --fix <filename>");
    exit(1);
}
