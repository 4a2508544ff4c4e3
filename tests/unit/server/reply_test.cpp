// The reply API against client records without a connection: the wire form
// of every value in both protocol versions, the static buffer and reply
// blocks, deferred lengths, error texts and error-code accounting.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

using keldotest::replyOutput;

namespace {

// A fake client that accepts replies (module-style) in the given protocol.
client *newClient(int kwp) {
    client *c = createClient(nullptr);
    c->flags |= CLIENT_MODULE;
    c->kwp = kwp;
    return c;
}

class ReplyTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        keep(server.unixtime);
    }
};

struct FormCase {
    const char *name;
    void (*emit)(client *c);
    const char *kwp2;
    const char *kwp3;
};

const FormCase kForms[] = {
    {"null", [](client *c) { addReplyNull(c); }, "$-1\r\n", "_\r\n"},
    {"null array", [](client *c) { addReplyNullArray(c); }, "*-1\r\n", "_\r\n"},
    {"map of 3", [](client *c) { addReplyMapLen(c, 3); }, "*6\r\n", "%3\r\n"},
    {"map of 40", [](client *c) { addReplyMapLen(c, 40); }, "*80\r\n", "%40\r\n"},
    {"set of 2", [](client *c) { addReplySetLen(c, 2); }, "*2\r\n", "~2\r\n"},
    {"set of 100", [](client *c) { addReplySetLen(c, 100); }, "*100\r\n", "~100\r\n"},
    {"true", [](client *c) { addReplyBool(c, 1); }, ":1\r\n", "#t\r\n"},
    {"false", [](client *c) { addReplyBool(c, 0); }, ":0\r\n", "#f\r\n"},
    {"double 1.5", [](client *c) { addReplyDouble(c, 1.5); }, "$3\r\n1.5\r\n", ",1.5\r\n"},
    {"double inf", [](client *c) { addReplyDouble(c, INFINITY); }, "$3\r\ninf\r\n", ",inf\r\n"},
    {"double -inf", [](client *c) { addReplyDouble(c, -INFINITY); }, "$4\r\n-inf\r\n", ",-inf\r\n"},
    {"human long double", [](client *c) { addReplyHumanLongDouble(c, 3.5L); }, "$3\r\n3.5\r\n", ",3.5\r\n"},
    {"big number", [](client *c) { addReplyBigNum(c, "1234567890123456789012", 22); },
     "$22\r\n1234567890123456789012\r\n", "(1234567890123456789012\r\n"},
    {"verbatim", [](client *c) { addReplyVerbatim(c, "hello", 5, "txt"); }, "$5\r\nhello\r\n",
     "=9\r\ntxt:hello\r\n"},
    {"verbatim short format", [](client *c) { addReplyVerbatim(c, "hi", 2, "md"); }, "$2\r\nhi\r\n",
     "=6\r\nmd :hi\r\n"},
    {"integer 0", [](client *c) { addReplyLongLong(c, 0); }, ":0\r\n", ":0\r\n"},
    {"integer -42", [](client *c) { addReplyLongLong(c, -42); }, ":-42\r\n", ":-42\r\n"},
    {"status", [](client *c) { addReplyStatus(c, "OK"); }, "+OK\r\n", "+OK\r\n"},
    {"bulk C string", [](client *c) { addReplyBulkCString(c, "abc"); }, "$3\r\nabc\r\n", "$3\r\nabc\r\n"},
    {"bulk NULL C string", [](client *c) { addReplyBulkCString(c, nullptr); }, "$-1\r\n", "_\r\n"},
    {"bulk long long", [](client *c) { addReplyBulkLongLong(c, 1234); }, "$4\r\n1234\r\n", "$4\r\n1234\r\n"},
    {"bulk of int object",
     [](client *c) {
         robj *o = createStringObjectFromLongLong(123456);
         addReplyBulk(c, o);
         decrRefCount(o);
     },
     "$6\r\n123456\r\n", "$6\r\n123456\r\n"},
    {"array header 5", [](client *c) { addReplyArrayLen(c, 5); }, "*5\r\n", "*5\r\n"},
    {"error format with newline", [](client *c) { addReplyErrorFormat(c, "bad\r\nthing\n"); },
     "-ERR bad  thing\r\n", "-ERR bad  thing\r\n"},
    {"error with code", [](client *c) { addReplyError(c, "-WRONGTYPE nope"); }, "-WRONGTYPE nope\r\n",
     "-WRONGTYPE nope\r\n"},
    // Error texts that echo foreign bytes stay one line, whichever form sent them.
    {"error with line breaks", [](client *c) { addReplyError(c, "a\r\n+OK\nb\r"); }, "-ERR a  +OK b \r\n",
     "-ERR a  +OK b \r\n"},
    {"error sds with line breaks", [](client *c) { addReplyErrorSds(c, sdsnew("x\r\n:1")); },
     "-ERR x  :1\r\n", "-ERR x  :1\r\n"},
    {"error length with line breaks", [](client *c) { addReplyErrorLength(c, "-NOPE\r\n$1", 9); },
     "-NOPE  $1\r\n", "-NOPE  $1\r\n"},
};

TEST_F(ReplyTest, EncoderTableBothProtocols) {
    for (const FormCase &f : kForms) {
        SCOPED_TRACE(f.name);
        client *c2 = newClient(2), *c3 = newClient(3);
        f.emit(c2);
        f.emit(c3);
        EXPECT_EQ(replyOutput(c2), f.kwp2);
        EXPECT_EQ(replyOutput(c3), f.kwp3);
        freeClient(c2);
        freeClient(c3);
    }
}

TEST_F(ReplyTest, PushAndAttributeHeadersAreKwp3Only) {
    client *c = newClient(3);
    c->flags |= CLIENT_PUSHING;
    addReplyPushLen(c, 3);
    c->flags &= ~CLIENT_PUSHING;
    addReplyAttributeLen(c, 1);
    EXPECT_EQ(replyOutput(c), ">3\r\n|1\r\n");
    freeClient(c);

    client *c2 = newClient(2);
    EXPECT_DEATH(addReplyAttributeLen(c2, 1), "c->kwp >= 3");
    client *c3 = newClient(3);
    EXPECT_DEATH(addReplyPushLen(c3, 1), "CLIENT_PUSHING");
    EXPECT_DEATH(addReplyArrayLen(c3, -1), "length >= 0");
    freeClient(c2);
    freeClient(c3);
}

TEST_F(ReplyTest, StaticBufferThenBlocks) {
    client *c = newClient(2);
    std::string big(16384, 'x');
    addReplyProto(c, big.data(), big.size());
    EXPECT_EQ(c->bufpos, 16384);
    EXPECT_EQ(listLength(c->reply), 0u);

    addReplyProto(c, "y", 1);
    ASSERT_EQ(listLength(c->reply), 1u);
    clientReplyBlock *b = (clientReplyBlock *)listNodeValue(listFirst(c->reply));
    EXPECT_GE(b->size, 16384u);
    EXPECT_EQ(b->used, 1u);
    EXPECT_EQ(c->reply_bytes, b->size);

    // Once a block exists, later bytes follow it even if the static buffer
    // had room.
    c->bufpos = 10;
    addReplyProto(c, "z", 1);
    EXPECT_EQ(c->bufpos, 10);
    EXPECT_EQ(b->used, 2u);
    freeClient(c);

    // A single reply larger than the static buffer goes whole to a block of
    // its own size.
    client *d = newClient(2);
    std::string huge(20000, 'h');
    addReplyProto(d, huge.data(), huge.size());
    EXPECT_EQ(d->bufpos, 0);
    ASSERT_EQ(listLength(d->reply), 1u);
    EXPECT_EQ(((clientReplyBlock *)listNodeValue(listFirst(d->reply)))->used, 20000u);
    EXPECT_EQ(getClientOutputBufferMemoryUsage(d), d->reply_bytes + 40);
    freeClient(d);
}

// Every length from 0 to 40 bytes, at odd and even offsets in the static
// buffer: exactly the bytes given are written, nothing past them.
TEST_F(ReplyTest, ShortCopiesAreByteExact) {
    client *c = newClient(2);
    for (size_t offset : {0, 1, 7}) {
        for (size_t len = 0; len <= 40; len++) {
            memset(c->buf, '#', 128);
            c->bufpos = (int)offset;
            std::string s;
            for (size_t i = 0; i < len; i++) s += (char)('a' + (i * 7 + len) % 26);
            addReplyProto(c, s.data(), s.size());
            addReplyBulkCBuffer(c, s.data(), s.size());
            std::string want = std::string(offset, '#') + s + "$" + std::to_string(len) + "\r\n" + s + "\r\n";
            EXPECT_EQ(replyOutput(c), want) << "offset " << offset << " len " << len;
            EXPECT_EQ(c->buf[c->bufpos], '#') << "offset " << offset << " len " << len;
        }
    }
    c->bufpos = 0;
    freeClient(c);
}

// Bulk replies of string objects ending at every position around the end
// of the static buffer: the bytes are exact and each of the three pieces
// (header, bytes, CRLF) lands in the static buffer exactly when it fits
// there and no block has been started, as for three separate appends.
TEST_F(ReplyTest, BulkRepliesAroundTheStaticBufferEnd) {
    const size_t bufsize = PROTO_REPLY_CHUNK_BYTES;
    for (size_t len : {0, 3, 16, 17, 100, 9999}) {
        std::string value(len, 'v');
        for (size_t j = 0; j < len; j++) value[j] = (char)('a' + (j * 5 + len) % 26);
        std::string header = "$" + std::to_string(len) + "\r\n";
        size_t total = header.size() + len + 2;
        for (size_t slack = 0; slack <= 40; slack++) {
            // The reply would end slack bytes before the end of the buffer
            // (then, past slack 35, one to five bytes after it).
            size_t end = slack <= 35 ? bufsize - slack : bufsize + (slack - 35);
            if (end < total) continue;
            size_t offset = end - total;
            for (int encoded_int = 0; encoded_int <= 1; encoded_int++) {
                if (encoded_int && len != 16) continue;
                client *c = newClient(2);
                std::string prefix(offset, '#');
                memcpy(c->buf, prefix.data(), offset);
                c->bufpos = (int)offset;
                robj *o = encoded_int ? createStringObjectFromLongLong(1234567890123456LL)
                                      : createStringObject(value.data(), value.size());
                std::string text = encoded_int ? std::string("1234567890123456") : value;
                addReplyBulk(c, o);
                decrRefCount(o);
                EXPECT_EQ(replyOutput(c), prefix + header + text + "\r\n")
                    << "len " << len << " offset " << offset << " int " << encoded_int;
                size_t pos = offset;
                bool listed = false;
                for (size_t piece : {header.size(), len, (size_t)2}) {
                    if (!listed && piece <= bufsize - pos)
                        pos += piece;
                    else
                        listed = true;
                }
                EXPECT_EQ((size_t)c->bufpos, pos) << "len " << len << " offset " << offset;
                freeClient(c);
            }
        }
    }
}

// Builds [ [a, b], {k: v}, bigblock ] with nested deferred lengths.
static void nestedDeferred(client *c, size_t filler) {
    void *outer = addReplyDeferredLen(c);
    void *inner = addReplyDeferredLen(c);
    addReplyBulkCString(c, "a");
    addReplyBulkCString(c, "b");
    setDeferredArrayLen(c, inner, 2);
    void *map = addReplyDeferredLen(c);
    addReplyBulkCString(c, "k");
    addReplyBulkCString(c, "v");
    setDeferredMapLen(c, map, 1);
    std::string f(filler, 'f');
    addReplyBulkCBuffer(c, f.data(), f.size());
    setDeferredArrayLen(c, outer, 3);
}

TEST_F(ReplyTest, NestedDeferredLengthsAreByteExact) {
    for (size_t filler : {size_t(1), size_t(100), size_t(20000), size_t(70000)}) {
        SCOPED_TRACE(filler);
        std::string f(filler, 'f');
        std::string tail = "$" + std::to_string(filler) + "\r\n" + f + "\r\n";
        for (int kwp : {2, 3}) {
            client *c = newClient(kwp);
            addReplyStatus(c, "first"); // static buffer content before the placeholders
            nestedDeferred(c, filler);
            std::string map = kwp == 2 ? "*2\r\n" : "%1\r\n";
            EXPECT_EQ(replyOutput(c),
                      "+first\r\n*3\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n" + map + "$1\r\nk\r\n$1\r\nv\r\n" + tail);
            // No placeholder survives.
            for (listNode *ln = listFirst(c->reply); ln; ln = ln->next) EXPECT_NE(listNodeValue(ln), nullptr);
            unsigned long long sum = 0;
            for (listNode *ln = listFirst(c->reply); ln; ln = ln->next)
                sum += ((clientReplyBlock *)listNodeValue(ln))->size;
            EXPECT_EQ(sum, c->reply_bytes);
            freeClient(c);
        }
    }
}

TEST_F(ReplyTest, DeferredLengthWithLongHeaderAndBulkSds) {
    client *c = newClient(2);
    void *n = addReplyDeferredLen(c);
    for (int i = 0; i < 1000; i++) addReplyLongLong(c, i);
    setDeferredArrayLen(c, n, 1000);
    std::string out = replyOutput(c);
    EXPECT_EQ(out.substr(0, 7), "*1000\r\n");
    EXPECT_EQ(out.substr(7, 8), ":0\r\n:1\r\n");
    void *b = addReplyDeferredLen(c);
    setDeferredReplyBulkSds(c, b, sdsnew("xyz"));
    EXPECT_EQ(replyOutput(c).substr(out.size()), "$3\r\nxyz\r\n");
    // A NULL placeholder (refused client) is ignored.
    setDeferredArrayLen(c, nullptr, 3);
    EXPECT_DEATH(setDeferredArrayLen(c, listFirst(c->reply), 1), "listNodeValue");
    freeClient(c);
}

// Lengths below OBJ_SHARED_BULKHDR_LEN come from the shared headers, the
// others are formatted; both give the same bytes, placed at once or later.
TEST_F(ReplyTest, HeadersAroundTheSharedRange) {
    client *c = newClient(3);
    for (long n : {0L, 31L, 32L, 1000000L}) {
        SCOPED_TRACE(n);
        std::string d = std::to_string(n);
        keldotest::replyClear(c);
        addReplyArrayLen(c, n);
        addReplySetLen(c, n);
        addReplyMapLen(c, n);
        addReplyLongLongWithPrefix(c, n, '$');
        addReplyAttributeLen(c, n);
        EXPECT_EQ(replyOutput(c), "*" + d + "\r\n~" + d + "\r\n%" + d + "\r\n$" + d + "\r\n|" + d + "\r\n");

        keldotest::replyClear(c);
        void *nodes[4];
        for (void *&node : nodes) node = addReplyDeferredLen(c);
        setDeferredArrayLen(c, nodes[0], n);
        setDeferredSetLen(c, nodes[1], n);
        setDeferredMapLen(c, nodes[2], n);
        setDeferredAttributeLen(c, nodes[3], n);
        EXPECT_EQ(replyOutput(c), "*" + d + "\r\n~" + d + "\r\n%" + d + "\r\n|" + d + "\r\n");
    }
    keldotest::replyClear(c);
    addReplyLongLong(c, LLONG_MIN);
    addReplyLongLong(c, LLONG_MAX);
    EXPECT_EQ(replyOutput(c), ":-9223372036854775808\r\n:9223372036854775807\r\n");
    freeClient(c);
}

// Integers of every digit count and sign, ending at every position around
// the end of the static buffer and after a block was started: the bytes
// are exact and go into the static buffer whole or not at all.
TEST_F(ReplyTest, IntegersOfEveryDigitCountAroundTheStaticBufferEnd) {
    const size_t bufsize = PROTO_REPLY_CHUNK_BYTES;
    std::vector<long long> values = {LLONG_MIN, LLONG_MAX, LLONG_MIN + 1};
    long long p = 1;
    for (int digits = 1; digits <= 18; digits++, p *= 10) {
        for (long long v : {p, p * 10 - 1, p + 7}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (long long v : values) {
        std::string want = ":" + std::to_string(v) + "\r\n";
        for (size_t slack = 0; slack <= 40; slack++) {
            size_t end = slack <= 35 ? bufsize - slack : bufsize + (slack - 35);
            size_t offset = end - want.size();
            if (offset > bufsize) continue;
            client *c = newClient(2);
            std::string prefix(offset, '#');
            memcpy(c->buf, prefix.data(), offset);
            c->bufpos = (int)offset;
            addReplyLongLong(c, v);
            size_t expect_pos = end <= bufsize ? end : offset;
            EXPECT_EQ((size_t)c->bufpos, expect_pos) << v << " offset " << offset;
            // Once a block holds bytes, everything goes after them.
            addReplyLongLong(c, v);
            EXPECT_EQ(replyOutput(c), prefix + want + want) << v << " offset " << offset;
            freeClient(c);
        }
    }
}

TEST_F(ReplyTest, HelpReply) {
    client *c = newClient(2);
    c->argv = (robj **)zmalloc(sizeof(robj *));
    c->argv[0] = createStringObject("object", 6);
    c->argc = 1;
    const char *help[] = {"a", "b", "c", "d", nullptr};
    addReplyHelp(c, help);
    EXPECT_EQ(replyOutput(c), "*7\r\n+OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n"
                              "+a\r\n+b\r\n+c\r\n+d\r\n+HELP\r\n+    Prints this help.\r\n");
    freeClient(c);
}

TEST_F(ReplyTest, RefusedClientsGetNothing) {
    client *c = createClient(nullptr); // no connection, not a module client
    addReplyStatus(c, "x");
    EXPECT_EQ(replyOutput(c), "");
    EXPECT_EQ(addReplyDeferredLen(c), nullptr);
    freeClient(c);

    client *d = newClient(2);
    d->flags |= CLIENT_CLOSE_AFTER_REPLY;
    addReplyStatus(d, "x");
    EXPECT_EQ(replyOutput(d), "");
    freeClient(d);
}

// ---------------------------------------------------------------------------
// Error accounting.

static uint64_t errorCount(const char *code) {
    void *v = raxFind(server.errors, (unsigned char *)code, strlen(code));
    return v == raxNotFound ? 0 : *(uint64_t *)v;
}

TEST_F(ReplyTest, ErrorCodesAreCounted) {
    client *c = createClient(nullptr); // counted directly (not a module client)
    long long total = server.stat_total_error_replies;
    uint64_t err = errorCount("ERR"), wt = errorCount("WRONGTYPE");

    addReplyError(c, "-WRONGTYPE Operation against a key");
    addReplyError(c, "plain text");
    std::string long_code = "-" + std::string(40, 'L') + " x";
    addReplyError(c, long_code.c_str()); // space beyond the first 32 bytes
    addReplyErrorObject(c, shared.wrongtypeerr);

    EXPECT_EQ(server.stat_total_error_replies, total + 4);
    EXPECT_EQ(errorCount("WRONGTYPE"), wt + 2);
    EXPECT_EQ(errorCount("ERR"), err + 2);
    // A line break ends the code as the space it is sent as.
    addReplyError(c, "-BAD\r\ninjected: x");
    EXPECT_EQ(errorCount("BAD"), 1u);
    EXPECT_EQ(errorCount("BAD\r\ninjected:"), 0u);
    freeClient(c);
}

TEST_F(ReplyTest, DistinctErrorCodesAreCapped) {
    // Start from an empty table so the cap is reached at a known point.
    raxFreeWithCallback(server.errors, zfree);
    server.errors = raxNew();
    client *c = createClient(nullptr);
    long long total = server.stat_total_error_replies;
    for (int i = 0; i < ERROR_STATS_NUMBER + 50; i++) {
        std::string e = "-CODE" + std::to_string(i) + " bad";
        addReplyError(c, e.c_str());
    }
    // Every reply is counted in the total; only the first codes are kept.
    EXPECT_EQ(server.stat_total_error_replies, total + ERROR_STATS_NUMBER + 50);
    EXPECT_EQ(raxSize(server.errors), (uint64_t)ERROR_STATS_NUMBER);
    EXPECT_EQ(errorCount("CODE0"), 1u);
    EXPECT_EQ(errorCount(("CODE" + std::to_string(ERROR_STATS_NUMBER - 1)).c_str()), 1u);
    EXPECT_EQ(errorCount(("CODE" + std::to_string(ERROR_STATS_NUMBER)).c_str()), 0u);
    // Codes already known keep counting after the table is full; new ones,
    // ERR included, only add to the total.
    addReplyError(c, "-CODE0 again");
    addReplyError(c, "plain");
    EXPECT_EQ(errorCount("CODE0"), 2u);
    EXPECT_EQ(errorCount("ERR"), 0u);
    EXPECT_EQ(raxSize(server.errors), (uint64_t)ERROR_STATS_NUMBER);
    EXPECT_EQ(server.stat_total_error_replies, total + ERROR_STATS_NUMBER + 52);
    freeClient(c);
    raxFreeWithCallback(server.errors, zfree);
    server.errors = raxNew();
}

TEST_F(ReplyTest, ModuleClientErrorsAreCountedWhenMoved) {
    client *src = newClient(2);
    long long total = server.stat_total_error_replies;
    addReplyError(src, "-MOVEDERR x");
    EXPECT_EQ(server.stat_total_error_replies, total);
    ASSERT_NE(src->deferred_reply_errors, nullptr);
    EXPECT_EQ(listLength(src->deferred_reply_errors), 1u);

    client *dst = newClient(2);
    dst->flags &= ~CLIENT_MODULE; // a real client without a socket: counts at once
    dst->flags |= CLIENT_SCRIPT;  // but still accepts replies
    addReplyFromClient(dst, src);
    EXPECT_EQ(replyOutput(dst), "-MOVEDERR x\r\n");
    EXPECT_EQ(server.stat_total_error_replies, total + 1);
    EXPECT_EQ(src->deferred_reply_errors, nullptr);
    freeClient(src);
    dst->flags &= ~CLIENT_SCRIPT;
    freeClient(dst);
}

TEST_F(ReplyTest, OutputLimitsPerClass) {
    client *c = newClient(2);
    c->flags &= ~CLIENT_MODULE;
    server.unixtime = 1000;
    // Pub/sub class: soft 8 MiB for 60 s, hard 32 MiB.
    c->flags |= CLIENT_PUBSUB;
    c->reply_bytes = 9 * 1024 * 1024;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0); // soft reached now: not yet over
    EXPECT_EQ(c->obuf_soft_limit_reached_time, 1000);
    server.unixtime = 1060;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    server.unixtime = 1061;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 1);
    c->reply_bytes = 100;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    EXPECT_EQ(c->obuf_soft_limit_reached_time, 0);
    c->reply_bytes = 33 * 1024 * 1024;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 1); // hard
    // A master counts as a normal client: no limits.
    c->flags = CLIENT_MASTER;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    c->reply_bytes = 0;
    c->flags = 0;
    freeClient(c);
}

} // namespace
