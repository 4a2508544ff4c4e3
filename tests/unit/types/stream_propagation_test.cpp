// What the stream commands hand on for propagation: their own argument
// vector after the handler (XADD's generated ID, exact trims in place of
// approximate ones), the XCLAIM / XGROUP commands that reproduce group reads
// and claims, the commands that must not propagate themselves, and the
// keyspace events they fire.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/request.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

std::vector<Strings> propagated;
std::vector<std::string> events;

std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

void captureProp(keldoCommand *, int, robj **argv, int argc, int) {
    Strings v;
    for (int j = 0; j < argc; j++) v.push_back(text(argv[j]));
    propagated.push_back(v);
}

void captureEvent(int, const char *event, robj *key, int) {
    events.push_back(std::string(event) + ":" + text(key));
}

class StreamPropagation : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server.stream_node_max_bytes = 4096;
        server.stream_node_max_entries = 100;
        c_ = fakeClient();
        propagated.clear();
        events.clear();
        keyspacePropagateHook = captureProp;
        keyspaceEventHook = captureEvent;
    }

    // Runs one command through its handler (the record named by args[0],
    // or cmd when given); returns its reply. Afterwards argvAfter_ holds the
    // argument vector call() would propagate, dirtied_ whether it would
    // (dirty grew and the command did not prevent it).
    std::string Run(const Strings &args, keldoCommand *cmd = nullptr) {
        keldotest::replyClear(c_);
        keldotest::setClientArgs(c_, args);
        c_->cmd = cmd ? cmd : lookupCommandByCString(args[0].c_str());
        c_->flags &= ~CLIENT_PREVENT_PROP;
        long long dirty = server.dirty;
        c_->cmd->proc(c_);
        prevented_ = (c_->flags & CLIENT_PREVENT_PROP) == CLIENT_PREVENT_PROP;
        dirtied_ = server.dirty > dirty && !prevented_;
        argvAfter_.clear();
        for (int j = 0; j < c_->argc; j++) argvAfter_.push_back(text(c_->argv[j]));
        freeClientOriginalArgv(c_);
        return keldotest::replyOutput(c_);
    }

    stream *Stream(const char *name) {
        robj *key = createStringObject(name, strlen(name));
        robj *o = lookupKeyRead(c_->db, key);
        decrRefCount(key);
        return o ? (stream *)o->ptr : nullptr;
    }

    client *c_ = nullptr;
    Strings argvAfter_;
    bool dirtied_ = false;
    bool prevented_ = false;
};

TEST_F(StreamPropagation, XaddReplaysItsIdAndExactTrims) {
    EXPECT_EQ(Run({"XADD", "s", "5-1", "f", "v"}), "$3\r\n5-1\r\n");
    EXPECT_TRUE(dirtied_);
    EXPECT_EQ(argvAfter_, (Strings{"XADD", "s", "5-1", "f", "v"}));

    Run({"XADD", "s", "*", "f", "v"});
    ASSERT_EQ(argvAfter_.size(), 5u);
    streamID top = Stream("s")->last_id;
    EXPECT_EQ(argvAfter_[2], std::to_string(top.ms) + "-" + std::to_string(top.seq));

    for (int i = 0; i < 200; i++) Run({"XADD", "s", "*", "f", "v"});
    ASSERT_EQ(Stream("s")->length, 202u);
    events.clear();
    Run({"XADD", "s", "MAXLEN", "~", "10", "*", "f", "v"});
    // Whole nodes went: 203 entries in nodes of 100 keep the last 3 + 100.
    uint64_t len = Stream("s")->length;
    EXPECT_EQ(len, 103u);
    top = Stream("s")->last_id;
    std::string topText = std::to_string(top.ms) + "-" + std::to_string(top.seq);
    EXPECT_EQ(argvAfter_, (Strings{"XADD", "s", "MAXLEN", "=", std::to_string(len), topText, "f", "v"}));
    EXPECT_EQ(events, (Strings{"xadd:s", "xtrim:s"}));

    // An exact trim keeps its words.
    Run({"XADD", "s", "MAXLEN", "=", "10", "*", "f", "v"});
    EXPECT_EQ(argvAfter_[2], "MAXLEN");
    EXPECT_EQ(argvAfter_[3], "=");
    EXPECT_EQ(argvAfter_[4], "10");
    EXPECT_EQ(Stream("s")->length, 10u);
    Run({"XADD", "s", "maxlen", "10", "*", "f", "v"});
    EXPECT_EQ(argvAfter_[3], "10");

    // MINID ~ replays as MINID = the first entry left.
    Run({"XADD", "m", "1-0", "f", "v"});
    for (int i = 2; i <= 250; i++) Run({"XADD", "m", std::to_string(i) + "-0", "f", "v"});
    Run({"XADD", "m", "MINID", "~", "150", "251-0", "f", "v"});
    EXPECT_EQ(argvAfter_, (Strings{"XADD", "m", "MINID", "=", "101-0", "251-0", "f", "v"}));

    // NOMKSTREAM on a missing key: nothing to replay.
    EXPECT_EQ(Run({"XADD", "missing", "NOMKSTREAM", "*", "f", "v"}), "$-1\r\n");
    EXPECT_FALSE(dirtied_);
    EXPECT_EQ(Stream("missing"), nullptr);
}

TEST_F(StreamPropagation, XtrimReplaysExactly) {
    for (int i = 1; i <= 250; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
    events.clear();
    EXPECT_EQ(Run({"XTRIM", "s", "MAXLEN", "~", "120"}), ":100\r\n");
    EXPECT_TRUE(dirtied_);
    EXPECT_EQ(argvAfter_, (Strings{"XTRIM", "s", "MAXLEN", "=", "150"}));
    EXPECT_EQ(events, (Strings{"xtrim:s"}));
    // Nothing removed: nothing replayed.
    EXPECT_EQ(Run({"XTRIM", "s", "MAXLEN", "~", "120"}), ":0\r\n");
    EXPECT_FALSE(dirtied_);
    EXPECT_EQ(Run({"XTRIM", "s", "MINID", "~", "201", "LIMIT", "100"}), ":100\r\n");
    EXPECT_EQ(argvAfter_, (Strings{"XTRIM", "s", "MINID", "=", "201-0", "LIMIT", "100"}));
}

TEST_F(StreamPropagation, TrimLimitsSaturate) {
    // Three nodes of two entries.
    server.stream_node_max_entries = 2;
    for (int i = 1; i <= 6; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
    // 100 x this wraps to 4 in 64 bits; saturated it stays unlimited.
    server.stream_node_max_entries = 1106804644422573097LL;
    EXPECT_EQ(Run({"XTRIM", "s", "MAXLEN", "~", "0"}), ":6\r\n");

    server.stream_node_max_entries = 2;
    for (int i = 7; i <= 12; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
    server.stream_node_max_entries = 1106804644422573097LL;
    EXPECT_EQ(streamTrimByLength(Stream("s"), 0, 1), 6);
    server.stream_node_max_entries = 100;
}

TEST_F(StreamPropagation, OurMasterTrimsWithoutLimit) {
    server.stream_node_max_entries = 2;
    for (int i = 1; i <= 6; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
    c_->flags |= CLIENT_MASTER;
    // LIMIT without "~" is taken from our master, and its limit ignored.
    EXPECT_EQ(Run({"XTRIM", "s", "MAXLEN", "0", "LIMIT", "1"}), ":6\r\n");
    c_->flags &= ~CLIENT_MASTER;
    EXPECT_EQ(Run({"XTRIM", "s", "MAXLEN", "0", "LIMIT", "1"}),
              "-ERR syntax error, LIMIT cannot be used without the special ~ option\r\n");
    server.stream_node_max_entries = 100;
}

TEST_F(StreamPropagation, GroupReadsReplayAsClaims) {
    Run({"XADD", "s", "1-1", "f", "v"});
    Run({"XADD", "s", "1-2", "f", "v"});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    EXPECT_TRUE(dirtied_);
    propagated.clear();

    long long dirty = server.dirty;
    Run({"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"});
    EXPECT_TRUE(prevented_);
    EXPECT_EQ(server.dirty, dirty + 1); // one served stream
    ASSERT_EQ(propagated.size(), 2u);
    Strings first = propagated[0];
    ASSERT_EQ(first.size(), 14u);
    first[7] = "<time>";
    EXPECT_EQ(first, (Strings{"XCLAIM", "s", "g", "alice", "0", "1-1", "TIME", "<time>", "RETRYCOUNT", "1",
                              "FORCE", "JUSTID", "LASTID", "1-1"}));
    EXPECT_EQ(propagated[1][5], "1-2");
    EXPECT_EQ(propagated[1][13], "1-2");

    // NOACK: the consumer's creation and the group's new ID, nothing else.
    Run({"XADD", "s", "1-3", "f", "v"});
    propagated.clear();
    events.clear();
    Run({"XREADGROUP", "GROUP", "g", "bob", "NOACK", "STREAMS", "s", ">"});
    EXPECT_EQ(propagated, (std::vector<Strings>{{"XGROUP", "CREATECONSUMER", "s", "g", "bob"},
                                                {"XGROUP", "SETID", "s", "g", "1-3"}}));

    // History reads change delivery counts but replay nothing.
    propagated.clear();
    Run({"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"});
    EXPECT_TRUE(propagated.empty());
    EXPECT_TRUE(prevented_);

    // ... except the creation of the consumer they name: it has no pending
    // entries, so no XCLAIM would create it on replay.
    Run({"XREADGROUP", "GROUP", "g", "carol", "STREAMS", "s", "0"});
    EXPECT_EQ(propagated, (std::vector<Strings>{{"XGROUP", "CREATECONSUMER", "s", "g", "carol"}}));
    propagated.clear();
    Run({"XREADGROUP", "GROUP", "g", "carol", "STREAMS", "s", "0"});
    EXPECT_TRUE(propagated.empty());

    // Nothing new: nothing replayed, not counted.
    dirty = server.dirty;
    EXPECT_EQ(Run({"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"}), "*-1\r\n");
    EXPECT_EQ(server.dirty, dirty);
    EXPECT_TRUE(propagated.empty());

    // No keyspace event from group reads.
    EXPECT_TRUE(events.empty());
}

TEST_F(StreamPropagation, ClaimsReplayAsClaims) {
    Run({"XADD", "s", "1-1", "f", "v"});
    Run({"XADD", "s", "1-2", "f", "v"});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    Run({"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"});
    propagated.clear();

    // The ID as given; RETRYCOUNT sets the count.
    Run({"XCLAIM", "s", "g", "bob", "0", "1-1", "1", "RETRYCOUNT", "5"});
    EXPECT_TRUE(prevented_);
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0][3], "bob");
    EXPECT_EQ(propagated[0][5], "1-1");
    EXPECT_EQ(propagated[0][9], "5");
    // "1" is no pending ID (1-0): not claimed, nothing replayed for it.

    // LASTID alone moves the group: replayed as XGROUP SETID.
    propagated.clear();
    Run({"XCLAIM", "s", "g", "bob", "0", "9-9", "LASTID", "7-0"});
    EXPECT_EQ(propagated, (std::vector<Strings>{{"XGROUP", "SETID", "s", "g", "7-0"}}));
    EXPECT_EQ(Run({"XCLAIM", "s", "g", "bob", "0", "9-9", "LASTID", "6-0"}), "*0\r\n");
    EXPECT_EQ(propagated.size(), 1u); // not moved back, not replayed

    // XAUTOCLAIM: one XCLAIM per claim with the ID's text.
    propagated.clear();
    Run({"XAUTOCLAIM", "s", "g", "carol", "0", "0", "COUNT", "1"});
    EXPECT_TRUE(prevented_);
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0][3], "carol");
    EXPECT_EQ(propagated[0][5], "1-1");
}

TEST_F(StreamPropagation, GroupCommandsEventsAndSignals) {
    struct Case {
        Strings command;
        Strings events;
        bool dirtied;
    };
    std::vector<Case> cases = {
        {{"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}, {"xgroup-create:s"}, true},
        {{"XGROUP", "CREATE", "s", "g", "$"}, {}, false},
        {{"XGROUP", "SETID", "s", "g", "-"}, {"xgroup-setid:s"}, true},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "c"}, {"xgroup-createconsumer:s"}, true},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "c"}, {}, false},
        {{"XGROUP", "DELCONSUMER", "s", "g", "nobody"}, {"xgroup-delconsumer:s"}, true},
        {{"XADD", "s", "1-1", "f", "v"}, {"xadd:s"}, true},
        {{"XDEL", "s", "1-1", "1-1"}, {"xdel:s"}, true},
        {{"XDEL", "s", "1-1"}, {}, false},
        {{"XSETID", "s", "5-0"}, {"xsetid:s"}, true},
        {{"XGROUP", "DESTROY", "s", "g"}, {"xgroup-destroy:s"}, true},
        {{"XGROUP", "DESTROY", "s", "g"}, {}, false},
    };
    for (const Case &k : cases) {
        events.clear();
        std::string cmd;
        for (auto &a : k.command) cmd += a + " ";
        Run(k.command);
        EXPECT_EQ(events, k.events) << cmd;
        EXPECT_EQ(dirtied_, k.dirtied) << cmd;
    }
}

TEST_F(StreamPropagation, XreadgroupIsKnownByItsRecord) {
    Run({"XADD", "s", "1-1", "f", "v"});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    keldoCommand *xread = lookupCommandByCString("xread");
    keldoCommand *xreadgroup = lookupCommandByCString("xreadgroup");
    // Renamed: the name as sent says nothing about the command.
    EXPECT_EQ(Run({"xrg", "GROUP", "g", "c", "STREAMS", "s", ">"}, xreadgroup),
              "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n");
    EXPECT_EQ(Run({"abcdefghij", "GROUP", "g", "c", "STREAMS", "s", ">"}, xread),
              "-ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead.\r\n");
    EXPECT_EQ(Run({"abcdefghij", "STREAMS", "s", "0"}, xread),
              "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n");
}

} // namespace
