// ACL and AUTH against a running server: users and their descriptions, rule
// errors, permission refusals and the ACL log, the other subcommands, and
// the ACL file (load, save, their errors and what they keep).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::CommandArgv;
using keldotest::ContextPtr;
using keldotest::ReplyPtr;
using keldotest::Show;

namespace {

// The reply to one command on a context, as Show text.
std::string run(const ContextPtr &c, const std::vector<std::string> &args) {
    // A failed connection becomes a text that equals no expected reply, so the calling check fails
    // with a readable message instead of passing a null context on.
    if (!c) return "(no context)";
    // The temporary reply lives until the end of the whole expression, so Show can still read it;
    // what is returned is a string of its own.
    return Show(CommandArgv(c.get(), args).get());
}

// A map reply's value under a key (nullptr when absent).
const keldoReply *mapValue(const keldoReply *map, const std::string &key) {
    // Passing null through lets callers hand over a reply they have not checked. The result points
    // into the reply, so the caller must keep that reply alive while using it.
    if (map == nullptr) return nullptr;
    // A map arrives as a flat array: key, value, key, value. Testing j + 1 keeps the value inside
    // the array even for an odd length, and an empty array ends the loop at once.
    for (size_t j = 0; j + 1 < map->elements; j += 2)
        if (std::string(map->element[j]->str, map->element[j]->len) == key) return map->element[j + 1];
    return nullptr;
}

// The inherited connection c_ does the administration as the default user; connectAs opens further
// connections, so a restricted user never replaces it.
class AclCommandsTest : public keldotest::ConnectedServerTest {
protected:
    // A new connection authenticated as the user.
    ContextPtr connectAs(const std::string &name, const std::string &password) {
        ContextPtr c = Connect();
        // EXPECT is used because googletest's ASSERT macros need a function that returns nothing.
        // A failed login is reported here, and the test goes on with a connection that is not the
        // wanted user.
        EXPECT_EQ(run(c, {"AUTH", name, password}), "+OK") << name;
        return c;
    }
    std::string commandsOf(const std::string &name) {
        ReplyPtr r = CommandArgv(c_.get(), {"ACL", "GETUSER", name});
        const keldoReply *v = mapValue(r.get(), "commands");
        // The text is copied before r goes out of scope and frees the reply. "(none)" equals no
        // rule list, so a missing user cannot match by chance.
        return v ? std::string(v->str, v->len) : "(none)";
    }
};

TEST_F(AclCommandsTest, UsersAndTheirDescriptions) {
    // The pairs build on each other, so their order matters. A user made without rules starts off,
    // with every channel but no command and no key, and the list is ordered by name.
    Check({
        {{"ACL", "LIST"}, "[\"user default on nopass ~* &* +@all\"]"},
        {{"ACL", "SETUSER", "alice"}, "+OK"},
        {{"ACL", "LIST"}, "[\"user alice off &* -@all\", \"user default on nopass ~* &* +@all\"]"},
        {{"ACL", "USERS"}, "[\"alice\", \"default\"]"},
        {{"ACL", "WHOAMI"}, "\"default\""},
        {{"ACL", "GETUSER", "nosuch"}, "(nil)"},
    });
    // Each pair holds the rules given and the description expected back. The descriptions use one
    // spelling: allcommands comes back as +@all.
    const std::vector<std::pair<std::vector<std::string>, std::string>> roundtrips = {
        {{"+@all", "-flushdb"}, "+@all -flushdb"},
        {{"-@all", "+get"}, "-@all +get"},
        {{"-@all", "+@read"}, "-@all +@read"},
        {{"allcommands", "-@read", "+get"}, "+@all -@read +get"},
    };
    for (const auto &rt : roundtrips) {
        // All rounds use the same user, so reset clears what the round before left; without it the
        // rules would add up.
        std::vector<std::string> args = {"ACL", "SETUSER", "u", "reset"};
        args.insert(args.end(), rt.first.begin(), rt.first.end());
        EXPECT_EQ(run(c_, args), "+OK");
        EXPECT_EQ(commandsOf("u"), rt.second);
    }
    // A # rule gives the password as a ready hash, so the 64 letters come back unchanged, while a
    // > rule would be hashed first. resetchannels removes the default access to all channels
    // before news.* is added.
    Check({
        {{"ACL", "SETUSER", "bob", "on", "#" + std::string(64, 'a'), "~k*", "resetchannels", "&news.*",
          "skip-sanitize-payload"},
         "+OK"},
        {{"ACL", "GETUSER", "bob"},
         "[\"flags\", [\"on\", \"skip-sanitize-payload\"], \"passwords\", [\"" + std::string(64, 'a') +
             "\"], \"commands\", \"-@all\", \"keys\", [\"k*\"], \"channels\", [\"news.*\"]]"},
    });
}

TEST_F(AclCommandsTest, RuleErrorsChangeNothing) {
    // In several cases a valid rule stands before the bad one: ~* before ~foo, +set before
    // +nosuch. USERS and LIST then show that the valid one was not applied either, so a SETUSER
    // takes effect as a whole or not at all. The name with a null byte needs its explicit length
    // of 3, or it would end after the a. In "bad\r\nrule" the two line-ending bytes each become a
    // space, hence the two spaces in the reply.
    Check({
        {{"ACL", "SETUSER", "x", "~*", "~foo"},
         "-ERR Error in ACL SETUSER modifier '~foo': Adding a pattern after the * pattern (or the 'allkeys' "
         "flag) is not valid and does not have any effect. Try 'resetkeys' to start with an empty list of "
         "patterns"},
        {{"ACL", "SETUSER", "x", "#" + std::string(64, 'A')},
         "-ERR Error in ACL SETUSER modifier '#" + std::string(64, 'A') +
             "': The password hash must be exactly 64 characters and contain only lowercase hexadecimal "
             "characters"},
        {{"ACL", "SETUSER", "a b"}, "-ERR Usernames can't contain spaces or null characters"},
        {{"ACL", "SETUSER", std::string("a\0b", 3)},
         "-ERR Usernames can't contain spaces or null characters"},
        // Nothing was created by the failed attempts.
        {{"ACL", "USERS"}, "[\"default\"]"},
        {{"ACL", "SETUSER", "alice", "on", "+get"}, "+OK"},
        {{"ACL", "SETUSER", "alice", "+set", "+nosuch"},
         "-ERR Error in ACL SETUSER modifier '+nosuch': Unknown command or category name in ACL"},
        {{"ACL", "LIST"}, "[\"user alice on &* -@all +get\", \"user default on nopass ~* &* +@all\"]"},
        // A rule echoed in an error stays on one line.
        {{"ACL", "SETUSER", "alice", "bad\r\nrule"},
         "-ERR Error in ACL SETUSER modifier 'bad  rule': Syntax error"},
        {{"ACL", "GETUSER"},
         "-ERR Unknown subcommand or wrong number of arguments for 'GETUSER'. Try ACL HELP."},
        {{"ACL", "nosuch"},
         "-ERR Unknown subcommand or wrong number of arguments for 'nosuch'. Try ACL HELP."},
    });
}

TEST_F(AclCommandsTest, RefusalsAreLogged) {
    // One user is limited by key and the other by subcommand. The log is checked to be empty
    // first, so that the count of four further down means something.
    Check({
        {{"ACL", "SETUSER", "keys", "on", ">pw", "~foo:*", "+get"}, "+OK"},
        {{"ACL", "SETUSER", "cfg", "on", ">pw", "-@all", "+config|get"}, "+OK"},
        {{"ACL", "LOG"}, "[]"},
    });
    ContextPtr k = connectAs("keys", "pw");
    // An allowed request; it must leave no entry.
    EXPECT_EQ(run(k, {"GET", "foo:1"}), "(nil)");
    EXPECT_EQ(run(k, {"GET", "bar"}),
              "-NOPERM this user has no permissions to access one of the keys used as arguments");
    // The key foo:1 is permitted here, so the refusal can only be about the command.
    EXPECT_EQ(run(k, {"SET", "foo:1", "v"}),
              "-NOPERM this user has no permissions to run the 'set' command or its subcommand");
    EXPECT_EQ(run(k, {"ACL", "WHOAMI"}),
              "-NOPERM this user has no permissions to run the 'acl' command or its subcommand");
    ContextPtr cfg = connectAs("cfg", "pw");
    // The permission covers the one subcommand: CONFIG GET passes, and the CONFIG SET that follows
    // is refused.
    EXPECT_EQ(run(cfg, {"CONFIG", "GET", "maxclients"}), "[\"maxclients\", \"10000\"]");
    EXPECT_EQ(run(cfg, {"CONFIG", "SET", "maxclients", "10"}),
              "-NOPERM this user has no permissions to run the 'config' command or its subcommand");

    // The number limits how many entries come back; it does not remove the others, as the full log
    // below shows.
    ReplyPtr one = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->elements, 1u);
    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG"});
    ASSERT_TRUE(log);
    // The loop below indexes four elements, so the test must stop here if there are fewer.
    ASSERT_EQ(log->elements, 4u) << Show(log.get());
    // Newest first: config (cfg), acl, set, key bar.
    struct Want {
        const char *reason, *object, *username;
    };
    // For a command refusal the object is the command's name without the subcommand, so CONFIG SET
    // is logged as config. For a key refusal it is the key.
    const Want want[] = {{"command", "config", "cfg"},
                         {"command", "acl", "keys"},
                         {"command", "set", "keys"},
                         {"key", "bar", "keys"}};
    for (size_t j = 0; j < 4; j++) {
        const keldoReply *e = log->element[j];
        EXPECT_EQ(Show(mapValue(e, "count")), ":1");
        EXPECT_EQ(Show(mapValue(e, "reason")), std::string("\"") + want[j].reason + "\"");
        EXPECT_EQ(Show(mapValue(e, "context")), "\"toplevel\"");
        EXPECT_EQ(Show(mapValue(e, "object")), std::string("\"") + want[j].object + "\"");
        EXPECT_EQ(Show(mapValue(e, "username")), std::string("\"") + want[j].username + "\"");
        const keldoReply *age = mapValue(e, "age-seconds");
        // The next line reads through this pointer, so a missing field has to end the test.
        ASSERT_NE(age, nullptr);
        // The age depends on the speed of the run, so it gets an upper bound and no exact value.
        EXPECT_LT(std::stod(std::string(age->str, age->len)), 60.0);
        EXPECT_NE(Show(mapValue(e, "client-info")).find("id="), std::string::npos);
    }
    // A count of -1 gives an empty list rather than an error. The last query asks for far more
    // than was logged and finds nothing, so RESET emptied the log.
    Check({
        {{"ACL", "LOG", "-1"}, "[]"},
        {{"ACL", "LOG", "x"}, "-ERR value is not an integer or out of range"},
        {{"ACL", "LOG", "RESET"}, "+OK"},
        {{"ACL", "LOG", "1000"}, "[]"},
    });
}

// Refused requests with huge arguments leave only a short record: the log
// does not keep what the client sent (it could otherwise fill the memory and
// make the server evict other users' keys).
TEST_F(AclCommandsTest, RefusedHugeArgumentsAreNotKept) {
    Check({{{"ACL", "SETUSER", "ro", "on", ">pw", "~foo:*", "+get"}, "+OK"}});
    // Reads the server's memory use afresh on each call, over the administrator's connection.
    auto used = [&]() {
        return keldotest::InfoField(keldotest::ReplyText(CommandArgv(c_.get(), {"INFO", "memory"})),
                                    "used_memory");
    };
    // Measured after the user exists, so that creating it does not count as growth.
    long long before = used();
    // One mebibyte. Twenty such keys kept whole would take about 20 MiB, far above the 1 MiB of
    // growth allowed below.
    const std::string tail(1 << 20, 'k');
    {
        // The inner block closes this connection at its end, so its buffers do not count in the
        // measurement.
        ContextPtr ro = connectAs("ro", "pw");
        // The number in front makes each key different, so the refusals cannot merge into one
        // entry.
        for (int j = 0; j < 20; j++)
            EXPECT_EQ(run(ro, {"GET", std::to_string(j) + tail}),
                      "-NOPERM this user has no permissions to access one of the keys used as arguments");
    }
    // The refusing client is gone with its buffers; what stays is the log.
    long long grown = -1;
    // The server notices the closed connection in its own time, so the memory is polled until it
    // falls below the bound. The lambda stores each reading in grown, which leaves the last one
    // for the check after the wait.
    keldotest::WaitUntil([&] { return (grown = used() - before) < 1 << 20; }, keldotest::kWaitBound,
                         std::chrono::milliseconds(50));
    EXPECT_LT(grown, 1 << 20);

    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
    ASSERT_TRUE(log);
    ASSERT_EQ(log->elements, 1u);
    // The newest entry is for key 19. Its two digits and 126 letters make the 128 bytes kept, and
    // the rest is 1048576 + 2 - 128 = 1048450 bytes.
    EXPECT_EQ(Show(mapValue(log->element[0], "object")), "\"19" + tail.substr(0, 126) + "... (" +
                                                             std::to_string(tail.size() + 2 - 128) +
                                                             " more bytes)\"");
    EXPECT_EQ(Show(mapValue(log->element[0], "username")), "\"ro\"");
}

// The bytes of a bulk string value of a map reply ("" when absent).
std::string mapText(const keldoReply *map, const std::string &key) {
    // Unlike Show, this adds no quotes, so the raw bytes can be compared with a cut UTF-8 text.
    const keldoReply *v = mapValue(map, key);
    // A value without text, such as an integer, also gives the empty string.
    return v && v->str ? std::string(v->str, v->len) : "";
}

// A cut text of the log keeps whole UTF-8 characters: a client decoding the
// reply as UTF-8 can read it. What is not UTF-8 is cut where it falls.
TEST_F(AclCommandsTest, CutTextsKeepWholeCharacters) {
    // Each é takes two bytes and each € three, so the strings are 200 and 2100 bytes long, well
    // past the cuts tested here.
    std::string e100, euro700;
    for (int j = 0; j < 100; j++) e100 += "\xC3\xA9";        // é
    for (int j = 0; j < 700; j++) euro700 += "\xE2\x82\xAC"; // €
    // Builds the expected text: the first keep bytes, then a mark with the number of bytes left
    // out. For a 201-byte key with 127 kept, the mark says 74 more bytes.
    auto cutText = [](const std::string &text, size_t keep) {
        return text.substr(0, keep) + "... (" + std::to_string(text.size() - keep) + " more bytes)";
    };
    Check({{{"ACL", "SETUSER", "ro", "on", ">pw", "~foo:*", "+get"}, "+OK"}});
    ContextPtr ro = connectAs("ro", "pw");
    struct Case {
        std::string key;
        size_t keep;
    };
    // After the x, the nth é fills bytes 2n and 2n + 1, so a cut at 128 would split the 64th and
    // has to move back to 127. In the second key three bytes come first and the cut splits an é
    // too, but the 0xFF byte makes the text invalid as UTF-8, so it stays at 128.
    const Case cases[] = {
        {"x" + e100, 127},      // the 128th byte starts the 64th é
        {"x\xFFz" + e100, 128}, // not UTF-8: cut as it falls
    };
    for (const Case &k : cases) {
        EXPECT_EQ(run(ro, {"GET", k.key}),
                  "-NOPERM this user has no permissions to access one of the keys used as arguments");
        // The newest entry comes first, so asking for one gives the refusal just made.
        ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
        ASSERT_TRUE(log);
        ASSERT_EQ(log->elements, 1u);
        EXPECT_EQ(mapText(log->element[0], "object"), cutText(k.key, k.keep));
    }

    // A user name tried by AUTH.
    const std::string tried = "y" + euro700.substr(0, 300);
    // The name is y and 100 € signs, 301 bytes. After the y there is room for 127 bytes, which is
    // 42 whole characters or 126 bytes, so 127 bytes are kept.
    EXPECT_EQ(run(c_, {"AUTH", tried, "pw"}),
              "-WRONGPASS invalid username-password pair or user is disabled.");
    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
    ASSERT_TRUE(log);
    ASSERT_EQ(log->elements, 1u);
    EXPECT_EQ(mapText(log->element[0], "username"), cutText(tried, 127));

    // The client's own user name, in the entry and in the client description
    // (cut at 1024 bytes, somewhere in the name): with one, two and three
    // leading bytes the cuts fall on each byte of a character.
    for (size_t pad = 1; pad <= 3; pad++) {
        const std::string name = std::string(pad, 'u') + euro700;
        // The user must exist with this long name, since here the logged name is that of a
        // logged-in client and not one merely tried.
        Check({{{"ACL", "SETUSER", name, "on", ">pw", "~foo:*", "+get"}, "+OK"}});
        ContextPtr u = connectAs(name, "pw");
        EXPECT_EQ(run(u, {"GET", "k"}),
                  "-NOPERM this user has no permissions to access one of the keys used as arguments");
        log = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
        ASSERT_TRUE(log);
        ASSERT_EQ(log->elements, 1u);
        // Integer division gives the whole characters that fit after the padding. Padding of 1, 2
        // and 3 keeps 127, 128 and 126 bytes: for 3, 125 / 3 is 41 characters, and 3 + 123 = 126.
        EXPECT_EQ(mapText(log->element[0], "username"), cutText(name, pad + (128 - pad) / 3 * 3)) << pad;
        const std::string info = mapText(log->element[0], "client-info");
        // Finds the name inside the description by its field label, its padding and the first byte
        // of a €. The last "... (" is the cut mark, so marker is also the number of bytes kept.
        const size_t user = info.find(" user=" + std::string(pad, 'u') + "\xE2"),
                     marker = info.rfind("... (");
        // Both positions are used in arithmetic below, so neither may be npos.
        ASSERT_NE(user, std::string::npos) << pad;
        ASSERT_NE(marker, std::string::npos) << pad;
        // Kept: 1022 to 1024 bytes, ending after a whole character.
        EXPECT_GE(marker, 1022u) << pad;
        // Moving back to the start of a three-byte character costs at most two bytes of the 1024.
        EXPECT_LE(marker, 1024u) << pad;
        // The label " user=" has 6 bytes, so user + 6 + pad is where the first € starts. From
        // there to the mark the length must divide by 3, or a character was split.
        EXPECT_EQ((marker - (user + 6 + pad)) % 3, 0u) << pad;
        EXPECT_EQ(info.substr(marker - 3, 3), "\xE2\x82\xAC") << pad;
    }
}

// Refusals merge only when their whole objects and user names are equal,
// not when they are alike in what the log keeps of them.
TEST_F(AclCommandsTest, RefusalsAlikeOnlyInTheirCutPartsStayApart) {
    Check({{{"ACL", "SETUSER", "ro", "on", ">pw", "~foo:*", "+get"}, "+OK"}});
    ContextPtr ro = connectAs("ro", "pw");
    // Both keys are 1128 bytes long and share their first 128, so their logged texts are
    // identical, remaining length included. Merging by the logged text would make one entry of
    // them.
    const std::string a = std::string(128, 'p') + std::string(1000, 'A'),
                      b = std::string(128, 'p') + std::string(1000, 'B');
    const std::string nameA = std::string(128, 'q') + std::string(1000, 'A'),
                      nameB = std::string(128, 'q') + std::string(1000, 'B');
    const std::string noperm =
                          "-NOPERM this user has no permissions to access one of the keys used as arguments",
                      wrongpass = "-WRONGPASS invalid username-password pair or user is disabled.";
    // One refusal for a and two for b: the counts of 1 and 2 later tell which entry is which, as
    // their texts cannot.
    EXPECT_EQ(run(ro, {"GET", a}), noperm);
    EXPECT_EQ(run(ro, {"GET", b}), noperm);
    EXPECT_EQ(run(ro, {"GET", b}), noperm);
    // The same pattern for names tried by AUTH. A failed AUTH leaves c_ logged in as the default
    // user, so it can still read the log afterwards.
    EXPECT_EQ(run(c_, {"AUTH", nameA, "pw"}), wrongpass);
    EXPECT_EQ(run(c_, {"AUTH", nameB, "pw"}), wrongpass);
    EXPECT_EQ(run(c_, {"AUTH", nameB, "pw"}), wrongpass);
    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG"});
    ASSERT_TRUE(log);
    ASSERT_EQ(log->elements, 4u) << Show(log.get());
    // Newest first: AUTH nameB (twice), AUTH nameA, GET b (twice), GET a.
    const char *counts[] = {":2", ":1", ":2", ":1"};
    for (size_t j = 0; j < 4; j++) EXPECT_EQ(Show(mapValue(log->element[j], "count")), counts[j]) << j;
    const std::string cut = "... (1000 more bytes)";
    // The expected texts for nameA and nameB are the same string, and so are those for a and b,
    // which shows that the log itself no longer holds the difference.
    EXPECT_EQ(mapText(log->element[0], "username"), nameB.substr(0, 128) + cut);
    EXPECT_EQ(mapText(log->element[1], "username"), nameA.substr(0, 128) + cut);
    EXPECT_EQ(mapText(log->element[2], "object"), b.substr(0, 128) + cut);
    EXPECT_EQ(mapText(log->element[3], "object"), a.substr(0, 128) + cut);
}

// SORT's BY and GET patterns name keys that key extraction cannot see; a
// user without access to every key is refused them, and the refusal is
// logged like any other key refusal, with the pattern as its object.
TEST_F(AclCommandsTest, SortPatternRefusalsAreLogged) {
    // The user may run SORT and may read the list l, so the pattern is the one thing left to
    // refuse.
    Check({{{"ACL", "SETUSER", "sorter", "on", ">pw", "~l", "+sort"}, "+OK"}});
    ContextPtr s = connectAs("sorter", "pw");
    struct Case {
        std::vector<std::string> sort;
        std::string reply, object;
    };
    // In the second case GET # comes first and is allowed, as it returns the element itself. The
    // logged object is the refused pattern as given, with its ->f part.
    const Case cases[] = {
        {{"SORT", "l", "BY", "w_*"},
         "-ERR BY option of SORT denied due to insufficient ACL permissions.",
         "w_*"},
        {{"SORT", "l", "ALPHA", "GET", "#", "GET", "h_*->f"},
         "-ERR GET option of SORT denied due to insufficient ACL permissions.",
         "h_*->f"},
    };
    for (const Case &k : cases) {
        // The client sees an error that names the option, while the log records the refusal with
        // the ordinary reason "key".
        EXPECT_EQ(run(s, k.sort), k.reply);
        ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
        ASSERT_TRUE(log);
        ASSERT_EQ(log->elements, 1u) << k.object;
        EXPECT_EQ(Show(mapValue(log->element[0], "reason")), "\"key\"");
        EXPECT_EQ(Show(mapValue(log->element[0], "context")), "\"toplevel\"");
        EXPECT_EQ(Show(mapValue(log->element[0], "object")), "\"" + k.object + "\"");
        EXPECT_EQ(Show(mapValue(log->element[0], "username")), "\"sorter\"");
    }
    // Patterns that read no key are not refused, and not logged.
    EXPECT_EQ(run(s, {"SORT", "l", "BY", "nosort", "GET", "#"}), "[]");
    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG"});
    ASSERT_TRUE(log);
    // Two entries from the loop and none from the last SORT.
    EXPECT_EQ(log->elements, 2u);
}

TEST_F(AclCommandsTest, RefusalsInsideMultiAreLoggedAsSuch) {
    // The transaction category is there for MULTI and DISCARD; without it the client could not get
    // into the state under test.
    Check({{{"ACL", "SETUSER", "tx", "on", ">pw", "~foo:*", "+@transaction", "+get"}, "+OK"}});
    ContextPtr t = connectAs("tx", "pw");
    // This refusal comes before MULTI and gets an entry of its own, which is why the test later
    // reads the newest entry alone.
    EXPECT_EQ(run(t, {"CLIENT", "SETNAME", "txer"}),
              "-NOPERM this user has no permissions to run the 'client' command or its subcommand");
    EXPECT_EQ(run(t, {"MULTI"}), "+OK");
    // The refusal comes when the command would be queued, not at EXEC, which this test never
    // sends.
    EXPECT_EQ(run(t, {"GET", "bar"}),
              "-NOPERM this user has no permissions to access one of the keys used as arguments");
    EXPECT_EQ(run(t, {"DISCARD"}), "+OK");
    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG", "1"});
    ASSERT_TRUE(log);
    ASSERT_EQ(log->elements, 1u);
    EXPECT_EQ(Show(mapValue(log->element[0], "context")), "\"multi\"");
    EXPECT_EQ(Show(mapValue(log->element[0], "object")), "\"bar\"");
    // The client's CLIENT LIST line.
    std::string info = Show(mapValue(log->element[0], "client-info"));
    EXPECT_NE(info.find(" user=tx"), std::string::npos) << info;
    // The flag x marks a client inside MULTI. DISCARD had already ended the transaction when the
    // log was read, so the description dates from the moment of the refusal.
    EXPECT_NE(info.find(" flags=x"), std::string::npos) << info;
}

TEST_F(AclCommandsTest, FailedAuthsMergeIntoOneEntry) {
    // With no password set for the default user, the one-argument AUTH gets an error of its own.
    // It leaves no entry, as the log below holds just two.
    Check({
        {{"AUTH", "secret"},
         "-ERR AUTH <password> called without any password configured for the default user. Are you sure "
         "your "
         "configuration is correct?"},
        {{"ACL", "SETUSER", "alice", "on", ">right"}, "+OK"},
    });
    // Three equal failures must give one entry with a count of 3.
    for (int j = 0; j < 3; j++)
        EXPECT_EQ(run(c_, {"AUTH", "alice", "wrong"}),
                  "-WRONGPASS invalid username-password pair or user is disabled.");
    // An unknown name gets the same reply as a wrong password, so the reply does not tell whether
    // the user exists.
    EXPECT_EQ(run(c_, {"AUTH", "nobody", "wrong"}),
              "-WRONGPASS invalid username-password pair or user is disabled.");
    ReplyPtr log = CommandArgv(c_.get(), {"ACL", "LOG"});
    ASSERT_TRUE(log);
    ASSERT_EQ(log->elements, 2u) << Show(log.get());
    // Newest first: nobody was tried after alice.
    EXPECT_EQ(Show(mapValue(log->element[0], "username")), "\"nobody\"");
    EXPECT_EQ(Show(mapValue(log->element[1], "count")), ":3");
    EXPECT_EQ(Show(mapValue(log->element[1], "reason")), "\"auth\"");
    EXPECT_EQ(Show(mapValue(log->element[1], "object")), "\"AUTH\"");
    EXPECT_EQ(Show(mapValue(log->element[1], "username")), "\"alice\"");
    // A successful AUTH switches the user.
    EXPECT_EQ(run(c_, {"AUTH", "alice", "right"}), "+OK");
    // alice was given no commands, so this refusal is itself the proof that the connection is now
    // hers.
    EXPECT_EQ(run(c_, {"ACL", "WHOAMI"}),
              "-NOPERM this user has no permissions to run the 'acl' command or its subcommand");
}

TEST_F(AclCommandsTest, DeletingUsersClosesTheirClients) {
    // The refused DELUSER names alice too, and USERS shows that she is still there: naming the
    // default user stops the whole command.
    Check({
        {{"ACL", "SETUSER", "alice", "on", ">pw", "+@all", "~*"}, "+OK"},
        {{"ACL", "DELUSER", "default", "alice"}, "-ERR The 'default' user cannot be removed"},
        {{"ACL", "USERS"}, "[\"alice\", \"default\"]"},
    });
    // A raw connection shows the exact bytes and their order, and lets the test see the server
    // close it.
    auto a = Raw();
    ASSERT_TRUE(a);
    // Both commands go out together, and the second must already run as alice.
    ASSERT_TRUE(a->Send("AUTH alice pw\r\nACL WHOAMI\r\n"));
    EXPECT_TRUE(a->Expect("+OK\r\n$5\r\nalice\r\n"));
    // The deleting client may be the deleted user's: it gets its reply,
    // then the connection closes.
    ASSERT_TRUE(a->Send("ACL DELUSER alice nosuch alice\r\n"));
    // The reply counts users really removed: alice once, the unknown name not at all, and her
    // second mention finds her gone.
    EXPECT_TRUE(a->Expect(":1\r\n"));
    EXPECT_TRUE(a->ExpectClosed());
    auto b = Raw();
    ASSERT_TRUE(b);
    // The default user is nopass at this point, so any password is accepted.
    ASSERT_TRUE(b->Send("AUTH default x\r\n"));
    EXPECT_TRUE(b->Expect("+OK\r\n"));
    Check({
        {{"ACL", "SETUSER", "bob", "on", ">pw", "+@all"}, "+OK"},
        {{"ACL", "DELUSER", "bob"}, ":1"},
    });
    // This client belongs to the default user, so deleting bob must leave its connection open.
    ASSERT_TRUE(b->Send("PING\r\n"));
    EXPECT_TRUE(b->Expect("+PONG\r\n"));
    Check({{{"ACL", "USERS"}, "[\"default\"]"}});
}

TEST_F(AclCommandsTest, GenpassCatAndHelp) {
    std::string pass = keldotest::ReplyText(CommandArgv(c_.get(), {"ACL", "GENPASS"}));
    // Without an argument the password has 256 bits, at four bits for each hexadecimal digit.
    EXPECT_EQ(pass.size(), 64u);
    EXPECT_EQ(pass.find_first_not_of("0123456789abcdef"), std::string::npos) << pass;
    EXPECT_EQ(keldotest::ReplyText(CommandArgv(c_.get(), {"ACL", "GENPASS", "1"})).size(), 1u);
    // The number of digits is rounded up: 5 bits need 2 digits, as 1 bit needs 1. The largest
    // request, 4096 bits, gives 1024.
    EXPECT_EQ(keldotest::ReplyText(CommandArgv(c_.get(), {"ACL", "GENPASS", "5"})).size(), 2u);
    EXPECT_EQ(keldotest::ReplyText(CommandArgv(c_.get(), {"ACL", "GENPASS", "4096"})).size(), 1024u);
    const std::string genpass_error = "-ERR ACL GENPASS argument must be the number of bits for the output "
                                      "password, a positive number up to 4096";
    // 0 and 4097 lie just outside the allowed range and get the command's own message; text that
    // is no number fails earlier, with the general integer error.
    Check({
        {{"ACL", "GENPASS", "4097"}, genpass_error},
        {{"ACL", "GENPASS", "0"}, genpass_error},
        {{"ACL", "GENPASS", "x"}, "-ERR value is not an integer or out of range"},
        {{"ACL", "CAT", "nosuch"}, "-ERR Unknown category 'nosuch'"},
    });
    ReplyPtr cats = CommandArgv(c_.get(), {"ACL", "CAT"});
    ASSERT_TRUE(cats);
    // The count and the two names at the ends pin the list of categories, so adding a category
    // means changing these lines.
    ASSERT_EQ(cats->elements, 21u);
    EXPECT_EQ(Show(cats->element[0]), "\"keyspace\"");
    EXPECT_EQ(Show(cats->element[20]), "\"scripting\"");
    // The category is asked for in capitals, which shows that case does not matter here.
    std::string read = Show(CommandArgv(c_.get(), {"ACL", "CAT", "READ"}).get());
    EXPECT_NE(read.find("\"get\""), std::string::npos) << read;
    EXPECT_EQ(read.find("\"set\""), std::string::npos) << read;
    ReplyPtr help = CommandArgv(c_.get(), {"ACL", "HELP"});
    ASSERT_TRUE(help);
    // The exact count makes this check change along with the help text.
    EXPECT_EQ(help->elements, 27u);
    EXPECT_EQ(Show(help->element[1]), "+CAT [<category>]");
}

TEST_F(AclCommandsTest, SecretsStayOutOfTheSlowLog) {
    // A threshold of 0 records every command, so the SETUSER right after it is sure to be in the
    // slow log.
    Check({
        {{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"},
        {{"ACL", "SETUSER", "alice", "on", ">secret"}, "+OK"},
    });
    ReplyPtr r = CommandArgv(c_.get(), {"SLOWLOG", "GET", "1"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->elements, 1u);
    // The fourth field of an entry holds the command's arguments. All of them after SETUSER are
    // hidden, the user name included, not just the password rule.
    EXPECT_EQ(Show(r->element[0]->element[3]),
              "[\"ACL\", \"SETUSER\", \"(redacted)\", \"(redacted)\", \"(redacted)\"]");
}

TEST_F(AclCommandsTest, LoadAndSaveNeedAnAclFile) {
    const std::string text = "-ERR This Keldo instance is not configured to use an ACL file. You may want to "
                             "specify users via the ACL "
                             "SETUSER command and then issue a CONFIG REWRITE (assuming you have a Keldo "
                             "configuration file set) in "
                             "order to store users in the Keldo configuration.";
    // The last pair has an argument too many and still gets this text, so the missing file is
    // reported before the arguments are looked at.
    Check({
        {{"ACL", "LOAD"}, text},
        {{"ACL", "SAVE"}, text},
        {{"ACL", "LOAD", "extra"}, text},
    });
}

// ---------------------------------------------------------------------------
// The ACL file.

class AclFileTest : public keldotest::ServerTest {
protected:
    // Writes the file, starts the server with it (and the extra lines) and
    // loads it.
    void startWith(const std::string &content, const std::vector<std::string> &extra = {}) {
        // The file must exist before the server starts, because the start already reads it and
        // stops on errors.
        keldotest::WriteFile(aclfile(), content);
        std::vector<std::string> config = {"aclfile " + aclfile()};
        config.insert(config.end(), extra.begin(), extra.end());
        // In googletest a failed ASSERT leaves this helper alone, not the test that called it.
        ASSERT_TRUE(StartServer(config));
        c_ = Connect();
        ASSERT_TRUE(c_);
    }
    std::string aclfile() const { return dir_.file("users.acl"); }

    keldotest::TempDir dir_;
    // The connection as the default user, opened by startWith once the server runs and used for
    // the administration in these tests.
    ContextPtr c_;
};

TEST_F(AclFileTest, ErrorsNameTheirLinesAndChangeNothing) {
    startWith("user alice on >pw ~* +@all\n");
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    // The list after a good load is the yardstick: every failed load below must leave it as it is.
    std::string before = run(c_, {"ACL", "LIST"});
    keldotest::WriteFile(aclfile(), "user bob on >pw ~* +@all\n"
                                    "\n"
                                    "user carl on +nosuchcommand\n"
                                    "nouser x\n"
                                    "user \"dan on\n"
                                    "  user  erin  on  ~a*  \r\n");
    std::string f = aclfile();
    // All bad lines are reported in one reply, in file order; reading does not stop at the first.
    EXPECT_EQ(
        run(c_, {"ACL", "LOAD"}),
        "-ERR " + f + ":3: Unknown command or category name in ACL. " + f +
            ":4 should start with user keyword followed by the username. " + f +
            ":5: unbalanced quotes in acl line. WARNING: ACL errors detected, no change to the previously "
            "active ACL rules was performed");
    EXPECT_EQ(run(c_, {"ACL", "LIST"}), before);
    ContextPtr a = Connect();
    EXPECT_EQ(run(a, {"AUTH", "alice", "pw"}), "+OK");
    // bob's line was valid, but a load with errors elsewhere applies none of the file.
    EXPECT_EQ(run(a, {"AUTH", "bob", "pw"}),
              "-WRONGPASS invalid username-password pair or user is disabled.");

    // In the file this is an escaped newline inside quotes. The decoded name has a real one, which
    // the reply shows as a space so that the error stays on one line.
    keldotest::WriteFile(aclfile(), "user \"a\\nb\" on\n");
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}),
              "-ERR '" + f +
                  ":1: username 'a b' contains invalid characters. WARNING: ACL errors detected, no "
                  "change to the previously active ACL rules was performed");
    std::filesystem::remove(aclfile());
    std::string missing = run(c_, {"ACL", "LOAD"});
    // The check ends at the colon, as what follows is the reason the open failed.
    EXPECT_EQ(missing.rfind("-ERR Error loading ACLs, opening file '" + f + "': ", 0), 0u) << missing;
}

TEST_F(AclFileTest, SaveThenLoadGivesBackTheSameUsers) {
    startWith("");
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    // These rules hold the characters that are hard to write to a file: double and single quotes
    // and a backslash, in key patterns, in a channel pattern and in a subcommand name.
    EXPECT_EQ(run(c_, {"ACL", "SETUSER", "alice", "on", ">pw", "~a\"b", "~c'd\\e", "resetchannels", "&ch\"1",
                       "-@all", "+config|g\"et", "+get"}),
              "+OK");
    EXPECT_EQ(run(c_, {"ACL", "SETUSER", "o'neil", "off", "skip-sanitize-payload"}), "+OK");
    // The default user gets a password as well, so that its line has to survive the round too. c_
    // is already logged in and keeps working.
    EXPECT_EQ(run(c_, {"ACL", "SETUSER", "default", "on", ">dpw"}), "+OK");
    std::string before = run(c_, {"ACL", "LIST"});
    EXPECT_EQ(run(c_, {"ACL", "SAVE"}), "+OK");
    std::string saved = keldotest::ReadFile(aclfile());
    // The password is saved as a hash, never as the text given with >.
    EXPECT_NE(saved.find("user alice on #"), std::string::npos) << saved;
    // A rule with a double quote is quoted as a whole, with the inner quote escaped.
    EXPECT_NE(saved.find(" \"~a\\\"b\" "), std::string::npos) << saved;
    // A single quote in the name is enough to have the name quoted.
    EXPECT_NE(saved.find("user \"o'neil\" off skip-sanitize-payload"), std::string::npos) << saved;
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    EXPECT_EQ(run(c_, {"ACL", "LIST"}), before);
    // And a second round changes nothing either.
    EXPECT_EQ(run(c_, {"ACL", "SAVE"}), "+OK");
    // Comparing the whole file shows that saving is stable: the text that was loaded is the text
    // written again.
    EXPECT_EQ(keldotest::ReadFile(aclfile()), saved);
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    EXPECT_EQ(run(c_, {"ACL", "LIST"}), before);
    ContextPtr a = Connect();
    EXPECT_EQ(run(a, {"AUTH", "alice", "pw"}), "+OK");
    // The permission was for a subcommand spelled g"et. Had the quote been lost on the way, CONFIG
    // GET would be allowed here.
    EXPECT_EQ(run(a, {"CONFIG", "GET", "maxclients"}),
              "-NOPERM this user has no permissions to run the 'config' command or its subcommand");
    // The reply is nil because the key does not exist; what counts is that the pattern with the
    // quote still lets it through.
    EXPECT_EQ(run(a, {"GET", "a\"b"}), "(nil)");
    EXPECT_EQ(run(a, {"GET", "c'de"}), "(nil)"); // the backslash escapes the e
}

TEST_F(AclFileTest, SaveKeepsThePermissionBits) {
    startWith("");
    // Different bits for group and others, so a save that gave the file a fixed mode would fail on
    // at least two of them.
    for (mode_t mode : {0600, 0640, 0604}) {
        ASSERT_EQ(chmod(aclfile().c_str(), mode), 0);
        EXPECT_EQ(run(c_, {"ACL", "SAVE"}), "+OK");
        struct stat st;
        ASSERT_EQ(stat(aclfile().c_str(), &st), 0);
        // The mask drops the file type, which st_mode holds as well, and leaves the permission and
        // special bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // No temporary file is left behind.
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    // A save that cannot write fails and says so.
    std::filesystem::remove_all(dir_.path());
    // With the whole directory gone there is no place to write to. The client gets a general
    // message that points to the server log.
    EXPECT_EQ(
        run(c_, {"ACL", "SAVE"}),
        "-ERR There was an error trying to save the ACLs. Please check the server logs for more information");
    // dir_ still stands for this path after the test body, so the directory is put back.
    std::filesystem::create_directories(dir_.path());
}

TEST_F(AclFileTest, AFileWithoutTheDefaultUserKeepsItsPassword) {
    startWith("user alice on nopass ~* +@all\n", {"requirepass sesame"});
    // A new connection for each call: c_ stays logged in whatever happens to the default user, so
    // it could not show whether a password is needed.
    auto ping = [this]() {
        ContextPtr c = Connect();
        return run(c, {"PING"});
    };
    // requirepass applies to c_ as well, so it must log in before it may load the file.
    EXPECT_EQ(run(c_, {"AUTH", "sesame"}), "+OK");
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    // The file names alice alone. Had the load reset the default user to its built-in state, no
    // password would be needed and the reply would be PONG.
    EXPECT_EQ(ping(), "-NOAUTH Authentication required.");
    ContextPtr c = Connect();
    EXPECT_EQ(run(c, {"AUTH", "sesame"}), "+OK");
    EXPECT_EQ(run(c, {"ACL", "USERS"}), "[\"alice\", \"default\"]");
}

TEST_F(AclFileTest, LoadClosesTheClientsOfReplacedUsers) {
    startWith("user alice on >pw ~* +@all\n");
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    auto a = std::make_unique<keldotest::RawConnection>();
    ASSERT_TRUE(a->Connect(server().port()));
    ASSERT_TRUE(a->Send("AUTH alice pw\r\n"));
    // The reply is awaited before the file changes, so alice is surely logged in when the load
    // replaces her.
    EXPECT_TRUE(a->Expect("+OK\r\n"));
    keldotest::WriteFile(aclfile(), "user bob on >pw ~* +@all\n");
    EXPECT_EQ(run(c_, {"ACL", "LOAD"}), "+OK");
    // The default user's client stays, alice's is gone.
    EXPECT_EQ(run(c_, {"PING"}), "+PONG");
    // alice's user no longer exists after the load, so the connection that was using it must be
    // closed by the server.
    EXPECT_TRUE(a->ExpectClosed());
    EXPECT_EQ(run(c_, {"ACL", "USERS"}), "[\"bob\", \"default\"]");
}

TEST_F(AclFileTest, TheFileIsLoadedAtStartUp) {
    // Here the file also sets a password for the default user, which makes its effect visible to a
    // client that has not logged in.
    startWith("user alice on >pw ~* +@all\nuser default on >dpw ~* &* +@all\n");
    // No ACL LOAD was sent, so the demand for a password comes from the file read at the start.
    EXPECT_EQ(run(c_, {"PING"}), "-NOAUTH Authentication required.");
    EXPECT_EQ(run(c_, {"AUTH", "alice", "pw"}), "+OK");
    EXPECT_EQ(run(c_, {"ACL", "USERS"}), "[\"alice\", \"default\"]");
}

// The start-up refusals: a bad file, and a file together with `user` lines.
TEST(AclStartup, ProblemsStopTheStart) {
    keldotest::TempDir dir;
    std::string acl = dir.file("users.acl");
    const struct {
        std::string file;
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {"user alice on +nosuch\n",
         {},
         "Aborting Keldo startup because of ACL errors: " + acl + ":1: Unknown"},
        {"",
         {"--user", "bob", "on"},
         "Configuring Keldo with users defined in keldo.conf and at the same setting"},
    };
    for (const auto &k : cases) {
        // Both cases write the same path, so each replaces the file of the one before.
        keldotest::WriteFile(acl, k.file);
        std::vector<std::string> args = {
            "--port", std::to_string(keldotest::FreePort()), "--bind", "127.0.0.1", "--aclfile", acl};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        servertest::ServerRun p(dir, args);
        EXPECT_EQ(p.exitCode(), 1) << p.out();
        EXPECT_NE(p.out().find(k.message), std::string::npos) << p.out();
    }
    // The third refusal: a configured file that does not exist is an error, unlike the empty one.
    std::filesystem::remove(acl);
    servertest::ServerRun p(
        dir, {"--port", std::to_string(keldotest::FreePort()), "--bind", "127.0.0.1", "--aclfile", acl});
    EXPECT_EQ(p.exitCode(), 1) << p.out();
    EXPECT_NE(p.out().find("Aborting Keldo startup because of ACL errors: Error loading ACLs, opening file"),
              std::string::npos)
        << p.out();
}

// CONFIG REWRITE writes the users as `user` lines that read back the same,
// quotes and the default user included.
TEST(AclRewrite, RewrittenUsersComeBackUnchanged) {
    keldotest::TempDir dir;
    int port = keldotest::FreePort();
    std::string conf = dir.file("keldo.conf");
    keldotest::WriteFile(conf, "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " + dir.path() + "\n");
    std::string before;
    {
        // The inner block ends the first server before the second one starts, as both use the same
        // configuration and port.
        servertest::ServerRun p(dir, {conf});
        ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
        ContextPtr c = keldotest::ConnectContext(port);
        // The quotes go into key patterns and a subcommand name, so each has to be escaped in the
        // configuration file.
        EXPECT_EQ(run(c, {"ACL", "SETUSER", "alice", "on", ">pw", "~a\"b", "~x'y", "-@all", "+config|g\"et"}),
                  "+OK");
        EXPECT_EQ(run(c, {"ACL", "SETUSER", "o\"brien", "off"}), "+OK");
        // Taken before the rewrite and kept outside the block, to compare with the list of the
        // second server.
        before = run(c, {"ACL", "LIST"});
        EXPECT_EQ(run(c, {"CONFIG", "REWRITE"}), "+OK");
        // SIGTERM asks for an orderly shutdown, which must end with status 0.
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.exitCode(), 0) << p.out();
    }
    // A directory of its own for the second run's output files.
    keldotest::TempDir rundir;
    servertest::ServerRun p(rundir, {conf});
    // On failure the rewritten file is printed too, since a user line that does not parse would
    // stop this start.
    ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out() << keldotest::ReadFile(conf);
    ContextPtr c = keldotest::ConnectContext(port);
    // The second server knows the users from the file alone, so equal lists show that nothing was
    // lost or altered.
    EXPECT_EQ(run(c, {"ACL", "LIST"}), before) << keldotest::ReadFile(conf);
    ContextPtr a = keldotest::ConnectContext(port);
    EXPECT_EQ(run(a, {"AUTH", "alice", "pw"}), "+OK");
    // The key matches alice's pattern, so the refusal is about the command: her one permission,
    // for config|g"et, did not turn into anything wider.
    EXPECT_EQ(run(a, {"GET", "a\"b"}),
              "-NOPERM this user has no permissions to run the 'get' command or its subcommand");
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exitCode(), 0) << p.out();
}

} // namespace
