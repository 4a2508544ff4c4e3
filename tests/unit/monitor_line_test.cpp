// The MONITOR feed's line format.

#include <gtest/gtest.h>

#include <string>

#include "persistence/replication.h"
#include "server/object.h"

namespace {

// Renders one feed line through replicationCatMonitorLine and hands it back as a std::string, so
// the test can compare whole lines for TCP, Unix socket and Lua sources. The sds to free is the
// returned one, because appending may move the buffer.
std::string line(long sec, long usec, int db, monitorSource src, const char *where, robj **argv, int argc) {
    sds s = replicationCatMonitorLine(sdsempty(), sec, usec, db, src, where, argv, argc);
    std::string res(s, sdslen(s));
    sdsfree(s);
    return res;
}

TEST(MonitorLine, SourcesAndArgumentForms) {
    server.hz = 10;
    robj *argv[3];
    argv[0] = createStringObject("set", 3);
    argv[1] = createStringObject("a b\n\x01", 5);
    argv[2] = createStringObjectFromLongLongWithOptions(12345678, 0);
    ASSERT_EQ(argv[2]->encoding, (unsigned)OBJ_ENCODING_INT);

    // The microseconds are padded to six digits, so 42 becomes .000042.
    EXPECT_EQ(line(1700000000, 42, 0, MONITOR_SOURCE_TCP, "127.0.0.1:5000", argv, 3),
              "1700000000.000042 [0 127.0.0.1:5000] \"set\" \"a b\\n\\x01\" \"12345678\"");
    EXPECT_EQ(line(5, 999999, 3, MONITOR_SOURCE_UNIX, "/tmp/k.sock", argv, 1), "5.999999 [3 unix:/tmp/k.sock] \"set\"");
    EXPECT_EQ(line(5, 0, 1, MONITOR_SOURCE_LUA, nullptr, argv, 1), "5.000000 [1 lua] \"set\"");
    for (robj *o : argv) decrRefCount(o);
}

} // namespace
