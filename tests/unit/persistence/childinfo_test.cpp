// The child-info pipe: whole 40-byte records are applied to the statistics,
// partial ones wait, unknown kinds are dropped, a missing pipe is harmless.

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "persistence/childinfo.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Exercises the child-info pipe from both ends inside one process. SetUp zeroes the statistics and
// opens a fresh pipe; a test then writes raw bytes with put, or goes through sendChildInfoGeneric,
// and receiveChildInfo moves what arrived into the fields of server. The pipe and the count of
// pending bytes live in that shared server, so an unfinished record survives from one receive call
// to the next.
class ChildInfoTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keep(server.child_info_pipe);
        // With both ends at -1 beforehand, the assertion below can only pass if openChildInfoPipe
        // really filled in a descriptor.
        server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
        set(server.stat_current_cow_bytes, 0);
        set(server.stat_current_cow_updated, 0);
        set(server.stat_current_save_keys_processed, 0);
        set(server.stat_module_progress, 0);
        set(server.stat_aof_cow_bytes, 0);
        set(server.stat_ksf_cow_bytes, 0);
        set(server.stat_module_cow_bytes, 0);
        openChildInfoPipe();
        ASSERT_NE(server.child_info_pipe[0], -1);
    }
    void TearDown() override {
        // Closing comes first, while the array still holds the descriptors this test opened.
        closeChildInfoPipe();
        RestoringTest::TearDown();
    }

    static childInfoRecord record(int kind, uint64_t keys, uint64_t cow, double progress) {
        childInfoRecord r;
        // Clears padding as well as fields, since put writes the struct as raw bytes.
        memset(&r, 0, sizeof(r));
        r.information_type = kind;
        r.keys = keys;
        r.cow = cow;
        // A fixed mark, so a test can tell that the time came out of the record and not from the
        // clock.
        r.cow_updated = 777;
        r.progress = progress;
        return r;
    }
    static void put(const void *p, size_t len) {
        ASSERT_EQ(write(server.child_info_pipe[1], p, len), (ssize_t)len);
    }
};

TEST_F(ChildInfoTest, HundredBytesApplyTwoRecordsAndKeepTwenty) {
    childInfoRecord recs[3] = {record(CHILD_INFO_TYPE_CURRENT_INFO, 10, 4096, -1),
                               record(CHILD_INFO_TYPE_CURRENT_INFO, 20, 8192, 0.5),
                               record(CHILD_INFO_TYPE_KSF_COW_SIZE, 0, 12345, -1)};
    // 100 bytes are 2 * 40 + 20: two whole records and half of the third.
    put(recs, 100);
    receiveChildInfo();
    // The second record replaces the first one's figure; adding them up would give 30.
    EXPECT_EQ(server.stat_current_save_keys_processed, 20u);
    EXPECT_EQ(server.stat_current_cow_bytes, 8192u);
    EXPECT_EQ(server.stat_current_cow_updated, 777);
    EXPECT_DOUBLE_EQ(server.stat_module_progress, 0.5);
    EXPECT_EQ(server.child_info_nread, 20);
    EXPECT_EQ(server.stat_ksf_cow_bytes, 0u);

    // Resumes at byte 100, so the 20 bytes held and these 20 make up one record of 40.
    put((char *)recs + 100, 20); // the rest of the third record
    receiveChildInfo();
    EXPECT_EQ(server.stat_ksf_cow_bytes, 12345u);
    receiveChildInfo(); // nothing more: no change, no block
    EXPECT_EQ(server.stat_ksf_cow_bytes, 12345u);
}

TEST_F(ChildInfoTest, EachKindSetsItsOwnFigure) {
    server.stat_module_progress = 0.25;
    // The values 1, 2 and 3 differ so that a figure landing in the wrong field shows. The record
    // of kind 7 carries 99 and 0.9, which would stand out if applied.
    childInfoRecord recs[] = {record(CHILD_INFO_TYPE_CURRENT_INFO, 5, 1, -1),
                              record(CHILD_INFO_TYPE_AOF_COW_SIZE, 0, 2, -1),
                              record(CHILD_INFO_TYPE_MODULE_COW_SIZE, 0, 3, -1), record(7, 99, 99, 0.9)};
    put(recs, sizeof(recs));
    receiveChildInfo();
    EXPECT_DOUBLE_EQ(server.stat_module_progress, 0.25); // progress -1 leaves it alone
    EXPECT_EQ(server.stat_current_save_keys_processed, 5u);
    EXPECT_EQ(server.stat_aof_cow_bytes, 2u);
    EXPECT_EQ(server.stat_module_cow_bytes, 3u);
    EXPECT_EQ(server.stat_ksf_cow_bytes, 0u); // kind 7 changed nothing
    EXPECT_EQ(server.stat_current_cow_bytes, 1u);
}

TEST_F(ChildInfoTest, SentRecordsArriveWhole) {
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 42, 0.75, "Test");
    sendChildInfoGeneric(CHILD_INFO_TYPE_KSF_COW_SIZE, 0, -1, "Test");
    receiveChildInfo();
    EXPECT_EQ(server.stat_current_save_keys_processed, 42u);
    EXPECT_DOUBLE_EQ(server.stat_module_progress, 0.75);
    // SetUp left this at 0, so a nonzero value must have come through the pipe.
    EXPECT_NE(server.stat_current_cow_updated, 0);
    EXPECT_EQ(server.child_info_nread, 0); // drained: no partial record waits
}

TEST_F(ChildInfoTest, ClosedPipeDoesNothing) {
    closeChildInfoPipe();
    EXPECT_EQ(server.child_info_pipe[0], -1);
    EXPECT_EQ(server.child_info_pipe[1], -1);
    sendChildInfoGeneric(CHILD_INFO_TYPE_KSF_COW_SIZE, 1, -1, "Test");
    receiveChildInfo();
    EXPECT_EQ(server.stat_ksf_cow_bytes, 0u);
    closeChildInfoPipe(); // twice is harmless
}

} // namespace
