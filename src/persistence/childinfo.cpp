// The child-info pipe between a forked child and its parent.

#include "persistence/childinfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/io/anet.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/zmalloc.h"
#include "server/process/server.h"

// Carries progress and copy-on-write figures from a forked child to its parent in fixed 40-byte
// records. The pipe has to exist before the fork so that both processes share it. The child writes
// with sendChildInfoGeneric; the parent drains with receiveChildInfo, which hands each completed
// record to applyChildInfo. When set-up fails, both ends are -1 and sending and receiving return
// at once.
void openChildInfoPipe(void) {
    if (pipe(server.child_info_pipe) == -1 || anetNonBlock(NULL, server.child_info_pipe[0]) != ANET_OK) {
        closeChildInfoPipe();
        return;
    }
    server.child_info_nread = 0;
}

void closeChildInfoPipe(void) {
    if (server.child_info_pipe[0] != -1 || server.child_info_pipe[1] != -1) {
        if (server.child_info_pipe[0] != -1) close(server.child_info_pipe[0]);
        if (server.child_info_pipe[1] != -1) close(server.child_info_pipe[1]);
        server.child_info_pipe[0] = -1;
        server.child_info_pipe[1] = -1;
        server.child_info_nread = 0;
    }
}

// What the child remembers of its last copy-on-write measurement.
static size_t cow_last_bytes = 0;
// 0 means nothing has been measured yet, which forces a measurement on the first report.
static monotime cow_last_updated = 0;
static monotime cow_last_duration = 0;

void sendChildInfoGeneric(childInfoType info_type, size_t keys, double progress, const char *pname) {
    if (server.child_info_pipe[1] == -1) return;

    monotime now = getMonotonicUs();
    // Interim reports reuse the last figure until 100 times its measuring time has passed: after a
    // measurement of 2000 us, the next waits more than 200000 us. The other kinds measure afresh.
    if (info_type != CHILD_INFO_TYPE_CURRENT_INFO || !cow_last_updated ||
        now - cow_last_updated > cow_last_duration * 100) {
        cow_last_bytes = zmalloc_get_private_dirty(-1);
        cow_last_updated = getMonotonicUs();
        cow_last_duration = cow_last_updated - now;
        if (cow_last_bytes) {
            serverLog(info_type == CHILD_INFO_TYPE_CURRENT_INFO ? LL_VERBOSE : LL_NOTICE,
                      "%s: %zu MB of memory used by copy-on-write", pname, cow_last_bytes / (1024 * 1024));
        }
    }

    childInfoRecord rec;
    // Clears the 4 trailing bytes as well, so no stale stack contents are sent.
    memset(&rec, 0, sizeof(rec));
    rec.information_type = info_type;
    rec.keys = keys;
    rec.cow = cow_last_bytes;
    rec.cow_updated = cow_last_updated;
    rec.progress = progress;

    ssize_t wlen = sizeof(rec);
    // Only the read end is non-blocking, so a full pipe makes the child wait here.
    if (write(server.child_info_pipe[1], &rec, wlen) != wlen) {
        serverLog(LL_WARNING, "Child failed reporting info to parent, exiting. %s", strerror(errno));
        exitFromChild(1);
    }
}

// The record being assembled on the read side; child_info_nread counts its
// bytes.
static childInfoRecord pending_record;

static void applyChildInfo(const childInfoRecord *rec) {
    switch (rec->information_type) {
        case CHILD_INFO_TYPE_CURRENT_INFO:
            server.stat_current_cow_bytes = rec->cow;
            server.stat_current_cow_updated = (long long)rec->cow_updated;
            server.stat_current_save_keys_processed = rec->keys;
            if (rec->progress != -1) server.stat_module_progress = rec->progress;
            break;
        case CHILD_INFO_TYPE_AOF_COW_SIZE: server.stat_aof_cow_bytes = rec->cow; break;
        case CHILD_INFO_TYPE_KSF_COW_SIZE: server.stat_ksf_cow_bytes = rec->cow; break;
        case CHILD_INFO_TYPE_MODULE_COW_SIZE: server.stat_module_cow_bytes = rec->cow; break;
        default: break; // unknown kinds are read and dropped
    }
}

void receiveChildInfo(void) {
    if (server.child_info_pipe[0] == -1) return;
    for (;;) {
        // A count of 40 means the previous pass applied its record, so assembly restarts at offset
        // 0.
        if (server.child_info_nread == (int)kChildInfoRecordSize) server.child_info_nread = 0;
        size_t want = kChildInfoRecordSize - (size_t)server.child_info_nread;
        ssize_t n = read(server.child_info_pipe[0], (char *)&pending_record + server.child_info_nread, want);
        if (n > 0) server.child_info_nread += (int)n;
        // An empty pipe, end of file or a short read leaves the count below 40 and ends the loop.
        // With 25 bytes held, the next call asks for 15 and appends them at offset 25.
        if (server.child_info_nread != (int)kChildInfoRecordSize) break;
        applyChildInfo(&pending_record);
    }
}
