// Keyspace notifications against a running server: the class letters of
// notify-keyspace-events, and the keyspace and keyevent publications of
// writes, expiry and database numbers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "support/fixture.h"

namespace {

using keldotest::milliseconds;
using keldotest::Show;

// Drives a server through two connections and compares what a subscriber receives byte for byte.
// Run() sends commands, while Listener() supplies a raw connection that must be subscribed before
// the write under test. Each step first sets the event classes with CONFIG SET, then writes, then
// matches the expected bytes with Expect(). ReadAvailable() returning an empty string shows that
// nothing further was published.
std::string Req(std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// The length prefix counts bytes: Bulk("foo") gives "$3\r\nfoo\r\n".
std::string Bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// A pattern message as a KWP2 subscriber of pattern receives it.
std::string PMessage(const std::string &pattern, const std::string &channel, const std::string &payload) {
    return "*4\r\n" + Bulk("pmessage") + Bulk(pattern) + Bulk(channel) + Bulk(payload);
}

class NotifyTest : public keldotest::ConnectedServerTest {
protected:
    // A raw connection subscribed to every keyspace and keyevent channel.
    std::unique_ptr<keldotest::RawConnection> Listener() {
        // Returns null when the connection fails, so callers assert on the result before using it.
        auto sub = Raw();
        if (!sub) return nullptr;
        EXPECT_TRUE(sub->Send(Req({"PSUBSCRIBE", "__key*"})));
        // Consuming the confirmation here lets a caller's first Expect() start at the first event.
        EXPECT_TRUE(sub->Expect("*3\r\n" + Bulk("psubscribe") + Bulk("__key*") + ":1\r\n"));
        return sub;
    }
};

TEST_F(NotifyTest, ClassLettersReadBackInCanonicalForm) {
    struct Case {
        const char *set;
        const char *get;
    } cases[] = {
        {"KEA", "AKE"}, {"gA", "A"},    {"Kx", "xK"}, {"E$lshz", "$lshzE"},
        {"Em", "Em"},   {"etd", "etd"}, {"", ""},
    };
    // Equivalent settings read back the same whatever order they were given in: "KEA" becomes
    // "AKE", and "gA" becomes "A" because A already includes g. The last case sets the empty
    // string, which the check after the loop relies on.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.set);
        EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", k.set}), "+OK");
        EXPECT_EQ(Run({"CONFIG", "GET", "notify-keyspace-events"}),
                  std::string("[\"notify-keyspace-events\", \"") + k.get + "\"]");
    }
    // One unknown letter refuses the whole value; the K before it is not applied, so the setting
    // stays empty.
    EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "Kq"}),
              "-ERR Invalid argument 'Kq' for CONFIG SET 'notify-keyspace-events'");
    EXPECT_EQ(Run({"CONFIG", "GET", "notify-keyspace-events"}), "[\"notify-keyspace-events\", \"\"]");
}

TEST_F(NotifyTest, WritesPublishOnBothChannels) {
    auto sub = Listener();
    ASSERT_TRUE(sub);
    // Off by default: nothing is published.
    EXPECT_EQ(Run({"SET", "foo", "bar"}), "+OK");
    EXPECT_EQ(sub->ReadAvailable(milliseconds(100)), "");

    EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "KEA"}), "+OK");
    EXPECT_EQ(Run({"SET", "foo", "bar"}), "+OK");
    // The keyspace message comes first, with the key in the channel and the event as payload; the
    // keyevent message swaps them.
    EXPECT_TRUE(sub->Expect(PMessage("__key*", "__keyspace@0__:foo", "set") +
                            PMessage("__key*", "__keyevent@0__:set", "foo")));
    // A zero expiry deletes the key at once, so the event is "del", not "expired".
    EXPECT_EQ(Run({"EXPIRE", "foo", "0"}), ":1");
    EXPECT_TRUE(sub->Expect(PMessage("__key*", "__keyspace@0__:foo", "del") +
                            PMessage("__key*", "__keyevent@0__:del", "foo")));
    // The database number is part of both channel names.
    EXPECT_EQ(Run({"SELECT", "12"}), "+OK");
    // INCR is announced under the event name "incrby".
    EXPECT_EQ(Run({"INCR", "n"}), ":1");
    EXPECT_TRUE(sub->Expect(PMessage("__key*", "__keyspace@12__:n", "incrby") +
                            PMessage("__key*", "__keyevent@12__:incrby", "n")));

    // Only the enabled classes, only the enabled channels.
    EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "E$"}), "+OK");
    // DEL belongs to the generic class, which "E$" leaves out, so only APPEND is announced. The
    // connection is still on database 12.
    EXPECT_EQ(Run({"DEL", "n"}), ":1");
    EXPECT_EQ(Run({"APPEND", "s", "x"}), ":1");
    EXPECT_TRUE(sub->Expect(PMessage("__key*", "__keyevent@12__:append", "s")));
    EXPECT_EQ(sub->ReadAvailable(milliseconds(100)), "");
}

TEST_F(NotifyTest, ExpiredEventsNeedTheirClassAndAChannel) {
    auto sub = Listener();
    ASSERT_TRUE(sub);
    // The class alone publishes nothing.
    EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "x"}), "+OK");
    EXPECT_EQ(Run({"SET", "a", "1", "PX", "1"}), "+OK");
    // Twenty milliseconds comfortably outlasts the 1 ms expiry.
    usleep(20000);
    EXPECT_EQ(Run({"GET", "a"}), "(nil)");
    EXPECT_EQ(sub->ReadAvailable(milliseconds(100)), "");

    EXPECT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "Kx"}), "+OK");
    EXPECT_EQ(Run({"SET", "b", "1", "PX", "1"}), "+OK");
    usleep(20000);
    EXPECT_EQ(Run({"GET", "b"}), "(nil)");
    // SET itself is not announced because "$" is off, and without E there is no keyevent copy.
    EXPECT_TRUE(sub->Expect(PMessage("__key*", "__keyspace@0__:b", "expired")));
    EXPECT_EQ(sub->ReadAvailable(milliseconds(100)), "");
}

} // namespace
