// The request parsers on client records fed by hand, resetting between
// commands, and rewriting or redacting the argument vector.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using keldotest::replyClear;
using keldotest::replyOutput;

// Drives the parsers on a single client that is reused within a test. The parsers advance qb_pos
// over what they consume and keep partial progress in the client. resetClient ends a command but
// leaves the query buffer alone, so the loops also clear querybuf and set qb_pos back to 0 before
// the next input.
class RequestTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        c = fakeClient(); // keeps replies, counts no statistics
        keep(server.unixtime);
    }

    // Puts bytes into the query buffer and runs the parser chosen by the
    // first byte, as processInputBuffer does.
    int parse(const std::string &bytes) {
        // sdscatlen may move the string, so its result must be stored back. Passing the size lets
        // NUL bytes through.
        c->querybuf = sdscatlen(c->querybuf, bytes.data(), bytes.size());
        // The type is chosen only when none is set, so the second part of a split request stays
        // with the parser that began it, whatever its first byte is.
        if (!c->reqtype) c->reqtype = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
        return c->reqtype == PROTO_REQ_INLINE ? processInlineBuffer(c) : processMultibulkBuffer(c);
    }
    // Copies the arguments out as text. getDecodedObject hands back a reference that has to be
    // dropped, and the length comes from sdslen so that an embedded NUL would not cut the value
    // short.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        for (int j = 0; j < c->argc; j++) {
            robj *o = getDecodedObject(c->argv[j]);
            out.emplace_back((const char *)o->ptr, sdslen((sds)o->ptr));
            decrRefCount(o);
        }
        return out;
    }

    client *c = nullptr;
};

TEST_F(RequestTest, InlineRequests) {
    // consumed is the expected qb_pos afterwards, line ending included. For "set  k   v\r\n" that
    // is 10 characters plus 2, so 12. A line without its newline consumes nothing and gives C_ERR.
    struct Case {
        const char *input;
        int rc;
        std::vector<std::string> argv;
        size_t consumed;
    } cases[] = {
        {"PING\r\n", C_OK, {"PING"}, 6},
        {"PING\n", C_OK, {"PING"}, 5},
        {"set  k   v\r\n", C_OK, {"set", "k", "v"}, 12},
        {"echo \"a\\r\\nb\" 'c d'\n", C_OK, {"echo", "a\r\nb", "c d"}, 20},
        {"\r\n", C_OK, {}, 2},
        {"PING", C_ERR, {}, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.input);
        EXPECT_EQ(parse(tc.input), tc.rc);
        EXPECT_EQ(args(), tc.argv);
        EXPECT_EQ(c->qb_pos, tc.consumed);
        resetClient(c);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
}

TEST_F(RequestTest, InlinePipelineInOneBuffer) {
    // The explicit length of 31 is needed because the literal holds a NUL, at which the string
    // constructor would otherwise stop.
    const std::string buf = std::string("PING\r\necho \"x y\"\nget a\0b\r\nGET k", 31);
    EXPECT_EQ(parse(buf), C_OK);
    EXPECT_EQ(args(), (std::vector<std::string>{"PING"}));
    resetClient(c);
    // The remaining lines are already in the buffer, so the parser is called directly; parse would
    // only be needed to append more.
    EXPECT_EQ(processInlineBuffer(c), C_OK);
    EXPECT_EQ(args(), (std::vector<std::string>{"echo", "x y"}));
    resetClient(c);
    // The line ends at a NUL byte inside it.
    EXPECT_EQ(processInlineBuffer(c), C_OK);
    EXPECT_EQ(args(), (std::vector<std::string>{"get", "a"}));
    // The three lines take 6, 11 and 9 bytes. The bytes after the NUL are dropped from the
    // arguments but still consumed with their line.
    EXPECT_EQ(c->qb_pos, 26u);
    resetClient(c);
    // An unfinished line is left unread in the buffer, ready for more input.
    EXPECT_EQ(processInlineBuffer(c), C_ERR);
    EXPECT_EQ(std::string(c->querybuf + c->qb_pos, sdslen(c->querybuf) - c->qb_pos), "GET k");
}

TEST_F(RequestTest, InlineFromMasterAndReplica) {
    keep(server.repl_state);
    keep(server.repl_down_since);
    c->flags |= CLIENT_SLAVE;
    server.unixtime = 12345;
    // An empty line from a replica carries no command, but it refreshes the acknowledgement time
    // from server.unixtime.
    EXPECT_EQ(parse("\n"), C_OK);
    EXPECT_EQ(c->repl_ack_time, 12345);
    resetClient(c);
    sdsclear(c->querybuf);
    c->qb_pos = 0;

    // The assignment replaces all flags, so the client stops being a replica and becomes a master.
    c->flags = CLIENT_MASTER | CLIENT_MODULE;
    // The same bytes are a valid command from an ordinary client in InlineRequests; from a master,
    // a non-empty inline request is a protocol error.
    EXPECT_EQ(parse("PING\r\n"), C_ERR);
    EXPECT_TRUE(c->flags & CLIENT_PROTOCOL_ERROR);
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_AFTER_REPLY);
}

TEST_F(RequestTest, MultiBulkArrivesInPieces) {
    const std::string req = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nvalue\r\n";
    // Tries each split that leaves both parts non-empty, including cuts inside a length line and
    // between CR and LF.
    for (size_t cut = 1; cut < req.size(); cut++) {
        SCOPED_TRACE(cut);
        // C_ERR alone only says that no complete command is available. CLIENT_PROTOCOL_ERROR is
        // what tells bad input from input that is still short.
        EXPECT_EQ(parse(req.substr(0, cut)), C_ERR);
        EXPECT_FALSE(c->flags & CLIENT_PROTOCOL_ERROR);
        EXPECT_EQ(parse(req.substr(cut)), C_OK);
        EXPECT_EQ(args(), (std::vector<std::string>{"SET", "k", "value"}));
        // The sum of the argument lengths: 3 + 1 + 5.
        EXPECT_EQ(c->argv_len_sum, 9u);
        EXPECT_EQ(c->qb_pos, req.size());
        resetClient(c);
        // The idle value is -1 and not 0, because 0 is a valid bulk length.
        EXPECT_EQ(c->bulklen, -1);
        EXPECT_EQ(c->multibulklen, 0);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
}

// Count and length lines of every shape: the plain ones the parser reads
// on its quick path and the rest on its general path, with one outcome each.
TEST_F(RequestTest, LengthLinesOfEveryShape) {
    struct Case {
        std::string input;
        int rc;
        std::vector<std::string> argv;
        std::string reply; // the protocol error, or empty
    } cases[] = {
        {"*1\r\n$4\r\nPING\r\n", C_OK, {"PING"}, ""},
        {"*1\r\n$0\r\n\r\n", C_OK, {""}, ""},
        {"*2\r\n$12\r\nabcdefghijkl\r\n$1\r\nz\r\n", C_OK, {"abcdefghijkl", "z"}, ""},
        {"*1\r\n$4\rXPING\r\n", C_OK, {"PING"}, ""}, // the byte after CR is skipped unread
        {"*0\r\n", C_OK, {}, ""},
        {"*-1\r\n", C_OK, {}, ""},
        {"*1\r\n$4", C_ERR, {}, ""},
        {"*1\r\n$4\r", C_ERR, {}, ""},
        {"*1\r", C_ERR, {}, ""},
        {"*01\r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*+1\r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*1 \r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*18446744073709551616\r\n", C_ERR, {}, "-ERR Protocol error: invalid multibulk length\r\n"},
        {"*1\r\n$04\r\nPING\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$-4\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$ 4\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$4 \r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*1\r\n$1000000000000000000\r\n", C_ERR, {}, "-ERR Protocol error: invalid bulk length\r\n"},
        {"*2\r\n$1\r\na\r\nx1\r\n", C_ERR, {}, "-ERR Protocol error: expected '$', got 'x'\r\n"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.input);
        EXPECT_EQ(parse(tc.input), tc.rc);
        EXPECT_EQ(replyOutput(c), tc.reply);
        // Rows that are merely incomplete have an empty reply and must leave the flag clear.
        EXPECT_EQ((c->flags & CLIENT_PROTOCOL_ERROR) != 0, !tc.reply.empty());
        // After a failure the vector may hold a partial command, as in the last row, where "a" is
        // read before the bad line.
        if (tc.rc == C_OK) { EXPECT_EQ(args(), tc.argv); }
        replyClear(c);
        // Drops the error flags left by the row but keeps CLIENT_MODULE, without which the client
        // would take no replies.
        c->flags = CLIENT_MODULE;
        resetClient(c);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
}

TEST_F(RequestTest, AnnouncedCountReservesNothingUpFront) {
    // The count line is complete but no argument follows, so the parser remembers the count and
    // waits.
    EXPECT_EQ(parse("*1048576\r\n"), C_ERR);
    EXPECT_EQ(c->multibulklen, 1048576);
    // The vector may have at most 1024 slots at this point, far fewer than the 1048576 announced.
    // The extra 64 bytes allow for the allocator rounding up.
    EXPECT_LE(zmalloc_size(c->argv), (size_t)1024 * sizeof(robj *) + 64);
    resetClient(c);
    sdsclear(c->querybuf);
    c->qb_pos = 0;

    // Counts around the growth steps parse whole.
    for (int count : {1, 1023, 1024, 1025, 2048, 2049, 5000}) {
        SCOPED_TRACE(count);
        std::string req = "*" + std::to_string(count) + "\r\n";
        for (int j = 0; j < count; j++) {
            std::string a = std::to_string(j);
            req += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        }
        // These are ASSERTs because the loop below indexes got up to count.
        ASSERT_EQ(parse(req), C_OK);
        ASSERT_EQ(c->argc, count);
        std::vector<std::string> got = args();
        for (int j = 0; j < count; j++) ASSERT_EQ(got[j], std::to_string(j));
        resetClient(c);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
}

// Bulk lengths near the top of the integer range are refused rather than
// overflowing the length-plus-CRLF arithmetic, also for our master (exempt
// from proto-max-bulk-len) and with proto-max-bulk-len at its maximum.
TEST_F(RequestTest, BulkLengthsThatCannotBeCountedAreRefused) {
    // Saved and put back by hand. The loop uses only EXPECT checks, which do not return on
    // failure, so the restoring line is still reached.
    long long saved = server.proto_max_bulk_len;
    server.proto_max_bulk_len = LLONG_MAX;
    struct Case {
        const char *len;
        bool master;
        bool refused;
    } cases[] = {
        {"9223372036854775807", false, true},  {"9223372036854775806", false, true},
        {"9223372036854775807", true, true},   {"9223372036854775806", true, true},
        {"9223372036854775805", false, false}, {"9223372036854775805", true, false},
    };
    // Two bytes for CRLF are added to the length. 9223372036854775805 + 2 is exactly LLONG_MAX and
    // is accepted; the next two values would overflow and are refused.
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.len) + (tc.master ? " master" : ""));
        c->flags = CLIENT_MODULE | (tc.master ? CLIENT_MASTER : 0);
        // C_ERR is expected either way, since an accepted length still lacks most of its bytes.
        // The flag and the reply tell the two outcomes apart.
        EXPECT_EQ(parse(std::string("*2\r\n$") + tc.len + "\r\nabc"), C_ERR);
        EXPECT_EQ((c->flags & CLIENT_PROTOCOL_ERROR) != 0, tc.refused);
        EXPECT_EQ(replyOutput(c), tc.refused ? "-ERR Protocol error: invalid bulk length\r\n" : "");
        if (!tc.refused) { EXPECT_EQ(c->bulklen, LLONG_MAX - 2); }
        replyClear(c);
        resetClient(c);
        sdsclear(c->querybuf);
        c->qb_pos = 0;
    }
    c->flags = CLIENT_MODULE;
    server.proto_max_bulk_len = saved;
}

TEST_F(RequestTest, ResetMovesReplySkipFlags) {
    // Each reset moves the state on by one: SKIP_NEXT becomes SKIP for the following command, and
    // the reset after that clears it.
    c->flags |= CLIENT_REPLY_SKIP_NEXT;
    resetClient(c);
    EXPECT_TRUE(c->flags & CLIENT_REPLY_SKIP);
    EXPECT_FALSE(c->flags & CLIENT_REPLY_SKIP_NEXT);
    resetClient(c);
    EXPECT_FALSE(c->flags & CLIENT_REPLY_SKIP);

    // ASKING survives only the ASKING command itself.
    c->flags |= CLIENT_ASKING;
    // resetClient judges by c->cmd, the command that has just finished, so it must be set before
    // the call.
    c->cmd = lookupCommandByCString("asking");
    resetClient(c);
    EXPECT_TRUE(c->flags & CLIENT_ASKING);
    c->cmd = lookupCommandByCString("get");
    resetClient(c);
    EXPECT_FALSE(c->flags & CLIENT_ASKING);
}

TEST_F(RequestTest, RewriteAndRedact) {
    ASSERT_EQ(parse("SET key secret\r\n"), C_OK);
    c->cmd = lookupCommandByCString("set");
    robj *get = createStringObject("GET", 3);
    rewriteClientCommandArgument(c, 0, get);
    // The test drops its own reference here, yet the argument is still read below, so the vector
    // has to hold one too.
    decrRefCount(get);
    ASSERT_NE(c->cmd, nullptr);
    // Replacing argument 0 also looks the command up again.
    EXPECT_STREQ(c->cmd->name, "get");
    EXPECT_EQ(args(), (std::vector<std::string>{"GET", "key", "secret"}));
    // The first rewrite sets aside the vector as the client sent it.
    ASSERT_NE(c->original_argv, nullptr);
    EXPECT_EQ(std::string((char *)c->original_argv[0]->ptr), "SET");

    redactClientCommandArgument(c, 2);
    EXPECT_EQ(c->original_argv[2], shared.redacted);
    EXPECT_EQ(args()[2], "secret"); // the command still sees the value

    // Growing the vector by index.
    robj *extra = createStringObject("EX", 2);
    // Index 4 lies beyond the three arguments, so argc becomes 5 and the skipped slot 3 stays
    // null.
    rewriteClientCommandArgument(c, 4, extra);
    decrRefCount(extra);
    EXPECT_EQ(c->argc, 5);
    EXPECT_EQ(c->argv[3], nullptr);

    // The key comes from the vector being replaced, so it must outlive the old one.
    rewriteClientCommandVector(c, 2, shared.del, c->argv[1]);
    EXPECT_STREQ(c->cmd->name, "del");
    EXPECT_EQ(args(), (std::vector<std::string>{"DEL", "key"}));
    EXPECT_EQ(c->argv_len_sum, 6u);
    EXPECT_EQ(c->original_argc, 3); // still what the client sent
    freeClientOriginalArgv(c);
    EXPECT_EQ(c->original_argv, nullptr);
    resetClient(c);
}

} // namespace
