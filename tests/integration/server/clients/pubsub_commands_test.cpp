// Publish/subscribe against a running server, byte for byte: subscription
// confirmations and counts, the pub/sub context of KWP2 clients, delivery
// to channel and pattern subscribers, KWP3 pushes, and PUBSUB.

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "support/fixture.h"

namespace {

using keldotest::milliseconds;
using keldotest::Show;

// A command in the multi-bulk request form.
std::string Req(std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// A bulk string / an aggregate of bulk strings as the server writes them.
std::string Bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// A subscribe-family confirmation: header, kind, name, count (KWP2 form).
std::string Confirm(const std::string &kind, const std::string &name, int count, char hdr = '*') {
    return std::string(1, hdr) + "3\r\n" + Bulk(kind) + Bulk(name) + ":" + std::to_string(count) + "\r\n";
}

class PubsubTest : public keldotest::ServerTest {
protected:
    void SetUp() override { ASSERT_TRUE(StartServer({"save \"\""})); }
};

TEST_F(PubsubTest, SubscribeAndUnsubscribeConfirmWithCounts) {
    auto sub = Raw();
    ASSERT_TRUE(sub);
    // Nothing to drop: one confirmation with a null name and count 0.
    ASSERT_TRUE(sub->Send(Req({"UNSUBSCRIBE"})));
    EXPECT_TRUE(sub->Expect("*3\r\n$11\r\nunsubscribe\r\n$-1\r\n:0\r\n"));
    ASSERT_TRUE(sub->Send(Req({"PUNSUBSCRIBE"})));
    EXPECT_TRUE(sub->Expect("*3\r\n$12\r\npunsubscribe\r\n$-1\r\n:0\r\n"));

    ASSERT_TRUE(sub->Send(Req({"SUBSCRIBE", "a", "b"})));
    EXPECT_TRUE(sub->Expect(Confirm("subscribe", "a", 1) + Confirm("subscribe", "b", 2)));
    // Subscribing again confirms and adds nothing.
    ASSERT_TRUE(sub->Send(Req({"SUBSCRIBE", "a"})));
    EXPECT_TRUE(sub->Expect(Confirm("subscribe", "a", 2)));
    ASSERT_TRUE(sub->Send(Req({"PSUBSCRIBE", "p*", "p*"})));
    EXPECT_TRUE(sub->Expect(Confirm("psubscribe", "p*", 3) + Confirm("psubscribe", "p*", 3)));
    // Unsubscribing from something never subscribed still confirms.
    ASSERT_TRUE(sub->Send(Req({"UNSUBSCRIBE", "zz", "a"})));
    EXPECT_TRUE(sub->Expect(Confirm("unsubscribe", "zz", 3) + Confirm("unsubscribe", "a", 2)));
    ASSERT_TRUE(sub->Send(Req({"PUNSUBSCRIBE"})));
    EXPECT_TRUE(sub->Expect(Confirm("punsubscribe", "p*", 1)));
    ASSERT_TRUE(sub->Send(Req({"UNSUBSCRIBE"})));
    EXPECT_TRUE(sub->Expect(Confirm("unsubscribe", "b", 0)));
    // Back to a normal connection.
    ASSERT_TRUE(sub->Send(Req({"GET", "k"})));
    EXPECT_TRUE(sub->Expect("$-1\r\n"));
}

TEST_F(PubsubTest, Kwp2SubscriberIsLimitedToPubsubCommands) {
    auto sub = Raw();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->Send(Req({"SUBSCRIBE", "ch"})));
    EXPECT_TRUE(sub->Expect(Confirm("subscribe", "ch", 1)));
    ASSERT_TRUE(sub->Send(Req({"GET", "k"})));
    EXPECT_TRUE(
        sub->Expect("-ERR Can't execute 'get': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET "
                    "are allowed in this context\r\n"));
    // PING answers in the message shape, with and without a payload.
    ASSERT_TRUE(sub->Send(Req({"PING"}) + Req({"PING", "hi"})));
    EXPECT_TRUE(sub->Expect("*2\r\n$4\r\npong\r\n$0\r\n\r\n*2\r\n$4\r\npong\r\n$2\r\nhi\r\n"));
    // RESET drops the subscriptions silently and leaves the context.
    ASSERT_TRUE(sub->Send(Req({"RESET"})));
    EXPECT_TRUE(sub->Expect("+RESET\r\n"));
    ASSERT_TRUE(sub->Send(Req({"PING"})));
    EXPECT_TRUE(sub->Expect("+PONG\r\n"));

    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "PUBLISH ch x").get()), ":0");
    EXPECT_EQ(sub->ReadAvailable(milliseconds(100)), "");

    // In KWP3 a subscribed connection runs anything.
    auto sub3 = Raw();
    ASSERT_TRUE(sub3);
    ASSERT_TRUE(sub3->Send(Req({"HELLO", "3"})));
    std::string line;
    ASSERT_TRUE(sub3->ReadLine(&line));
    EXPECT_EQ(line, "%7\r\n");
    sub3->ReadAvailable(milliseconds(100));
    ASSERT_TRUE(sub3->Send(Req({"SUBSCRIBE", "ch"}) + Req({"GET", "k"})));
    EXPECT_TRUE(sub3->Expect(Confirm("subscribe", "ch", 1, '>') + "_\r\n"));
}

TEST_F(PubsubTest, PublishCountsChannelAndPatternDeliveries) {
    auto s1 = Raw(), s2 = Raw();
    ASSERT_TRUE(s1 && s2);
    ASSERT_TRUE(s1->Send(Req({"SUBSCRIBE", "news.it"}) + Req({"PSUBSCRIBE", "news.*"})));
    EXPECT_TRUE(s1->Expect(Confirm("subscribe", "news.it", 1) + Confirm("psubscribe", "news.*", 2)));
    ASSERT_TRUE(s2->Send(Req({"PSUBSCRIBE", "*", "nomatch"})));
    EXPECT_TRUE(s2->Expect(Confirm("psubscribe", "*", 1) + Confirm("psubscribe", "nomatch", 2)));

    auto c = Connect();
    // One channel delivery and two pattern deliveries, one client twice.
    EXPECT_EQ(Show(Cmd(c, "PUBLISH news.it hello").get()), ":3");
    EXPECT_TRUE(s1->Expect("*3\r\n" + Bulk("message") + Bulk("news.it") + Bulk("hello") + "*4\r\n" +
                           Bulk("pmessage") + Bulk("news.*") + Bulk("news.it") + Bulk("hello")));
    EXPECT_TRUE(s2->Expect("*4\r\n" + Bulk("pmessage") + Bulk("*") + Bulk("news.it") + Bulk("hello")));
    // Pattern matching is case-sensitive.
    EXPECT_EQ(Show(Cmd(c, "PUBLISH NEWS.it x").get()), ":1");
    EXPECT_EQ(s1->ReadAvailable(milliseconds(100)), "");
    EXPECT_TRUE(s2->Expect("*4\r\n" + Bulk("pmessage") + Bulk("*") + Bulk("NEWS.it") + Bulk("x")));

    // A subscriber that goes away is forgotten.
    s1.reset();
    s2.reset();
    EXPECT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c, "PUBSUB NUMPAT").get()) == ":0"; }));
    EXPECT_EQ(Show(Cmd(c, "PUBLISH news.it again").get()), ":0");
    EXPECT_EQ(Show(Cmd(c, "PUBSUB CHANNELS").get()), "[]");
}

TEST_F(PubsubTest, Kwp3MessagesArePushesEvenWithRepliesOff) {
    auto sub = Raw();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->Send(Req({"HELLO", "3"})));
    std::string line;
    ASSERT_TRUE(sub->ReadLine(&line));
    sub->ReadAvailable(milliseconds(100));
    ASSERT_TRUE(sub->Send(Req({"CLIENT", "REPLY", "OFF"}) + Req({"SUBSCRIBE", "ch"}) + Req({"PING"})));
    // Confirmations are pushes too; the PING reply is not.
    EXPECT_TRUE(sub->Expect(Confirm("subscribe", "ch", 1, '>')));
    EXPECT_EQ(sub->ReadAvailable(milliseconds(100)), "");

    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "PUBLISH ch payload").get()), ":1");
    EXPECT_TRUE(sub->Expect(">3\r\n" + Bulk("message") + Bulk("ch") + Bulk("payload")));
}

TEST_F(PubsubTest, PubsubIntrospection) {
    auto s1 = Raw(), s2 = Raw();
    ASSERT_TRUE(s1 && s2);
    ASSERT_TRUE(s1->Send(Req({"SUBSCRIBE", "alpha", "beta"}) + Req({"PSUBSCRIBE", "a*", "b*"})));
    EXPECT_TRUE(s1->Expect(Confirm("subscribe", "alpha", 1) + Confirm("subscribe", "beta", 2) +
                           Confirm("psubscribe", "a*", 3) + Confirm("psubscribe", "b*", 4)));
    ASSERT_TRUE(s2->Send(Req({"SUBSCRIBE", "alpha"}) + Req({"PSUBSCRIBE", "a*"})));
    EXPECT_TRUE(s2->Expect(Confirm("subscribe", "alpha", 1) + Confirm("psubscribe", "a*", 2)));

    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "PUBSUB NUMSUB alpha beta gamma").get()),
              "[\"alpha\", :2, \"beta\", :1, \"gamma\", :0]");
    EXPECT_EQ(Show(Cmd(c, "PUBSUB NUMSUB").get()), "[]");
    // Each pattern counts once however many clients use it.
    EXPECT_EQ(Show(Cmd(c, "PUBSUB NUMPAT").get()), ":2");
    std::string all = Show(Cmd(c, "PUBSUB CHANNELS").get());
    EXPECT_TRUE(all == "[\"alpha\", \"beta\"]" || all == "[\"beta\", \"alpha\"]") << all;
    EXPECT_EQ(Show(Cmd(c, "PUBSUB CHANNELS b*").get()), "[\"beta\"]");
    EXPECT_EQ(Show(Cmd(c, "PUBSUB CHANNELS x*").get()), "[]");
    auto help = Cmd(c, "PUBSUB HELP");
    ASSERT_TRUE(help && help->type == KELDO_REPLY_ARRAY);
    ASSERT_EQ(help->elements, 10u);
    EXPECT_EQ(Show(help->element[0]), "+PUBSUB <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
    EXPECT_EQ(Show(help->element[1]), "+CHANNELS [<pattern>]");
    EXPECT_EQ(Show(help->element[7]), "+    pattern subscriptions(default: no channels).");
    EXPECT_EQ(Show(Cmd(c, "PUBSUB NUMPAT x").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'NUMPAT'. Try PUBSUB HELP.");
    EXPECT_EQ(Show(Cmd(c, "PUBSUB CHANNELS a b").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'CHANNELS'. Try PUBSUB HELP.");
}

} // namespace
