// Numeric getters of string objects: parsing, ranges and the exact error
// lines of the replying forms.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

// Runs the number parsers for string objects over tables of inputs and compares the return code,
// the stored value and the last error line sent to a shared reply client. A table row names the
// getter and the input, makeArg turns the input into an object, and lastError reads back what was
// sent. Output gathers in the one reply client, so it has to be cleared before a check that
// expects silence; SetUp does this once per test and the table loops once per row. The last tests
// cover the forms that take no client and the objects that make a getter abort.
class ObjectGettersTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ; // the LRU clock reads it
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        createSharedObjects();
        keldotest::replyClear(keldotest::replyClient());
    }
};

// The error line the last failing getter sent, protocol framing included.
std::string lastError() { return keldotest::replyLastLine(keldotest::replyClient()); }

// A string object for the input: NULL stays NULL, "int:N" is int-encoded.
robj *makeArg(const char *in) {
    if (in == nullptr) return nullptr;
    // "int:-77" skips the four prefix characters and stores the number -77, so the getter meets an
    // integer encoding, not text to parse.
    if (strncmp(in, "int:", 4) == 0) return createStringObjectFromLongLongForValue(atoll(in + 4));
    // An empty input becomes a real object of length 0, which the getters reject, whereas NULL is
    // accepted and reads as 0.
    return createStringObject(in, strlen(in));
}

// The numeric value appears in the failure trace: LongLong is 0 and Int is 4.
enum Getter { LongLong, Long, Range, Positive, Int };

// Rows are filled by position, so a field added in the middle shifts the meaning of each existing
// row.
struct Case {
    Getter getter;
    const char *input;
    long min, max;   // Range only
    const char *msg; // caller-given message or NULL
    int rc;
    long long value; // on success (and for Range, also when out of range)
    // An empty string means that no error line may have been sent.
    const char *error;
};

const char *const kNotInt = "-ERR value is not an integer or out of range\r\n";
const char *const kNotPos = "-ERR value is out of range, must be positive\r\n";

// A caller message replaces both the parse error and the range error. Without one, Range and Int
// tell the two apart, while Positive answers "nope" and "-1" with the same line. The LLONG_MAX row
// for Positive needs a 64-bit long.
const Case kCases[] = {
    // long long / long
    {LongLong, "123", 0, 0, NULL, C_OK, 123, ""},
    {LongLong, "-9223372036854775808", 0, 0, NULL, C_OK, LLONG_MIN, ""},
    {LongLong, "int:-77", 0, 0, NULL, C_OK, -77, ""},
    {LongLong, "9223372036854775808", 0, 0, NULL, C_ERR, 0, kNotInt},
    {LongLong, "007", 0, 0, NULL, C_ERR, 0, kNotInt},
    {LongLong, " 1", 0, 0, NULL, C_ERR, 0, kNotInt},
    {LongLong, "", 0, 0, NULL, C_ERR, 0, kNotInt},
    {LongLong, "1.5", 0, 0, "custom failure", C_ERR, 0, "-ERR custom failure\r\n"},
    {LongLong, NULL, 0, 0, NULL, C_OK, 0, ""},
    {Long, "-5", 0, 0, NULL, C_OK, -5, ""},
    {Long, "abc", 0, 0, NULL, C_ERR, 0, kNotInt},
    // range
    {Range, "5", 0, 10, NULL, C_OK, 5, ""},
    {Range, "10", 0, 10, NULL, C_OK, 10, ""},
    {Range, "11", 0, 10, NULL, C_ERR, 11, "-ERR value is out of range, value must between 0 and 10\r\n"},
    {Range, "-3", -2, 2, NULL, C_ERR, -3, "-ERR value is out of range, value must between -2 and 2\r\n"},
    {Range, "11", 0, 10, "too big", C_ERR, 11, "-ERR too big\r\n"},
    {Range, "x", 0, 10, NULL, C_ERR, 0, kNotInt},
    {Range, "x", 0, 10, "bad arg", C_ERR, 0, "-ERR bad arg\r\n"},
    // positive
    {Positive, "0", 0, 0, NULL, C_OK, 0, ""},
    {Positive, "9223372036854775807", 0, 0, NULL, C_OK, LLONG_MAX, ""},
    {Positive, "-1", 0, 0, NULL, C_ERR, 0, kNotPos},
    {Positive, "nope", 0, 0, NULL, C_ERR, 0, kNotPos},
    {Positive, "-1", 0, 0, "count must be positive", C_ERR, 0, "-ERR count must be positive\r\n"},
    // int
    {Int, "2147483647", 0, 0, NULL, C_OK, INT_MAX, ""},
    {Int, "-2147483648", 0, 0, NULL, C_OK, INT_MIN, ""},
    {Int, "2147483648", 0, 0, NULL, C_ERR, 0,
     "-ERR value is out of range, value must between -2147483648 and 2147483647\r\n"},
    {Int, "int:-2147483649", 0, 0, NULL, C_ERR, 0,
     "-ERR value is out of range, value must between -2147483648 and 2147483647\r\n"},
    {Int, "1e3", 0, 0, NULL, C_ERR, 0, kNotInt},
};

TEST_F(ObjectGettersTest, IntegerGettersTable) {
    for (const Case &c : kCases) {
        // The NULL check is needed because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.input ? c.input : "(null)") + " getter " + std::to_string((int)c.getter));
        // Without this, a successful row would still see the error line of the failing row before
        // it.
        keldotest::replyClear(keldotest::replyClient());
        robj *o = makeArg(c.input);
        // The value is 1515870810, which fits in an int, so the cast in the Int case keeps it
        // intact. No row expects it as a result, so finding it afterwards shows that nothing was
        // stored.
        const long long sentinel = 0x5a5a5a5a;
        // Left unset here because each enumerator has a case that assigns it; a new Getter needs
        // its own case.
        int rc;
        long long got = sentinel;
        switch (c.getter) {
            case LongLong: {
                // Each case uses a local of the exact type its getter writes through, then widens
                // it into got for the shared checks.
                long long v = sentinel;
                rc = getLongLongFromObjectOrReply(keldotest::replyClient(), o, &v, c.msg);
                got = v;
                break;
            }
            case Long: {
                long v = sentinel;
                rc = getLongFromObjectOrReply(keldotest::replyClient(), o, &v, c.msg);
                got = v;
                break;
            }
            case Range: {
                long v = sentinel;
                rc = getRangeLongFromObjectOrReply(keldotest::replyClient(), o, c.min, c.max, &v, c.msg);
                got = v;
                break;
            }
            case Positive: {
                long v = sentinel;
                rc = getPositiveLongFromObjectOrReply(keldotest::replyClient(), o, &v, c.msg);
                got = v;
                break;
            }
            case Int: {
                int v = (int)sentinel;
                rc = getIntFromObjectOrReply(keldotest::replyClient(), o, &v, c.msg);
                got = v;
                break;
            }
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(lastError(), c.error);
        // On failure, Range "11" within 0 to 10 must still store 11, but Range "x" has value 0 and
        // its output is not compared. The output of failing Positive rows is not compared either.
        if (c.rc == C_OK) {
            EXPECT_EQ(got, c.value);
        } else if (c.getter == Range && c.value != 0) {
            // The range getter leaves the parsed value even when out of range.
            EXPECT_EQ(got, c.value);
        } else if (c.getter != Range && c.getter != Positive) {
            EXPECT_EQ(got, sentinel); // untouched on failure
        }
        // The getters leave the reference with the test; the NULL row has nothing to release.
        if (o) decrRefCount(o);
    }
}

TEST_F(ObjectGettersTest, FloatGetters) {
    struct FCase {
        const char *input;
        int rc;
        double value;
    } cases[] = {
        {"1.5", C_OK, 1.5}, {"-0", C_OK, -0.0}, {"int:42", C_OK, 42}, {"1e3", C_OK, 1000}, {NULL, C_OK, 0},
        {" 1.5", C_ERR, 0}, {"1.5x", C_ERR, 0}, {"nan", C_ERR, 0},    {"1e999", C_ERR, 0}, {"", C_ERR, 0},
    };
    for (const FCase &c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(null)");
        robj *o = makeArg(c.input);
        // One clear covers both getters, so the empty line expected on success holds for the
        // double and the long double call together.
        keldotest::replyClear(keldotest::replyClient());
        double d = 99;
        EXPECT_EQ(getDoubleFromObjectOrReply(keldotest::replyClient(), o, &d, NULL), c.rc);
        long double ld = 99;
        int ldrc = getLongDoubleFromObjectOrReply(keldotest::replyClient(), o, &ld, NULL);
        if (c.rc == C_OK) {
            EXPECT_EQ(d, c.value);
            EXPECT_EQ(ldrc, C_OK);
            // 1.5, 42 and 1000 are exact in binary, so narrowing to double loses nothing.
            EXPECT_EQ((double)ld, c.value);
            EXPECT_EQ(lastError(), "");
        } else {
            // Only the double result is pinned down here. 1e999 overflows a double, yet a wider
            // long double can hold it, so ldrc is not compared in these rows.
            EXPECT_EQ(d, 99);
            EXPECT_EQ(lastError(), "-ERR value is not a valid float\r\n");
        }
        if (o) decrRefCount(o);
    }

    robj *bad = makeArg("zz");
    double d;
    // No clear is needed first, as lastError looks only at the newest line.
    EXPECT_EQ(getDoubleFromObjectOrReply(keldotest::replyClient(), bad, &d, "weight is not a float"), C_ERR);
    EXPECT_EQ(lastError(), "-ERR weight is not a float\r\n");
    long double ld;
    EXPECT_EQ(getLongDoubleFromObjectOrReply(keldotest::replyClient(), bad, &ld, NULL), C_ERR);
    EXPECT_EQ(lastError(), "-ERR value is not a valid float\r\n");
    decrRefCount(bad);
}

TEST_F(ObjectGettersTest, PlainGettersDoNotReply) {
    robj *bad = makeArg("x");
    long long ll;
    double d;
    long double ld;
    EXPECT_EQ(getLongLongFromObject(bad, &ll), C_ERR);
    EXPECT_EQ(getDoubleFromObject(bad, &d), C_ERR);
    EXPECT_EQ(getLongDoubleFromObject(bad, &ld), C_ERR);
    // Relies on the clear in SetUp, since this test sends and clears nothing itself.
    EXPECT_EQ(lastError(), "");
    decrRefCount(bad);
}

TEST_F(ObjectGettersTest, NonStringObjectsAreAProgrammingError) {
    robj *list = createQuicklistObject();
    long long ll;
    // The statement runs in a child process, so the abort leaves this process and its list alive,
    // and the list must still be released below.
    EXPECT_DEATH(getLongLongFromObject(list, &ll), "o->type == OBJ_STRING");
    decrRefCount(list);

    robj *odd = createStringObject("1", 1);
    // Only the encoding tag changes. The type is still string, so the getter passes the type check
    // and stops at the encoding.
    odd->encoding = OBJ_ENCODING_HT;
    EXPECT_DEATH(getLongLongFromObject(odd, &ll), "Unknown string encoding");
    // Put back so that the object is released under the encoding it was created with.
    odd->encoding = OBJ_ENCODING_EMBSTR;
    decrRefCount(odd);
}

} // namespace
