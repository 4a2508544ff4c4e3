// The MONITOR feed's line format.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "persistence/replication.h"
#include "server/objects/object.h"
#include "unit/server_fixture.h"

namespace {

// Checks the MONITOR line first as plain text and then as delivered to clients. line() calls the
// formatter with fixed times and sources, so whole lines can be compared. The MonitorFeed tests
// pass a source client and a list of monitors to replicationFeedMonitors() and read each monitor's
// reply buffer; there the time is the real one, so a regular expression checks its shape.
std::string line(long sec, long usec, int db, monitorSource src, const char *where, robj **argv, int argc) {
    sds s = replicationCatMonitorLine(sdsempty(), sec, usec, db, src, where, argv, argc);
    std::string res(s, sdslen(s));
    sdsfree(s);
    return res;
}

// Objects read the LRU clock, which needs the timer frequency.
class MonitorLine : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = 10;
    }
};

TEST_F(MonitorLine, SourcesAndArgumentForms) {
    robj *argv[3];
    argv[0] = createStringObject("set", 3);
    // Five bytes including a newline and a control byte: both must come out escaped, so that one
    // command stays on one line.
    argv[1] = createStringObject("a b\n\x01", 5);
    argv[2] = createStringObjectFromLongLongWithOptions(12345678, 0);
    // Makes sure the third argument really is integer-encoded; otherwise the test would not cover
    // turning such an object into decimal text.
    ASSERT_EQ(argv[2]->encoding, (unsigned)OBJ_ENCODING_INT);

    // Microseconds are padded to six digits, so 42 prints as .000042.
    EXPECT_EQ(line(1700000000, 42, 0, MONITOR_SOURCE_TCP, "127.0.0.1:5000", argv, 3),
              "1700000000.000042 [0 127.0.0.1:5000] \"set\" \"a b\\n\\x01\" \"12345678\"");
    EXPECT_EQ(line(5, 999999, 3, MONITOR_SOURCE_UNIX, "/tmp/k.sock", argv, 1),
              "5.999999 [3 unix:/tmp/k.sock] \"set\"");
    // A script has no address, so where may be null.
    EXPECT_EQ(line(5, 0, 1, MONITOR_SOURCE_LUA, nullptr, argv, 1), "5.000000 [1 lua] \"set\"");
    for (robj *o : argv) decrRefCount(o);
}

} // namespace

#include "foundation/adlist.h"
#include "server/net/client.h"
#include "server/commands/dispatch.h"
#include "server/net/networking.h"
#include "unit/reply_capture.h"

namespace {

std::string output(client *c) { return std::string(c->buf, c->bufpos); }

class MonitorFeed : public keldotest::ServerTest {};

TEST_F(MonitorFeed, EveryMonitorGetsTheStatusLine) {
    // Fake clients that keep their replies (as module clients do).
    client *m1 = createClient(nullptr);
    client *m2 = createClient(nullptr);
    m1->flags |= CLIENT_MODULE;
    m2->flags |= CLIENT_MODULE;
    list *monitors = listCreate();
    listAddNodeTail(monitors, m1);
    listAddNodeTail(monitors, m2);

    client *src = createClient(nullptr);
    // This flag selects the unix: form, with the path taken from server.unixsocket.
    src->flags |= CLIENT_UNIX_SOCKET;
    set(server.unixsocket, (char *)"/tmp/k.sock");
    robj *argv[2] = {createStringObject("get", 3), createStringObject("k", 1)};
    replicationFeedMonitors(src, monitors, 2, argv, 2);

    std::regex re(R"(\+\d+\.\d{6} \[2 unix:/tmp/k\.sock\] "get" "k"\r\n)");
    EXPECT_TRUE(std::regex_match(output(m1), re)) << output(m1);
    // Equal down to the microseconds, so both monitors get the same timestamp.
    EXPECT_EQ(output(m1), output(m2));

    // Assigned, not or-ed: the unix socket flag goes, and the source becomes lua.
    src->flags = CLIENT_SCRIPT;
    m1->bufpos = 0;
    replicationFeedMonitors(src, monitors, 0, argv, 1);
    EXPECT_TRUE(std::regex_match(output(m1), std::regex(R"(\+\d+\.\d{6} \[0 lua\] "get"\r\n)")))
        << output(m1);

    // Nothing while loading, nothing without monitors.
    m1->bufpos = 0;
    set(server.loading, 1);
    replicationFeedMonitors(src, monitors, 0, argv, 1);
    // Reset before the empty-list call, so that loading is not what stops that one.
    server.loading = 0;
    EXPECT_EQ(output(m1), "");
    list *none = listCreate();
    replicationFeedMonitors(src, none, 0, argv, 1);

    for (robj *o : argv) decrRefCount(o);
    listRelease(none);
    // The clients are freed separately below; the list only refers to them.
    listRelease(monitors);
    freeClient(src);
    freeClient(m1);
    freeClient(m2);
}

} // namespace
