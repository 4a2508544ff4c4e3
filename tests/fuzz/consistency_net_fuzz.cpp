// Checks that every copy of the data set holds exactly what the master holds.
// A master with the append-only file on and a replica of it receive a random
// mix of valid writes over every type (plain, in MULTI/EXEC, inside scripts,
// blocking pops served by a push), with small key and member spaces so that
// the commands collide. After each round the master's keys are compared with:
// the replica (after WAIT), the master after DEBUG LOADAOF, after
// BGREWRITEAOF and DEBUG LOADAOF, after DEBUG RELOAD, and after a restart
// from its files. Each key is compared by DEBUG DIGEST-VALUE, its expire time
// (absolute, within a small tolerance) and, for streams, the consumer groups,
// consumers and pending entries. A difference names the keys and the
// commands of the round that touched them (the whole round is in
// commands.log in the kept directory).
// Campaigns: with and without a KSF preamble in the AOF, with small encoding
// limits (every encoding change, compressed lists), with TTLs of seconds and
// times in the past (each round waits for them and looks every key up on the
// master first), and streams alone with the replica compared after every
// command. On a difference the servers' directories are kept.
// Not part of the test suite: built with -DKELDO_FUZZ=ON, run by hand (at
// most three at once: each runs two servers).
//
//   FUZZ_SECONDS=180 FUZZ_SEED=7 build/asan/consistency_net_fuzz [--gtest_filter=*.Preamble]
//   FUZZ_STATS=1 ... prints the replies per command and the first errors
//
// Relative RESTORE TTLs are replayed relative to the load time by design, so
// the driver restores with no TTL or an absolute one.

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_random.h"
#include "support/fixture.h"

namespace {

using namespace fuzz;
using keldotest::ContextPtr;
using keldotest::ReplyPtr;
using Argv = std::vector<std::string>;

// The databases written: numbers of two digits are named differently in the
// replication stream and the AOF.
constexpr int kDbNumbers[] = {0, 1, 2, 11};
// The element count is taken from the array, so a database added to the list is drawn by Db() and
// visited by Take() and ExpireShortTtls() without further changes. Numbers must stay below the
// "databases 16" that both servers are configured with.
constexpr int kDbs = sizeof(kDbNumbers) / sizeof(kDbNumbers[0]);
std::string Db() { return std::to_string(kDbNumbers[Below(kDbs)]); }

// Wall-clock time in milliseconds, not a steady clock, because the results become Unix times in
// EXPIREAT, PXAT and the like and are compared with such times in snapshots. The cast comes before
// the multiplication so that the product is computed in 64 bits.
long long NowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The list must not be empty, since an element is drawn by index. Elements are C strings, so a
// text with a zero byte inside would be cut there; binary values come from Bytes() instead.
std::string Pick(std::initializer_list<const char *> l) { return *(l.begin() + Below(l.size())); }
std::string N(size_t n) { return std::to_string(Below(n)); }

// ---- values ----

// Integers at the edges of the compact integer encodings.
std::string WideInt() {
    // The pairs sit on both sides of the signed 8, 16, 24 and 32 bit limits, for example 32767
    // fits in 16 bits and 32768 does not. A set or list that gets both must widen its encoding
    // without changing the value.
    return Pick({"12",
                 "13",
                 "127",
                 "-128",
                 "128",
                 "32767",
                 "-32768",
                 "32768",
                 "-32769",
                 "8388607",
                 "-8388608",
                 "8388608",
                 "-8388609",
                 "2147483647",
                 "-2147483648",
                 "2147483648",
                 "-2147483649",
                 "9223372036854775807",
                 "-9223372036854775808",
                 "4294967296"});
}

// Texts close to numbers, which must keep every byte in every encoding.
std::string NearNumber() {
    // If "007" or "+1" were stored as an integer it would come back as "7" or "1". The list also
    // holds numbers just outside the signed 64-bit range, such as 9223372036854775808, where a
    // parser that wraps or saturates would change the text.
    return Pick({"-0",
                 "007",
                 "+1",
                 " 1",
                 "1 ",
                 "1.0",
                 "0.10",
                 "9223372036854775808",
                 "-9223372036854775808",
                 "-9223372036854775809",
                 "18446744073709551615",
                 "0x10",
                 "1e3",
                 "-",
                 "00",
                 "2147483648",
                 "-2147483649",
                 "4294967296",
                 "32767",
                 "-32768",
                 "12345678901234567890"});
}

// About one value in ten is a near-number and one in eleven an edge integer. The default branch
// has just 24 results (a to f followed by 0 to 3), so that LREM, LPOS and LINSERT have a fair
// chance of naming an element that is really in the list.
std::string Value() {
    if (Below(10) == 0) return NearNumber();
    if (Below(10) == 0) return WideInt();
    switch (Below(12)) {
        case 0: return std::to_string((long long)Below(2000) - 1000);
        case 1: return std::to_string(Below(5));
        case 2: return "";
        case 3: return std::string(70 + Below(200), (char)('a' + Below(26)));
        case 4: return Bytes(1 + Below(6));
        case 5: return "9223372036854775807";
        case 6: return "3.25";
        default: return std::string(1, (char)('a' + Below(6))) + N(4);
    }
}

// With the default space the usual names are m0 to m7, so adds and removes keep meeting the same
// members. The long members have 70 to 119 bytes, well over the 8-byte value limits of the
// small-encoding campaigns, and force a conversion by size and not by count.
std::string Member(size_t space = 8) {
    if (Below(5) == 0) return std::to_string(Below(space)); // integers for intsets
    if (Below(15) == 0) return NearNumber();
    if (Below(30) == 0) return std::string(70 + Below(50), (char)('m' + Below(4)));
    return "m" + N(space);
}

// The fixed scores cover infinities, the smallest positive double, negative zero and numbers that
// need all their digits. A copy that writes a score with too few digits, such as 3 for
// 3.0000000000000004, then shows up as a different digest.
std::string Score() {
    switch (Below(14)) {
        case 0: return "inf";
        case 1: return "-inf";
        case 2: return "0.1";
        case 3: return "3.0000000000000004";
        case 4: return "1e308";
        case 5: return "5e-324";
        case 6: return "-0";
        case 7: {
            char buf[64];
            // The random 64 bits are read as a signed integer and divided by 1 to 1000000, which
            // gives scores of both signs and many magnitudes. 17 significant digits are enough to
            // read the same double back.
            double d = (double)(int64_t)Next() / (double)(1 + Below(1000000));
            snprintf(buf, sizeof(buf), "%.17g", d);
            return buf;
        }
        case 8: return "123456789012345678";
        default: return std::to_string((long long)Below(40) - 20);
    }
}

std::string Float() {
    switch (Below(6)) {
        case 0: return "0.1";
        case 1: return "-1.5";
        case 2: return "1e10";
        case 3: return "3.0000000000000004";
        case 4: return "5.0e3";
        default: return std::to_string((long long)Below(20) - 10);
    }
}

// Times are hours ahead, so that no key expires on one copy and not yet on
// another; the short-TTL campaign also uses times of a few seconds (every
// round then waits for them to pass) and times in the past.
bool g_short = false;
// True for about a third of the calls, and then only in the short-TTL campaign. The four time
// functions below call it once each, so a single round mixes keys that expire at once with keys
// that outlive the run.
bool Short() { return g_short && Below(3) == 0; }
// Short values are 1 or 2 seconds, long ones start at one hour. The short limits here and in the
// next three functions must stay under the sleep in ExpireShortTtls(), or a key could expire
// between the snapshots of two copies.
std::string LongTtlSec() { return std::to_string(Short() ? 1 + Below(2) : 3600 + Below(86400)); }
std::string LongTtlMs() { return std::to_string(Short() ? 1 + Below(2500) : 3600000 + Below(86400000)); }
std::string FutureSec() {
    // Gives a time from 3 seconds ago to 2 seconds ahead: the draw of 0 to 5 is shifted by -3. The
    // draw is cast to signed first so that the subtraction can go below zero.
    if (Short()) return std::to_string(NowMs() / 1000 + (long long)Below(6) - 3);
    return std::to_string(NowMs() / 1000 + 3600 + (long long)Below(86400));
}
std::string FutureMs() {
    if (Short()) return std::to_string(NowMs() + (long long)Below(5000) - 2500);
    return std::to_string(NowMs() + 3600000 + (long long)Below(86400000));
}

// ---- keys ----

std::string StrKey() {
    // Key names that look like numbers must keep their bytes too.
    if (Below(10) == 0) return Pick({"12", "007", "-1", "1e3", "9223372036854775807", "-0"});
    // Four keys per family are few enough that commands of one round keep hitting the same ones.
    // The first letter marks the family, and Sibling() relies on it to find another key of the
    // same kind.
    return "s" + N(4);
}
// Strings that only counters write.
std::string NumKey() { return "n" + N(3); }
std::string ListKey() { return "l" + N(4); }
std::string SetKey() { return "S" + N(4); }
std::string ZKey() { return "z" + N(4); }
std::string HashKey() { return "h" + N(4); }
std::string StreamKey() { return "x" + N(3); }
std::string HllKey() { return "p" + N(3); }
std::string GeoKey() { return "g" + N(3); }
// Sorted sets whose members all have score 0, for lexical ranges.
std::string LexKey() { return "y" + N(3); }
// Counter keys (n) and lexical keys (y) are left out. As a target of RENAME, COPY or RESTORE this
// may put one type under another family's name; later commands on that name then get a type error,
// which Send() counts but does not treat as a failure.
std::string AnyKey() {
    switch (Below(8)) {
        case 0: return StrKey();
        case 1: return ListKey();
        case 2: return SetKey();
        case 3: return ZKey();
        case 4: return HashKey();
        case 5: return StreamKey();
        case 6: return HllKey();
        default: return GeoKey();
    }
}
// A key of the same family (for stores, renames and copies).
std::string Sibling(const std::string &k) { return k.substr(0, 1) + N(4); }

// ---- commands per family ----

Argv StringCmd() {
    // Most commands use this one key. The counter commands go to the n keys two times in three,
    // because the s keys often hold text that cannot be incremented and most of the calls would
    // end in errors.
    std::string k = StrKey();
    switch (Below(16)) {
        case 0: {
            Argv a = {"SET", k, Value()};
            // Values 0 to 3 give one of the four ways to set an expire time, relative or absolute,
            // 4 keeps the old one, and 5 and 6 add nothing, so a plain SET also gets to clear an
            // earlier expire time.
            switch (Below(7)) {
                case 0: a.insert(a.end(), {"EX", LongTtlSec()}); break;
                case 1: a.insert(a.end(), {"PX", LongTtlMs()}); break;
                case 2: a.insert(a.end(), {"EXAT", FutureSec()}); break;
                case 3: a.insert(a.end(), {"PXAT", FutureMs()}); break;
                case 4: a.push_back("KEEPTTL"); break;
                default: break;
            }
            if (Below(4) == 0) a.push_back(Pick({"NX", "XX"}));
            if (Below(4) == 0) a.push_back("GET");
            return a;
        }
        // Below(n) is nonzero most of the time, so the first choice is the common one: nine
        // offsets in ten are under 40, the tenth may reach 2999 and pads the string with zero
        // bytes. The same pattern picks rare large sizes throughout the generators.
        case 1: return {"SETRANGE", k, N(Below(10) ? 40 : 3000), Value()};
        case 2: return {"APPEND", k, Value()};
        case 3: return {"INCRBYFLOAT", Below(3) ? NumKey() : k, Float()};
        case 4: {
            Argv a = {"GETEX", k};
            switch (Below(6)) {
                case 0: a.insert(a.end(), {"EX", LongTtlSec()}); break;
                case 1: a.insert(a.end(), {"PX", LongTtlMs()}); break;
                case 2: a.insert(a.end(), {"EXAT", FutureSec()}); break;
                case 3: a.insert(a.end(), {"PXAT", FutureMs()}); break;
                case 4: a.push_back("PERSIST"); break;
                default: break;
            }
            return a;
        }
        case 5: return {"GETDEL", k};
        case 6: return {"SETBIT", k, N(Below(8) ? 200 : 20000), N(2)};
        case 7: {
            Argv a = {"BITFIELD", k};
            size_t n = 1 + Below(3);
            for (size_t j = 0; j < n; j++) {
                // OVERFLOW applies to the operations that follow it in the same command, so one
                // BITFIELD may mix several modes. With FAIL an operation may change nothing while
                // its neighbours do.
                if (Below(3) == 0) a.insert(a.end(), {"OVERFLOW", Pick({"WRAP", "SAT", "FAIL"})});
                std::string type = Pick({"i", "u"}) + std::to_string(1 + Below(Below(2) ? 63 : 16));
                // Signed fields may be up to 64 bits wide but unsigned ones only up to 63, so an
                // unsigned type has its width drawn again from 1 to 63.
                if (type == "u63" || type[0] == 'u') type = "u" + std::to_string(1 + Below(63));
                // An offset with # counts in units of the field's width: "#3" with u8 starts at
                // bit 24. Without it the number is the bit itself, so fields may overlap and
                // straddle bytes.
                std::string off = Below(3) ? N(100) : "#" + N(8);
                switch (Below(3)) {
                    case 0:
                        a.insert(a.end(), {"SET", type, off, std::to_string((long long)Below(1000) - 500)});
                        break;
                    case 1:
                        a.insert(a.end(),
                                 {"INCRBY", type, off, std::to_string((long long)Below(1000) - 500)});
                        break;
                    default: a.insert(a.end(), {"GET", type, off}); break;
                }
            }
            return a;
        }
        case 8: {
            std::string op = Pick({"AND", "OR", "XOR", "NOT"});
            Argv a = {"BITOP", op, StrKey(), StrKey()};
            // NOT takes exactly one source key, which the list above already holds after the
            // destination; the other operations get a second source.
            if (op != "NOT") a.push_back(StrKey());
            return a;
        }
        case 9: return {"INCRBY", Below(3) ? NumKey() : k, std::to_string((long long)Below(200) - 100)};
        case 10: return {"SETEX", k, LongTtlSec(), Value()};
        case 11: return {"PSETEX", k, LongTtlMs(), Value()};
        case 12: return {"MSET", k, Value(), StrKey(), Value()};
        case 13: return {"SETNX", k, Value()};
        case 14: return {"GETSET", k, Value()};
        default: return {"DECR", Below(3) ? NumKey() : k};
    }
}

Argv ListCmd() {
    std::string k = ListKey();
    switch (Below(15)) {
        case 0:
        case 1: {
            Argv a = {Pick({"LPUSH", "RPUSH", "LPUSHX", "RPUSHX"}), k};
            // Usually 1 to 4 elements, one time in ten up to 150, so that a list grows over
            // several nodes within one command, above all in the campaigns that allow four entries
            // per node.
            size_t n = 1 + Below(Below(10) ? 4 : 150);
            for (size_t j = 0; j < n; j++) a.push_back(Value());
            return a;
        }
        case 2: return {"LINSERT", k, Pick({"BEFORE", "AFTER"}), Value(), Value()};
        case 3: return {"LSET", k, std::to_string((long long)Below(10) - 5), Value()};
        case 4:
            return {"LTRIM", k, std::to_string((long long)Below(6) - 2),
                    std::to_string((long long)Below(10) - 3)};
        case 5: return {"LMOVE", k, ListKey(), Pick({"LEFT", "RIGHT"}), Pick({"LEFT", "RIGHT"})};
        case 6: return {"RPOPLPUSH", k, ListKey()};
        case 7: {
            Argv a = {"LPOS", k, Value()};
            // The subtraction binds tighter than the ?: operator, a GNU extension that replaces
            // zero by its right side. The draws 0 to 3 thus become -2, -1, 1 and 1; RANK 0 would
            // be refused.
            if (Below(2)) a.insert(a.end(), {"RANK", std::to_string((long long)Below(4) - 2 ?: 1)});
            if (Below(2)) a.insert(a.end(), {"COUNT", N(3)});
            return a;
        }
        case 8: return {"LREM", k, std::to_string((long long)Below(5) - 2), Value()};
        case 9: {
            Argv a = {Pick({"LPOP", "RPOP"}), k};
            if (Below(2)) a.push_back(N(4));
            return a;
        }
        // The writer itself waits here, so the timeout is ten milliseconds: nobody else pushes to
        // the list meanwhile. With elements present this acts as a plain pop, and with none it
        // returns nil; real waiting is left to SendBlocked().
        case 10: return {Pick({"BLPOP", "BRPOP"}), k, ListKey(), "0.01"};
        case 11: return {"BLMOVE", k, ListKey(), Pick({"LEFT", "RIGHT"}), Pick({"LEFT", "RIGHT"}), "0.01"};
        default: return {"RPUSH", k, Value()};
    }
}

Argv SetCmd() {
    std::string k = SetKey();
    switch (Below(11)) {
        case 0:
        case 1: {
            Argv a = {"SADD", k};
            size_t n = 1 + Below(Below(10) ? 4 : 600);
            // Drawn once per command, not per member, so that a whole batch can be integers and
            // the set has a chance to stay an integer set. One in twenty of those integers is an
            // edge value, which forces wider elements.
            bool ints = Below(2);
            for (size_t j = 0; j < n; j++)
                a.push_back(ints ? (Below(20) ? std::to_string(Below(n > 10 ? 2000 : 20)) : WideInt())
                                 : Member());
            return a;
        }
        case 2: return {"SREM", k, Member(), Member()};
        case 3: {
            Argv a = {"SPOP", k};
            // The large count may reach 699, more than the 600 members that one SADD adds at most,
            // so a pop can empty a big set. Which members go is random, so a copy must be told the
            // result and cannot draw for itself.
            if (Below(3)) a.push_back(N(Below(4) ? 4 : 700));
            return a;
        }
        case 4: return {"SRANDMEMBER", k, std::to_string((long long)Below(10) - 5)};
        case 5: return {"SMOVE", k, SetKey(), Member()};
        case 6:
        case 7: return {Pick({"SINTERSTORE", "SUNIONSTORE", "SDIFFSTORE"}), SetKey(), k, SetKey()};
        default: return {"SADD", k, Member()};
    }
}

Argv ZCmd() {
    std::string k = ZKey();
    switch (Below(16)) {
        case 0:
        case 1: {
            Argv a = {"ZADD", k};
            if (Below(4) == 0) a.push_back(Pick({"NX", "XX"}));
            // NX together with GT or LT is a syntax error, so the last argument is checked. With
            // XX, or with no flag and the key as last argument, either one may follow.
            if (Below(4) == 0 && a.back() != "NX") a.push_back(Pick({"GT", "LT"}));
            if (Below(4) == 0) a.push_back("CH");
            // With INCR the command takes a single score and member, so it returns here before the
            // loop that may add many pairs.
            if (Below(5) == 0) {
                a.push_back("INCR");
                a.insert(a.end(), {Score(), Member()});
                return a;
            }
            size_t n = 1 + Below(Below(10) ? 4 : 200);
            for (size_t j = 0; j < n; j++) a.insert(a.end(), {Score(), Member(n > 10 ? 300 : 8)});
            return a;
        }
        case 2: return {"ZINCRBY", k, Score(), Member()};
        case 3: {
            Argv a = {"ZRANGESTORE", ZKey(), k};
            switch (Below(3)) {
                case 0: a.insert(a.end(), {N(5), std::to_string((long long)Below(6) - 3)}); break;
                case 1:
                    a.insert(a.end(), {Pick({"-inf", "(0", "-5"}), Pick({"+inf", "(10", "5"}), "BYSCORE"});
                    break;
                default:
                    // Lexical ranges are defined for equal scores only.
                    a[1] = LexKey();
                    a[2] = LexKey();
                    a.insert(a.end(), {Pick({"-", "[m2", "(m1"}), Pick({"+", "[m6", "(m5"}), "BYLEX"});
                    break;
            }
            if (Below(3) == 0) {
                a.push_back("REV");
                // With REV, score and lexical ranges name the upper end first, while index ranges
                // keep their order. REV has just been appended, so the mode is the argument before
                // it: "(0" "5" BYSCORE becomes "5" "(0" BYSCORE REV.
                if (a[a.size() - 2] == "BYSCORE" || a[a.size() - 2] == "BYLEX") std::swap(a[3], a[4]);
            }
            if (Below(3) == 0 && a[5 < a.size() ? 5 : 0] != "") {
                bool by = false;
                // LIMIT is accepted with BYSCORE or BYLEX only, so the arguments are searched for
                // one of them. The count runs from -1, meaning no limit, to 2.
                for (auto &s : a) by |= s == "BYSCORE" || s == "BYLEX";
                if (by) a.insert(a.end(), {"LIMIT", N(3), std::to_string((long long)Below(4) - 1)});
            }
            return a;
        }
        case 4: {
            Argv a = {Pick({"ZPOPMIN", "ZPOPMAX"}), k};
            if (Below(2)) a.push_back(N(4));
            return a;
        }
        case 5:
        case 6: {
            Argv a = {Pick({"ZUNIONSTORE", "ZINTERSTORE", "ZDIFFSTORE"}), ZKey()};
            size_t n = 1 + Below(3);
            // The count has to match the number of keys added by the loop, and the weights below
            // use the same n. One source in five is a plain set, whose members take part with
            // score 1.
            a.push_back(std::to_string(n));
            for (size_t j = 0; j < n; j++) a.push_back(Below(5) ? ZKey() : SetKey());
            if (a[0] != "ZDIFFSTORE") {
                if (Below(2)) {
                    a.push_back("WEIGHTS");
                    for (size_t j = 0; j < n; j++)
                        a.push_back(Pick({"1", "2", "0", "-1", "0.5", "inf", "1e300", "3.3"}));
                }
                if (Below(2)) a.insert(a.end(), {"AGGREGATE", Pick({"SUM", "MIN", "MAX"})});
            }
            return a;
        }
        case 7: return {"ZREMRANGEBYSCORE", k, Pick({"-inf", "(0", "-3"}), Pick({"+inf", "(5", "3"})};
        case 8: return {"ZREMRANGEBYRANK", k, N(3), std::to_string((long long)Below(5) - 2)};
        case 9: return {"ZREMRANGEBYLEX", LexKey(), Pick({"-", "[m2", "(m1"}), Pick({"+", "[m6", "(m5"})};
        // Every score written here is 0, and the y keys are otherwise filled only from other y
        // keys (ZRANGESTORE, and RENAME, COPY or RESTORE through Sibling). A new command that gave
        // them other scores would make the lexical ranges undefined and the comparison
        // meaningless.
        case 12: return {"ZADD", LexKey(), "0", Member(), "0", Member()};
        case 10: return {"ZREM", k, Member(), Member()};
        case 11: return {Pick({"BZPOPMIN", "BZPOPMAX"}), k, "0.01"};
        case 13: return {"ZREM", LexKey(), Member()};
        default: return {"ZADD", k, Score(), Member()};
    }
}

Argv HashCmd() {
    std::string k = HashKey();
    switch (Below(9)) {
        case 0:
        case 1: {
            Argv a = {"HSET", k};
            // Nearly all calls write one to three fields out of a few names. The rare large call
            // has up to 150 fields; above ten it draws from 300 names, since eight names would
            // mostly overwrite each other and the hash would stay small.
            size_t n = 1 + Below(Below(10) ? 3 : 150);
            for (size_t j = 0; j < n; j++) a.insert(a.end(), {Member(n > 10 ? 300 : 8), Value()});
            return a;
        }
        case 2: return {"HINCRBYFLOAT", k, Member(), Float()};
        case 3: return {"HSETNX", k, Member(), Value()};
        case 4: {
            Argv a = {"HRANDFIELD", k, std::to_string((long long)Below(8) - 4)};
            if (Below(2)) a.push_back("WITHVALUES");
            return a;
        }
        case 5: return {"HDEL", k, Member(), Member()};
        case 6: return {"HINCRBY", k, Member(), std::to_string((long long)Below(20) - 10)};
        default: return {"HSET", k, Member(), Value()};
    }
}

struct StreamIds {
    // One list serves all streams and databases, so an ID taken from it may be absent from the
    // stream a command names. Send() adds to it and drops the oldest half when it grows past 200.
    std::vector<std::string> ids; // ids handed out by XADD on the master
    unsigned long long next = 1;
};
StreamIds g_ids;

// One call in six, and each call before the first recorded XADD, returns a fixed ID at the edges:
// the very start, or one far beyond the current time in milliseconds. The others name entries that
// probably exist somewhere.
std::string SomeId() {
    if (g_ids.ids.empty() || Below(6) == 0) return Pick({"0-1", "1-0", "0", "999999999999999-0"});
    return g_ids.ids[Below(g_ids.ids.size())];
}

Argv StreamCmd() {
    std::string k = StreamKey(), g = "g" + N(3), c = "c" + N(3);
    switch (Below(19)) {
        case 0:
        case 1:
        case 2: {
            Argv a = {"XADD", k};
            if (Below(8) == 0) a.push_back("NOMKSTREAM");
            if (Below(3) == 0) {
                if (Below(2)) {
                    a.push_back("MAXLEN");
                    if (Below(2)) a.push_back(Pick({"~", "="}));
                    a.push_back(N(20));
                } else {
                    a.push_back("MINID");
                    if (Below(2)) a.push_back(Pick({"~", "="}));
                    a.push_back(SomeId());
                }
                // LIMIT goes only with approximate trimming, so it needs a "~" among the
                // arguments. With "=" or no sign the command would be refused as a whole.
                if (Below(4) == 0 && (a.back() != "=" && std::find(a.begin(), a.end(), "~") != a.end()))
                    a.insert(a.end(), {"LIMIT", N(50)});
            }
            if (Below(4) == 0) {
                // The counter only grows, giving IDs such as 5-2. They are far below the
                // time-based IDs that "*" produces, so they are accepted while the stream's last
                // ID is still small and refused afterwards; both outcomes must leave the copies
                // equal.
                g_ids.next += 1 + Below(3);
                a.push_back(std::to_string(g_ids.next) + "-" + N(3));
            } else {
                a.push_back("*");
            }
            size_t n = 1 + Below(3);
            for (size_t j = 0; j < n; j++) a.insert(a.end(), {"f" + N(4), Value()});
            return a;
        }
        case 3: {
            Argv a = {"XTRIM", k, Pick({"MAXLEN", "MINID"})};
            if (Below(2)) a.push_back(Pick({"~", "="}));
            a.push_back(a[2] == "MAXLEN" ? N(20) : SomeId());
            if (a[3] == "~" && Below(2)) a.insert(a.end(), {"LIMIT", N(50)});
            return a;
        }
        case 4: return {"XDEL", k, SomeId(), SomeId()};
        // The extra labels make XGROUP CREATE four draws out of 19. Without groups, the reading,
        // claiming and acknowledging commands would mostly fail and leave no pending entries to
        // compare.
        case 15:
        case 16:
        case 17:
        case 5: {
            Argv a = {"XGROUP", "CREATE", k, g, Below(2) ? "$" : SomeId()};
            if (Below(2)) a.push_back("MKSTREAM");
            return a;
        }
        case 6: return {"XGROUP", "SETID", k, g, Below(2) ? "$" : SomeId()};
        case 7: return {"XGROUP", "DELCONSUMER", k, g, c};
        case 8: return {"XGROUP", Below(4) ? "CREATECONSUMER" : "DESTROY", k, g, c};
        case 9:
        case 10: {
            Argv a = {"XREADGROUP", "GROUP", g, c};
            if (Below(2)) a.insert(a.end(), {"COUNT", std::to_string(1 + Below(5))});
            if (Below(5) == 0) a.push_back("NOACK");
            // New entries only: a read of the consumer's history counts a
            // delivery on this server alone (it propagates nothing), so its
            // copies would rightly differ in the delivery counts.
            a.insert(a.end(), {"STREAMS", k, ">"});
            return a;
        }
        case 11: return {"XACK", k, g, SomeId(), SomeId()};
        case 12: {
            // The minimum idle time is 0 or 1 ms, so nearly any pending entry qualifies. FORCE,
            // below, can create a pending entry that no consumer had, and JUSTID claims without
            // counting a delivery, two cases that a copy has to repeat exactly.
            Argv a = {"XCLAIM", k, g, c, N(2), SomeId(), SomeId()};
            if (Below(3) == 0) a.insert(a.end(), {"IDLE", N(100000)});
            if (Below(4) == 0)
                a.insert(a.end(), {"TIME", std::to_string(NowMs() - (long long)Below(100000))});
            if (Below(3) == 0) a.insert(a.end(), {"RETRYCOUNT", N(10)});
            if (Below(3) == 0) a.push_back("FORCE");
            if (Below(3) == 0) a.push_back("JUSTID");
            return a;
        }
        case 13: {
            Argv a = {"XAUTOCLAIM", k, g, c, N(2), Below(2) ? "0" : SomeId()};
            if (Below(2)) a.insert(a.end(), {"COUNT", std::to_string(1 + Below(5))});
            if (Below(3) == 0) a.push_back("JUSTID");
            return a;
        }
        // The large ID lies far ahead of the clock, so entries added later with "*" have to
        // continue from it instead of using the current time. The stream's last ID is then part of
        // what a copy must keep, even with no entry at that ID.
        case 14: return {"XSETID", k, Below(2) ? "999999999999999-5" : SomeId()};
        default: return {"XADD", k, "*", "f", Value()};
    }
}

Argv HllCmd() {
    std::string k = HllKey();
    switch (Below(4)) {
        case 0: {
            Argv a = {"PFADD", k};
            // May be 0: PFADD with no elements still creates the key. Up to 2999 elements out of
            // 5000 names are enough to move the counter from its sparse to its dense form.
            size_t n = Below(Below(8) ? 5 : 3000);
            for (size_t j = 0; j < n; j++) a.push_back("e" + std::to_string(Below(5000)));
            return a;
        }
        case 1: return {"PFMERGE", HllKey(), k, HllKey()};
        case 2: return {"PFCOUNT", k};
        default: return {"PFADD", k, Member(100)};
    }
}

std::string Lon() {
    char b[40];
    // The draw gives 0 to 359.9999 degrees in steps of 0.0001, shifted to -180 to 179.9999.
    snprintf(b, sizeof(b), "%.6f", ((double)Below(3600000) / 10000.0) - 180.0);
    return b;
}
std::string Lat() {
    char b[40];
    // Latitudes stay between -85 and 84.9999, because the geo commands accept only about 85.05
    // degrees on either side of the equator.
    snprintf(b, sizeof(b), "%.6f", ((double)Below(1700000) / 10000.0) - 85.0);
    return b;
}

Argv GeoCmd() {
    std::string k = GeoKey();
    switch (Below(3)) {
        case 0: {
            Argv a = {"GEOADD", k};
            if (Below(5) == 0) a.push_back(Pick({"NX", "XX"}));
            if (Below(5) == 0) a.push_back("CH");
            size_t n = 1 + Below(4);
            for (size_t j = 0; j < n; j++) a.insert(a.end(), {Lon(), Lat(), Member()});
            return a;
        }
        case 1: {
            Argv a = {"GEOSEARCHSTORE", GeoKey(), k};
            // The command needs exactly one centre and exactly one shape, hence two separate
            // either-or choices. A FROMMEMBER name missing in the source gives an error and stores
            // nothing.
            if (Below(2))
                a.insert(a.end(), {"FROMMEMBER", Member()});
            else
                a.insert(a.end(), {"FROMLONLAT", Lon(), Lat()});
            if (Below(2))
                a.insert(a.end(), {"BYRADIUS", std::to_string(100 + Below(20000)), Pick({"km", "m", "mi"})});
            else
                a.insert(a.end(), {"BYBOX", std::to_string(100 + Below(20000)),
                                   std::to_string(100 + Below(20000)), "km"});
            if (Below(2)) a.push_back(Pick({"ASC", "DESC"}));
            if (Below(2)) a.insert(a.end(), {"COUNT", std::to_string(1 + Below(5))});
            // STOREDIST writes distances as scores in place of the position codes. The target is
            // another g key, so later geo commands may read such a distance as a position; the
            // result is odd but has to be the same on each copy.
            if (Below(2)) a.push_back("STOREDIST");
            return a;
        }
        default: return {"GEOADD", k, Lon(), Lat(), Member()};
    }
}

Argv KeyspaceCmd(bool allowDbSwitch) {
    std::string k = Below(12) ? AnyKey() : LexKey();
    // Without allowDbSwitch the last three cases, MOVE, SWAPDB and SELECT, cannot be drawn.
    // Transactions and scripts ask for that: SendMulti() adds its own SELECTs and follows them,
    // and db_ would not notice one inside a script.
    switch (Below(allowDbSwitch ? 16 : 13)) {
        case 0: return {"EXPIRE", k, LongTtlSec()};
        case 1: return {"PEXPIRE", k, LongTtlMs()};
        case 2: return {"EXPIREAT", k, FutureSec()};
        case 3: return {"PEXPIREAT", k, FutureMs()};
        case 4: return {"PERSIST", k};
        case 5: return {Pick({"RENAME", "RENAMENX"}), k, Below(4) ? Sibling(k) : AnyKey()};
        case 6: {
            Argv a = {"COPY", k, Below(4) ? Sibling(k) : AnyKey()};
            if (Below(2)) a.insert(a.end(), {"DB", Db()});
            if (Below(2)) a.push_back("REPLACE");
            return a;
        }
        case 7: return {Pick({"DEL", "UNLINK"}), k};
        case 8: {
            // SORT ... STORE over a list, set or sorted set.
            Argv a = {"SORT", Pick({"l", "S", "z"}) + N(4)};
            // The patterns make the order depend on other keys, or on fields of hashes, so the
            // stored list is a function of much more than the source. A copy that has drifted
            // elsewhere can then show it here too.
            if (Below(3) == 0) a.insert(a.end(), {"BY", Pick({"nosort", "s*", "h*->m1"})});
            if (Below(3) == 0) a.insert(a.end(), {"LIMIT", N(3), N(5)});
            if (Below(3) == 0) a.insert(a.end(), {"GET", Pick({"#", "s*", "h*->m2"})});
            if (Below(2)) a.push_back(Pick({"ASC", "DESC"}));
            a.push_back("ALPHA");
            a.insert(a.end(), {"STORE", ListKey()});
            return a;
        }
        case 9: return {"TOUCH", k};
        case 10: return {"PEXPIRE", k, "0"}; // deletes now
        case 11:
        // Not a server command: the payload has to be fetched with DUMP first, which needs a reply
        // before the RESTORE can be built. Code that queues commands in MULTI or packs them into a
        // script therefore skips this name.
        case 12: return {"DUMP-RESTORE", k}; // expanded by the driver
        case 13: return {"MOVE", k, Db()};
        case 14: return {"SWAPDB", Db(), Db()};
        default: return {"SELECT", Db()};
    }
}

Argv AnyCmd(bool allowDbSwitch) {
    // String and keyspace commands get two draws in ten each, the other families one, with
    // HyperLogLog and geo sharing theirs. Keyspace commands weigh more because they move, expire
    // and delete keys of all the families.
    switch (Below(10)) {
        case 0:
        case 1: return StringCmd();
        case 2: return ListCmd();
        case 3: return SetCmd();
        case 4: return ZCmd();
        case 5: return HashCmd();
        case 6: return StreamCmd();
        case 7: return Below(2) ? HllCmd() : GeoCmd();
        default: return KeyspaceCmd(allowDbSwitch);
    }
}

// ---- replies ----

std::string Render(const keldoReply *r, bool skipTimes) {
    // A missing reply becomes a text, so a lost connection shows up as a value and does not crash
    // the rendering.
    if (!r) return "(none)";
    switch (r->type) {
        case KELDO_REPLY_INTEGER: return std::to_string(r->integer);
        case KELDO_REPLY_NIL: return "nil";
        case KELDO_REPLY_ARRAY:
        case KELDO_REPLY_MAP:
        case KELDO_REPLY_SET: {
            std::string s = "[";
            for (size_t j = 0; j < r->elements; j++) {
                const keldoReply *e = r->element[j];
                // In replies of names and values, a listed name is skipped together with the value
                // after it. For example [name c1 pending 2 idle 5300] renders as the name and
                // pending pairs alone. The bound on j keeps a last element without a value from
                // being skipped this way.
                if (skipTimes && e->type == KELDO_REPLY_STRING && j + 1 < r->elements) {
                    std::string name(e->str, e->len);
                    // Times and the node layout may differ between copies.
                    if (name == "idle" || name == "seen-time" || name == "active-time" ||
                        name == "radix-tree-keys" || name == "radix-tree-nodes" || name == "inactive") {
                        j++;
                        continue;
                    }
                }
                s += Render(e, skipTimes) + " ";
            }
            return s + "]";
        }
        default: return keldotest::Escape(std::string(r->str ? r->str : "", r->len));
    }
}

// Arguments are sent with their lengths, so empty strings and zero bytes arrive unchanged. The
// pointers refer to the strings in a, which must live until the call returns. The result is null
// when the connection fails, and callers that use it have to check.
ReplyPtr Call(keldoContext *c, const Argv &a) {
    std::vector<const char *> p;
    std::vector<size_t> l;
    for (auto &s : a) {
        p.push_back(s.data());
        l.push_back(s.size());
    }
    return ReplyPtr((keldoReply *)keldoContextCommandArgv(c, (int)a.size(), p.data(), l.data()));
}

std::string Show(const Argv &a) {
    std::string s;
    for (auto &x : a) {
        std::string e = keldotest::Escape(x);
        // The size shown is that of the full argument: 200 letters become the first 40 followed by
        // "...(200)". This is for reading only; Logged keeps the full arguments in its tokens.
        if (e.size() > 60) e = e.substr(0, 40) + "...(" + std::to_string(x.size()) + ")";
        s += (s.empty() ? "" : " ") + e;
    }
    return s;
}

// ---- snapshots ----

struct KeyState {
    std::string value; // DEBUG DIGEST-VALUE, and the stream's groups
    // Unix time in milliseconds, or the negative reply of PTTL when there is no time to compute:
    // -1 for a key that does not expire, -2 for one that is gone.
    long long expireAt = -1;
    std::string content; // shown on a difference
};

// The key's contents as text, for reports.
std::string Contents(keldoContext *c, const std::string &k, const std::string &type) {
    Argv a;
    if (type == "string") a = {"GET", k};
    if (type == "list") a = {"LRANGE", k, "0", "-1"};
    // Members come back in an order that depends on the internal layout, so a set is sorted to
    // make two reports easy to compare. The text is not part of the comparison, so hashes may be
    // listed in different orders without harm.
    if (type == "set") a = {"SORT", k, "ALPHA"};
    if (type == "zset") a = {"ZRANGE", k, "0", "-1", "WITHSCORES"};
    if (type == "hash") a = {"HGETALL", k};
    if (type == "stream") a = {"XRANGE", k, "-", "+"};
    if (a.empty()) return type;
    ReplyPtr r = Call(c, a);
    return type + " " + Render(r.get(), false);
}
using Snapshot = std::map<std::string, KeyState>; // "db/key"

// Walks the listed databases and, on failure, returns false with a reason in *err; *out is then
// incomplete. It selects databases on the given connection, so it must not be called with the
// writer's, whose database db_ tracks.
bool Take(keldoContext *c, Snapshot *out, std::string *err) {
    out->clear();
    for (int db : kDbNumbers) {
        ReplyPtr r = Call(c, {"SELECT", std::to_string(db)});
        if (!r) return *err = "no reply to SELECT", false;
        r = Call(c, {"KEYS", "*"});
        if (!r || r->type != KELDO_REPLY_ARRAY) return *err = "no reply to KEYS", false;
        std::vector<std::string> keys;
        for (size_t j = 0; j < r->elements; j++) keys.emplace_back(r->element[j]->str, r->element[j]->len);
        for (auto &k : keys) {
            KeyState st;
            ReplyPtr d = Call(c, {"DEBUG", "DIGEST-VALUE", k});
            ReplyPtr t = Call(c, {"PTTL", k});
            long long now = NowMs();
            ReplyPtr ty = Call(c, {"TYPE", k});
            if (!d || !t || !ty) return *err = "no reply for key " + k, false;
            st.value = Render(d.get(), false);
            // PTTL gives the time left, which differs between two snapshots of the same key taken
            // a second apart. Adding the clock turns it into a fixed moment: 5000 ms left at time
            // 100000 and 4000 ms left at 101000 both give 105000.
            st.expireAt = t->integer >= 0 ? now + t->integer : t->integer;
            st.content = Contents(c, k, std::string(ty->str, ty->len));
            if (std::string(ty->str, ty->len) == "stream") {
                ReplyPtr info = Call(c, {"XINFO", "STREAM", k});
                st.value += " stream " + Render(info.get(), true);
                ReplyPtr groups = Call(c, {"XINFO", "GROUPS", k});
                st.value += " groups " + Render(groups.get(), true);
                if (groups && groups->type == KELDO_REPLY_ARRAY) {
                    for (size_t j = 0; j < groups->elements; j++) {
                        const keldoReply *g = groups->element[j];
                        std::string name;
                        // Each group is a flat list of names and values, so the loop steps by two
                        // to find the group's name, which the next two commands need.
                        for (size_t i = 0; i + 1 < g->elements; i += 2)
                            if (std::string(g->element[i]->str, g->element[i]->len) == "name")
                                name.assign(g->element[i + 1]->str, g->element[i + 1]->len);
                        ReplyPtr cons = Call(c, {"XINFO", "CONSUMERS", k, name});
                        st.value += " consumers " + Render(cons.get(), true);
                        ReplyPtr pel = Call(c, {"XPENDING", k, name, "-", "+", "100000"});
                        // id, consumer, idle, deliveries: drop the idle time.
                        std::string p;
                        if (pel && pel->type == KELDO_REPLY_ARRAY)
                            for (size_t i = 0; i < pel->elements; i++) {
                                const keldoReply *e = pel->element[i];
                                if (e->elements == 4)
                                    p += Render(e->element[0], false) + "/" + Render(e->element[1], false) +
                                         "/" + Render(e->element[3], false) + " ";
                            }
                        st.value += " pel " + p;
                    }
                }
            }
            (*out)[std::to_string(db) + "/" + k] = st;
        }
    }
    // Leaves the connection on database 0 so that whoever uses it next starts from a known
    // database.
    Call(c, {"SELECT", "0"});
    return true;
}

// The differences between two snapshots ("" for none); the differing keys
// go to *keys.
// A copy's expire time may be up to lateMs later than the master's: a
// replica receives relative times (SET ... PX, PEXPIRE) and counts them
// from when it applies them.
std::string Diff(const Snapshot &a, const Snapshot &b, std::set<std::string> *keys, long long lateMs) {
    std::ostringstream o;
    // This pass finds keys that are missing or different on the copy, and the second loop finds
    // keys that only the copy has. Both are needed, as a key that was deleted on the master but
    // not on the copy never appears here.
    for (auto &[k, s] : a) {
        auto it = b.find(k);
        if (it == b.end()) {
            o << "  " << k << " missing on the copy (master: " << s.value.substr(0, 300) << ")\n";
            keys->insert(k);
            continue;
        }
        const KeyState &t = it->second;
        if (s.value != t.value) {
            o << "  " << k << " value differs\n    master: " << s.value.substr(0, 1500)
              << "\n    copy:   " << t.value.substr(0, 1500)
              << "\n    master contents: " << s.content.substr(0, 3000)
              << "\n    copy contents:   " << t.content.substr(0, 3000) << "\n";
            keys->insert(k);
        }
        // If either side has no expire time, both must hold the same negative value. Otherwise the
        // copy may be 500 ms early or 500 + lateMs late: with lateMs 0, a copy 400 ms later passes
        // and one 600 ms later fails.
        bool ttlBad = (s.expireAt < 0 || t.expireAt < 0)
                          ? s.expireAt != t.expireAt
                          : t.expireAt - s.expireAt < -500 || t.expireAt - s.expireAt > 500 + lateMs;
        if (ttlBad) {
            o << "  " << k << " expire differs: master " << s.expireAt << " copy " << t.expireAt << "\n";
            keys->insert(k);
        }
    }
    for (auto &[k, t] : b)
        if (!a.count(k)) {
            o << "  " << k << " only on the copy: " << t.value.substr(0, 300) << "\n";
            keys->insert(k);
        }
    return o.str();
}

// ---- the campaign ----

struct Campaign {
    // The tests fill this structure by position, as in {true, false}, so the order of the fields
    // matters and a new one belongs at the end.
    bool preamble = true;
    bool smallEncodings = false;
    // Full synchronisations through the socket, loaded by the replica
    // beside its old data set.
    bool diskless = false;
};

struct Logged {
    int round;
    int db;
    std::string text;
    // The full arguments, so that Explain() can find a key by exact match even where the text was
    // shortened.
    std::set<std::string> tokens;
};

class ConsistencyNetFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        SeedFromEnv();
        // IDs of an earlier test belong to a server that no longer runs, so each test starts with
        // none.
        g_ids = StreamIds();
    }

    std::vector<std::string> MasterConfig(const Campaign &cp) {
        // The empty save rule turns automatic snapshots off, so snapshots are taken when the
        // driver asks for them. The append-only file must be on, or DEBUG LOADAOF and the restart
        // would have nothing to replay.
        std::vector<std::string> cfg = {"appendonly yes", "save \"\"",
                                        std::string("aof-use-ksf-preamble ") + (cp.preamble ? "yes" : "no"),
                                        "databases 16"};
        if (cp.diskless) cfg.insert(cfg.end(), {"repl-diskless-sync yes", "repl-diskless-sync-delay 0"});
        if (cp.smallEncodings) {
            // Limits of four entries make a key change its encoding after a handful of writes, and
            // compress depth 1 packs the inner nodes of a list while leaving one at each end open.
            // Loading and rewriting then meet the converted forms all the time.
            cfg.insert(cfg.end(),
                       {"hash-max-ziplist-entries 4", "zset-max-ziplist-entries 4",
                        "set-max-intset-entries 4", "list-max-ziplist-size 4", "stream-node-max-entries 4",
                        "hash-max-ziplist-value 8", "zset-max-ziplist-value 8", "list-compress-depth 1"});
        }
        return cfg;
    }

    void Log(int db, const Argv &a) {
        // The database is recorded as it is when the command is logged, which is why SendMulti()
        // passes its own count of it.
        Logged l{round_, db, Show(a), {}};
        for (auto &s : a) l.tokens.insert(s);
        log_.push_back(std::move(l));
    }

    // Sends one command (or an expanded composite) to the master.
    void Send(const Argv &a0) {
        Argv a = a0;
        if (a[0] == "DUMP-RESTORE") {
            ReplyPtr d = Call(w_.get(), {"DUMP", a[1]});
            // DUMP of an absent key gives nil, and the composite is then dropped with nothing
            // logged. The DUMP itself is not logged either, as it changes nothing.
            if (!d || d->type != KELDO_REPLY_STRING) return;
            std::string payload(d->str, d->len);
            a = {"RESTORE", Below(3) ? Sibling(a[1]) : AnyKey()};
            bool abs = Below(2);
            // A TTL of 0 means no expiry, and the other choice is an absolute time that needs
            // ABSTTL further down. Both mean the same thing whenever the command is replayed.
            a.push_back(abs ? FutureMs() : "0");
            a.push_back(payload);
            if (Below(3)) a.push_back("REPLACE");
            if (abs) a.push_back("ABSTTL");
            if (Below(4) == 0) a.insert(a.end(), {"IDLETIME", N(1000)});
        }
        Log(db_, a);
        ReplyPtr r = Call(w_.get(), a);
        ASSERT_TRUE(r) << "no reply to " << Show(a);
        Count(a[0], r.get());
        // The server keeps the old database when a SELECT fails, so db_ moves only on a status
        // reply. Commands sent with Call() directly bypass this and have to keep db_ right
        // themselves.
        if (a[0] == "SELECT" && r->type == KELDO_REPLY_STATUS) db_ = atoi(a[1].c_str());
        if (a[0] == "XADD" && r->type == KELDO_REPLY_STRING) g_ids.ids.emplace_back(r->str, r->len);
        // Dropping the oldest 100 at 201 leaves 101 recent IDs, which are more likely to have
        // survived trimming and deletion than the old ones.
        if (g_ids.ids.size() > 200) g_ids.ids.erase(g_ids.ids.begin(), g_ids.ids.begin() + 100);
    }

    // Replies per command name: total and errors (FUZZ_STATS=1 prints them).
    void Count(const std::string &name, const keldoReply *r) {
        auto &e = stats_[name];
        e.first++;
        if (r->type == KELDO_REPLY_ERROR) {
            // Only the first two errors of each command name are printed, since many errors are
            // expected from random arguments and the counts tell the rest.
            e.second++;
            if (getenv("FUZZ_STATS") && e.second < 3) fprintf(stderr, "error %s: %s\n", name.c_str(), r->str);
        }
    }

    void SendMulti() {
        Log(db_, {"MULTI"});
        ReplyPtr r = Call(w_.get(), {"MULTI"});
        ASSERT_TRUE(r);
        size_t n = 1 + Below(5);
        // SELECTs are merely queued until EXEC, so the database they will lead to is followed in a
        // local copy. It labels the log lines now and becomes db_ only if the transaction runs.
        int db = db_;
        for (size_t j = 0; j < n; j++) {
            Argv a = Below(8) ? AnyCmd(false) : Argv{"SELECT", Db()};
            if (a[0] == "DUMP-RESTORE") continue;
            Log(db, a);
            if (a[0] == "SELECT") db = atoi(a[1].c_str());
            r = Call(w_.get(), a);
            ASSERT_TRUE(r);
        }
        Log(db_, {"EXEC"});
        r = Call(w_.get(), {"EXEC"});
        ASSERT_TRUE(r);
        // The SELECTs took effect when EXEC ran them.
        if (r->type == KELDO_REPLY_ARRAY) db_ = db;
    }

    void SendScript() {
        // The arguments are commands one after another, each preceded by its length. With 3 SET s1
        // a 2 DEL s2 the first pass runs SET s1 a and moves i from 1 to 5, where it finds the 2.
        // pcall lets the rest run after a command that fails.
        static const char *kRunAll =
            "local i = 1 local out = {} while i <= #ARGV do local n = tonumber(ARGV[i]) local a = {} "
            "for j = 1, n do a[j] = ARGV[i + j] end local r = keldo.pcall(unpack(a)) "
            "if type(r) == 'table' and r.err then out[#out + 1] = r.err end i = i + n + 1 end return out";
        Argv a;
        // Five of the seven draws pick a fixed script whose result depends on time, chance or the
        // selected database; 4 and 6 fall to the default and run generated commands. A copy that
        // ran the first kind again by itself would get other values.
        switch (Below(7)) {
            case 5:
                // A script that changes the database in the middle.
                a = {"EVAL",
                     "keldo.call('INCR', KEYS[1]) keldo.call('SELECT', ARGV[1]) keldo.call('SET', KEYS[1], "
                     "ARGV[2]) "
                     "keldo.call('EXPIRE', KEYS[1], ARGV[3]) return 1",
                     "1",
                     StrKey(),
                     Db(),
                     Value(),
                     LongTtlSec()};
                break;
            case 0:
                a = {"EVAL",
                     "local t = keldo.call('TIME') keldo.call('SET', KEYS[1], t[1] .. '.' .. t[2]) return 1",
                     "1", StrKey()};
                break;
            case 1:
                a = {"EVAL",
                     "local m = keldo.call('SRANDMEMBER', KEYS[1]) if m then keldo.call('SADD', KEYS[2], m) "
                     "keldo.call('SPOP', KEYS[1]) end return 1",
                     "2", SetKey(), SetKey()};
                break;
            case 2:
                a = {"EVAL", "keldo.call('SET', KEYS[1], tostring(math.random())) return 1", "1", StrKey()};
                break;
            case 3:
                a = {"EVAL",
                     "local f = keldo.call('HRANDFIELD', KEYS[1]) if f then keldo.call('HINCRBYFLOAT', "
                     "KEYS[1], f, "
                     "'0.1') end keldo.call('EXPIRE', KEYS[1], ARGV[1]) return 1",
                     "1", HashKey(), LongTtlSec()};
                break;
            default: {
                a = {"EVAL", kRunAll, "0"};
                size_t n = 1 + Below(5);
                for (size_t j = 0; j < n; j++) {
                    Argv b = AnyCmd(false);
                    // Skipped before its length is added, so that the length prefixes still match
                    // the arguments. If every draw is skipped, the script runs with no commands.
                    if (b[0] == "DUMP-RESTORE") continue;
                    a.push_back(std::to_string(b.size()));
                    a.insert(a.end(), b.begin(), b.end());
                }
                break;
            }
        }
        Send(a);
    }

    // A blocking pop on a second connection, served by a push from the writer.
    void SendBlocked() {
        // b is the blocking command and push the write that should wake it. k names the key that
        // the preparation below has to empty, so the sorted set and stream cases assign their own
        // key to it.
        Argv b, push;
        std::string k = ListKey(), k2 = ListKey();
        switch (Below(5)) {
            case 0:
                b = {"BLPOP", k, k2, "5"};
                push = {"RPUSH", Below(2) ? k : k2, Value(), Value()};
                break;
            case 1:
                b = {"BLMOVE", k, k2, Pick({"LEFT", "RIGHT"}), Pick({"LEFT", "RIGHT"}), "5"};
                push = {"LPUSH", k, Value()};
                break;
            case 2:
                b = {"BRPOPLPUSH", k, k2, "5"};
                push = {"RPUSH", k, Value()};
                break;
            case 3: {
                std::string z = ZKey();
                b = {Pick({"BZPOPMIN", "BZPOPMAX"}), z, "5"};
                push = {"ZADD", z, Score(), Member()};
                k = z;
                break;
            }
            default: {
                std::string x = StreamKey();
                b = {"XREADGROUP", "GROUP", "g0", "c" + N(3), "BLOCK", "5000", "STREAMS", x, ">"};
                push = {"XADD", x, "*", "f", Value()};
                k = x;
                break;
            }
        }
        // Make the key empty first so the pop blocks (the streams case
        // needs its group).
        if (b[0] == "XREADGROUP") {
            Send({"XGROUP", "CREATE", k, "g0", "$", "MKSTREAM"});
            // CREATE fails if the group exists, perhaps with unread entries that would answer the
            // read at once. Moving the group to the end of the stream makes the read wait in both
            // cases.
            Send({"XGROUP", "SETID", k, "g0", "$"});
        } else {
            Send({"DEL", k});
            if (b[0] == "BLPOP") Send({"DEL", k2});
            // Served by a key that arrives whole instead of a push.
            bool list = b[0][1] != 'Z';
            std::string t = list ? "lt" : "zt";
            Argv fill = list ? Argv{"RPUSH", t, Value(), Value()}
                             : Argv{"ZADD", t, Score(), Member(), Score(), Member()};
            // In four of six draws the planned push is replaced by a command that puts a complete
            // key under the awaited name. Waking a blocked client then depends on RENAME, LMOVE,
            // ZUNIONSTORE, COPY or SWAPDB reporting the key as ready.
            switch (Below(6)) {
                case 0:
                    Send(fill);
                    push = {"RENAME", t, k};
                    break;
                case 1:
                    Send(fill);
                    push = list ? Argv{"LMOVE", t, k, "LEFT", "RIGHT"} : Argv{"ZUNIONSTORE", k, "1", t};
                    break;
                case 2:
                    Send(fill);
                    push = {"COPY", t, k};
                    break;
                case 3: {
                    std::string here = std::to_string(db_), there = Db();
                    // Swapping a database with itself would bring no key, so the ordinary push
                    // stays in place. Otherwise the key is filled in the other database, and the
                    // writer returns to the first one before the blocked client starts to wait.
                    if (there == here) break;
                    Send({"SELECT", there});
                    Send({"DEL", k});
                    fill[1] = k;
                    Send(fill);
                    Send({"SELECT", here});
                    push = {"SWAPDB", here, there};
                    break;
                }
                default: break;
            }
        }
        std::vector<const char *> p;
        std::vector<size_t> l;
        // The blocked client must wait in the writer's current database, or the push would go to a
        // key it does not watch.
        ReplyPtr sel = Call(bl_.get(), {"SELECT", std::to_string(db_)});
        ASSERT_TRUE(sel);
        for (auto &s : b) {
            p.push_back(s.data());
            l.push_back(s.size());
        }
        Log(db_, b);
        // Call() would wait for the reply and so stop the thread that has to do the push. The
        // command is therefore only placed in the output buffer here, the loop below sends it, and
        // the reply is read after the push.
        ASSERT_EQ(keldoAppendCommandArgv(bl_.get(), (int)b.size(), p.data(), l.data()), 0);
        int done = 0;
        while (!done) ASSERT_EQ(keldoBufferWrite(bl_.get(), &done), 0);
        // Give the pop time to block before the push.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The push alone, in a transaction or in a script (which may not
        // swap databases): the pop is served (and propagated) after it in
        // every case.
        switch (Below(push[0] == "SWAPDB" ? 2 : 3)) {
            case 0: Send(push); break;
            case 1: {
                Log(db_, {"MULTI"});
                ReplyPtr m = Call(w_.get(), {"MULTI"});
                Log(db_, push);
                m = Call(w_.get(), push);
                // A further write between the push and EXEC checks the order: the pop must take
                // effect after the whole transaction, so this command still sees the pushed
                // element on the master and has to see it on each copy.
                Argv more = AnyCmd(false);
                if (more[0] != "DUMP-RESTORE") {
                    Log(db_, more);
                    m = Call(w_.get(), more);
                }
                Log(db_, {"EXEC"});
                m = Call(w_.get(), {"EXEC"});
                ASSERT_TRUE(m);
                break;
            }
            default: {
                Argv e = {"EVAL", "keldo.call(unpack(ARGV)) return 1", "0"};
                e.insert(e.end(), push.begin(), push.end());
                Send(e);
                break;
            }
        }
        void *reply = nullptr;
        // Only a broken connection fails here. A pop that nothing served returns nil after its
        // five-second timeout, which is fine too, as the comparison looks at the data and not at
        // this reply.
        ASSERT_EQ(keldoGetReply(bl_.get(), &reply), 0) << "blocked pop " << Show(b);
        freeReplyObject(reply);
    }

    // Waits until every short TTL has passed, then looks every possible key
    // up on the master, which deletes the expired ones and propagates the
    // deletions.
    void ExpireShortTtls() {
        // Longer than the longest short time, a TTL of 2500 ms given by the last write of the
        // round. A larger limit in the time functions needs a longer sleep here.
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        for (int db : kDbNumbers) {
            Call(mc_.get(), {"SELECT", std::to_string(db)});
            for (const char *prefix : {"s", "n", "l", "S", "z", "h", "x", "p", "g", "y"})
                for (int j = 0; j < 4; j++) Call(mc_.get(), {"EXISTS", prefix + std::to_string(j)});
            for (const char *key : {"12", "007", "-1", "1e3", "9223372036854775807", "-0"})
                Call(mc_.get(), {"EXISTS", key});
        }
        Call(mc_.get(), {"SELECT", "0"});
    }

    // Used at the start and after a restart. New connections begin in database 0, so db_ is set
    // back with them; a stale value would send the blocked client to the wrong database and
    // mislabel the log.
    void Connect() {
        w_ = keldotest::ConnectContext(master_.port());
        bl_ = keldotest::ConnectContext(master_.port());
        mc_ = keldotest::ConnectContext(master_.port());
        db_ = 0;
    }

    // Runs a round of writes.
    void Writes(size_t n) {
        // The helpers use fatal assertions, which leave only the helper itself, so the loop has to
        // check for them or it would go on writing to a dead server.
        for (size_t j = 0; j < n && !HasFatalFailure(); j++) {
            if (streamsStepwise_) {
                if (Below(20) == 0)
                    Send({Pick({"COPY", "RENAME", "DEL"}), StreamKey(), StreamKey()});
                else
                    Send(StreamCmd());
                // WAIT covers writes made on its own connection, so it is sent by the writer and
                // not by the connection that takes the snapshots.
                ReplyPtr r = Call(w_.get(), {"WAIT", "1", "5000"});
                ASSERT_TRUE(r);
                Snapshot truth;
                std::string err;
                ASSERT_TRUE(Take(mc_.get(), &truth, &err)) << err;
                // A difference found here is a non-fatal failure that the loop condition does not
                // see, so the function returns at once, while the last command logged is still the
                // one that caused it.
                if (!Compare("replica (stepwise)", truth, rc_.get())) return;
                continue;
            }
            // Of a hundred draws 85 are plain commands, 6 transactions, 6 scripts and 3 blocked
            // pops. The last are rare because each one sleeps and sends several preparing
            // commands.
            size_t what = Below(100);
            if (what < 85)
                Send(AnyCmd(true));
            else if (what < 91)
                SendMulti();
            else if (what < 97)
                SendScript();
            else
                SendBlocked();
            if (Below(3000) == 0) Send({"FLUSHDB"});
            // A rewrite (or a snapshot) while the writes go on: they reach
            // the new file through the rewrite's diff.
            if (Below(700) == 0) Call(mc_.get(), {Below(3) ? "BGREWRITEAOF" : "BGSAVE"});
            if (lagging_ && Below(400) == 0) {
                // The replica stops reading for a while: what it applies
                // late must have the same effect (relative expire times
                // excepted, see Compare).
                kill(replica_.pid(), SIGSTOP);
                lagStart_ = std::chrono::steady_clock::now();
            }
            // Checked after each command, so the pause lasts 1.5 seconds plus the rest of the
            // command in progress. If the round ends sooner, Run() wakes the replica.
            if (lagStart_ &&
                std::chrono::steady_clock::now() - *lagStart_ > std::chrono::milliseconds(1500)) {
                kill(replica_.pid(), SIGCONT);
                lagStart_.reset();
            }
        }
    }

    std::string Explain(const std::set<std::string> &keys) {
        std::ostringstream o;
        o << "commands of this round touching the keys:\n";
        size_t shown = 0;
        for (auto &l : log_) {
            if (l.round != round_) continue;
            // SWAPDB and FLUSHDB change keys without naming them, and MULTI and EXEC show which
            // commands ran together, so these are listed whatever the keys.
            bool hit = l.text == "MULTI" || l.text == "EXEC" || l.tokens.count("SWAPDB") ||
                       l.tokens.count("FLUSHDB");
            // Snapshot names have the form "11/s2", and only the part after the slash is matched.
            // The database is ignored on purpose: MOVE, COPY and SWAPDB carry a key between
            // databases, and its history may lie in another one.
            for (auto &k : keys) hit |= l.tokens.count(k.substr(k.find('/') + 1)) > 0;
            if (hit && shown++ < 400) o << "  [db" << l.db << "] " << l.text << "\n";
        }
        return o.str();
    }

    void WriteLogFile() {
        std::ofstream f(master_.path("commands.log"));
        for (auto &l : log_) f << l.round << " [db" << l.db << "] " << l.text << "\n";
    }

    // Compares the master's snapshot with a copy; adds a failure naming the
    // stage.
    bool Compare(const char *stage, const Snapshot &truth, keldoContext *c) {
        Snapshot s;
        std::string err;
        if (!Take(c, &s, &err)) {
            ADD_FAILURE() << stage << ": " << err;
            return false;
        }
        std::set<std::string> keys;
        // A lagging replica applies relative times up to its lag late.
        long long lateMs = lagging_ && std::string(stage) == "replica" ? 3000 : 0;
        std::string d = Diff(truth, s, &keys, lateMs);
        if (d.empty()) return true;
        WriteLogFile();
        // Keep the servers' directories (files and commands.log) for a look.
        setenv("KELDO_KEEP_TEST_DIR", "1", 1);
        if (streamsStepwise_) {
            // With a comparison after every command the cause is near the end of the log, so the
            // last 40 commands are shown in order, whether or not they name a differing key.
            std::string last;
            for (size_t j = log_.size() > 40 ? log_.size() - 40 : 0; j < log_.size(); j++)
                last += "  " + log_[j].text + "\n";
            d += "the last commands:\n" + last;
        }
        ADD_FAILURE() << "round " << round_ << " seed "
                      << (getenv("FUZZ_SEED") ? getenv("FUZZ_SEED") : "(time)") << ": " << stage
                      << " differs from the master\n"
                      << d << Explain(keys) << "(log: " << master_.path("commands.log") << ")";
        return false;
    }

    static bool WaitLoaded(keldoContext *c) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            ReplyPtr r = Call(c, {"PING"});
            // A server still loading its data answers PING with an error, so only a status reply
            // counts as ready. The wait ends with false after 60 seconds.
            if (r && r->type == KELDO_REPLY_STATUS) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool WaitRewrite() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            ReplyPtr r = Call(mc_.get(), {"INFO", "persistence"});
            std::string info = keldotest::ReplyText(r);
            // A rewrite asked for during a snapshot is only scheduled and starts when the snapshot
            // ends. All three fields are therefore checked, or the gap between the two jobs would
            // look like the end.
            if (keldotest::InfoField(info, "aof_rewrite_in_progress") == 0 &&
                keldotest::InfoField(info, "aof_rewrite_scheduled") == 0 &&
                keldotest::InfoField(info, "ksf_bgsave_in_progress") <= 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Run(const Campaign &cp) {
        keldotest::ServerOptions mo;
        mo.config = MasterConfig(cp);
        ASSERT_TRUE(master_.Start(mo));
        keldotest::ServerOptions ro;
        // The replica writes no append-only file and takes no snapshots by rule, so its data comes
        // from the master's stream and synchronisations alone.
        ro.config = {"replicaof 127.0.0.1 " + std::to_string(master_.port()), "save \"\"", "databases 16"};
        if (cp.diskless) ro.config.push_back("repl-diskless-load swapdb");
        ASSERT_TRUE(replica_.Start(ro));
        Connect();
        rc_ = keldotest::ConnectContext(replica_.port());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        // The time is checked between rounds only, so a round that has begun is completed with all
        // its comparisons and the run may last somewhat longer than asked.
        for (round_ = 0; std::chrono::steady_clock::now() < end; round_++) {
            Writes(300 + Below(700));
            // A replica still stopped could not acknowledge, and the WAIT below would run into its
            // timeout.
            if (lagStart_) {
                kill(replica_.pid(), SIGCONT);
                lagStart_.reset();
            }
            if (HasFailure()) break;
            // Has to come before the snapshot: a key with a second left would be in truth but gone
            // from the reloaded data, and be reported as a difference.
            if (g_short) ExpireShortTtls();
            ReplyPtr r = Call(w_.get(), {"WAIT", "1", "5000"});
            ASSERT_TRUE(r);
            ASSERT_EQ(r->integer, 1) << "the replica did not acknowledge in time";
            Snapshot truth;
            std::string err;
            ASSERT_TRUE(Take(mc_.get(), &truth, &err)) << err;
            if (!Compare("replica", truth, rc_.get())) break;
            // The writes may have started a rewrite or snapshot that is still running, and the
            // reload should not begin in the middle of it.
            ASSERT_TRUE(WaitRewrite());
            r = Call(mc_.get(), {"DEBUG", "LOADAOF"});
            ASSERT_TRUE(r);
            ASSERT_EQ(keldotest::Show(r.get()), "+OK");
            if (!Compare("DEBUG LOADAOF", truth, mc_.get())) break;
            // The first reload replayed the file as the commands were appended, while this one
            // loads a file produced from the data in memory. With the preamble on, the rewritten
            // part is in the snapshot format, otherwise it is made of commands.
            r = Call(mc_.get(), {"BGREWRITEAOF"});
            ASSERT_TRUE(r);
            ASSERT_TRUE(WaitRewrite());
            r = Call(mc_.get(), {"DEBUG", "LOADAOF"});
            ASSERT_EQ(keldotest::Show(r.get()), "+OK");
            if (!Compare("BGREWRITEAOF + DEBUG LOADAOF", truth, mc_.get())) break;
            r = Call(mc_.get(), {"DEBUG", "RELOAD"});
            ASSERT_EQ(keldotest::Show(r.get()), "+OK");
            if (!Compare("DEBUG RELOAD", truth, mc_.get())) break;
            if (Below(2) == 0) {
                // The old connections die with the server, so they are dropped first and opened
                // again afterwards. The replica loses its link as well and has to connect again,
                // so later rounds also cover data that it received that way.
                w_.reset();
                bl_.reset();
                mc_.reset();
                ASSERT_TRUE(master_.Restart());
                Connect();
                ASSERT_TRUE(WaitLoaded(mc_.get()));
                if (!Compare("restart", truth, mc_.get())) break;
            }
        }
        fprintf(stderr, "%d rounds, %zu commands\n", round_, log_.size());
        if (getenv("FUZZ_STATS"))
            for (auto &[name, e] : stats_)
                fprintf(stderr, "  %-18s %8zu sent %8zu errors\n", name.c_str(), e.first, e.second);
        // After a difference the files are the evidence, so the servers' directories are removed
        // only when the run had no failure at all.
        if (!HasFailure()) {
            w_.reset();
            bl_.reset();
            mc_.reset();
            rc_.reset();
            replica_.Cleanup();
            master_.Cleanup();
        } else {
            fprintf(stderr, "kept: %s\n", master_.dir().c_str());
        }
    }

    keldotest::ServerProcess master_, replica_;
    // On the master, w_ writes, bl_ holds the blocked pops and mc_ inspects and gives
    // administrative commands, so that changing databases for a snapshot does not disturb the
    // writer. rc_ reads from the replica.
    ContextPtr w_, bl_, mc_, rc_;
    // The database that w_ has selected, followed by hand from the replies, as the server is not
    // asked for it.
    int db_ = 0;
    int round_ = 0;
    // Only stream commands on one database, the replica compared after
    // each one.
    bool streamsStepwise_ = false;
    // Stops the replica now and then for 1.5 s.
    bool lagging_ = false;
    // Set while the replica is stopped and empty otherwise, so it also tells whether a SIGCONT is
    // still owed.
    std::optional<std::chrono::steady_clock::time_point> lagStart_;
    std::vector<Logged> log_;
    std::map<std::string, std::pair<size_t, size_t>> stats_;
};

TEST_F(ConsistencyNetFuzz, StreamsStepwise) {
    streamsStepwise_ = true;
    Run({true, false});
}
TEST_F(ConsistencyNetFuzz, ShortTtls) {
    g_short = true;
    Run({true, false});
    // The flag is a global shared by all tests in the process, unlike the fixture's members, which
    // are new for each test. Left on, it would give later campaigns short TTLs without the wait
    // that they need.
    g_short = false;
}
TEST_F(ConsistencyNetFuzz, LaggingReplica) {
    lagging_ = true;
    Run({true, false});
}
// The small encodings are on here as well, so the data sent through the socket contains converted
// and compressed forms.
TEST_F(ConsistencyNetFuzz, Diskless) { Run({true, true, true}); }
TEST_F(ConsistencyNetFuzz, Preamble) { Run({true, false}); }
TEST_F(ConsistencyNetFuzz, NoPreamble) { Run({false, false}); }
TEST_F(ConsistencyNetFuzz, SmallEncodings) { Run({true, true}); }
TEST_F(ConsistencyNetFuzz, SmallEncodingsNoPreamble) { Run({false, true}); }

} // namespace
