// The snapshot checker mode (keldo-check-ksf): usage, the report of a sound
// file line by line, and the error block for broken files; a server that
// fails to load its snapshot prints the same report before it ends; the
// checker and the server agree on which files load.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "support/client.h"
#include "support/fixture.h"
#include "support/payload_builders.h"
#include "support/server_run.h"

using namespace servertest;

namespace {

// The checker is looked up in the server's own directory: everything before the last '/' of
// KELDO_SERVER_PATH is kept, so that path must contain a slash.
std::string checkerPath() {
    std::string server = KELDO_SERVER_PATH;
    return server.substr(0, server.rfind('/')) + "/keldo-check-ksf";
}

// Writes the low byte first, whatever the byte order of the host: 12345 is 0x3039 and becomes 39
// 30 followed by six zero bytes. Both the checksum trailer and the expire times use this form.
std::string Le64(uint64_t v) {
    std::string out;
    for (int j = 0; j < 8; j++) out += (char)((v >> (8 * j)) & 0xff);
    return out;
}

// The tables of crc64 have to be set up by crc64Init() before the first sum, so the first call
// does that and later calls skip it.
uint64_t Crc(const std::string &bytes) {
    static bool init = false;
    if (!init) {
        crc64Init();
        init = true;
    }
    return crc64(0, (const unsigned char *)bytes.data(), bytes.size());
}

// One length byte, then the bytes. This holds for short strings only, since larger byte values
// mark other length forms, such as the 0x81 with eight more bytes in the "key length near 2^64"
// case below.
std::string Str(const std::string &s) { return std::string(1, (char)s.size()) + s; }
std::string StrRec(const std::string &key, const std::string &val) {
    // Type byte 0 marks a string value. The explicit size 1 is needed because a plain "\x00"
    // literal would convert to an empty string and the record would lose its type byte.
    return std::string("\x00", 1) + Str(key) + Str(val);
}
std::string Aux(const std::string &key, const std::string &val) { return "\xfa" + Str(key) + Str(val); }

// The sum covers the whole body, from the signature through the 0xff end byte, so the body must be
// complete before this is called.
std::string WithTrailer(const std::string &body) { return body + Le64(Crc(body)); }

// The path is kept because the report names the file it checked, and the expected text has to
// contain the same name.
struct CheckResult {
    int code;
    std::string out;
    std::string err;
    std::string path;
};

// Runs the checker on a file with the given content. The same path is passed nargs times, so 0 and
// 2 give a wrong number of arguments while 1 is the normal call. The exit code is taken first, so
// the output is read from a process that has ended.
CheckResult check(const std::string &content, int nargs = 1) {
    TempDir dir;
    std::string path = dir.file("dump.ksf");
    WriteFile(path, content);
    std::vector<std::string> args;
    for (int j = 0; j < nargs; j++) args.push_back(path);
    ServerRun p(dir, args, "", checkerPath());
    int code = p.exitCode();
    return {code, p.out(), p.err(), path};
}

// The closing lines of a report. An expired key is counted in all three numbers: one past, one
// future and one key without expire time give 3, 2, 1.
std::string summary(int keys, int expires, int expired) {
    return "[info] " + std::to_string(keys) + " keys read\n[info] " + std::to_string(expires) +
           " expires\n[info] " + std::to_string(expired) + " already expired\n";
}

// An expire time is 0xfc and eight bytes of milliseconds since 1970, placed directly before the
// record it applies to.
const std::string kPast = std::string("\xfc", 1) + Le64(1000000000000ULL);   // 2001
const std::string kFuture = std::string("\xfc", 1) + Le64(4000000000000ULL); // 2096

TEST(KsfCheckTest, UsageWithoutOneArgument) {
    for (int nargs : {0, 2}) {
        CheckResult r = check("x", nargs);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Usage: " + checkerPath() + " <ksf-file-name>\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(KsfCheckTest, SoundFileReportLineByLine) {
    std::string aux = Aux("keldo-ver", "1.0.0");
    // The size 5 keeps the zero byte inside the literal. The two counts after 0xfb match the
    // records that follow: three keys, two of them with an expire time.
    std::string body = "KELDO0009" + aux + std::string("\xfe\x00\xfb\x03\x02", 5) + kPast +
                       StrRec("old", "v") + kFuture + StrRec("new", "w") + StrRec("plain", "x") + "\xff";
    std::string file = WithTrailer(body);
    CheckResult r = check(file);
    std::string n = std::to_string(file.size());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "[offset 0] Checking KSF file " + r.path + "\n" + "[offset " +
                         std::to_string(9 + aux.size()) + "] AUX FIELD keldo-ver = '1.0.0'\n" + "[offset " +
                         std::to_string(9 + aux.size() + 2) + "] Selecting DB ID 0\n" + "[offset " + n +
                         "] Checksum OK\n" + "[offset " + n + "] \\o/ KSF looks OK! \\o/\n" +
                         summary(3, 2, 1));

    // A zero trailer is not checked.
    r = check(body + std::string(8, '\0'));
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("] KSF file was saved with checksum disabled: no check performed.\n"),
              std::string::npos);
}

// The record for key1 is 12 bytes long, which gives the offsets: the 0xf6 type byte ends at 9 + 12
// + 1 = 22, and the bad checksum is found at 9 + 12 + 1 + 8 = 30. A huge key length is reported at
// 21, right after the length itself, with "abc" still unread. A key counts as read before its
// value is, so the file cut inside the value still reports one key.
TEST(KsfCheckTest, ErrorBlocks) {
    std::string rec = StrRec("key1", "value");
    struct {
        std::string name;
        std::string file;
        // The case cut inside a value leaves out the offset line and starts at the first info
        // line.
        std::string expected; // the block from its offset line on
    } cases[] = {
        {"wrong signature", WithTrailer("KELDA0009\xff"),
         "[offset 9] Wrong signature trying to load DB from file\n[additional info] While doing: start\n" +
             summary(0, 0, 0)},
        {"bad version", WithTrailer("KELDO0010\xff"),
         "[offset 9] Can't handle KSF format version 10\n[additional info] While doing: start\n" +
             summary(0, 0, 0)},
        {"F6 after a value", WithTrailer("KELDO0009" + rec + "\xf6\xff"),
         "[offset " + std::to_string(10 + rec.size()) +
             "] Invalid object type: 246\n[additional info] While doing: read-type\n" + summary(1, 0, 0)},
        {"cut inside a value", "KELDO0009" + rec.substr(0, rec.size() - 2),
         "[additional info] While doing: read-object-value\n[additional info] Reading key 'key1'\n"
         "[additional info] Reading type 0 (string)\n" +
             summary(1, 0, 0)},
        {"crc error", "KELDO0009" + rec + "\xff" + Le64(12345),
         "[offset " + std::to_string(18 + rec.size()) +
             "] KSF CRC error\n[additional info] While doing: check-sum\n" + summary(1, 0, 0)},
        {"key length near 2^64",
         std::string("KELDO0009\xfe\x00\x00\x81\xff\xff\xff\xff\xff\xff\xff\xff"
                     "abc",
                     24),
         "[offset 21] Unexpected EOF reading KSF file\n[additional info] While doing: read-key\n"
         "[additional info] Reading type 0 (string)\n" +
             summary(0, 0, 0)},
        {"cut after a value", "KELDO0009" + rec,
         "[offset " + std::to_string(9 + rec.size()) +
             "] Unexpected EOF reading KSF file\n[additional info] While doing: read-type\n" +
             summary(1, 0, 0)},
    };
    for (const auto &c : cases) {
        CheckResult r = check(c.file);
        EXPECT_EQ(r.code, 1) << c.name;
        size_t block = r.out.find("--- KSF ERROR DETECTED ---\n");
        // Without the marker, substr() would throw on npos, so the test has to stop here.
        ASSERT_NE(block, std::string::npos) << c.name << "\n" << r.out;
        std::string tail = r.out.substr(block);
        EXPECT_NE(tail.find(c.expected), std::string::npos) << c.name << "\n" << tail;
    }
}

// A separate name is needed because googletest does not allow TEST and TEST_F in one suite.
class KsfCheckServerTest : public keldotest::ServerTest {};

TEST_F(KsfCheckServerTest, SavedFilesOfEveryTypePass) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    ASSERT_TRUE(c);
    // Seven keys, with SAVE last so that the file holds them all. Only "s" gets an expire time,
    // 100 seconds ahead, so it should not have expired when the checker runs: hence summary(7, 1,
    // 0) below.
    std::vector<std::vector<std::string>> setup = {
        {"SET", "s", "v"},
        {"RPUSH", "l", "a", "b"},
        {"SADD", "is", "1", "2"},
        {"SADD", "hs", "a"},
        {"ZADD", "z", "1", "m"},
        {"HSET", "h", "f", "v"},
        {"XADD", "x", "1-1", "f", "v"},
        {"PEXPIRE", "s", "100000"},
        {"SAVE"},
    };
    // A reply shown with a leading "-" is an error, which would leave the snapshot without one of
    // the keys.
    for (const auto &cmd : setup)
        ASSERT_NE(keldotest::Show(keldotest::CommandArgv(c.get(), cmd).get()).substr(0, 1), "-");
    TempDir dir;
    ServerRun p(dir, {server().path("dump.ksf")}, "", checkerPath());
    EXPECT_EQ(p.exitCode(), 0) << p.out();
    EXPECT_NE(p.out().find("Checksum OK\n"), std::string::npos);
    EXPECT_NE(p.out().find(summary(7, 1, 0)), std::string::npos) << p.out();
}

TEST(KsfCheckStartupTest, AFailedLoadPrintsTheReportAndEnds) {
    TempDir dir;
    std::string rec = StrRec("key1", "value");
    // The value announces 5 bytes but only "val" is left, so the load fails after the key name is
    // known and the report can name it.
    WriteFile(dir.file("dump.ksf"), "KELDO0009" + rec.substr(0, rec.size() - 2));
    int port = FreePort();
    WriteFile(dir.file("keldo.conf"),
              "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " + dir.path() + "\n");
    ServerRun p(dir, {dir.file("keldo.conf")});
    EXPECT_EQ(p.exitCode(), 1);
    std::string out = p.out();
    EXPECT_NE(out.find("--- KSF ERROR DETECTED ---"), std::string::npos) << out;
    EXPECT_NE(out.find("[additional info] Reading key 'key1'"), std::string::npos) << out;
    EXPECT_NE(out.find("Terminating server after ksf file reading failure."), std::string::npos) << out;
}

// The number of keys of a running server; then stops it (exit status 0
// required).
long long KeysThenStop(ServerRun &p, int port) {
    // -2 stands for no usable answer. It differs from every key count and from the -1 of a refused
    // file, so a failed query cannot pass as either.
    long long keys = -2;
    auto c = keldotest::ConnectContext(port);
    if (c) {
        auto r = keldotest::Command(c.get(), "DBSIZE");
        if (r && r->type == KELDO_REPLY_INTEGER) keys = r->integer;
    }
    // The connection is closed before the server is told to stop.
    c.reset();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0) << p.out();
    return keys;
}

// Starts the server on a snapshot file with the sanitize mode given: the
// number of keys it loaded, or -1 when it refused the file (exit status 1).
long long ServerLoads(const std::string &content, const char *sanitize) {
    TempDir dir;
    WriteFile(dir.file("dump.ksf"), content);
    // A port free a moment ago may be taken by another test's process before
    // the server binds it: the server then ends before it reads the file,
    // and runs again on another port.
    for (int attempt = 0;; attempt++) {
        int port = FreePort();
        WriteFile(dir.file("keldo.conf"), "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " +
                                              dir.path() + "\nsave \"\"\nsanitize-dump-payload " + sanitize +
                                              "\n");
        ServerRun p(dir, {dir.file("keldo.conf")});
        if (!p.waitForOutput("Ready to accept connections")) {
            int code = p.exitCode();
            // Only a failed listen leads to another run, and at most three runs are made. Any
            // other early end counts as a refusal and must have exit status 1.
            if (attempt < 2 && p.out().find("Failed listening on port") != std::string::npos) continue;
            EXPECT_EQ(code, 1) << p.out();
            return -1;
        }
        return KeysThenStop(p, port);
    }
}

// Files the server loads (keys skipped as empty among them) or refuses: the
// checker passes exactly the ones the server loads, reports each empty key
// it skips and goes on.
TEST(KsfCheckAgreementTest, CheckerAgreesWithTheLoader) {
    using keldotest::Intset16;
    using keldotest::ShortBlob;
    using keldotest::Ziplist;
    const std::string no_entries = ShortBlob(Ziplist({}));
    // A record of a value type: the type byte, the key, the value.
    auto rec = [](char type, const std::string &key, const std::string &value) {
        return std::string(1, type) + Str(key) + value;
    };
    // The built value starts with its type byte, but in a file the key stands between type and
    // value, so the body is split after its first byte. The group has entry 5 pending, and the
    // consumers passed in decide whether anyone owns it.
    auto stream = [&](const std::vector<keldotest::StreamConsumerShape> &consumers) {
        std::string body = keldotest::StreamOfOneEntry({keldotest::StreamGroup("g", {5}, consumers)});
        return rec(body[0], "x", body.substr(1));
    };
    struct Shape {
        const char *name;
        std::string records;
        long long keys;         // keys loaded, -1 when the file is refused
        // The two counts differ where a ziplist header disagrees with its entries: a header
        // counting 5 over no entries is refused with deep validation (-1), but is skipped as an
        // empty key without it (0). An odd number of entries, as in "a b c", is refused in both
        // modes.
        long long keys_shallow; // the same without deep validation
        int empty;              // keys the checker skips as empty
    } shapes[] = {
        {"empty compact hash", rec(13, "h", no_entries), 0, 0, 1},
        {"empty compact sorted set", rec(12, "z", no_entries), 0, 0, 1},
        {"empty list ziplist", rec(10, "l", no_entries), 0, 0, 1},
        {"quicklist of no node", rec(14, "q", std::string(1, '\0')), 0, 0, 1},
        {"quicklist of one empty node", rec(14, "q", "\x01" + no_entries), 0, 0, 1},
        {"empty linked list", rec(1, "l", std::string(1, '\0')), 0, 0, 1},
        {"empty set", rec(2, "s", std::string(1, '\0')), 0, 0, 1},
        {"empty sorted set", rec(3, "z", std::string(1, '\0')), 0, 0, 1},
        {"empty sorted set, binary scores", rec(5, "z", std::string(1, '\0')), 0, 0, 1},
        {"empty hash", rec(4, "h", std::string(1, '\0')), 0, 0, 1},
        {"empty keys between strings",
         StrRec("a", "1") + rec(13, "h", no_entries) + rec(2, "s", std::string(1, '\0')) + StrRec("b", "2"),
         2, 2, 2},
        {"list ziplist counting 5 without entries", rec(10, "l", ShortBlob(Ziplist({}, 5))), -1, 0, 0},
        {"compact hash a 1 counting 0", rec(13, "h", ShortBlob(Ziplist({"a", "1"}, 0))), -1, 0, 0},
        {"compact hash a b c", rec(13, "h", ShortBlob(Ziplist({"a", "b", "c"}))), -1, -1, 0},
        {"compact sorted set a 1 b", rec(12, "z", ShortBlob(Ziplist({"a", "1", "b"}))), -1, -1, 0},
        {"compact hash a 1", rec(13, "h", ShortBlob(Ziplist({"a", "1"}))), 1, 1, 0},
        {"empty intset", rec(11, "i", ShortBlob(Intset16({}))), -1, -1, 0},
        {"empty zipmap", rec(9, "m", ShortBlob(std::string("\x00\xff", 2))), -1, -1, 0},
        {"stream pending entry without owner", stream({}), -1, -1, 0},
        {"stream pending entry owned", stream({{"c", {5}}}), 1, 1, 0},
    };
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        // The checksum is right for every shape, so a refusal can only come from the records.
        std::string file = WithTrailer("KELDO0009" + sh.records + "\xff");
        EXPECT_EQ(ServerLoads(file, "yes"), sh.keys);
        EXPECT_EQ(ServerLoads(file, "no"), sh.keys_shallow);
        // The checker validates deeply.
        CheckResult r = check(file);
        // The exit code is compared with the deep result, not with keys_shallow. Skipped empty
        // keys are no error: a file holding nothing else still gives 0.
        EXPECT_EQ(r.code, sh.keys == -1 ? 1 : 0) << r.out;
        size_t skipped = 0;
        // Counts the report lines by searching on from one past the last match; "empty keys
        // between strings" must give 2.
        for (size_t at = r.out.find("] Skipping empty key: "); at != std::string::npos;
             at = r.out.find("] Skipping empty key: ", at + 1))
            skipped++;
        EXPECT_EQ(skipped, (size_t)sh.empty) << r.out;
    }
}

} // namespace
