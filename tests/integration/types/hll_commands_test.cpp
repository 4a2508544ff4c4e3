// HyperLogLog commands end to end: the stored bytes of a new value, the
// stale bit, PFDEBUG, refused and corrupt values (no crash anywhere),
// promotion to dense, PFMERGE, and the estimate's error on a million
// elements.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

class HllTest : public keldotest::ConnectedServerTest {
protected:
    // The raw bytes of a string value.
    std::string Value(const std::string &key) {
        auto r = keldotest::CommandArgv(c_.get(), {"GET", key});
        return r && r->str ? std::string(r->str, r->len) : std::string();
    }
    long long Integer(const std::vector<std::string> &args) {
        auto r = keldotest::CommandArgv(c_.get(), args);
        return r ? r->integer : -1;
    }
    // Adds n elements named prefix0..prefix(n-1), 1000 per command.
    void AddElements(const std::string &key, const std::string &prefix, int n) {
        for (int base = 0; base < n; base += 1000) {
            std::vector<std::string> args = {"PFADD", key};
            for (int j = base; j < base + 1000 && j < n; j++) args.push_back(prefix + std::to_string(j));
            ASSERT_EQ(Run(args).substr(0, 1), ":");
        }
    }
};

const std::string kInvalid = "-INVALIDOBJ Corrupted HLL object detected";
const std::string kNotHll = "-WRONGTYPE Key is not a valid HyperLogLog string value.";

// A sparse value with a fresh cached count of 0 and these opcodes.
std::string sparseValue(const std::string &ops) {
    return std::string("HYLL\x01\0\0\0\0\0\0\0\0\0\0\0", 16) + ops;
}

TEST_F(HllTest, NewValueBytesStaleBitAndDecode) {
    EXPECT_EQ(Run({"PFADD", "h"}), ":1");
    EXPECT_EQ(Value("h"), std::string("HYLL\x01\0\0\0\0\0\0\0\0\0\0\x80\x7f\xff", 18));
    EXPECT_EQ(Run({"PFADD", "h"}), ":0");
    EXPECT_EQ(Run({"PFDEBUG", "DECODE", "h"}), "\"Z:16384\"");
    EXPECT_EQ(Run({"PFDEBUG", "ENCODING", "h"}), "+sparse");
    EXPECT_EQ(Run({"PFCOUNT", "h"}), ":0");
    EXPECT_EQ(Value("h"), std::string("HYLL\x01\0\0\0\0\0\0\0\0\0\0\0\x7f\xff", 18));
    Check({
        {{"PFCOUNT", "missing"}, ":0"},
        {{"PFADD", "h", "a", "b", "c"}, ":1"},
        {{"PFADD", "h", "a"}, ":0"},
        {{"PFCOUNT", "h"}, ":3"},
        {{"PFCOUNT", "h", "missing"}, ":3"},
        {{"PFADD", "g", "c", "d"}, ":1"},
        {{"PFCOUNT", "h", "g"}, ":4"},
        {{"PFDEBUG", "GETREG", "missing"}, "-ERR The specified key does not exist"},
        {{"PFDEBUG", "FOO", "h"}, "-ERR Unknown PFDEBUG subcommand 'FOO'"},
        {{"PFDEBUG", "decode", "h", "x"}, "-ERR Wrong number of arguments for the 'decode' subcommand"},
    });
    // One register in the middle of a zero run: z/Z, v, z/Z.
    std::string d = Run({"PFDEBUG", "DECODE", "g"});
    EXPECT_NE(d.find("v:"), std::string::npos) << d;
}

TEST_F(HllTest, RefusedValues) {
    Check({
        {{"SET", "s", "hello"}, "+OK"},
        {{"PFADD", "s", "a"}, kNotHll},
        {{"PFCOUNT", "s"}, kNotHll},
        {{"PFADD", "h", "a"}, ":1"},
        {{"PFCOUNT", "h", "s"}, kNotHll},
        {{"PFMERGE", "d", "h", "s"}, kNotHll},
        {{"EXISTS", "d"}, ":0"},
        {{"PFDEBUG", "GETREG", "s"}, kNotHll},
        {{"SET", "i", "12345678901234567"}, "+OK"},
        {{"PFCOUNT", "i"}, kNotHll},
        // The right magic with a bad encoding, or a dense value of the
        // wrong length.
        {{"SET", "e", std::string("HYLL\x02\0\0\0\0\0\0\0\0\0\0\0\x7f\xff", 18)}, "+OK"},
        {{"PFCOUNT", "e"}, kNotHll},
        {{"SET", "e", std::string("HYLL\x00\0\0\0\0\0\0\0\0\0\0\0\x7f\xff", 18)}, "+OK"},
        {{"PFADD", "e", "x"}, kNotHll},
        {{"SET", "e", std::string("HYLL\x01\0\0\0\0\0\0", 11)}, "+OK"},
        {{"PFCOUNT", "e"}, kNotHll},
    });
}

TEST_F(HllTest, CorruptSparseDataIsReportedNotFollowed) {
    const std::vector<std::string> bad = {
        std::string("\x7f", 1),             // truncated XZERO
        std::string("\x7f\xfe", 2),         // 16383 registers
        std::string("\x7f\xff\x00", 3),     // 16385 registers
        std::string("\x7f\xfe\x83", 3),     // a VAL run past the end
        std::string(200000, '\x7f'),        // far too many registers
        std::string("\x40\x00\x7f\xfe", 4), // valid: 1 + 16383 registers
        std::string("", 0),                 // no opcodes at all
    };
    for (size_t j = 0; j < bad.size(); j++) {
        // The stale bit is set, so PFCOUNT has to walk the opcodes.
        std::string v = sparseValue(bad[j]);
        v[15] = '\x80';
        SCOPED_TRACE(j);
        ASSERT_EQ(Run({"SET", "h", v}), "+OK");
        if (j == 5) {
            EXPECT_EQ(Run({"PFCOUNT", "h"}), ":0");
            continue;
        }
        EXPECT_EQ(Run({"PFCOUNT", "h"}), kInvalid);
        EXPECT_EQ(Run({"PFCOUNT", "h", "other"}), kInvalid);
        EXPECT_EQ(Run({"PFCOUNT", "other", "h"}), kInvalid);
        EXPECT_EQ(Run({"PFMERGE", "dst", "h"}), kInvalid);
        EXPECT_EQ(Run({"PFMERGE", "h", "other"}), kInvalid);
        EXPECT_EQ(Run({"PFDEBUG", "TODENSE", "h"}), kInvalid);
        EXPECT_EQ(Run({"PFDEBUG", "GETREG", "h"}), kInvalid);
        EXPECT_EQ(Run({"EXISTS", "dst"}), ":0");
        // PFADD either finds the covering opcode or reports the corruption.
        std::vector<std::string> add = {"PFADD", "h"};
        for (int k = 0; k < 200; k++) add.push_back("x" + std::to_string(k));
        std::string r = Run(add);
        EXPECT_TRUE(r == kInvalid || r == ":1") << r;
        Run({"DEL", "h"});
    }
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

TEST_F(HllTest, PromotionToDense) {
    Check({
        {{"PFADD", "h", "x"}, ":1"},
        {{"PFDEBUG", "ENCODING", "h"}, "+sparse"},
        {{"PFDEBUG", "TODENSE", "h"}, ":1"},
        {{"PFDEBUG", "TODENSE", "h"}, ":0"},
        {{"PFDEBUG", "ENCODING", "h"}, "+dense"},
        {{"STRLEN", "h"}, ":12304"},
        {{"PFDEBUG", "DECODE", "h"}, "-ERR HLL encoding is not sparse"},
        {{"PFCOUNT", "h"}, ":1"},
    });
    // Growth past hll-sparse-max-bytes (3000) converts.
    int added = 0;
    while (Run({"PFDEBUG", "ENCODING", "g"}) != "+dense" && added < 20000) {
        AddElements("g", "el" + std::to_string(added) + ":", 100);
        added += 100;
        if (Run({"PFDEBUG", "ENCODING", "g"}) == "+sparse") { EXPECT_LE(Integer({"STRLEN", "g"}), 3000); }
    }
    EXPECT_EQ(Run({"PFDEBUG", "ENCODING", "g"}), "+dense");
    EXPECT_EQ(Integer({"STRLEN", "g"}), 12304);
    auto regs = keldotest::CommandArgv(c_.get(), {"PFDEBUG", "GETREG", "g"});
    ASSERT_TRUE(regs);
    EXPECT_EQ(regs->elements, 16384u);
    // A lower limit keeps new values sparse for a shorter while.
    EXPECT_EQ(Run({"CONFIG", "SET", "hll-sparse-max-bytes", "30"}), "+OK");
    AddElements("small", "e", 20);
    EXPECT_EQ(Run({"PFDEBUG", "ENCODING", "small"}), "+dense");
}

TEST_F(HllTest, Merge) {
    Check({
        {{"PFMERGE", "empty"}, "+OK"},
        {{"PFCOUNT", "empty"}, ":0"},
        {{"PFDEBUG", "ENCODING", "empty"}, "+sparse"},
        {{"PFADD", "a", "1", "2", "3"}, ":1"},
        {{"PFADD", "b", "3", "4"}, ":1"},
        {{"PFMERGE", "u", "a", "b", "missing"}, "+OK"},
        {{"PFCOUNT", "u"}, ":4"},
        {{"PFADD", "u", "5"}, ":1"},
        // The destination takes part.
        {{"PFMERGE", "u", "a"}, "+OK"},
        {{"PFCOUNT", "u"}, ":5"},
        {{"PFDEBUG", "TODENSE", "b"}, ":1"},
        {{"PFMERGE", "v", "a", "b"}, "+OK"},
        {{"PFDEBUG", "ENCODING", "v"}, "+dense"},
        {{"PFCOUNT", "v"}, ":4"},
    });
}

TEST_F(HllTest, EstimateOnAMillionElements) {
    AddElements("big", "element:", 1000000);
    long long n = Integer({"PFCOUNT", "big"});
    EXPECT_NEAR((double)n, 1e6, 1e6 * 0.02);
    // The same elements in another order give the same registers.
    AddElements("half", "element:", 500000);
    EXPECT_EQ(Run({"PFMERGE", "half", "big"}), "+OK");
    EXPECT_EQ(Integer({"PFCOUNT", "half"}), n);
    EXPECT_EQ(Integer({"PFCOUNT", "big", "half"}), n);
}

// Thousands of estimates over sketches of up to tens of thousands of
// elements, in one command.
TEST_F(HllTest, Selftest) {
    auto c = keldotest::ConnectContext(server().port(), 2, keldotest::kBulkTimeout);
    ASSERT_TRUE(c);
    EXPECT_EQ(keldotest::Show(keldotest::CommandArgv(c.get(), {"PFSELFTEST"}).get()), "+OK");
}

} // namespace
