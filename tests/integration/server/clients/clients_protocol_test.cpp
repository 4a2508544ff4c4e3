// The request protocol against a running server, byte for byte: the three
// request forms, ignored empty requests, QUIT, and every protocol limit with
// its error text and the close that follows.

#include <gtest/gtest.h>

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

namespace {

using keldotest::milliseconds;

class ClientsProtocolTest : public keldotest::ServerTest {};

TEST_F(ClientsProtocolTest, RequestFormsAndEmptyRequests) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    struct Case {
        const char *name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"inline CRLF", "PING\r\n", "+PONG\r\n"},
        {"inline LF", "PING\n", "+PONG\r\n"},
        {"multi-bulk", "*1\r\n$4\r\nPING\r\n", "+PONG\r\n"},
        {"inline quoted", "ECHO \"a b\\x41\"\r\n", "$4\r\na bA\r\n"},
        {"empty line", "\r\n", ""},
        {"bare LF", "\n", ""},
        {"zero count", "*0\r\n", ""},
        {"negative count", "*-1\r\n", ""},
        {"split request", "*2\r\n$4\r\nEC", ""},
        {"rest of split request", "HO\r\n$3\r\nabc\r\n", "$3\r\nabc\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(raw->Send(c.request));
        if (c.reply.empty())
            EXPECT_EQ(raw->ReadAvailable(milliseconds(150)), "");
        else
            EXPECT_TRUE(raw->Expect(c.reply));
    }
    // Pipelined forms are answered in order in one go.
    ASSERT_TRUE(raw->Send("PING\r\n\r\n*0\r\nPING\n*1\r\n$4\r\nPING\r\n"));
    EXPECT_TRUE(raw->Expect("+PONG\r\n+PONG\r\n+PONG\r\n"));
    ASSERT_TRUE(raw->Send("QUIT\r\nPING\r\n"));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
}

TEST_F(ClientsProtocolTest, BigArgumentsArriveWhole) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    for (size_t len : {size_t(32767), size_t(32768), size_t(100000), size_t(1000000)}) {
        SCOPED_TRACE(len);
        std::string payload(len, 'p');
        payload[0] = 'A';
        payload[len - 1] = 'Z';
        std::string req = "*2\r\n$4\r\nECHO\r\n$" + std::to_string(len) + "\r\n" + payload + "\r\n";
        // Two big arguments back to back, the second cut in two sends.
        ASSERT_TRUE(raw->Send(req + req.substr(0, req.size() / 2)));
        ASSERT_TRUE(raw->Send(req.substr(req.size() / 2)));
        std::string expect = "$" + std::to_string(len) + "\r\n" + payload + "\r\n";
        EXPECT_TRUE(raw->Expect(expect + expect));
    }
}

// Big arguments among small ones in one pipeline, the pipeline cut around
// every edge of the big bulks (their length lines, their first and last
// bytes, between CR and LF): the replies are the same whole ones in order.
TEST_F(ClientsProtocolTest, BigAndSmallArgumentsInOnePipelineCutAnywhere) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    auto req = [](std::initializer_list<std::string> args) {
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        return out;
    };
    std::string big1(32 * 1024, 'x'), big2(70000, 'y');
    big1.back() = '1';
    big2.front() = '2';
    std::string pipeline = req({"SET", "s", "v"}) + req({"SET", "big", big1}) + req({"GET", "s"}) +
                           req({"ECHO", big2}) + req({"STRLEN", "big"}) + req({"APPEND", "s", big2}) +
                           req({"PING"});
    std::string replies = "+OK\r\n+OK\r\n$1\r\nv\r\n$70000\r\n" + big2 + "\r\n:32768\r\n:70001\r\n+PONG\r\n";
    // Cut points: a few bytes either side of every edge of the big bulks.
    std::vector<size_t> edges;
    for (const std::string *big : {&big1, &big2}) {
        std::string header = "$" + std::to_string(big->size()) + "\r\n";
        size_t at = pipeline.find(header);
        for (size_t edge : {at, at + 3, at + header.size(), at + header.size() + big->size(),
                            at + header.size() + big->size() + 1})
            edges.push_back(edge);
    }
    for (size_t edge : edges) {
        for (int delta = -2; delta <= 2; delta++) {
            size_t cut = edge + delta;
            SCOPED_TRACE(cut);
            ASSERT_TRUE(raw->Send(pipeline.substr(0, cut)));
            usleep(5000);
            ASSERT_TRUE(raw->Send(pipeline.substr(cut)));
            std::string got;
            ASSERT_TRUE(raw->ReadExact(replies.size(), &got));
            EXPECT_TRUE(got == replies) << got.substr(0, 200);
            ASSERT_TRUE(raw->Send(req({"DEL", "s", "big"})));
            ASSERT_TRUE(raw->Expect(":2\r\n"));
        }
    }
}

// A request cut anywhere leaves the client's parse state as CLIENT LIST
// shows it: the arguments read so far (argv-mem) and the bytes kept
// (qbuf); a big bulk is kept alone at the start of the buffer. Once the
// rest arrives the request runs whole and the state is back to empty.
TEST_F(ClientsProtocolTest, PartialRequestStateInClientList) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto c = Connect();
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("CLIENT SETNAME part\r\n"));
    ASSERT_TRUE(raw->Expect("+OK\r\n"));
    auto fields = [&] {
        std::string list = keldotest::ReplyText(Cmd(c, "CLIENT LIST"));
        size_t at = list.find("name=part ");
        if (at == std::string::npos) return std::string("(no client)");
        size_t q = list.find(" qbuf=", at), a = list.find(" argv-mem=", at);
        size_t qe = list.find(' ', q + 1), ae = list.find(' ', a + 1);
        return list.substr(q + 1, qe - q - 1) + " " + list.substr(a + 1, ae - a - 1);
    };
    std::string big(40000, 'b');
    struct Case {
        const char *name;
        std::string sent;
        std::string state;
    } cases[] = {
        {"inside the count", "*", "qbuf=1 argv-mem=0"},
        {"after the count", "3\r\n$3\r\nSET\r", "qbuf=4 argv-mem=0"},
        {"after the name", "\n$2\r\nkk\r\n$", "qbuf=1 argv-mem=5"},
        {"inside a big length", "400", "qbuf=4 argv-mem=5"},
        {"inside a big bulk", "00\r\n" + big.substr(0, 1000), "qbuf=1000 argv-mem=5"},
        {"before the big bulk's CRLF", big.substr(1000), "qbuf=40000 argv-mem=5"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(raw->Send(k.sent));
        EXPECT_EQ(raw->ReadAvailable(milliseconds(100)), "");
        EXPECT_EQ(fields(), k.state);
    }
    ASSERT_TRUE(raw->Send("\r\n*2\r\n$6\r\nSTRLEN\r\n$2\r\nkk\r\n"));
    EXPECT_TRUE(raw->Expect("+OK\r\n:40000\r\n"));
    EXPECT_EQ(fields(), "qbuf=0 argv-mem=0");
}

// A client that only announces a big bulk makes the server reserve nothing
// like its size; the bytes that do arrive are kept.
TEST_F(ClientsProtocolTest, AnnouncedBigBulkReservesNothingUpFront) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto c = Connect();
    auto usedMemory = [&] {
        return keldotest::InfoField(keldotest::ReplyText(Cmd(c, "INFO memory")), "used_memory");
    };
    long long before = usedMemory();
    ASSERT_GT(before, 0);
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*2\r\n$4\r\nECHO\r\n$536870912\r\n" + std::string(100000, 'x')));
    EXPECT_EQ(raw->ReadAvailable(milliseconds(300)), "");
    long long after = usedMemory();
    EXPECT_LT(after - before, 16LL * 1024 * 1024) << before << " -> " << after;
    // The connection is still waiting for its bulk, not refused.
    ASSERT_TRUE(raw->Send(std::string(100000, 'y')));
    EXPECT_EQ(raw->ReadAvailable(milliseconds(100)), "");
}

struct LimitCase {
    const char *name;
    std::vector<std::string> config;
    std::string before;  // sent first; must get no reply
    std::string trigger; // then this
    std::string error;   // the exact error line, then EOF
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class ClientsLimitsTest : public keldotest::ServerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ClientsLimitsTest, ErrorThenClose) {
    const LimitCase &c = GetParam();
    std::vector<std::string> config = {"save \"\""};
    config.insert(config.end(), c.config.begin(), c.config.end());
    ASSERT_TRUE(StartServer(config));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    if (!c.before.empty()) {
        ASSERT_TRUE(raw->Send(c.before));
        EXPECT_EQ(raw->ReadAvailable(milliseconds(300)), "");
    }
    ASSERT_TRUE(raw->Send(c.trigger));
    EXPECT_TRUE(raw->Expect("-ERR Protocol error: " + c.error + "\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());

    // The server goes on serving others.
    auto other = Raw();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send("PING\r\n"));
    bool needs_auth = false;
    for (const std::string &line : c.config) needs_auth |= line.rfind("requirepass", 0) == 0;
    EXPECT_TRUE(other->Expect(needs_auth ? "-NOAUTH Authentication required.\r\n" : "+PONG\r\n"));
}

const LimitCase kLimits[] = {
    {"inline_too_big", {}, std::string(65536, 'a'), "a", "too big inline request"},
    {"mbulk_count_too_big", {}, "", "*1048577\r\n", "invalid multibulk length"},
    {"mbulk_count_not_a_number", {}, "", "*12x\r\n", "invalid multibulk length"},
    {"mbulk_count_string_too_long", {}, "*" + std::string(65535, '1'), "11", "too big mbulk count string"},
    {"expected_dollar", {}, "", "*1\r\nx3\r\nabc\r\n", "expected '$', got 'x'"},
    {"bulk_count_string_too_long",
     {},
     "*1\r\n$" + std::string(65535, '1'),
     "11",
     "too big bulk count string"},
    {"negative_bulk", {}, "", "*1\r\n$-1\r\n", "invalid bulk length"},
    {"bulk_over_max", {"proto-max-bulk-len 1048576"}, "", "*1\r\n$1048577\r\n", "invalid bulk length"},
    {"unbalanced_quotes", {}, "", "ECHO \"abc\r\n", "unbalanced quotes in request"},
    {"unauth_mbulk", {"requirepass secret"}, "", "*11\r\n", "unauthenticated multibulk length"},
};

INSTANTIATE_TEST_SUITE_P(Limits, ClientsLimitsTest, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<LimitCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(ClientsProtocolTest, UnauthenticatedLimits) {
    ASSERT_TRUE(StartServer({"save \"\"", "requirepass secret"}));
    // 10 arguments and a bulk of 16384 are allowed before AUTH.
    auto ok = Raw();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->Send("*10\r\n$16384\r\n"));
    EXPECT_EQ(ok->ReadAvailable(milliseconds(200)), "");
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*1\r\n$16385\r\n"));
    EXPECT_TRUE(raw->Expect("-ERR Protocol error: unauthenticated bulk length\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    // After AUTH the limits are lifted.
    auto authed = Raw();
    ASSERT_TRUE(authed);
    ASSERT_TRUE(authed->Send("AUTH secret\r\n"));
    EXPECT_TRUE(authed->Expect("+OK\r\n"));
    std::string big(20000, 'b');
    ASSERT_TRUE(authed->Send("*12\r\n$4\r\nPING\r\n$20000\r\n" + big + "\r\n"));
    EXPECT_EQ(authed->ReadAvailable(milliseconds(200)), "");
}

TEST_F(ClientsProtocolTest, MultiBulkCountAtTheLimitIsAccepted) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*1048576\r\n"));
    EXPECT_EQ(raw->ReadAvailable(milliseconds(300)), "");
    auto other = Raw();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send("PING\r\n"));
    EXPECT_TRUE(other->Expect("+PONG\r\n"));
}

TEST_F(ClientsProtocolTest, ProtocolErrorsAreLoggedAtVerboseLevel) {
    ASSERT_TRUE(StartServer({"save \"\"", "loglevel verbose"}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // 200 unparsed bytes, some of them not printable.
    std::string junk = "*1\r\n" + std::string("x\x01\x00", 3) + std::string(195, 'q') + "\r\n";
    ASSERT_TRUE(raw->Send(junk));
    EXPECT_TRUE(raw->Expect("-ERR Protocol error: expected '$', got 'x'\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    std::string log;
    keldotest::WaitForFileText(server().path("keldo.log"), "Protocol error (", keldotest::kWaitBound, &log);
    std::string want = "Protocol error (expected $ but got something else) from client: ";
    size_t at = log.find(want);
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    std::string excerpt = "Query buffer during protocol error: 'x.." + std::string(61, 'q') +
                          "' (... more 72 bytes ...) '" + std::string(62, 'q') + "..'";
    EXPECT_NE(line.find(excerpt), std::string::npos) << line;
}

} // namespace
