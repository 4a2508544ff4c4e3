// RESTORE as the dispatcher runs it: what it leaves to propagate, the
// keyspace events, and the payload check with the checksum switch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/dump.h"
#include "foundation/adlist.h"
#include "foundation/hashing/crc64.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "support/payload_fixtures.h"
#include "unit/persistence/ksf_test_support.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Runs commands through their handlers on a fake client and checks three traces of RESTORE: the
// reply, the argument vector left behind, and the keyspace events. Run builds the arguments, calls
// the handler and records the vector and whether server.dirty grew; Dump uses Run to obtain a
// payload that tests feed back or damage. Events reach this file-wide list through captureEvent,
// which SetUp installs as the hook, so tests clear the list after their preparing commands.
std::vector<std::string> events;

// Works for integer-encoded objects too, because getDecodedObject yields a string form; the
// reference it returns is dropped here. Taking the length from sdslen keeps zero bytes inside
// payloads.
std::string Text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + Text(key));
}

class RestoreCommandTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        keldotest::ensureCrc64();
        set(server.loading, 0);
        set(server.skip_checksum_validation, 0);
        c_ = fakeClient();
        events.clear();
        keyspaceEventHook = captureEvent;
    }
    // Runs one command through its handler; its argument vector afterwards
    // is in argvAfter_, and dirtied_ tells whether it would be propagated.
    std::string Run(const Strings &args) {
        // Drops the previous command's output so the returned reply belongs to this command alone.
        keldotest::replyClear(c_);
        robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
        // Must precede the call through c_->cmd below, which has to match the new arguments. The
        // vector is not freed here: the client holds it from now on.
        replaceClientCommandVector(c_, (int)args.size(), argv);
        long long dirty = server.dirty;
        c_->cmd->proc(c_);
        dirtied_ = server.dirty > dirty;
        // Read only after the handler has run, since it may have swapped the vector, as when
        // RESTORE turns into DEL.
        argvAfter_.clear();
        for (int j = 0; j < c_->argc; j++) argvAfter_.push_back(Text(c_->argv[j]));
        return keldotest::replyOutput(c_);
    }
    std::string Dump(const std::string &key) {
        std::string reply = Run({"DUMP", key});
        // The first CRLF ends the bulk header; later ones may belong to the payload. For a 13-byte
        // payload the reply is "$13", CRLF, payload, CRLF: 20 bytes with start at 3, and 20 - 3 -
        // 4 gives 13 again.
        size_t start = reply.find("\r\n");
        return reply.substr(start + 2, reply.size() - start - 4);
    }

    client *c_ = nullptr;
    Strings argvAfter_;
    bool dirtied_ = false;
};

TEST_F(RestoreCommandTest, RestoreIsPropagatedAsItselfAndFiresRestore) {
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
    std::string payload = Dump("k");
    // Forgets the event of the SET above, so the list compared below holds RESTORE's events only.
    events.clear();
    EXPECT_EQ(Run({"RESTORE", "k2", "0", payload}), "+OK\r\n");
    EXPECT_TRUE(dirtied_);
    EXPECT_EQ(argvAfter_, (Strings{"RESTORE", "k2", "0", payload}));
    EXPECT_EQ(events, (Strings{"restore:k2"}));
}

TEST_F(RestoreCommandTest, PastAbsoluteTimeWithReplaceIsPropagatedAsDel) {
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
    std::string payload = Dump("k");
    events.clear();
    // With ABSTTL the 1 is a point in time, one millisecond after the epoch, and so long past. The
    // value is never stored; REPLACE still removes the old key.
    EXPECT_EQ(Run({"RESTORE", "k", "1", payload, "ABSTTL", "REPLACE"}), "+OK\r\n");
    EXPECT_TRUE(dirtied_);
    EXPECT_EQ(argvAfter_, (Strings{"DEL", "k"}));
    EXPECT_EQ(events, (Strings{"del:k"}));
    EXPECT_EQ(dictSize(c_->db->dict), 0u);

    // Nothing to delete: nothing changes, nothing to propagate.
    events.clear();
    EXPECT_EQ(Run({"RESTORE", "k", "1", payload, "ABSTTL", "REPLACE"}), "+OK\r\n");
    EXPECT_FALSE(dirtied_);
    EXPECT_TRUE(events.empty());
}

TEST_F(RestoreCommandTest, FailedLoadKeepsTheKeyReplaceWouldHaveReplaced) {
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
    // A string that claims 60 bytes, under a valid version and CRC.
    std::string body = std::string("\x00\x3c", 2) + "ab";
    // The version, 9 with its low byte first. It is appended before the CRC is computed because
    // the checksum covers it too.
    body += std::string("\x09\x00", 2);
    uint64_t crc = crc64(0, (const unsigned char *)body.data(), body.size());
    // Appends the CRC with its least significant byte first.
    for (int j = 0; j < 8; j++) body.push_back((char)(crc >> (8 * j)));
    EXPECT_EQ(Run({"RESTORE", "k", "0", body, "REPLACE"}), "-ERR Bad data format\r\n");
    EXPECT_FALSE(dirtied_);
    // The old value must survive, which requires the payload to be loaded before the existing key
    // is removed.
    EXPECT_EQ(Run({"GET", "k"}), "$1\r\nv\r\n");
}

TEST_F(RestoreCommandTest, ChecksumSwitchLeavesLengthAndVersionChecks) {
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
    std::string payload = Dump("k");
    std::string wrong_crc = payload;
    // Flips one bit in the last byte, which belongs to the CRC, and leaves value and version
    // intact.
    wrong_crc.back() ^= 1;
    std::string newer = payload;
    // The trailer is 2 version bytes and 8 CRC bytes, so size - 10 is the low version byte.
    // Raising it to 10 also breaks the CRC, which is why this payload is tried only with the
    // checksum check off: there a refusal can only come from the version.
    newer[newer.size() - 10] = 10;
    const unsigned char *p = (const unsigned char *)payload.data();
    EXPECT_EQ(dumpPayloadVerify(p, payload.size()), 0);
    EXPECT_EQ(dumpPayloadVerify((const unsigned char *)wrong_crc.data(), wrong_crc.size()), -1);
    // 9 bytes cannot hold even the 10-byte trailer.
    EXPECT_EQ(dumpPayloadVerify(p, 9), -1);

    server.skip_checksum_validation = 1;
    EXPECT_EQ(dumpPayloadVerify((const unsigned char *)wrong_crc.data(), wrong_crc.size()), 0);
    EXPECT_EQ(dumpPayloadVerify((const unsigned char *)newer.data(), newer.size()), -1);
    EXPECT_EQ(dumpPayloadVerify(p, 9), -1);
    // The same bytes load under k2 with the switch on and are refused for k3 with it off, so the
    // command itself follows the switch too.
    EXPECT_EQ(Run({"RESTORE", "k2", "0", wrong_crc}), "+OK\r\n");
    server.skip_checksum_validation = 0;
    EXPECT_EQ(Run({"RESTORE", "k3", "0", wrong_crc}), "-ERR DUMP payload version or checksum are wrong\r\n");
}

// The value must end exactly where the trailer starts: one cut short
// would be read on into the trailer's bytes, one with bytes after it would
// be taken for less than was sent.
TEST_F(RestoreCommandTest, ValueMustEndWhereTheTrailerStarts) {
    ASSERT_EQ(Run({"SADD", "s", "a", "b", "c"}), ":3\r\n");
    ASSERT_EQ(Run({"SET", "k", "v"}), "+OK\r\n");
    std::string payload = Dump("k");
    // Puts an "x" between the value and the 2 version bytes and leaves out the old CRC, which no
    // longer fits and is computed anew below.
    std::string longer =
        payload.substr(0, payload.size() - 10) + "x" + payload.substr(payload.size() - 10, 2);
    uint64_t crc = crc64(0, (const unsigned char *)longer.data(), longer.size());
    for (int j = 0; j < 8; j++) longer.push_back((char)(crc >> (8 * j)));

    struct Case {
        const char *name;
        std::string payload;
    } cases[] = {
        {"trailing byte", longer},
        {"string of its type byte only", keldotest::FromHex(keldotest::kStringOfTypeByteOnly)},
        {"set cut before its last member", keldotest::FromHex(keldotest::kSetCutBeforeLastMember)},
        {"stream cut before its groups", keldotest::FromHex(keldotest::kStreamCutBeforeGroups)},
    };
    for (const Case &c : cases) {
        // Shows that version and checksum are in order, so the refusal on the next line must come
        // from loading the value.
        ASSERT_EQ(dumpPayloadVerify((const unsigned char *)c.payload.data(), c.payload.size()), 0) << c.name;
        EXPECT_EQ(Run({"RESTORE", "r", "0", c.payload}), "-ERR Bad data format\r\n") << c.name;
        EXPECT_FALSE(dirtied_) << c.name;
    }
    // Only s and k exist: none of the refused payloads left a key r behind.
    EXPECT_EQ(dictSize(c_->db->dict), 2u);
    // The whole payload still loads.
    EXPECT_EQ(Run({"RESTORE", "r", "0", payload}), "+OK\r\n");
}

} // namespace
