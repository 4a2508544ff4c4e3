#pragma once
// The child-info pipe: how a forked child (snapshot, AOF rewrite, module
// fork) tells its parent how far it got and what copy-on-write cost it.
//
// Record, 40 bytes, native byte order (both ends are the same machine):
//
//   OFFSET  SIZE  FIELD              MEANING
//   0       8     keys               keys processed so far
//   8       8     cow                private dirty bytes at the last measurement
//   16      8     cow_updated        monotonic microseconds of that measurement
//   24      8     progress (double)  module fork progress, -1 when not given
//   32      4     information_type   childInfoType
//   36      4     -                  zero
//
// Invariants: server.child_info_pipe holds {read end, write end} or -1 for
// both; server.child_info_nread (0..40) counts the bytes of the record being
// assembled on the read side and survives between drains.

#include <cstddef>
#include <cstdint>

typedef enum childInfoType {
    CHILD_INFO_TYPE_CURRENT_INFO = 0,
    CHILD_INFO_TYPE_AOF_COW_SIZE = 1,
    CHILD_INFO_TYPE_KSF_COW_SIZE = 2,
    CHILD_INFO_TYPE_MODULE_COW_SIZE = 3
} childInfoType;

typedef struct childInfoRecord {
    uint64_t keys;
    uint64_t cow;
    uint64_t cow_updated;
    double progress;
    int32_t information_type;
    uint8_t zero[4];
} childInfoRecord;

static constexpr size_t kChildInfoRecordSize = 40;
static_assert(sizeof(childInfoRecord) == kChildInfoRecordSize, "child-info record is 40 bytes");

// Creates the pipe before a fork, read end non-blocking. On failure both ends
// are -1 and the child simply does not report.
void openChildInfoPipe(void);
// Closes both ends (when open) and forgets any partial record.
void closeChildInfoPipe(void);
// Child side: sends one record. A write that is not whole ends the child
// with status 1.
void sendChildInfoGeneric(childInfoType info_type, size_t keys, double progress, const char *pname);
// Parent side: drains whole records without blocking and stores their
// figures in the server statistics; a partial record waits for the next call.
void receiveChildInfo(void);
