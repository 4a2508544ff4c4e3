// The read and write paths against a running server, byte for byte: large
// requests and replies cut at awkward boundaries on the way in and on the
// way out, output that does not fit the socket, and the query buffer of a
// client that stopped sending shrinking back.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::milliseconds;

class ClientsIoTest : public keldotest::ServerTest {};

// Bytes that differ at every position and between values, so a byte
// dropped, repeated or moved shows.
std::string pattern(size_t len, char seed) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++) s[i] = (char)('a' + (seed + i * 7 + i / 251) % 26);
    return s;
}

std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

std::string request(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += bulk(a);
    return out;
}

// Sends bytes in pieces of the given sizes (cycled), pausing after each so
// that the server's reads end where the pieces do.
::testing::AssertionResult sendInPieces(keldotest::RawConnection &raw, const std::string &bytes,
                                        const std::vector<size_t> &pieces) {
    size_t pos = 0, k = 0;
    while (pos < bytes.size()) {
        size_t n = std::min(pieces[k++ % pieces.size()], bytes.size() - pos);
        ::testing::AssertionResult sent = raw.Send(bytes.substr(pos, n));
        if (!sent) return sent;
        pos += n;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return ::testing::AssertionSuccess();
}

// Reads the expected bytes in pieces of odd sizes and compares them all,
// reporting the first position that differs.
::testing::AssertionResult expectInPieces(keldotest::RawConnection &raw, const std::string &expected) {
    static const size_t kPieces[] = {1, 5, 4093, 16383, 3, 16385, 65537, 2};
    std::string got;
    size_t k = 0;
    while (got.size() < expected.size()) {
        std::string part;
        size_t n = std::min(kPieces[k++ % 8], expected.size() - got.size());
        ::testing::AssertionResult read = raw.ReadExact(n, &part, milliseconds(10000));
        if (!read) return read << " after " << got.size() << " of " << expected.size() << " bytes";
        got += part;
    }
    if (got == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (got[at] == expected[at]) at++;
    return ::testing::AssertionFailure() << "replies differ at byte " << at << " of " << expected.size();
}

// Requests of 64 KB and around the 16 KB boundaries, cut at sizes that
// split headers, bulks and CRLFs, then replies of 16 KB around the static
// buffer's size mixed with small ones: every byte comes back in order.
TEST_F(ClientsIoTest, SplitRequestsAndRepliesAreByteExact) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);

    const size_t sizes[] = {65536, 16384, 16383, 16385, 1, 65535, 32768, 16384 - 5};
    std::string requests, replies;
    std::vector<std::string> values;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        values.push_back(pattern(sizes[i], (char)i));
        requests += request({"SET", "k" + std::to_string(i), values.back()});
        replies += "+OK\r\n";
    }
    // Every value back, each GET between small replies so that replies
    // start and end at every offset of the static buffer and the blocks.
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < values.size(); i++) {
            requests += request({"GET", "k" + std::to_string(i)});
            replies += bulk(values[i]);
            requests += request({"ECHO", pattern(i * 3 + round, 'z')});
            replies += bulk(pattern(i * 3 + round, 'z'));
        }
        requests += "PING\r\n";
        replies += "+PONG\r\n";
    }
    ASSERT_TRUE(sendInPieces(*raw, requests, {1, 2, 16383, 7, 65537, 4093, 16385, 3, 65535}));
    EXPECT_TRUE(expectInPieces(*raw, replies));

    // Far more output than the socket takes at once, requested in one go
    // and read only once the server holds what did not fit (its write
    // handler is installed): the rest goes out as the client reads.
    int one_block = 65536;
    ASSERT_EQ(setsockopt(raw->fd(), SOL_SOCKET, SO_RCVBUF, &one_block, sizeof(one_block)), 0);
    std::string burst, expected;
    for (int i = 0; i < 600; i++) {
        size_t k = (size_t)i % values.size();
        burst += request({"GET", "k" + std::to_string(k)});
        expected += bulk(values[k]);
        if (i % 7 == 0) {
            burst += request({"PING"});
            expected += "+PONG\r\n";
        }
    }
    ASSERT_TRUE(raw->Send(request({"CLIENT", "ID"})));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    std::string id = line.substr(1, line.size() - 3);
    ASSERT_TRUE(raw->Send(burst));
    auto other = Connect();
    ASSERT_TRUE(other);
    std::string info;
    keldotest::WaitUntil(
        [&] {
            info = keldotest::ReplyText(Cmd(other, "CLIENT LIST ID %s", id.c_str()));
            return info.find(" qbuf=0 ") != std::string::npos &&
                   info.find(" events=rw ") != std::string::npos;
        },
        keldotest::kWaitBound, milliseconds(20));
    EXPECT_NE(info.find(" events=rw "), std::string::npos) << info;
    EXPECT_TRUE(expectInPieces(*raw, expected));
    EXPECT_EQ(raw->ReadAvailable(milliseconds(100)), "");
}

// Length and integer headers at every digit-count boundary, on both sides of
// the shared headers and of the inline formatting's range, negative and
// extreme integers included: the digits are exact in one pipelined batch.
TEST_F(ClientsIoTest, ReplyHeadersAreExactAtEveryDigitBoundary) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);

    std::string requests, replies;
    const size_t lengths[] = {0,   1,    9,    10,    31,    32,     33,     99,     100,
                              999, 1000, 9999, 10000, 99999, 100000, 999999, 1000000};
    for (size_t len : lengths) {
        std::string value = pattern(len, (char)len);
        requests += request({"SET", "v", value}) + request({"GET", "v"});
        replies += "+OK\r\n" + bulk(value);
    }
    const long long integers[] = {0,
                                  7,
                                  10,
                                  99,
                                  100,
                                  9999,
                                  10000,
                                  99999999,
                                  100000000,
                                  4294967295LL,
                                  4294967296LL,
                                  -1,
                                  -10,
                                  -100000000,
                                  9223372036854775807LL,
                                  -9223372036854775807LL - 1};
    for (long long n : integers) {
        requests += request({"SET", "n", std::to_string(n)}) + request({"INCRBY", "n", "0"});
        replies += "+OK\r\n:" + std::to_string(n) + "\r\n";
    }
    // Array headers past the shared ones.
    for (int count : {31, 32, 100, 1000}) {
        std::vector<std::string> push = {"RPUSH", "l" + std::to_string(count)};
        std::string elements;
        for (int i = 0; i < count; i++) {
            push.push_back(std::to_string(i));
            elements += bulk(std::to_string(i));
        }
        requests += request(push) + request({"LRANGE", push[1], "0", "-1"});
        replies += ":" + std::to_string(count) + "\r\n*" + std::to_string(count) + "\r\n" + elements;
    }
    ASSERT_TRUE(raw->Send(requests, milliseconds(10000)));
    EXPECT_TRUE(expectInPieces(*raw, replies));
    EXPECT_EQ(raw->ReadAvailable(milliseconds(100)), "");
}

// Over a keyspace big enough for the keys of pipelined requests to be
// prefetched, batches of every shape are answered as before: several keys,
// missing keys, one-argument and inline requests, a request cut in two,
// a key deleted and read again within the batch.
TEST_F(ClientsIoTest, PipelinedBatchesOverABigKeyspace) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    const int kKeys = 70000;
    std::string fill, oks;
    for (int i = 0; i < kKeys; i++) {
        fill += request({"SET", "k:" + std::to_string(i), "v" + std::to_string(i)});
        oks += "+OK\r\n";
    }
    ASSERT_TRUE(raw->Send(fill));
    ASSERT_TRUE(raw->Expect(oks, milliseconds(60000)));

    std::string batch, replies;
    for (int i = 0; i < 40; i++) {
        int k = (i * 7919) % kKeys;
        batch += request({"GET", "k:" + std::to_string(k)});
        replies += bulk("v" + std::to_string(k));
    }
    batch += request({"GET", "missing"}) + request({"PING"}) + "GET k:5\r\n";
    replies += "$-1\r\n+PONG\r\n" + bulk("v5");
    std::vector<std::string> mget = {"MGET"};
    std::string mget_reply = "*40\r\n";
    for (int i = 0; i < 39; i++) {
        mget.push_back("k:" + std::to_string(i * 13));
        mget_reply += bulk("v" + std::to_string(i * 13));
    }
    mget.push_back("nope");
    mget_reply += "$-1\r\n";
    batch += request(mget) + request({"DEL", "k:9"}) + request({"GET", "k:9"}) +
             request({"SET", "k:9", "w"}) + request({"GET", "k:9"});
    replies += mget_reply + ":1\r\n$-1\r\n+OK\r\n$1\r\nw\r\n";
    std::string cut = request({"GET", "k:69999"});
    batch += cut.substr(0, cut.size() - 4);
    replies += bulk("v69999");
    ASSERT_TRUE(raw->Send(batch));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(raw->Send(cut.substr(cut.size() - 4) + request({"GET", "k:1"}) + request({"GET", "k:2"})));
    replies += bulk("v1") + bulk("v2");
    EXPECT_TRUE(expectInPieces(*raw, replies));
}

// A few hundred keys of large values make a data set that does not sit in
// the CPU caches, so pipelined batches with writes of large values take the
// prefetching path too: reads of raw, embedded and integer values, values
// replaced, grown, deleted and read again within the batch, and a key given
// a value of another type.
TEST_F(ClientsIoTest, PipelinedBatchesOverLargeValues) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    const int kKeys = 300;
    std::vector<std::string> values(kKeys);
    std::string fill, oks;
    for (int i = 0; i < kKeys; i++) {
        values[i] = i % 10 == 3   ? std::to_string(i * 1000)
                    : i % 10 == 7 ? "short" + std::to_string(i)
                                  : pattern(2000 + i * 13, (char)i);
        fill += request({"SET", "big:" + std::to_string(i), values[i]});
        oks += "+OK\r\n";
    }
    ASSERT_TRUE(raw->Send(fill));
    ASSERT_TRUE(raw->Expect(oks, milliseconds(20000)));
    // The data set's size is taken into account from the next cron run on.
    std::this_thread::sleep_for(milliseconds(300));

    std::string batch, replies;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kKeys; i += 1 + round) {
            std::string key = "big:" + std::to_string(i);
            if (i % 3 == round) {
                // Batches that start with a write of a large value take the
                // prefetching path.
                values[i] = pattern(1000 + i * 7 + round * 300, (char)(i * 3 + round));
                batch += request({"SET", key, values[i]});
                replies += "+OK\r\n";
            }
            batch += request({"GET", key});
            replies += bulk(values[i]);
            if (i % 11 == 5) {
                values[i] = pattern(1500 + round * 700, (char)(i + round));
                batch += request({"SET", key, values[i]}) + request({"GET", key});
                replies += "+OK\r\n" + bulk(values[i]);
            } else if (i % 17 == 4) {
                batch += request({"APPEND", key, "tail"}) + request({"STRLEN", key});
                values[i] += "tail";
                replies += ":" + std::to_string(values[i].size()) +
                           "\r\n:" + std::to_string(values[i].size()) + "\r\n";
            }
        }
    }
    batch += request({"DEL", "big:1"}) + request({"GET", "big:1"}) + request({"RPUSH", "big:1", "x"}) +
             request({"GET", "big:1"}) + request({"GET", "big:2"});
    replies += ":1\r\n$-1\r\n:1\r\n-WRONGTYPE Operation against a key holding the wrong kind of value\r\n" +
               bulk(values[2]);
    ASSERT_TRUE(sendInPieces(*raw, batch, {70000, 4099, 123457}));
    EXPECT_TRUE(expectInPieces(*raw, replies));
}

// Capacity (qbuf + qbuf-free) of the query buffer of one client, from the
// CLIENT LIST line of that client; -1 when the line cannot be read.
long queryBufferCapacity(const std::string &line) {
    auto field = [&](const std::string &name) -> long {
        size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) return -1;
        return std::stol(line.substr(at + name.size() + 2));
    };
    long qbuf = field("qbuf"), free = field("qbuf-free");
    return qbuf < 0 || free < 0 ? -1 : qbuf + free;
}

// A client that sent a large pipelined batch had its reads grow to take
// the batch in big pieces; once it stops sending, the client cron gives the
// room back.
TEST_F(ClientsIoTest, IdleClientQueryBufferShrinksBack) {
    ASSERT_TRUE(StartServer({"save \"\"", "hz 10"}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("CLIENT ID\r\n"));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    ASSERT_EQ(line[0], ':');
    std::string id = line.substr(1, line.size() - 3);

    std::string batch, expected;
    for (int i = 0; i < 300; i++) {
        batch += request({"SET", "key" + std::to_string(i), pattern(1000, (char)i)});
        expected += "+OK\r\n";
    }
    batch += request({"CLIENT", "LIST", "ID", id});
    ASSERT_TRUE(raw->Send(batch));
    ASSERT_TRUE(raw->Expect(expected, milliseconds(10000)));
    ASSERT_TRUE(raw->ReadLine(&line)); // the bulk header
    ASSERT_TRUE(raw->ReadLine(&line)); // the client's own line
    EXPECT_GE(queryBufferCapacity(line), 65536) << line;

    auto other = Connect();
    ASSERT_TRUE(other);
    long capacity = -1;
    keldotest::WaitUntil(
        [&] {
            capacity = queryBufferCapacity(keldotest::ReplyText(Cmd(other, "CLIENT LIST ID %s", id.c_str())));
            return capacity >= 0 && capacity < 1024;
        },
        keldotest::kWaitBound, milliseconds(100));
    EXPECT_GE(capacity, 0);
    EXPECT_LT(capacity, 1024);

    // The client is served as before.
    ASSERT_TRUE(raw->Send(request({"GET", "key7"})));
    EXPECT_TRUE(raw->Expect(bulk(pattern(1000, (char)7))));
}

// Input piling up unparsed behind a blocked command is read at a cost in
// proportion to its size: 40 MB cost the server about four times the CPU
// time of 10 MB, both measured in this run (the buffer grows
// geometrically, where one reallocation per read copied the whole buffer
// each time: sixteen times the cost, and minutes for the 40 MB on the ASan
// build). The server answers others meanwhile, and every request runs once
// the client is served.
TEST_F(ClientsIoTest, InputPilingUpBehindABlockedCommandIsReadInLinearTime) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto other = Connect();
    ASSERT_TRUE(other);
    const std::string value = pattern(1000, 'p');
    int keys = 0;
    // Piles `bytes` of requests behind a BLPOP on a connection of its own;
    // the server's CPU seconds until it had read them all.
    auto pile = [&](size_t bytes, const std::string &name) -> double {
        auto raw = Raw();
        if (!raw) return -1;
        EXPECT_TRUE(raw->Send(request({"CLIENT", "SETNAME", name}) + request({"BLPOP", name, "0"})));
        EXPECT_TRUE(raw->Expect("+OK\r\n"));
        std::string batch = request({"CLIENT", "REPLY", "OFF"});
        int first = keys;
        while (batch.size() < bytes) batch += request({"SET", "key:" + std::to_string(keys++), value});
        batch += request({"CLIENT", "REPLY", "ON"}) + request({"DBSIZE"});

        double before = keldotest::CpuSeconds(server().pid());
        EXPECT_TRUE(raw->Send(batch, keldotest::kBulkTimeout));
        long qbuf = -1;
        EXPECT_TRUE(keldotest::WaitUntil(
            [&] {
                std::string list = keldotest::ReplyText(Cmd(other, "CLIENT LIST"));
                size_t at = list.find("name=" + name + " ");
                size_t q = list.find(" qbuf=", at);
                if (at != std::string::npos && q != std::string::npos) qbuf = std::stol(list.substr(q + 6));
                return qbuf >= (long)batch.size();
            },
            keldotest::kBulkTimeout, milliseconds(50)));
        EXPECT_EQ(qbuf, (long)batch.size());
        double cost = keldotest::CpuSeconds(server().pid()) - before;

        EXPECT_EQ(keldotest::Show(Cmd(other, "LPUSH %s x", name.c_str()).get()), ":1");
        EXPECT_TRUE(raw->Expect(request({name, "x"}) + "+OK\r\n:" + std::to_string(keys) + "\r\n",
                                keldotest::kBulkTimeout));
        EXPECT_EQ(keldotest::Show(Cmd(other, "GET key:%d", first).get()), "\"" + value + "\"");
        EXPECT_EQ(keldotest::Show(Cmd(other, "GET key:%d", keys - 1).get()), "\"" + value + "\"");
        return cost;
    };
    double small = pile(10u << 20, "small");
    double large = pile(40u << 20, "large");
    EXPECT_GT(small, 0);
    EXPECT_LT(large, 8 * small) << "CPU seconds: " << small << " for 10 MB, " << large << " for 40 MB";
}

// Arguments of the same length at the same positions, request after
// request: what a command kept (stored values, queued commands, watched
// keys, keys a client blocks on) stays as it was sent, and a stored value
// reads and measures as any other. Run once request by request and once as
// one pipelined batch.
TEST_F(ClientsIoTest, SameLengthArgumentsNeverChangeWhatWasKept) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    struct Step {
        std::vector<std::string> args;
        std::string reply;
    };
    const std::vector<Step> steps = {
        {{"SET", "k1", "aaa"}, "+OK\r\n"},
        {{"SET", "k2", "bbb"}, "+OK\r\n"},
        {{"SET", "n1", "123"}, "+OK\r\n"},
        {{"SET", "n2", "xyz"}, "+OK\r\n"},
        {{"GET", "k1"}, "$3\r\naaa\r\n"},
        {{"GET", "k2"}, "$3\r\nbbb\r\n"},
        {{"GET", "n1"}, "$3\r\n123\r\n"},
        {{"GET", "n2"}, "$3\r\nxyz\r\n"},
        {{"OBJECT", "ENCODING", "k2"}, "$6\r\nembstr\r\n"},
        {{"RPUSH", "l1", "ccc"}, ":1\r\n"},
        {{"RPUSH", "l1", "ddd"}, ":2\r\n"},
        {{"HSET", "h1", "f1", "eee"}, ":1\r\n"},
        {{"HSET", "h1", "f2", "fff"}, ":1\r\n"},
        {{"SADD", "s1", "ggg"}, ":1\r\n"},
        {{"SADD", "s1", "hhh"}, ":1\r\n"},
        {{"MULTI"}, "+OK\r\n"},
        {{"SET", "m1", "iii"}, "+QUEUED\r\n"},
        {{"SET", "m2", "jjj"}, "+QUEUED\r\n"},
        {{"GET", "m1"}, "+QUEUED\r\n"},
        {{"EXEC"}, "*3\r\n+OK\r\n+OK\r\n$3\r\niii\r\n"},
        {{"GET", "m2"}, "$3\r\njjj\r\n"},
        {{"LRANGE", "l1", "0", "-1"}, "*2\r\n$3\r\nccc\r\n$3\r\nddd\r\n"},
        {{"HGET", "h1", "f1"}, "$3\r\neee\r\n"},
        {{"SISMEMBER", "s1", "ggg"}, ":1\r\n"},
        {{"SET", "k10", "a"}, "+OK\r\n"},
        {{"GET", "k1"}, "$3\r\naaa\r\n"},
        {{"GET", "k10"}, "$1\r\na\r\n"},
    };
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one by one");
        auto raw = Raw();
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(request({"FLUSHALL"})));
        ASSERT_TRUE(raw->Expect("+OK\r\n"));
        std::string batch, replies;
        for (const Step &step : steps) {
            if (!pipelined) {
                ASSERT_TRUE(raw->Send(request(step.args)));
                ASSERT_TRUE(raw->Expect(step.reply)) << step.args[0] << " " << step.args[1];
            }
            batch += request(step.args);
            replies += step.reply;
        }
        if (pipelined) {
            ASSERT_TRUE(raw->Send(batch));
            EXPECT_TRUE(expectInPieces(*raw, replies));
        }
        auto c = Connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(keldotest::ReplyText(Cmd(c, "MEMORY USAGE k1")),
                  keldotest::ReplyText(Cmd(c, "MEMORY USAGE k2")));
    }

    // A watched key and a key a client blocks on are kept by their commands.
    auto raw = Raw(), other = Raw();
    ASSERT_TRUE(raw && other);
    ASSERT_TRUE(raw->Send(request({"WATCH", "wa"}) + request({"GET", "wb"})));
    ASSERT_TRUE(raw->Expect("+OK\r\n$-1\r\n"));
    ASSERT_TRUE(other->Send(request({"SET", "wa", "1"})));
    ASSERT_TRUE(other->Expect("+OK\r\n"));
    ASSERT_TRUE(raw->Send(request({"MULTI"}) + request({"GET", "wb"}) + request({"EXEC"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n+QUEUED\r\n*-1\r\n"));

    ASSERT_TRUE(raw->Send(request({"BLPOP", "qa", "0"})));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(
        other->Send(request({"GET", "qb"}) + request({"RPUSH", "qb", "x"}) + request({"RPUSH", "qa", "y"})));
    ASSERT_TRUE(other->Expect("$-1\r\n:1\r\n:1\r\n"));
    EXPECT_TRUE(raw->Expect("*2\r\n$2\r\nqa\r\n$1\r\ny\r\n"));
    ASSERT_TRUE(raw->Send(request({"LPOP", "qb"})));
    EXPECT_TRUE(raw->Expect("$1\r\nx\r\n"));
}

} // namespace
