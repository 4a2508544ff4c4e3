// The reply reader: a table of (bytes fed, reply or error) plus the
// incremental and failure-state behaviour.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarlink/tarlink.h"

namespace {

// Renders a reply tree as compact text for table comparisons.
std::string describe(const keldoReply *r) {
    // Text replies are built from str and len together, so bytes such as the bare CR in "+a\rb"
    // survive into the comparison.
    switch (r->type) {
        case KELDO_REPLY_STRING: return "str:" + std::string(r->str, r->len);
        case KELDO_REPLY_STATUS: return "status:" + std::string(r->str, r->len);
        case KELDO_REPLY_ERROR: return "err:" + std::string(r->str, r->len);
        // The announced length covers type, colon and text, but the tree holds them apart: "=8"
        // with "txt:abcd" gives vtype "txt" and str "abcd".
        case KELDO_REPLY_VERB: return "verb:" + std::string(r->vtype) + ":" + std::string(r->str, r->len);
        case KELDO_REPLY_INTEGER: return "int:" + std::to_string(r->integer);
        case KELDO_REPLY_NIL: return "nil";
        case KELDO_REPLY_BOOL: return "bool:" + std::to_string(r->integer);
        // A double reply leaves len at 0 (DoubleValues checks this), so its text has to be read up
        // to the NUL; using len here would render every double as "double:".
        case KELDO_REPLY_DOUBLE: return "double:" + std::string(r->str);
        default: {
            // A type without a case of its own that is not an array, map or set is rendered as
            // "push". Maps keep keys and values in one flat element list, so "%1" with "+k" and
            // ":2" comes out as "map[status:k,int:2]".
            std::string prefix = r->type == KELDO_REPLY_ARRAY ? "arr"
                                 : r->type == KELDO_REPLY_MAP ? "map"
                                 : r->type == KELDO_REPLY_SET ? "set"
                                                              : "push";
            std::string out = prefix + "[";
            for (size_t i = 0; i < r->elements; i++) {
                if (i) out += ",";
                // Uses one stack frame per nesting level, which suits the shallow trees compared
                // here; the 20000-level test walks its tree with a loop instead.
                out += describe(r->element[i]);
            }
            return out + "]";
        }
    }
}

// Feeds bytes and reads one reply: its description, "none", or "ERR:text".
std::string parse(keldoReader *r, const std::string &bytes) {
    // A refused feed and a failed read both give "ERR:" plus the reader's errstr, so an expected
    // string does not tell which of the two calls failed.
    if (keldoReaderFeed(r, bytes.data(), bytes.size()) != KELDO_OK) return std::string("ERR:") + r->errstr;
    void *reply = nullptr;
    if (keldoReaderGetReply(r, &reply) != KELDO_OK) return std::string("ERR:") + r->errstr;
    // KELDO_OK with a null reply means the input stops in the middle of a reply. The reader keeps
    // what it has, and a later parse() on the same reader continues from there.
    if (reply == nullptr) return "none";
    std::string out = describe((keldoReply *)reply);
    // The finished reply belongs to the caller, and describe() has already copied its text into
    // out, so it can be released before returning.
    freeReplyObject(reply);
    return out;
}

struct Case {
    std::string bytes;
    std::string expected;
};

TEST(TarlinkReader, Table) {
    // Counts and lengths accept only canonical digits: "01", "+1" and "-0" are refused. A map
    // announces pairs, so "%2" consumes four replies. An unknown type byte is reported as soon as
    // it is seen, which is why the rows with a lone quote or CR need no line end. The "none" rows
    // are valid input that stops early.
    const std::vector<Case> cases = {
        {":1234\r\n", "int:1234"},
        {":0\r\n", "int:0"},
        {":-0\r\n", "ERR:Bad integer value"},
        {":+1\r\n", "ERR:Bad integer value"},
        {":01\r\n", "ERR:Bad integer value"},
        {": 1\r\n", "ERR:Bad integer value"},
        {":\r\n", "ERR:Bad integer value"},
        {":-\r\n", "ERR:Bad integer value"},
        {":-9223372036854775808\r\n", "int:-9223372036854775808"},
        {":9223372036854775807\r\n", "int:9223372036854775807"},
        {":9223372036854775808\r\n", "ERR:Bad integer value"},
        {"+OK\r\n", "status:OK"},
        {"+a\rb\r\n", "status:a\rb"},
        {"-ERR bad thing\r\n", "err:ERR bad thing"},
        {"$3\r\nabc\r\n", "str:abc"},
        {"$0\r\n\r\n", "str:"},
        {"$-1\r\n", "nil"},
        {"$-2\r\n", "ERR:Bulk string length out of range"},
        {"$x\r\n", "ERR:Bad bulk string length"},
        {"$01\r\nx\r\n", "ERR:Bad bulk string length"},
        {"=8\r\ntxt:abcd\r\n", "verb:txt:abcd"},
        {"=5\r\ntxtab\r\n",
         "ERR:Verbatim string 4 bytes of content type are missing or incorrectly encoded."},
        {"=3\r\ntxt\r\n", "ERR:Verbatim string 4 bytes of content type are missing or incorrectly encoded."},
        {"_\r\n", "nil"},
        {"#t\r\n", "bool:1"},
        {"#T\r\n", "bool:1"},
        {"#f\r\n", "bool:0"},
        {",3.5\r\n", "double:3.5"},
        {",inf\r\n", "double:inf"},
        {",-INF\r\n", "double:-INF"},
        {",nan\r\n", "ERR:Bad double value"},
        {",\r\n", "ERR:Bad double value"},
        {",1.5x\r\n", "ERR:Bad double value"},
        {"," + std::string(326, '1') + "\r\n", "ERR:Double value is too large"},
        {"*0\r\n", "arr[]"},
        {"*-1\r\n", "nil"},
        {"*-2\r\n", "ERR:Multi-bulk length out of range"},
        {"*4294967296\r\n", "ERR:Multi-bulk length out of range"},
        {"*x\r\n", "ERR:Bad multi-bulk length"},
        {"*2\r\n:1\r\n$1\r\na\r\n", "arr[int:1,str:a]"},
        {"%1\r\n+k\r\n:2\r\n", "map[status:k,int:2]"},
        {"%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n", "map[status:a,int:1,status:b,int:2]"},
        {"~2\r\n:1\r\n:2\r\n", "set[int:1,int:2]"},
        {">3\r\n$7\r\nmessage\r\n#t\r\n,1.5\r\n", "push[str:message,bool:1,double:1.5]"},
        {"*2\r\n*1\r\n_\r\n*0\r\n", "arr[arr[nil],arr[]]"},
        {"(\r\n", "ERR:Protocol error, got \"(\" as reply type byte"},
        {"|\r\n", "ERR:Protocol error, got \"|\" as reply type byte"},
        {std::string("\x01", 1), "ERR:Protocol error, got \"\\x01\" as reply type byte"},
        {"\"", "ERR:Protocol error, got \"\\\"\" as reply type byte"},
        {"\r", "ERR:Protocol error, got \"\\r\" as reply type byte"},
        {"$3\r\nab", "none"},
        {"*2\r\n:1\r\n", "none"},
        {":12", "none"},
    };
    for (const Case &c : cases) {
        // Each row gets its own reader, because an error row leaves its reader unusable and a
        // "none" row leaves a half-read reply behind.
        keldoReader *r = keldoReaderCreate();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(parse(r, c.bytes), c.expected) << "bytes: " << c.bytes;
        keldoReaderFree(r);
    }
}

TEST(TarlinkReader, PartialBulkIsReturnedOnceComplete) {
    keldoReader *r = keldoReaderCreate();
    EXPECT_EQ(parse(r, "$3\r\nab"), "none");
    EXPECT_EQ(parse(r, "c\r\n"), "str:abc");
    // Feeding nothing must not deliver "abc" a second time: the reply was handed over and its
    // input consumed.
    EXPECT_EQ(parse(r, ""), "none");
    // Byte by byte through a nested reply.
    std::string bytes = "*3\r\n%1\r\n$1\r\nk\r\n=6\r\ntxt:hi\r\n:-42\r\n_\r\n";
    std::string last;
    // One reader sees 1-byte feeds, so input is cut at every possible point: inside a count,
    // between CR and LF, within the verbatim type. Only the final LF may complete the tree; each
    // earlier byte has to give "none".
    for (size_t i = 0; i < bytes.size(); i++) {
        last = parse(r, bytes.substr(i, 1));
        if (i + 1 < bytes.size()) { ASSERT_EQ(last, "none") << i; }
    }
    EXPECT_EQ(last, "arr[map[str:k,verb:txt:hi],int:-42,nil]");
    keldoReaderFree(r);
}

TEST(TarlinkReader, EveryFeedAfterAnErrorFails) {
    keldoReader *r = keldoReaderCreate();
    EXPECT_EQ(parse(r, ":-0\r\n"), "ERR:Bad integer value");
    EXPECT_EQ(r->err, KELDO_ERR_PROTOCOL);
    // The error also drops the input buffer, so code that looks at buf must expect null after a
    // failure.
    EXPECT_EQ(r->buf, nullptr);
    // These bytes are a valid status reply, yet the feed is refused: the error state is permanent,
    // and going on needs a new reader.
    EXPECT_EQ(keldoReaderFeed(r, "+OK\r\n", 5), KELDO_ERR);
    void *reply = nullptr;
    EXPECT_EQ(keldoReaderGetReply(r, &reply), KELDO_ERR);
    EXPECT_EQ(reply, nullptr);
    keldoReaderFree(r);
}

TEST(TarlinkReader, ErrorInsideANestedReplyReleasesThePartialTree) {
    keldoReader *r = keldoReaderCreate();
    // The first of three elements, the array of "a" and 1, is already complete when ":bad" fails
    // as the second. The reader therefore holds a finished subtree under an unfinished root at the
    // time of the error.
    EXPECT_EQ(parse(r, "*3\r\n*2\r\n$1\r\na\r\n:1\r\n:bad\r\n"), "ERR:Bad integer value");
    keldoReaderFree(r); // leak checking shows nothing was left behind
}

TEST(TarlinkReader, DeepNestingGrowsTheTaskStack) {
    keldoReader *r = keldoReaderCreate();
    std::string bytes, expected = ":7";
    for (int i = 0; i < 20; i++) bytes += "*1\r\n";
    bytes += ":7\r\n";
    expected = "int:7";
    // Wraps from the inside out, one "arr[...]" for each "*1" header.
    for (int i = 0; i < 20; i++) expected = "arr[" + expected + "]";
    EXPECT_EQ(parse(r, bytes), expected);
    // Twenty arrays plus the integer are 21 levels open at once, more than a small fixed stack
    // would hold.
    EXPECT_GE(r->tasks, 27);
    keldoReaderFree(r);
}

TEST(TarlinkReader, HugeAnnouncedCountAllocatesOnlyForWhatArrives) {
    // 2^32 - 1 elements announced; a few arrive. Memory must follow the
    // bytes received (an up-front array would be 32 GiB and fail or abort
    // under the sanitizer's allocation limit).
    keldoReader *r = keldoReaderCreate();
    EXPECT_EQ(parse(r, "*4294967295\r\n:1\r\n:2\r\n"), "none");
    // The unfinished root still belongs to the reader, so it is only inspected here and must not
    // be passed to freeReplyObject.
    void *reply = r->reply;
    ASSERT_NE(reply, nullptr);
    // While a reply is incomplete, elements counts the children received, not the 4294967295
    // announced, so code walking a partial tree never reaches empty slots.
    EXPECT_EQ(((keldoReply *)reply)->elements, 2u);
    // Nested: each level announces a huge count.
    EXPECT_EQ(parse(r, "%2147483647\r\n~4294967295\r\n"), "none");
    keldoReaderFree(r); // the partial tree is released

    // Many elements: the array keeps growing correctly past each doubling.
    r = keldoReaderCreate();
    std::string bytes = "*1000\r\n";
    for (int i = 0; i < 1000; i++) bytes += ":" + std::to_string(i) + "\r\n";
    ASSERT_EQ(keldoReaderFeed(r, bytes.data(), bytes.size()), KELDO_OK);
    void *got = nullptr;
    ASSERT_EQ(keldoReaderGetReply(r, &got), KELDO_OK);
    ASSERT_NE(got, nullptr);
    auto *arr = (keldoReply *)got;
    ASSERT_EQ(arr->elements, 1000u);
    // Each value equals its index, so an element lost or misplaced while the array was moved to a
    // larger block shows up at its exact position.
    for (int i = 0; i < 1000; i++) EXPECT_EQ(arr->element[i]->integer, i);
    freeReplyObject(got);
    keldoReaderFree(r);
}

// Runs fn(arg) on a thread with a 256 KiB stack, where deep recursion
// overflows quickly.
void onSmallStack(void (*fn)(void *), void *arg) {
    // Carries the function and its argument through the single void pointer a thread start routine
    // receives. It lives on this stack frame, which is valid because pthread_join waits for the
    // thread before the function returns.
    struct Job {
        void (*fn)(void *);
        void *arg;
    } job = {fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t tid;
    ASSERT_EQ(pthread_create(
                  &tid, &attr,
                  [](void *p) -> void * {
                      auto *j = (Job *)p;
                      j->fn(j->arg);
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(tid, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(TarlinkReader, DeeplyNestedRepliesAreReleasedWithoutDeepRecursion) {
    // 80 KB of "*1" headers: releasing the tree one stack frame per level
    // would overflow the stack (a peer could crash us with a few MB).
    const int depth = 20000;
    std::string nested;
    for (int i = 0; i < depth; i++) nested += "*1\r\n";

    keldoReader *r = keldoReaderCreate();
    std::string complete = nested + ":1\r\n";
    ASSERT_EQ(keldoReaderFeed(r, complete.data(), complete.size()), KELDO_OK);
    void *reply = nullptr;
    ASSERT_EQ(keldoReaderGetReply(r, &reply), KELDO_OK);
    ASSERT_NE(reply, nullptr);
    const keldoReply *leaf = (keldoReply *)reply;
    int levels = 0;
    // Follows the only child of each array until the integer leaf. A loop is needed because
    // describe() would itself recurse 20000 levels.
    while (leaf->type == KELDO_REPLY_ARRAY) {
        ASSERT_EQ(leaf->elements, 1u);
        leaf = leaf->element[0];
        levels++;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(leaf->integer, 1);
    onSmallStack(freeReplyObject, reply);
    keldoReaderFree(r);

    // A partial tree of the same depth goes with its reader.
    r = keldoReaderCreate();
    ASSERT_EQ(keldoReaderFeed(r, nested.data(), nested.size()), KELDO_OK);
    ASSERT_EQ(keldoReaderGetReply(r, &reply), KELDO_OK);
    // reply still held the address of the tree released above, so this also shows that an
    // incomplete read overwrites the caller's pointer with null.
    EXPECT_EQ(reply, nullptr);
    // keldoReaderFree takes a typed pointer, so a captureless lambda adapts it to the void pointer
    // signature onSmallStack expects.
    onSmallStack([](void *p) { keldoReaderFree((keldoReader *)p); }, r);
}

TEST(TarlinkReader, LimitAndMapOverflow) {
    keldoReader *r = keldoReaderCreate();
    r->maxelements = 0; // no limit: a map count whose double overflows is refused
    // Twice 9223372036854775807 does not fit a signed 64-bit count, so the check is needed even
    // with the limit switched off.
    EXPECT_EQ(parse(r, "%9223372036854775807\r\n"), "ERR:Multi-bulk length out of range");
    keldoReaderFree(r);
    r = keldoReaderCreate();
    r->maxelements = 2;
    EXPECT_EQ(parse(r, "*3\r\n"), "ERR:Multi-bulk length out of range");
    keldoReaderFree(r);
    r = keldoReaderCreate();
    // Adding the header or the closing CRLF to this length would overflow 64 signed bits. The
    // reader still has to see that bytes are missing, without reserving the announced size.
    EXPECT_EQ(parse(r, "$9223372036854775807\r\nab"), "none") << "a huge bulk waits for its bytes";
    keldoReaderFree(r);
}

TEST(TarlinkReader, ConsumedInputIsDroppedAndIdleBufferGivenBack) {
    keldoReader *r = keldoReaderCreate();
    std::string big = "$2000\r\n" + std::string(2000, 'x') + "\r\n";
    EXPECT_EQ(parse(r, big), "str:" + std::string(2000, 'x'));
    // With everything consumed, both the read position and the buffered length return to 0, so
    // input does not pile up over a long connection.
    EXPECT_EQ(r->pos, 0u);
    EXPECT_EQ(r->len, 0u);
    // A large buffer that is now idle is replaced on the next feed.
    std::string huge = "$40000\r\n" + std::string(40000, 'y') + "\r\n";
    // 40000 bytes of text plus the 4 characters of "str:".
    EXPECT_EQ(parse(r, huge).size(), 40004u);
    EXPECT_EQ(parse(r, "+OK\r\n"), "status:OK");
    // The buffer held over 40000 bytes for the previous reply. Its replacement happens in the feed
    // of "+OK", so the capacity can only be checked after that call.
    EXPECT_LT(tl_sdsalloc(r->buf), 1024u);
    keldoReaderFree(r);
}

TEST(TarlinkReader, NoBuildersUsesTypeCodes) {
    keldoReader *r = keldoReaderCreateWithFunctions(nullptr);
    ASSERT_EQ(keldoReaderFeed(r, ":-0\r\n", 5), KELDO_OK);
    void *reply = nullptr;
    // The table has ":-0" fail with "Bad integer value". Here the same line passes, so a caller
    // without builders gets no check of the value.
    ASSERT_EQ(keldoReaderGetReply(r, &reply), KELDO_OK) << "without a builder the line is not examined";
    // The result is the type code stored in the pointer itself. It does not point to a reply and
    // must be neither dereferenced nor freed.
    EXPECT_EQ((uintptr_t)reply, (uintptr_t)KELDO_REPLY_INTEGER);
    keldoReaderFree(r);
}

TEST(TarlinkReader, DoubleValues) {
    keldoReader *r = keldoReaderCreate();
    // Both replies arrive in one feed of 6 + 7 = 13 bytes; each keldoReaderGetReply call then
    // takes one of them, in order.
    ASSERT_EQ(keldoReaderFeed(r, ",3.5\r\n,-inf\r\n", 13), KELDO_OK);
    void *reply = nullptr;
    ASSERT_EQ(keldoReaderGetReply(r, &reply), KELDO_OK);
    auto *d = (keldoReply *)reply;
    EXPECT_EQ(d->dval, 3.5);
    EXPECT_STREQ(d->str, "3.5");
    EXPECT_EQ(d->len, 0u);
    freeReplyObject(reply);
    ASSERT_EQ(keldoReaderGetReply(r, &reply), KELDO_OK);
    EXPECT_TRUE(std::isinf(((keldoReply *)reply)->dval));
    // isinf accepts either sign, so the minus needs its own check.
    EXPECT_LT(((keldoReply *)reply)->dval, 0);
    freeReplyObject(reply);
    keldoReaderFree(r);
}

} // namespace

namespace {

// Number of allocations that may still succeed, shared by the four functions below. The test sets
// it anew before each round.
int g_budget = 0;
// The test reads the old value and then decrements: with a budget of 1 the first call succeeds,
// the second sees 0 and fails, and later ones see negative numbers and fail too.
void *budgetMalloc(size_t n) { return g_budget-- > 0 ? malloc(n) : nullptr; }
void *budgetCalloc(size_t c, size_t n) { return g_budget-- > 0 ? calloc(c, n) : nullptr; }
void *budgetRealloc(void *p, size_t n) { return g_budget-- > 0 ? realloc(p, n) : nullptr; }
char *budgetStrdup(const char *s) { return g_budget-- > 0 ? strdup(s) : nullptr; }

TEST(TarlinkReader, OutOfMemoryAtAnyStepIsAnErrorNeverACrash) {
    // free is not counted, so cleanup still works once the budget is spent.
    tarlinkAllocFuncs failing = {budgetMalloc, budgetCalloc, budgetRealloc, budgetStrdup, free};
    tarlinkAllocFuncs previous = tarlinkSetAllocators(&failing);
    // The reply mixes shapes so that many kinds of allocation get their turn to fail: a map with a
    // verbatim string, an array of 12 doubles, and nine nested arrays around a boolean. Under the
    // outer array that last part is 11 levels deep.
    std::string bytes = "*3\r\n%1\r\n$1\r\nk\r\n=6\r\ntxt:hi\r\n*12\r\n";
    for (int i = 0; i < 12; i++) bytes += ",1.5\r\n";
    bytes += "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n#t\r\n";
    bool completed = false;
    // Each round lets one more allocation succeed than the one before, moving the failure forward
    // step by step until a round gets through. The check on completed after the loop proves that
    // happened within 200 rounds.
    for (int budget = 0; budget < 200 && !completed; budget++) {
        g_budget = budget;
        keldoReader *r = keldoReaderCreate();
        // With the smallest budgets creating the reader fails, which leaves no object to inspect
        // or free.
        if (r == nullptr) continue;
        void *reply = nullptr;
        if (keldoReaderFeed(r, bytes.data(), bytes.size()) == KELDO_OK &&
            keldoReaderGetReply(r, &reply) == KELDO_OK) {
            completed = reply != nullptr;
            freeReplyObject(reply);
        } else {
            EXPECT_EQ(r->err, KELDO_ERR_OOM);
            EXPECT_STREQ(r->errstr, "Out of memory");
        }
        keldoReaderFree(r);
    }
    // Restored only after the last reader is freed, so later tests in this process do not run on a
    // spent budget.
    tarlinkSetAllocators(&previous);
    EXPECT_TRUE(completed);
}

} // namespace
