// Hash slots of keys.

#include <gtest/gtest.h>

#include <cstring>

#include "cluster/cluster.h"

namespace {

unsigned int slot(const char *key) { return keyHashSlot((char *)key, (int)strlen(key)); }

TEST(KeyHashSlot, HashTagsChooseTheHashedPart) {
    EXPECT_EQ(slot("123456789"), 0x31C3u & 16383);
    EXPECT_EQ(slot(""), 0u);
    // The text between the first "{" and the next "}" is hashed.
    EXPECT_EQ(slot("{user1000}.following"), slot("user1000"));
    EXPECT_EQ(slot("foo{user1000}bar"), slot("user1000"));
    EXPECT_EQ(slot("{a}{b}"), slot("a"));
    // An empty tag or no closing brace: the whole key.
    EXPECT_EQ(slot("{}x"), keyHashSlot((char *)"{}x", 3));
    EXPECT_NE(slot("{}x"), slot("x"));
    EXPECT_NE(slot("{abc"), slot("abc"));
    for (const char *k : {"a", "key", "{", "}", "{}", "x{y}z"}) EXPECT_LT(slot(k), 16384u) << k;
}

} // namespace
