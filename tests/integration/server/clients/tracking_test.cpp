// Client-side caching against a running server, byte for byte: default
// tracking, NOLOOP, redirection to KWP2 and KWP3 receivers, flush
// invalidations, broadcast prefixes, OPTIN/OPTOUT, the table size limit,
// broken redirections and CLIENT TRACKINGINFO.

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

namespace {

using keldotest::CommandArgv;
using keldotest::milliseconds;
using keldotest::RawConnection;
using keldotest::Show;

std::string Req(std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

std::string Bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// An array of bulk strings in protocol form.
std::string Keys(std::initializer_list<std::string> keys) {
    std::string out = "*" + std::to_string(keys.size()) + "\r\n";
    for (const std::string &k : keys) out += Bulk(k);
    return out;
}

// The invalidation a KWP3 client receives for a payload.
std::string Push(const std::string &payload) { return ">2\r\n" + Bulk("invalidate") + payload; }

// The invalidation a KWP2 redirection target subscribed to the channel receives.
std::string Message(const std::string &payload) {
    return "*3\r\n" + Bulk("message") + Bulk("__keldo__:invalidate") + payload;
}

// Sends a command and reads one reply line (a status, integer or error).
std::string Line(RawConnection &raw, const std::string &request) {
    std::string line;
    if (!raw.Send(request) || !raw.ReadLine(&line)) return "";
    return line;
}

// Switches a raw connection to KWP3, consuming the HELLO map.
bool Hello3(RawConnection &raw) {
    if (!raw.Send(Req({"HELLO", "3"}))) return false;
    std::string line;
    // The map ends with the empty modules array.
    while (raw.ReadLine(&line))
        if (line == "*0\r\n") return true;
    return false;
}

// The client id of a raw connection, as text.
std::string IdOf(RawConnection &raw) {
    std::string line = Line(raw, Req({"CLIENT", "ID"}));
    return line.size() > 3 ? line.substr(1, line.size() - 3) : "";
}

class TrackingTest : public keldotest::ConnectedServerTest {
protected:
    // A KWP3 connection with tracking on (extra options after ON).
    std::unique_ptr<RawConnection> Tracker(std::initializer_list<std::string> options = {}) {
        auto raw = Raw();
        if (!raw || !Hello3(*raw)) return nullptr;
        std::vector<std::string> args = {"CLIENT", "TRACKING", "ON"};
        args.insert(args.end(), options.begin(), options.end());
        std::string req = "*" + std::to_string(args.size()) + "\r\n";
        for (auto &a : args) req += Bulk(a);
        std::string line = Line(*raw, req);
        EXPECT_EQ(line, "+OK\r\n");
        return line == "+OK\r\n" ? std::move(raw) : nullptr;
    }
};

TEST_F(TrackingTest, ReadKeyIsInvalidatedOnce) {
    auto t = Tracker();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Send(Req({"GET", "k"})));
    EXPECT_TRUE(t->Expect("_\r\n"));
    EXPECT_EQ(Run({"SET", "k", "1"}), "+OK");
    EXPECT_TRUE(t->Expect(">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n"));
    // Forgotten until read again.
    EXPECT_EQ(Run({"SET", "k", "2"}), "+OK");
    EXPECT_EQ(t->ReadAvailable(milliseconds(100)), "");
    ASSERT_TRUE(t->Send(Req({"MGET", "k", "other"})));
    EXPECT_TRUE(t->Expect("*2\r\n$1\r\n2\r\n_\r\n"));
    EXPECT_EQ(Run({"DEL", "k", "other"}), ":1");
    EXPECT_TRUE(t->Expect(Push(Keys({"k"}))));
    EXPECT_EQ(Run({"SET", "other", "x"}), "+OK");
    EXPECT_TRUE(t->Expect(Push(Keys({"other"}))));
    EXPECT_EQ(t->ReadAvailable(milliseconds(100)), "");
}

// Keys the tracking client reads through a script or a transaction are
// remembered for it; a read by a client without tracking is not; tracking
// switched off and on again remembers reads again.
TEST_F(TrackingTest, ReadsThroughScriptsTransactionsAndAfterTrackingIsToggled) {
    auto t = Tracker();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Send(Req({"EVAL", "return keldo.call('GET', KEYS[1])", "1", "ks"}) + Req({"MULTI"}) +
                        Req({"GET", "kx"}) + Req({"EXEC"})));
    EXPECT_TRUE(t->Expect("_\r\n+OK\r\n+QUEUED\r\n*1\r\n_\r\n"));
    EXPECT_EQ(Run({"GET", "ko"}), "(nil)");
    for (const char *key : {"ko", "ks", "kx"}) {
        EXPECT_EQ(Run({"SET", key, "1"}), "+OK");
        if (std::string(key) != "ko") { EXPECT_TRUE(t->Expect(Push(Keys({key})))); }
    }
    EXPECT_EQ(t->ReadAvailable(milliseconds(100)), "");

    EXPECT_EQ(Line(*t, Req({"CLIENT", "TRACKING", "OFF"})), "+OK\r\n");
    ASSERT_TRUE(t->Send(Req({"GET", "ks"})));
    EXPECT_TRUE(t->Expect("$1\r\n1\r\n"));
    EXPECT_EQ(Run({"SET", "ks", "2"}), "+OK");
    EXPECT_EQ(t->ReadAvailable(milliseconds(100)), "");
    EXPECT_EQ(Line(*t, Req({"CLIENT", "TRACKING", "ON"})), "+OK\r\n");
    ASSERT_TRUE(t->Send(Req({"GET", "ks"})));
    EXPECT_TRUE(t->Expect("$1\r\n2\r\n"));
    EXPECT_EQ(Run({"SET", "ks", "3"}), "+OK");
    EXPECT_TRUE(t->Expect(Push(Keys({"ks"}))));
}

TEST_F(TrackingTest, OwnWriteGetsItsReplyBeforeTheInvalidation) {
    auto t = Tracker();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Send(Req({"GET", "k"}) + Req({"SET", "k", "v"})));
    EXPECT_TRUE(t->Expect("_\r\n+OK\r\n" + Push(Keys({"k"}))));

    // With NOLOOP the own write sends nothing, and the key is still forgotten.
    auto n = Tracker({"NOLOOP"});
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->Send(Req({"GET", "k"}) + Req({"SET", "k", "w"})));
    EXPECT_TRUE(n->Expect("$1\r\nv\r\n+OK\r\n"));
    EXPECT_EQ(Run({"SET", "k", "x"}), "+OK");
    EXPECT_EQ(n->ReadAvailable(milliseconds(100)), "");
}

TEST_F(TrackingTest, RedirectionToAKwp2Subscriber) {
    auto target = Raw();
    ASSERT_TRUE(target);
    std::string target_id = IdOf(*target);
    ASSERT_TRUE(target->Send(Req({"SUBSCRIBE", "__keldo__:invalidate"})));
    EXPECT_TRUE(target->Expect("*3\r\n" + Bulk("subscribe") + Bulk("__keldo__:invalidate") + ":1\r\n"));

    auto t = Raw();
    ASSERT_TRUE(t);
    EXPECT_EQ(Line(*t, Req({"CLIENT", "TRACKING", "ON", "REDIRECT", target_id})), "+OK\r\n");
    EXPECT_EQ(Line(*t, Req({"CLIENT", "GETREDIR"})), ":" + target_id + "\r\n");
    EXPECT_EQ(Line(*t, Req({"GET", "k"})), "$-1\r\n");
    EXPECT_EQ(Run({"SET", "k", "1"}), "+OK");
    EXPECT_TRUE(target->Expect(Message(Keys({"k"}))));
    EXPECT_EQ(t->ReadAvailable(milliseconds(100)), "");

    // A KWP2 client without redirection cannot receive invalidations.
    auto plain = Raw();
    ASSERT_TRUE(plain);
    EXPECT_EQ(Line(*plain, Req({"CLIENT", "TRACKING", "ON"})), "+OK\r\n");
    EXPECT_EQ(Line(*plain, Req({"GET", "k"})), "$1\r\n");
    plain->ReadAvailable(milliseconds(50));
    EXPECT_EQ(Run({"SET", "k", "2"}), "+OK");
    EXPECT_EQ(plain->ReadAvailable(milliseconds(100)), "");
}

// Regression: the "everything" null of a flush was written in the tracking
// client's protocol, so a KWP2 redirection target of a KWP3 tracking client
// received a KWP3 null it cannot parse (and the other way round).
TEST_F(TrackingTest, FlushSendsTheNullOfTheReceiversProtocol) {
    auto target2 = Raw();
    ASSERT_TRUE(target2);
    std::string target2_id = IdOf(*target2);
    ASSERT_TRUE(target2->Send(Req({"SUBSCRIBE", "__keldo__:invalidate"})));
    EXPECT_TRUE(target2->Expect("*3\r\n" + Bulk("subscribe") + Bulk("__keldo__:invalidate") + ":1\r\n"));
    auto target3 = Raw();
    ASSERT_TRUE(target3 && Hello3(*target3));
    std::string target3_id = IdOf(*target3);

    auto to2 = Tracker({"REDIRECT", target2_id});
    ASSERT_TRUE(to2);
    auto to3 = Raw();
    ASSERT_TRUE(to3);
    EXPECT_EQ(Line(*to3, Req({"CLIENT", "TRACKING", "ON", "REDIRECT", target3_id})), "+OK\r\n");
    auto self = Tracker();
    ASSERT_TRUE(self);

    EXPECT_EQ(Run({"FLUSHALL"}), "+OK");
    EXPECT_TRUE(target2->Expect(Message("$-1\r\n")));
    EXPECT_TRUE(target3->Expect(Push("_\r\n")));
    EXPECT_TRUE(self->Expect(Push("_\r\n")));

    // The tracking client flushing itself: the same, after the reply.
    ASSERT_TRUE(to2->Send(Req({"FLUSHDB"})));
    EXPECT_TRUE(to2->Expect("+OK\r\n"));
    EXPECT_TRUE(target2->Expect(Message("$-1\r\n")));
    EXPECT_TRUE(target3->Expect(Push("_\r\n")));
    EXPECT_TRUE(self->Expect(Push("_\r\n")));
    EXPECT_EQ(to2->ReadAvailable(milliseconds(100)), "");
}

TEST_F(TrackingTest, BroadcastPrefixes) {
    auto t = Tracker({"BCAST", "PREFIX", "user:", "PREFIX", "obj:"});
    ASSERT_TRUE(t);
    EXPECT_EQ(Run({"MSET", "user:1", "a", "user:2", "b", "other", "c"}), "+OK");
    EXPECT_TRUE(t->Expect(Push(Keys({"user:1", "user:2"}))));
    EXPECT_EQ(Run({"SET", "obj:9", "x"}), "+OK");
    EXPECT_TRUE(t->Expect(Push(Keys({"obj:9"}))));
    EXPECT_EQ(Run({"SET", "other", "d"}), "+OK");
    // No read is needed: every change under the prefixes is announced.
    EXPECT_EQ(Run({"SET", "user:1", "z"}), "+OK");
    EXPECT_TRUE(t->Expect(Push(Keys({"user:1"}))));

    // Overlapping prefixes: refused, nothing changes.
    EXPECT_EQ(
        Line(*t, Req({"CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "user:x"})),
        "-ERR Prefix 'user:x' overlaps with an existing prefix 'user:'. Prefixes for a single client must "
        "not overlap.\r\n");
    auto f = Raw();
    ASSERT_TRUE(f && Hello3(*f));
    EXPECT_EQ(
        Line(*f, Req({"CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "a", "PREFIX", "ab"})),
        "-ERR Prefix 'a' overlaps with another provided prefix 'ab'. Prefixes for a single client must not "
        "overlap.\r\n");
    ASSERT_TRUE(f->Send(Req({"CLIENT", "TRACKINGINFO"})));
    EXPECT_TRUE(f->Expect("%3\r\n" + Bulk("flags") + "~1\r\n" + Bulk("off") + Bulk("redirect") + ":-1\r\n" +
                          Bulk("prefixes") + "*0\r\n"));

    // BCAST without a prefix covers every key; with NOLOOP the keys the
    // client changed itself are left out.
    auto all = Tracker({"BCAST", "NOLOOP"});
    ASSERT_TRUE(all);
    ASSERT_TRUE(all->Send(Req({"MSET", "mine", "1", "user:3", "2"})));
    EXPECT_TRUE(all->Expect("+OK\r\n"));
    EXPECT_TRUE(t->Expect(Push(Keys({"user:3"}))));
    EXPECT_EQ(Run({"SET", "theirs", "1"}), "+OK");
    EXPECT_TRUE(all->Expect(Push(Keys({"theirs"}))));
    EXPECT_EQ(all->ReadAvailable(milliseconds(100)), "");
}

// A write that ran just before a script that went past its time limit is
// acknowledged from inside the script; its broadcast invalidation goes out
// with the acknowledgement, not a minute later when the script ends. C's
// script (under the limit) holds the server while A's write and then B's
// script arrive, so that one loop pass runs both.
TEST_F(TrackingTest, BroadcastLeavesWithAWriteAcknowledgedDuringABusyScript) {
    const std::string spin =
        "local function now() local t = keldo.call('TIME') return t[1] * 1000 + math.floor(t[2] / 1000) end "
        "local t0 = now() while now() - t0 < tonumber(ARGV[1]) do end ";
    auto t = Tracker({"BCAST", "PREFIX", "user:"});
    ASSERT_TRUE(t);
    EXPECT_EQ(Run({"CONFIG", "SET", "lua-time-limit", "400"}), "+OK");
    auto c = Raw(), a = Raw(), b = Raw();
    ASSERT_TRUE(c && a && b);
    ASSERT_TRUE(c->Send(Req({"EVAL", "keldo.log(keldo.LOG_WARNING, 'C runs') " + spin, "0", "300"})));
    ASSERT_TRUE(keldotest::WaitForFileText(server().path("keldo.log"), "C runs"));
    ASSERT_TRUE(a->Send(Req({"SET", "user:1", "v"})));
    usleep(20000);
    ASSERT_TRUE(b->Send(Req({"EVAL", spin, "0", "60000"})));
    EXPECT_TRUE(a->Expect("+OK\r\n", milliseconds(20000)));
    EXPECT_TRUE(t->Expect(Push(Keys({"user:1"})), milliseconds(20000)));
    EXPECT_EQ(Run({"PING"}).rfind("-BUSY", 0), 0u) << "the script ended before the check";
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
}

// Regression: broadcast readers were kept under their record's address;
// they are kept by client id, so a connection that takes over a gone
// reader's memory is never mistaken for it.
TEST_F(TrackingTest, BroadcastReaderThatLeftIsForgotten) {
    auto gone = Tracker({"BCAST", "PREFIX", "p"});
    auto stays = Tracker({"BCAST", "PREFIX", "p"});
    ASSERT_TRUE(gone && stays);
    gone.reset();
    auto fresh = Raw();
    ASSERT_TRUE(fresh && Hello3(*fresh));
    EXPECT_EQ(Run({"SET", "p1", "x"}), "+OK");
    EXPECT_TRUE(stays->Expect(Push(Keys({"p1"}))));
    EXPECT_EQ(fresh->ReadAvailable(milliseconds(150)), "");
    std::string info = keldotest::ReplyText(CommandArgv(c_.get(), {"INFO", "stats"}));
    EXPECT_EQ(keldotest::InfoField(info, "tracking_total_prefixes"), 1);
    stays.reset();
    EXPECT_EQ(keldotest::WaitInfoField(c_.get(), "stats", "tracking_total_prefixes", 0), 0);
}

TEST_F(TrackingTest, OptinAndOptout) {
    auto in = Tracker({"OPTIN"});
    ASSERT_TRUE(in);
    EXPECT_EQ(Line(*in, Req({"GET", "a"})), "_\r\n");
    ASSERT_TRUE(in->Send(Req({"CLIENT", "CACHING", "YES"}) + Req({"GET", "b"}) + Req({"GET", "c"})));
    EXPECT_TRUE(in->Expect("+OK\r\n_\r\n_\r\n"));
    EXPECT_EQ(Run({"MSET", "a", "1", "b", "1", "c", "1"}), "+OK");
    EXPECT_TRUE(in->Expect(Push(Keys({"b"}))));
    EXPECT_EQ(in->ReadAvailable(milliseconds(100)), "");

    auto out = Tracker({"OPTOUT"});
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Send(Req({"CLIENT", "CACHING", "NO"}) + Req({"GET", "a"}) + Req({"GET", "b"})));
    EXPECT_TRUE(out->Expect("+OK\r\n$1\r\n1\r\n$1\r\n1\r\n"));
    EXPECT_EQ(Run({"MSET", "a", "2", "b", "2"}), "+OK");
    EXPECT_TRUE(out->Expect(Push(Keys({"b"}))));

    struct Case {
        std::initializer_list<std::string> args;
        RawConnection *conn;
        std::string reply;
    } cases[] = {
        {{"CLIENT", "CACHING", "NO"},
         in.get(),
         "-ERR CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode.\r\n"},
        {{"CLIENT", "CACHING", "YES"},
         out.get(),
         "-ERR CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode.\r\n"},
        {{"CLIENT", "CACHING", "MAYBE"}, out.get(), "-ERR syntax error\r\n"},
        {{"CLIENT", "TRACKING", "ON", "OPTOUT"},
         in.get(),
         "-ERR You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and then "
         "re-enabling it with a different mode.\r\n"},
        {{"CLIENT", "TRACKING", "ON", "BCAST"},
         in.get(),
         "-ERR You can't switch BCAST mode on/off before disabling tracking for this client, and then "
         "re-enabling it with a different mode.\r\n"},
        {{"CLIENT", "TRACKING", "OFF"}, in.get(), "+OK\r\n"},
        {{"CLIENT", "CACHING", "YES"},
         in.get(),
         "-ERR CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or OPTOUT "
         "mode "
         "enabled\r\n"},
        {{"CLIENT", "TRACKING", "ON", "OPTIN", "OPTOUT"},
         in.get(),
         "-ERR You can't specify both OPTIN mode and OPTOUT mode\r\n"},
        {{"CLIENT", "TRACKING", "ON", "BCAST", "OPTIN"},
         in.get(),
         "-ERR OPTIN and OPTOUT are not compatible with BCAST\r\n"},
        {{"CLIENT", "TRACKING", "ON", "PREFIX", "a"},
         in.get(),
         "-ERR PREFIX option requires BCAST mode to be enabled\r\n"},
        {{"CLIENT", "TRACKING", "ON", "REDIRECT", "999999"},
         in.get(),
         "-ERR The client ID you want redirect to does not exist\r\n"},
        {{"CLIENT", "TRACKING", "ON", "REDIRECT", "x"},
         in.get(),
         "-ERR The client ID you want redirect to does not exist\r\n"},
        {{"CLIENT", "TRACKING", "ON", "NOLOOP", "PREFIX"}, in.get(), "-ERR syntax error\r\n"},
        {{"CLIENT", "TRACKING", "MAYBE"}, in.get(), "-ERR syntax error\r\n"},
        {{"CLIENT", "GETREDIR"}, in.get(), ":-1\r\n"},
    };
    for (const Case &k : cases) {
        std::string req = "*" + std::to_string(k.args.size()) + "\r\n";
        for (const std::string &a : k.args) req += Bulk(a);
        SCOPED_TRACE(req);
        EXPECT_EQ(Line(*k.conn, req), k.reply);
    }
    std::string myid = IdOf(*in);
    EXPECT_EQ(Line(*in, Req({"CLIENT", "TRACKING", "ON", "REDIRECT", myid, "REDIRECT", myid})),
              "-ERR A client can only redirect to a single other client\r\n");
}

TEST_F(TrackingTest, TableSizeLimitIsEnforced) {
    EXPECT_EQ(Run({"CONFIG", "SET", "tracking-table-max-keys", "10"}), "+OK");
    auto t = Tracker();
    ASSERT_TRUE(t);
    std::string req = "*21\r\n" + Bulk("MGET");
    for (int i = 0; i < 20; i++) req += Bulk("key" + std::to_string(i));
    ASSERT_TRUE(t->Send(req));
    std::string reply = "*20\r\n";
    for (int i = 0; i < 20; i++) reply += "_\r\n";
    EXPECT_TRUE(t->Expect(reply));
    // The next command trims the table first: random keys are invalidated
    // until 10 remain.
    std::string info = keldotest::ReplyText(CommandArgv(c_.get(), {"INFO", "stats"}));
    EXPECT_EQ(keldotest::InfoField(info, "tracking_total_keys"), 10);
    EXPECT_EQ(keldotest::InfoField(info, "tracking_total_items"), 10);
    std::string pushes;
    const std::string one = Push(Keys({"keyNN"}));
    while (pushes.size() < 10 * one.size() - 10) {
        std::string more = t->ReadAvailable(milliseconds(200));
        if (more.empty()) break;
        pushes += more;
    }
    size_t count = 0;
    for (size_t at = pushes.find("invalidate"); at != std::string::npos;
         at = pushes.find("invalidate", at + 1))
        count++;
    EXPECT_EQ(count, 10u) << pushes;
}

TEST_F(TrackingTest, BrokenRedirection) {
    auto target = Raw();
    ASSERT_TRUE(target);
    std::string target_id = IdOf(*target);
    auto t = Tracker({"REDIRECT", target_id});
    ASSERT_TRUE(t);
    EXPECT_EQ(Line(*t, Req({"GET", "k"})), "_\r\n");
    target.reset();
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        return keldotest::ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "ID", target_id})).empty();
    }));
    EXPECT_EQ(Run({"SET", "k", "1"}), "+OK");
    EXPECT_TRUE(t->Expect(">2\r\n" + Bulk("tracking-redir-broken") + ":" + target_id + "\r\n"));
    std::string info = keldotest::ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "ID", IdOf(*t)}));
    EXPECT_NE(info.find(" flags=tR "), std::string::npos) << info;
    EXPECT_NE(info.find(" redir=" + target_id + "\n"), std::string::npos) << info;
    ASSERT_TRUE(t->Send(Req({"CLIENT", "TRACKINGINFO"})));
    EXPECT_TRUE(t->Expect("%3\r\n" + Bulk("flags") + "~2\r\n" + Bulk("on") + Bulk("broken_redirect") +
                          Bulk("redirect") + ":" + target_id + "\r\n" + Bulk("prefixes") + "*0\r\n"));
}

TEST_F(TrackingTest, TrackingInfo) {
    auto t = Tracker({"OPTIN", "NOLOOP"});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Send(Req({"CLIENT", "CACHING", "YES"}) + Req({"CLIENT", "TRACKINGINFO"})));
    EXPECT_TRUE(t->Expect("+OK\r\n%3\r\n" + Bulk("flags") + "~4\r\n" + Bulk("on") + Bulk("optin") +
                          Bulk("caching-yes") + Bulk("noloop") + Bulk("redirect") + ":0\r\n" +
                          Bulk("prefixes") + "*0\r\n"));
    auto b = Tracker({"BCAST", "PREFIX", "b", "PREFIX", "a"});
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Send(Req({"CLIENT", "TRACKINGINFO"})));
    EXPECT_TRUE(b->Expect("%3\r\n" + Bulk("flags") + "~2\r\n" + Bulk("on") + Bulk("bcast") +
                          Bulk("redirect") + ":0\r\n" + Bulk("prefixes") + "*2\r\n" + Bulk("a") + Bulk("b")));
    std::string info = keldotest::ReplyText(CommandArgv(c_.get(), {"INFO", "clients"}));
    EXPECT_EQ(keldotest::InfoField(info, "tracking_clients"), 2);
}

} // namespace
