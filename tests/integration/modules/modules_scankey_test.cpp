// Element scans of set, hash and sorted set keys through the test module
// "scanner", in both encodings, and callbacks that delete or grow the key
// under the scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

struct ScanResult {
    std::vector<std::string> items; // sorted
    std::string end;                // errno of the call that ended the scan
    std::string again;              // errno of one more call
};

class ModuleScanKeyTest : public keldotest::ConnectedServerTest {
protected:
    void SetUp() override {
        ConnectedServerTest::SetUp();
        ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("scanner")}), "+OK");
        ASSERT_EQ(Run({"CONFIG", "SET", "hash-max-ziplist-entries", "128"}), "+OK");
    }

    ScanResult Scan(const std::string &key, const std::string &mode) {
        ScanResult res;
        auto r = keldotest::CommandArgv(c_.get(), {"scanner.key", key, mode});
        if (!r || r->type != KELDO_REPLY_ARRAY || r->elements < 2) {
            ADD_FAILURE() << "reply " << keldotest::Show(r.get());
            return res;
        }
        for (size_t i = 0; i + 2 < r->elements; i++) res.items.push_back(keldotest::ReplyText(r->element[i]));
        std::sort(res.items.begin(), res.items.end());
        res.end = keldotest::ReplyText(r->element[r->elements - 2]);
        res.again = keldotest::ReplyText(r->element[r->elements - 1]);
        return res;
    }

    void Fill(const std::string &type, const std::string &key, int n, std::vector<std::string> *want) {
        for (int i = 0; i < n; i++) {
            std::string m = "m" + std::to_string(i);
            if (type == "set") {
                Run({"SADD", key, m});
                want->push_back(m);
            } else if (type == "intset") {
                Run({"SADD", key, std::to_string(i)});
                want->push_back(std::to_string(i));
            } else if (type == "hash") {
                Run({"HSET", key, m, "v" + std::to_string(i)});
                want->push_back(m + "=v" + std::to_string(i));
            } else {
                Run({"ZADD", key, std::to_string(i) + ".5", m});
                want->push_back(m + "=" + std::to_string(i) + ".5");
            }
        }
        std::sort(want->begin(), want->end());
    }
};

} // namespace

// Every element once, field with value (the score as text for sorted sets,
// none for sets), in the compact and in the table encodings.
TEST_F(ModuleScanKeyTest, VisitsEveryElementOfEachTypeAndEncoding) {
    struct Case {
        const char *type;
        int n;
        const char *encoding;
    } cases[] = {
        {"intset", 5, "intset"},   {"set", 5, "hashtable"},    {"set", 300, "hashtable"},
        {"hash", 5, "ziplist"},    {"hash", 300, "hashtable"}, {"zset", 5, "ziplist"},
        {"zset", 300, "skiplist"},
    };
    for (const Case &k : cases) {
        std::string key = std::string(k.type) + std::to_string(k.n);
        std::vector<std::string> want;
        Fill(k.type, key, k.n, &want);
        SCOPED_TRACE(key);
        EXPECT_EQ(Run({"OBJECT", "ENCODING", key}), "\"" + std::string(k.encoding) + "\"");
        ScanResult res = Scan(key, "read");
        // A table scan may report an element more than once.
        res.items.erase(std::unique(res.items.begin(), res.items.end()), res.items.end());
        EXPECT_EQ(res.items, want);
        EXPECT_EQ(res.end, "errno=0");
        EXPECT_EQ(res.again, "again=ENOENT");
    }
}

TEST_F(ModuleScanKeyTest, OtherTypesAndMissingKeysAreRefused) {
    Run({"RPUSH", "l", "a"});
    Run({"SET", "s", "a"});
    for (const char *key : {"l", "s"}) {
        ScanResult res = Scan(key, "read");
        EXPECT_TRUE(res.items.empty()) << key;
        EXPECT_EQ(res.end, "errno=EINVAL") << key;
        EXPECT_EQ(res.again, "again=EINVAL") << key;
    }
    // A missing key opened for writing has a handle without a value.
    ScanResult res = Scan("missing", "read");
    EXPECT_TRUE(res.items.empty());
    EXPECT_EQ(res.end, "errno=EINVAL");
}

// The callback deletes the key it scans: a compact value is still walked
// whole (from copies), a table scan stops at the next call with EINVAL.
TEST_F(ModuleScanKeyTest, CallbackMayDeleteTheKey) {
    for (auto [type, n] : std::vector<std::pair<std::string, int>>{
             {"hash", 5}, {"zset", 5}, {"intset", 5}, {"hash", 300}, {"set", 300}, {"zset", 300}}) {
        std::string key = type + std::to_string(n);
        std::vector<std::string> want;
        Fill(type, key, n, &want);
        SCOPED_TRACE(key);
        ScanResult res = Scan(key, "del");
        if (n == 5) {
            EXPECT_EQ(res.items, want);
            EXPECT_EQ(res.end, "errno=0");
            // The handle has no value any more.
            EXPECT_EQ(res.again, "again=EINVAL");
        } else {
            EXPECT_FALSE(res.items.empty());
            EXPECT_EQ(res.end, "errno=EINVAL");
        }
        EXPECT_EQ(Run({"EXISTS", key}), ":0");
    }
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

// The callback adds a field per visited element: a compact hash is
// reallocated (and may turn into a table) under the walk.
TEST_F(ModuleScanKeyTest, CallbackMayGrowTheKey) {
    for (int n : {5, 100}) {
        std::string key = "h" + std::to_string(n);
        std::vector<std::string> want;
        Fill("hash", key, n, &want);
        SCOPED_TRACE(key);
        ScanResult res = Scan(key, "grow");
        for (const std::string &w : want)
            EXPECT_TRUE(std::binary_search(res.items.begin(), res.items.end(), w)) << w;
        EXPECT_EQ(res.end, "errno=0");
        long long len = std::stoll(Run({"HLEN", key}).substr(1));
        EXPECT_GE(len, n + 1);
    }
}
