// Throws hostile arguments at every command of a real server and checks that
// it stays up and answers PING after each burst, and that it exits cleanly
// (no sanitizer report) at the end. Not part of the test suite: built with
// -DKELDO_FUZZ=ON, run by hand against the asan build.
//
//   FUZZ_SECONDS=300 FUZZ_SEED=7 FUZZ_DUMP=/tmp/dir build/asan/command_net_fuzz
//
// The commands and their arities come from the server's own COMMAND reply,
// the subcommands of a container command from its HELP. Before the bursts a
// few keys of every type and encoding exist (some with a TTL), so that the
// arguments name keys of the wrong type as often as of the right one.
// Commands go out plainly, inside MULTI/EXEC and through EVAL's keldo.call
// and keldo.pcall. With FUZZ_DUMP set, each burst's bytes are written to
// FUZZ_DUMP/<test>-burst-<connection>.bin before they are sent, so the last one
// can be replayed.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "fuzz_net.h"
#include "fuzz_random.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using namespace fuzz;

// A command as the server lists it: name, arity, key positions (last -1 is
// the last argument) and, for a container, its subcommands' HELP lines.
struct Shape {
    // Kept as COMMAND spells it. The lookups in kTemplates, kOptions and the sets of names compare
    // exact lower-case text, so they work only while the server lists its names in lower case.
    std::string name;
    // Counts the command name itself. A positive value is the exact number of words and a negative
    // one the minimum: 2 means one argument, -3 means two or more. Draw derives its argument count
    // from this.
    long arity = 0;
    // Positions count the command name as 0, so they match the index of an argument. A first of 0
    // means the command has no key at a fixed place; a negative last counts back from the end of
    // the actual argument list.
    long first = 0, last = 0, step = 0;
    // Each entry starts with the subcommand's name, followed by its words as HELP prints them,
    // brackets and <placeholders> included; Draw interprets those. Left empty for commands whose
    // HELP probe gives no array.
    std::vector<std::vector<std::string>> subcommands; // HELP line words
};

// Never drawn: they stop, pause, fork, detach or watch the server, or make
// the connection a replica. SHUTDOWN and friends are renamed away as well.
const std::set<std::string> kNeverDrawn = {
    "shutdown", "debug", "module", "monitor", "save",  "bgsave", "bgrewriteaof",   "replicaof", "slaveof",
    "failover", "sync",  "psync",  "post",    "host:", "quit",   "fuzz-replicaof", "pfselftest"};

// Drawn from their templates alone: the rest of what they offer
// reconfigures the server, pauses it or locks the fuzzer out.
const std::set<std::string> kTemplateOnly = {"config", "client", "acl"};

// Commands that change the connection's mode more than its data: drawn
// rarely so that most of a burst reaches the data commands.
const std::set<std::string> kRare = {"subscribe", "psubscribe", "hello", "select", "multi",    "exec",
                                     "discard",   "watch",      "reset", "swapdb", "flushall", "flushdb",
                                     "readonly",  "asking",     "wait",  "script"};

// The option words each command accepts, as its syntax lists them.
const std::map<std::string, std::vector<std::string>> kOptions = {
    {"set", {"NX", "XX", "GET", "EX", "PX", "EXAT", "PXAT", "KEEPTTL"}},
    {"getex", {"EX", "PX", "EXAT", "PXAT", "PERSIST"}},
    {"expire", {"NX", "XX", "GT", "LT"}},
    {"pexpire", {"NX", "XX", "GT", "LT"}},
    {"expireat", {"NX", "XX", "GT", "LT"}},
    {"pexpireat", {"NX", "XX", "GT", "LT"}},
    {"copy", {"DB", "REPLACE"}},
    {"restore", {"REPLACE", "ABSTTL", "IDLETIME", "FREQ"}},
    {"restore-asking", {"REPLACE", "ABSTTL", "IDLETIME", "FREQ"}},
    {"migrate", {"COPY", "REPLACE", "AUTH", "AUTH2", "KEYS"}},
    {"scan", {"MATCH", "COUNT", "TYPE"}},
    {"sscan", {"MATCH", "COUNT"}},
    {"hscan", {"MATCH", "COUNT"}},
    {"zscan", {"MATCH", "COUNT"}},
    {"sort", {"BY", "LIMIT", "GET", "ASC", "DESC", "ALPHA", "STORE", "#", "nosort", "*", "h:*->f1", "s:*"}},
    {"zadd", {"NX", "XX", "GT", "LT", "CH", "INCR"}},
    {"zrange", {"BYSCORE", "BYLEX", "REV", "LIMIT", "WITHSCORES"}},
    {"zrangestore", {"BYSCORE", "BYLEX", "REV", "LIMIT"}},
    {"zrangebyscore", {"WITHSCORES", "LIMIT"}},
    {"zrevrangebyscore", {"WITHSCORES", "LIMIT"}},
    {"zrangebylex", {"LIMIT"}},
    {"zrevrangebylex", {"LIMIT"}},
    {"zrevrange", {"WITHSCORES"}},
    {"zrank", {"WITHSCORE"}},
    {"zrevrank", {"WITHSCORE"}},
    {"zunion", {"WEIGHTS", "AGGREGATE", "SUM", "MIN", "MAX", "WITHSCORES"}},
    {"zinter", {"WEIGHTS", "AGGREGATE", "SUM", "MIN", "MAX", "WITHSCORES"}},
    {"zdiff", {"WITHSCORES"}},
    {"zunionstore", {"WEIGHTS", "AGGREGATE", "SUM", "MIN", "MAX"}},
    {"zinterstore", {"WEIGHTS", "AGGREGATE", "SUM", "MIN", "MAX"}},
    {"zrandmember", {"WITHSCORES"}},
    {"hrandfield", {"WITHVALUES"}},
    {"linsert", {"BEFORE", "AFTER"}},
    {"lpos", {"RANK", "COUNT", "MAXLEN"}},
    {"lmove", {"LEFT", "RIGHT"}},
    {"blmove", {"LEFT", "RIGHT"}},
    {"bitcount", {"BYTE", "BIT"}},
    {"bitpos", {"BYTE", "BIT"}},
    {"bitop", {"AND", "OR", "XOR", "NOT"}},
    {"bitfield",
     {"GET", "SET", "INCRBY", "OVERFLOW", "WRAP", "SAT", "FAIL", "u8", "i64", "u63", "i1", "u0", "#3"}},
    {"bitfield_ro", {"GET", "u8", "i64", "u63", "#3"}},
    {"stralgo", {"LCS", "STRINGS", "KEYS", "LEN", "IDX", "MINMATCHLEN", "WITHMATCHLEN"}},
    {"xadd", {"NOMKSTREAM", "MAXLEN", "MINID", "~", "=", "LIMIT", "*"}},
    {"xtrim", {"MAXLEN", "MINID", "~", "=", "LIMIT"}},
    {"xrange", {"COUNT", "-", "+"}},
    {"xrevrange", {"COUNT", "-", "+"}},
    {"xread", {"COUNT", "BLOCK", "STREAMS", "$"}},
    {"xreadgroup", {"GROUP", "COUNT", "BLOCK", "NOACK", "STREAMS", ">", "g", "c1"}},
    {"xpending", {"IDLE", "-", "+", "g", "c1"}},
    {"xclaim", {"IDLE", "TIME", "RETRYCOUNT", "FORCE", "JUSTID", "LASTID", "g", "c1"}},
    {"xautoclaim", {"COUNT", "JUSTID", "g", "c2"}},
    {"xack", {"g"}},
    {"xsetid", {"ENTRIESADDED", "MAXDELETEDID"}},
    {"xgroup", {"MKSTREAM", "ENTRIESREAD", "$", "g", "c1"}},
    {"xinfo", {"FULL", "COUNT", "g"}},
    {"georadius",
     {"m", "km", "ft", "mi", "WITHCOORD", "WITHDIST", "WITHHASH", "COUNT", "ANY", "ASC", "DESC", "STORE",
      "STOREDIST"}},
    {"georadius_ro", {"m", "km", "WITHCOORD", "WITHDIST", "WITHHASH", "COUNT", "ANY", "ASC", "DESC"}},
    {"georadiusbymember",
     {"m", "km", "WITHCOORD", "WITHDIST", "WITHHASH", "COUNT", "ANY", "ASC", "DESC", "STORE", "STOREDIST"}},
    {"georadiusbymember_ro", {"m", "km", "WITHCOORD", "WITHDIST", "WITHHASH", "COUNT", "ANY", "ASC", "DESC"}},
    {"geosearch",
     {"FROMMEMBER", "FROMLONLAT", "BYRADIUS", "BYBOX", "m", "km", "ASC", "DESC", "COUNT", "ANY", "WITHCOORD",
      "WITHDIST", "WITHHASH"}},
    {"geosearchstore",
     {"FROMMEMBER", "FROMLONLAT", "BYRADIUS", "BYBOX", "m", "km", "ASC", "DESC", "COUNT", "ANY",
      "STOREDIST"}},
    {"geoadd", {"NX", "XX", "CH"}},
    {"geodist", {"m", "km", "ft", "mi"}},
    {"memory", {"SAMPLES"}},
    {"flushall", {"ASYNC", "SYNC"}},
    {"flushdb", {"ASYNC", "SYNC"}},
    {"script", {"FLUSH", "ASYNC", "SYNC", "EXISTS", "LOAD"}},
    {"hello", {"AUTH", "SETNAME", "default", "2", "3"}},
    {"latency", {"latency", "command", "event-loop", "fast-command"}},
    {"pubsub", {"*", "ch*"}},
    {"eval", {"return 1", "return keldo.call('get', KEYS[1])", "return {1,2,{3,'x'}}", "error('x')"}},
    {"evalsha", {"e0e1f9fabfc9d4800c877a703b823ac0578ff8db"}},
    {"cluster", {"SLOTS", "NODES", "INFO", "KEYSLOT", "COUNTKEYSINSLOT", "GETKEYSINSLOT"}},
    {"command", {"INFO", "COUNT", "GETKEYS", "LIST", "FILTERBY", "PATTERN", "ACLCAT", "MODULE"}},
    {"info", {"all", "everything", "default", "server", "keyspace", "commandstats", "memory"}},
};

// Words any command may meet.
const char *kWords[] = {
    "NX",         "XX",     "GT",     "LT",     "GET",     "COUNT", "LIMIT",   "MATCH", "TYPE", "WITHSCORES",
    "BYSCORE",    "BYLEX",  "REV",    "STORE",  "KEEPTTL", "EX",    "PX",      "EXAT",  "PXAT", "IDLE",
    "RETRYCOUNT", "JUSTID", "MAXLEN", "~",      "STREAMS", "BLOCK", "REPLACE", "ASC",   "DESC", "WEIGHTS",
    "AGGREGATE",  "LEFT",   "RIGHT",  "BEFORE", "AFTER",   "HELP",  "*",       "$",     ">",    "#"};

// DUMP payloads of the keys, whole and with a byte changed, for RESTORE.
std::vector<std::string> dumps;

// When set, changed payloads get a fresh version and checksum trailer, so
// that RESTORE reads past the trailer check into the value itself.
bool reseal = false;

// A payload's body (type byte and value) changed in one or a few places,
// under the original trailer's version and a checksum of the new bytes.
std::string Resealed(const std::string &payload) {
    // The trailer takes ten bytes, two of version and eight of checksum, so anything under eleven
    // has no body byte to change and goes back as it came. This also keeps the two substr offsets
    // below from wrapping round.
    if (payload.size() < 11) return payload;
    std::string body = payload.substr(0, payload.size() - 10);
    std::string version = payload.substr(payload.size() - 10, 2);
    // A quarter of the payloads get one to eight edits and the rest one or two, so most stay close
    // enough to a real value to be parsed deeply. An erase can empty the body, and the loop has to
    // stop then, because the next position would be drawn from an empty range.
    for (size_t n = 1 + Below(Below(4) == 0 ? 8 : 2); n > 0 && !body.empty(); n--) {
        size_t at = Below(body.size());
        switch (Below(7)) {
            case 0: body[at] = (char)Below(256); break;
            // Moving a byte by one turns a length or count inside the value into one that is just
            // wrong, which gets further into a parser than a random byte would.
            case 1: body[at] = (char)((unsigned char)body[at] + (Below(2) ? 1 : -1)); break;
            // The literal is indexed directly and not made into a std::string first, because its
            // leading zero byte would end the string there.
            case 2: body[at] = "\x00\x01\x7f\x80\xfe\xff\x40\xc0"[Below(8)]; break;
            // The count may run past the end; erase stops at the last byte. At position 0 this can
            // remove the whole of a short body.
            case 3: body.erase(at, 1 + Below(8)); break;
            case 4: body.insert(at, Bytes(1 + Below(8))); break;
            // Cuts the tail but keeps at least the byte at the chosen position, so the body does
            // not become empty here.
            case 5: body.resize(at + 1); break;
            // Repeats a run of the body's own bytes at another place, so whole entries can appear
            // twice. substr makes the copy before insert changes the body, so the two ranges may
            // overlap.
            default: body.insert(at, body.substr(Below(body.size()), 1 + Below(16))); break;
        }
    }
    // The version goes back on before the checksum is taken, since the checksum covers body and
    // version together. Appending it later would leave a trailer that does not match, and RESTORE
    // would stop there.
    body += version;
    // Relies on crc64Init having run, which the fixture's SetUp does before a test body starts.
    // The eight bytes are appended below in the host's own byte order.
    uint64_t crc = crc64(0, (const unsigned char *)body.data(), body.size());
    body.append((const char *)&crc, 8);
    return body;
}

// Keys of every type and encoding; the fill makes them, and a copy of each
// with a TTL under the name with ":t" appended.
const char *kKeys[] = {"l:small", "l:big", "s:int",    "s:lp",    "s:ht",  "z:lp",   "z:sk",
                       "h:lp",    "h:ht",  "x:s",      "x:big",   "n:int", "n:emb",  "n:raw",
                       "n:flt",   "b:map", "p:sparse", "p:dense", "g:geo", "missing"};

// Members, fields, group and consumer names, IDs the keys hold.
const char *kMembers[] = {"a",       "b",    "c",   "1",
                          "2",       "m0",   "m1",  "m199",
                          "f1",      "f2",   "v1",  "Palermo",
                          "Catania", "g",    "g2",  "c1",
                          "c2",      "0-1",  "1-1", "0-0",
                          "0",       "1-0",  "$",   ">",
                          "*",       "-",    "+",   "18446744073709551615-18446744073709551615",
                          "1-",      "-1-1", "9-x", "999999999999999-1"};

// Besides ordinary values these hold the edges of a double: 1e309 overflows,
// 1.7976931348623157e308 is the largest finite value, 4.9e-324 the smallest above zero. Others
// test the parser: "3.0e" lacks its exponent, ".5" and "5." lack a side, and "0x1p3" is
// hexadecimal for 8.
const char *kFloats[] = {"inf",
                         "-inf",
                         "+inf",
                         "nan",
                         "-nan",
                         "1e308",
                         "-1e308",
                         "1e309",
                         "-0",
                         "0.0",
                         "1.5",
                         "-2.5",
                         "1e-320",
                         "3.0e",
                         ".5",
                         "5.",
                         "0x1p3",
                         "180",
                         "-180",
                         "85.05112878",
                         "-85.05112879",
                         "90",
                         "1.7976931348623157e308",
                         "4.9e-324"};

// The syntax of commands whose arguments have a shape: {placeholders}
// expand to a value that fits most of the time and to a hostile one
// otherwise; a [bracketed group] is there half of the time.
const std::map<std::string, std::vector<std::string>> kTemplates = {
    {"set", {"{nkey} {any} [NX] [GET] [EX {int}] [PX {num}] [EXAT {num}] [KEEPTTL]"}},
    {"getex", {"{nkey} [EX {int}] [PXAT {num}] [PERSIST]"}},
    {"setrange", {"{nkey} {num} {any}", "{bkey} {int} {any}"}},
    {"getrange", {"{nkey} {num} {num}"}},
    {"incrbyfloat", {"{nkey} {float}"}},
    {"incrby", {"{nkey} {num}"}},
    {"decrby", {"{nkey} {num}"}},
    {"expire", {"{key} {num} [NX] [GT]"}},
    {"pexpireat", {"{key} {num} [XX] [LT]"}},
    {"copy", {"{key} {key} [DB {int}] [REPLACE]"}},
    {"restore",
     {"{key} 0 {dump} REPLACE", "{key} {int} {dump} [REPLACE] [ABSTTL] [IDLETIME {num}] [FREQ {num}]"}},
    {"restore-asking", {"{key} {int} {dump} [REPLACE]"}},
    {"scan", {"{num} [MATCH {pattern}] [COUNT {num}] [TYPE {any}]"}},
    {"sscan", {"{skey} {num} [MATCH {pattern}] [COUNT {num}]"}},
    {"hscan", {"{hkey} {num} [MATCH {pattern}] [COUNT {num}]"}},
    {"zscan", {"{zkey} {num} [MATCH {pattern}] [COUNT {num}]"}},
    {"keys", {"{pattern}"}},
    {"sort",
     {"{key} [BY {pattern}] [LIMIT {num} {num}] [GET {pattern}] [GET #] [DESC] [ALPHA] [STORE {key}]"}},
    {"lrange", {"{lkey} {num} {num}"}},
    {"ltrim", {"{lkey} {num} {num}"}},
    {"lindex", {"{lkey} {num}"}},
    {"lset", {"{lkey} {num} {any}"}},
    {"lrem", {"{lkey} {num} {member}"}},
    {"linsert", {"{lkey} BEFORE {member} {any}", "{lkey} AFTER {member} {any}"}},
    {"lpos", {"{lkey} {member} [RANK {num}] [COUNT {num}] [MAXLEN {num}]"}},
    {"lpop", {"{lkey} [{num}]"}},
    {"rpop", {"{lkey} [{num}]"}},
    {"lmove", {"{lkey} {lkey} LEFT RIGHT", "{lkey} {lkey} RIGHT RIGHT"}},
    {"blmove", {"{lkey} {lkey} LEFT RIGHT {timeout}"}},
    {"blpop", {"{lkey} {lkey} {timeout}"}},
    {"brpoplpush", {"{lkey} {lkey} {timeout}"}},
    {"spop", {"{skey} [{num}]"}},
    {"srandmember", {"{skey} [{num}]"}},
    {"smove", {"{skey} {skey} {member}"}},
    {"sinterstore", {"{skey} {skey} {skey}"}},
    {"sdiffstore", {"{skey} {skey} {skey}"}},
    {"zadd", {"{zkey} [NX] [XX] [GT] [LT] [CH] [INCR] {float} {member} [{float} {member}]"}},
    {"zincrby", {"{zkey} {float} {member}"}},
    {"zrange",
     {"{zkey} {num} {num} [REV] [WITHSCORES]",
      "{zkey} {score} {score} BYSCORE [REV] [LIMIT {num} {num}] [WITHSCORES]",
      "{zkey} {lex} {lex} BYLEX [REV] [LIMIT {num} {num}]"}},
    {"zrangestore",
     {"{zkey} {zkey} {num} {num} [REV]", "{zkey} {zkey} {score} {score} BYSCORE [REV] [LIMIT {num} {num}]",
      "{zkey} {zkey} {lex} {lex} BYLEX [REV] [LIMIT {num} {num}]"}},
    {"zrangebyscore", {"{zkey} {score} {score} [WITHSCORES] [LIMIT {num} {num}]"}},
    {"zrevrangebyscore", {"{zkey} {score} {score} [WITHSCORES] [LIMIT {num} {num}]"}},
    {"zrangebylex", {"{zkey} {lex} {lex} [LIMIT {num} {num}]"}},
    {"zrevrangebylex", {"{zkey} {lex} {lex} [LIMIT {num} {num}]"}},
    {"zlexcount", {"{zkey} {lex} {lex}"}},
    {"zremrangebylex", {"{zkey} {lex} {lex}"}},
    {"zremrangebyscore", {"{zkey} {score} {score}"}},
    {"zremrangebyrank", {"{zkey} {num} {num}"}},
    {"zcount", {"{zkey} {score} {score}"}},
    {"zrevrange", {"{zkey} {num} {num} [WITHSCORES]"}},
    {"zunion", {"{int} {zkey} {zkey} [WEIGHTS {float} {float}] [AGGREGATE MIN] [WITHSCORES]"}},
    {"zinter", {"{int} {zkey} {skey} [WEIGHTS {float} {float}] [AGGREGATE MAX] [WITHSCORES]"}},
    {"zdiff", {"{int} {zkey} {zkey} [WITHSCORES]"}},
    {"zunionstore", {"{zkey} {int} {zkey} {skey} [WEIGHTS {float} {float}] [AGGREGATE SUM]"}},
    {"zinterstore", {"{zkey} {int} {zkey} {zkey} [WEIGHTS {float} {float}] [AGGREGATE MIN]"}},
    {"zdiffstore", {"{zkey} {int} {zkey} {zkey}"}},
    {"zrandmember", {"{zkey} [{num}] [WITHSCORES]"}},
    {"zpopmin", {"{zkey} [{num}]"}},
    {"zpopmax", {"{zkey} [{num}]"}},
    {"bzpopmin", {"{zkey} {zkey} {timeout}"}},
    {"zmscore", {"{zkey} {member} {member}"}},
    {"zrank", {"{zkey} {member}"}},
    {"hincrby", {"{hkey} {member} {num}"}},
    {"hincrbyfloat", {"{hkey} {member} {float}"}},
    {"hrandfield", {"{hkey} [{num}] [WITHVALUES]"}},
    {"hset", {"{hkey} {member} {any} [{member} {any}]"}},
    {"xadd",
     {"{xkey} [NOMKSTREAM] [MAXLEN [~] {num}] [LIMIT {num}] {id} {member} {any}",
      "{xkey} [MINID [=] {id}] {id} {member} {any} [{member} {any}]"}},
    {"xtrim", {"{xkey} MAXLEN [~] {num} [LIMIT {num}]", "{xkey} MINID [~] {id} [LIMIT {num}]"}},
    {"xrange", {"{xkey} {id} {id} [COUNT {num}]"}},
    {"xrevrange", {"{xkey} {id} {id} [COUNT {num}]"}},
    {"xdel", {"{xkey} {id} [{id}]"}},
    {"xread", {"[COUNT {num}] [BLOCK {timeout}] STREAMS {xkey} [{xkey}] {id} [{id}]"}},
    {"xreadgroup",
     {"GROUP {group} {consumer} [COUNT {num}] [BLOCK {timeout}] [NOACK] STREAMS {xkey} [{xkey}] {id} "
      "[{id}]"}},
    {"xack", {"{xkey} {group} {id} [{id}]"}},
    {"xpending", {"{xkey} {group}", "{xkey} {group} [IDLE {num}] {id} {id} {num} [{consumer}]"}},
    {"xclaim",
     {"{xkey} {group} {consumer} {num} {id} [{id}] [IDLE {num}] [TIME {num}] [RETRYCOUNT {num}] [FORCE] "
      "[JUSTID] "
      "[LASTID {id}]"}},
    {"xautoclaim", {"{xkey} {group} {consumer} {num} {id} [COUNT {num}] [JUSTID]"}},
    {"xsetid", {"{xkey} {id} [ENTRIESADDED {num}] [MAXDELETEDID {id}]"}},
    {"xgroup",
     {"CREATE {xkey} {group} {id} [MKSTREAM] [ENTRIESREAD {num}]",
      "SETID {xkey} {group} {id} [ENTRIESREAD {num}]", "CREATECONSUMER {xkey} {group} {consumer}",
      "DELCONSUMER {xkey} {group} {consumer}", "DESTROY {xkey} {group}"}},
    {"xinfo", {"STREAM {xkey} [FULL [COUNT {num}]]", "GROUPS {xkey}", "CONSUMERS {xkey} {group}"}},
    {"geoadd", {"{gkey} [NX] [XX] [CH] {lon} {lat} {member} [{lon} {lat} {member}]"}},
    {"geodist", {"{gkey} {member} {member} [{unit}]"}},
    {"georadius",
     {"{gkey} {lon} {lat} {float} {unit} [WITHCOORD] [WITHDIST] [WITHHASH] [COUNT {num} [ANY]] [ASC] [STORE "
      "{key}] "
      "[STOREDIST {key}]"}},
    {"georadius_ro", {"{gkey} {lon} {lat} {float} {unit} [WITHCOORD] [WITHDIST] [COUNT {num}] [DESC]"}},
    {"georadiusbymember",
     {"{gkey} {member} {float} {unit} [WITHCOORD] [WITHDIST] [WITHHASH] [COUNT {num} [ANY]] [STORE {key}]"}},
    {"georadiusbymember_ro", {"{gkey} {member} {float} {unit} [WITHDIST] [COUNT {num}]"}},
    {"geosearch",
     {"{gkey} FROMMEMBER {member} BYRADIUS {float} {unit} [ASC] [COUNT {num} [ANY]] [WITHCOORD] [WITHDIST] "
      "[WITHHASH]",
      "{gkey} FROMLONLAT {lon} {lat} BYBOX {float} {float} {unit} [DESC] [COUNT {num}] [WITHDIST]"}},
    {"geosearchstore",
     {"{key} {gkey} FROMMEMBER {member} BYRADIUS {float} {unit} [COUNT {num}] [STOREDIST]",
      "{key} {gkey} FROMLONLAT {lon} {lat} BYBOX {float} {float} {unit} [STOREDIST]"}},
    {"bitcount", {"{bkey} [{num} {num} [BIT]]"}},
    {"bitpos", {"{bkey} {bit} [{num} [{num} [BYTE]]]"}},
    {"setbit", {"{bkey} {num} {bit}"}},
    {"getbit", {"{bkey} {num}"}},
    {"bitop", {"AND {bkey} {bkey} {nkey}", "NOT {bkey} {nkey}", "XOR {bkey} {bkey} {bkey}"}},
    {"bitfield",
     {"{bkey} [GET {btype} {num}] [SET {btype} {num} {num}] [OVERFLOW SAT] [INCRBY {btype} {num} {num}]",
      "{bkey} [OVERFLOW FAIL] INCRBY {btype} {num} {num} [OVERFLOW WRAP] [INCRBY {btype} {num} {num}]"}},
    {"bitfield_ro", {"{bkey} GET {btype} {num} [GET {btype} {num}]"}},
    {"pfadd", {"{pkey} {any} [{any}]"}},
    {"pfcount", {"{pkey} [{pkey}]"}},
    {"pfmerge", {"{pkey} {pkey} [{pkey}]"}},
    {"pfdebug", {"GETREG {pkey}", "DECODE {pkey}", "ENCODING {pkey}", "TODENSE {pkey}"}},
    {"stralgo",
     {"LCS STRINGS {any} {any} [LEN] [IDX] [MINMATCHLEN {num}] [WITHMATCHLEN]",
      "LCS KEYS {nkey} {nkey} [IDX] [MINMATCHLEN {num}] [WITHMATCHLEN]"}},
    {"migrate", {"127.0.0.1 1 {key} {int} {num} [COPY] [REPLACE] [AUTH {any}] [KEYS {key} {key}]"}},
    {"object", {"ENCODING {key}", "FREQ {key}", "IDLETIME {key}", "REFCOUNT {key}"}},
    {"memory", {"USAGE {key} [SAMPLES {num}]"}},
    {"slowlog", {"GET [{num}]"}},
    {"latency", {"HISTORY {any}", "GRAPH {any}", "RESET [{any}]"}},
    {"eval", {"{script} {int} {key} {key} {any}", "{libscript} 0 {luaarg} {luaarg} {num}"}},
    {"move", {"{key} {int}"}},
    {"lolwut", {"VERSION {int} [{num} [{num} [{num}]]]"}},
    {"swapdb", {"{int} {int}"}},
    {"select", {"{int}"}},
    {"wait", {"{int} {int}"}},
    {"command", {"GETKEYS {name} {key} {any} {any}", "INFO {name} [{name}]"}},
    {"config", {"GET {pattern}"}},
    {"client",
     {"TRACKING ON [REDIRECT {num}] [BCAST] [PREFIX {any}] [PREFIX {any}] [OPTIN] [NOLOOP]", "TRACKING OFF",
      "CACHING YES", "REPLY SKIP", "SETNAME {any}", "UNBLOCK {num} [ERROR]", "KILL ID {num}",
      "KILL TYPE {any} SKIPME {any}", "KILL ADDR {any}", "LIST [TYPE {any}] [ID {num} {num}]", "GETREDIR",
      "TRACKINGINFO", "INFO", "NO-EVICT {any}"}},
    {"acl",
     {"SETUSER fuzzuser [{acl}] [{acl}] [{acl}]", "DELUSER fuzzuser", "GETUSER {any}", "CAT [{any}]",
      "LOG [{num}]", "GENPASS [{num}]", "DRYRUN fuzzuser {name} {key}"}},
};

// Fitting uses these before they are defined further down. Arg draws on Key, Member and Float but
// does not call Fitting, so an expansion cannot recurse.
std::string Arg(const std::string &name);
std::string TypedKey(char type);
std::string Key();
std::string Member();
std::string Float();

// The expansion of one placeholder: a fitting value most of the time.

std::string Fitting(const std::string &p, const std::string &name) {
    // One placeholder in eight ignores its kind and takes whatever Arg gives. The command name is
    // passed along so that Arg can choose among that command's own option words.
    if (Below(8) == 0) return Arg(name);
    // Every entry has the same chance, so listing a value twice doubles its weight, as with "g"
    // among the groups. Entries pass through a C string, so one with a zero byte inside would come
    // out cut short.
    auto pick = [](std::initializer_list<const char *> l) { return std::string(l.begin()[Below(l.size())]); };
    if (p == "key") return Key();
    // Four-letter placeholders carry the type in front: {zkey} asks TypedKey for type 'z'. Plain
    // {key} has three letters and was handled on the line before.
    if (p.size() == 4 && p.substr(1) == "key") return TypedKey(p[0]);
    // Gives -2 to 5. In {int} slots such as a key count or a database number this mixes fitting
    // values with negative ones and with counts larger than the keys that follow.
    if (p == "int") return std::to_string((long)Below(8) - 2);
    // Half the time a value from Number, otherwise -100 to 299, a range that suits offsets and
    // counts on the keys Fill makes, from both ends.
    if (p == "num") return Below(2) ? Number() : std::to_string((long)Below(400) - 100);
    if (p == "float") return Below(2) ? Float() : std::to_string((long)Below(200) - 50);
    if (p == "score")
        return pick({"-inf", "+inf", "(1", "(2.5", "0", "1.5", "(-inf", "(nan", "nan", "1e308"});
    // "-" and "+" are the open ends, "[" includes the bound and "(" excludes it. The bare "a" has
    // no such mark and is invalid, while "[" and "(" alone are bounds on the empty string.
    if (p == "lex") return pick({"-", "+", "[a", "(b", "[m1", "(m0", "[", "(", "a", "[\xff"});
    if (p == "member") return Member();
    // Fill gives x:s the IDs 1-1 to 6-1 and then deletes 2-1, so some of these hit an entry, one
    // hits the deleted entry and the rest are special or malformed. 18446744073709551615 is the
    // largest 64-bit unsigned value, so the next ID after it would overflow.
    if (p == "id")
        return pick({"0", "0-0", "1-1", "2-1", "3", "5-1", "$", ">", "*", "-", "+", "(1-1",
                     "18446744073709551615", "18446744073709551615-18446744073709551615",
                     "1-18446744073709551615", "9-", "-1"});
    if (p == "group") return pick({"g", "g", "g2", "nogroup"});
    if (p == "consumer") return pick({"c1", "c2", "c3"});
    // The valid waits are mostly fractions of a second, so a blocking command is usually over
    // soon. A zero, which would wait for good, is not in this list; it can still come from Arg,
    // and then the wait ends when Campaign drops the connection.
    if (p == "timeout")
        return pick({"0.01", "0.001", "1e-3", "-1", "0.1", "inf", "nan", "9223372036854775807"});
    if (p == "unit") return pick({"m", "km", "ft", "mi", "KM", "x"});
    if (p == "lon") return pick({"13.36", "-180", "180", "180.1", "0", "-0", "nan", "inf", "1e308"});
    if (p == "lat") return pick({"38.11", "85.05112878", "-85.05112878", "85.06", "0", "nan", "-inf"});
    if (p == "bit") return pick({"0", "1", "2", "-1"});
    // Signed fields may be up to 64 bits wide and unsigned ones up to 63, so "i64" and "u63" are
    // the largest valid types, "u64" and "i65" are one too wide, and "u0" and "i0" have no width
    // at all.
    if (p == "btype")
        return pick({"u8", "i8", "i64", "u63", "u64", "i65", "u1", "i1", "u0", "i0", "x8", "u"});
    // Several are deliberately unfinished: a class without its closing bracket, a lone backslash
    // at the end, a range cut off after the dash. "h:*->f1" is the form SORT uses to read a field
    // of a hash.
    if (p == "pattern")
        return pick({"*", "?", "[a-z]*", "h:*->f1", "*[", "\\", "[^a]", "[a-\\", "*****?*****?***x", "s:*",
                     "[[[[[[[[", "*\\*"});
    // The template puts {int} after the script as the key count, then two keys and one more
    // argument. With 2 the script sees KEYS[1], KEYS[2] and ARGV[1]; with 3 the last argument
    // becomes a key and ARGV is empty; with 4 or 5 the count exceeds what was sent.
    if (p == "script")
        return pick({"return keldo.call('get', KEYS[1])", "return keldo.pcall('incr', KEYS[2])",
                     "return {1, 2.5, 'x', {err='E'}, {ok='k'}, false}",
                     "return keldo.call('zadd', KEYS[1], ARGV[1], 'a')",
                     "local t = {} for i=1,1000 do t[i]=i end return t", "error({err='x'})",
                     "return keldo.status_reply(ARGV[1])", "return keldo.sha1hex(ARGV[1])",
                     "return keldo.error_reply(ARGV[1])", "return cjson.decode(ARGV[1])"});
    // Not here: what loops in C for as long as an argument says (pattern
    // matching that backtracks, table.insert at a far position), which no
    // script time limit reaches.
    if (p == "libscript")
        return pick({"return cjson.decode(ARGV[1])",
                     "return cjson.encode(cjson.decode(ARGV[1]))",
                     "return kpack.unpack(ARGV[1])",
                     "return {kpack.unpack_one(ARGV[1], tonumber(ARGV[3]))}",
                     "return {kpack.unpack_limit(ARGV[1], tonumber(ARGV[3]), tonumber(ARGV[2]))}",
                     "return kpack.pack(cjson.decode(ARGV[1]))",
                     "return {struct.unpack(ARGV[1], ARGV[2])}",
                     "return {struct.unpack(ARGV[1], ARGV[2], tonumber(ARGV[3]))}",
                     "return struct.pack(ARGV[1], tonumber(ARGV[3]), ARGV[2])",
                     "return struct.size(ARGV[1])",
                     "return bit.tohex(tonumber(ARGV[3]), tonumber(ARGV[1]))",
                     "return bit.band(tonumber(ARGV[3]), -1)",
                     "return keldo.sha1hex(ARGV[1])",
                     "return keldo.setkwp(tonumber(ARGV[3]))",
                     "return keldo.call(ARGV[1], ARGV[2])",
                     "return keldo.error_reply(ARGV[1])",
                     "return {unpack(ARGV, tonumber(ARGV[3]), tonumber(ARGV[2]))}",
                     "return string.sub(ARGV[1], tonumber(ARGV[3]), tonumber(ARGV[2]))",
                     "return {string.byte(ARGV[1], tonumber(ARGV[3]), tonumber(ARGV[2]))}",
                     "return string.format(ARGV[1], tonumber(ARGV[3]))",
                     "return string.format('%' .. ARGV[3] .. 'd', 1)",
                     "return {string.find(ARGV[2], ARGV[1], tonumber(ARGV[3]), true)}",
                     "return table.concat(ARGV, ARGV[1], tonumber(ARGV[3]))",
                     "return {select(tonumber(ARGV[3]), 1, 2)}",
                     "return tostring(tonumber(ARGV[1], tonumber(ARGV[3])))",
                     "return math.fmod(tonumber(ARGV[3]), 0) .. math.random(tonumber(ARGV[3]))",
                     "return string.char(tonumber(ARGV[3]))"});
    // The library scripts run with no keys, so the two values drawn here arrive as ARGV[1] and
    // ARGV[2], and the template's number as ARGV[3]. Script and arguments are drawn independently,
    // so a JSON decoder can just as well be handed a struct format.
    if (p == "luaarg") {
        switch (Below(6)) {
            case 0: {
                // JSON, nested deep or cut short.
                size_t depth = Below(2) ? Below(10) : 900 + Below(200);
                // The closing text is chosen from the opening one, so both have to come from the
                // same draw: "[" pairs with "]", and an object with the single field "a" pairs
                // with "}".
                std::string open = Below(2) ? "[" : "{\"a\":", close = open == "[" ? "]" : "}";
                std::string j;
                for (size_t d = 0; d < depth; d++) j += open;
                // The innermost value is often broken as well: "tru" is cut off, 1e400 is beyond a
                // double, one escape is too short and another is half of a surrogate pair.
                j += pick({"1", "\"x\"", "1e400", "-0", "null", "\"\\u00\"", "\"\\ud800\"", "tru"});
                // Two texts in three are closed completely. The others get a random number of
                // closers from none to all, so at depth 5 with 3 closers the text ends two levels
                // deep.
                for (size_t d = Below(3) ? depth : Below(depth + 1); d > 0; d--) j += close;
                return j;
            }
            case 1: {
                // MessagePack headers with lengths beyond the bytes.
                std::string m = pick({"\xdc", "\xdd", "\xde", "\xdf", "\xda", "\xdb", "\xc4", "\x9f", "\x8f",
                                      "\xcf", "\xd3", "\xcb", "\xca", "\xc1", "\xd9"});
                // None to eleven random bytes follow the header byte. A reader takes them as the
                // length and then the contents, so it is often promised far more than the argument
                // holds.
                return m + Bytes(Below(12));
            }
            // Formats for the struct scripts: integer widths and alignments out of range, numbers
            // too long to hold, and "c0", which takes its length from the value read before it,
            // both with and without such a value.
            case 2:
                return pick({"<i4", ">!4 d", "i17", "c0", "s", "Bxh", "!16i", "c9999999", "i0", "!0", "c",
                             "Lc0", "<d>f", "!3i", "x", "c-1", "i4i4i4i4", "!99999999999i"});
            case 3: return Number();
            case 4: return RandomBytes(Below(40));
            default: return Member();
        }
    }
    if (p == "name")
        return pick(
            {"get", "set", "zadd", "eval", "xreadgroup", "sort", "georadius", "nosuch", "config|get"});
    // An entry containing a space, like "(~x +get)", stays one argument, because FromTemplate
    // splits the template and not the value put into it.
    if (p == "acl")
        return pick({"on", "off", "nopass", ">pw", "<pw", "#00", "+@all", "-@all", "~*", "%R~k*", "&*",
                     "allkeys", "resetkeys", "reset", "+get", "-get", "+config|get", "(~x +get)",
                     "+@nosuch"});
    if (p == "dump") {
        // The list is empty until Fill has collected its first payloads. Without this test the
        // index below would be drawn from an empty range.
        if (dumps.empty()) return Arg(name);
        std::string d = dumps[Below(dumps.size())];
        // While reseal is set, four payloads in five get a matching trailer. The fifth falls
        // through to the plain changes, so the trailer check itself is still exercised.
        if (reseal && Below(5)) return Resealed(d);
        // A quarter have one byte overwritten, a quarter are cut to a shorter length, possibly
        // zero, and half go out whole, so that RESTORE also succeeds and later commands find
        // restored keys.
        switch (Below(4)) {
            case 0: d[Below(d.size())] = (char)Below(256); break;
            case 1: d.resize(Below(d.size())); break;
            default: break;
        }
        return d;
    }
    // A placeholder without a rule of its own ends up here. {any} depends on this: it is not
    // tested for by name anywhere above.
    return Arg(name);
}

// The arguments from one of name's templates.
std::vector<std::string> FromTemplate(const std::string &name, const std::string &t) {
    // A single pass over the text. For LPOP, "{lkey} [{num}]" gives {"lpop", "l:big"} when the
    // group is skipped and something like {"lpop", "l:big", "-37"} when it is kept.
    std::vector<std::string> args{name};
    std::vector<bool> skipping; // one entry per open group: skipped or not
    size_t at = 0;
    while (at < t.size()) {
        if (t[at] == ' ') {
            at++;
            continue;
        }
        if (t[at] == '[') {
            // A group inside a skipped one is skipped too; otherwise it has an even chance. In
            // "[COUNT {num} [ANY]]" ANY therefore appears a quarter of the time, and not without
            // the rest of its group.
            skipping.push_back((!skipping.empty() && skipping.back()) || Below(2));
            at++;
            continue;
        }
        if (t[at] == ']') {
            // Needs a group to be open, so brackets in a template must balance; a stray "]" would
            // pop an empty vector, which is undefined.
            skipping.pop_back();
            at++;
            continue;
        }
        // A word ends at a space or at either bracket, so "[{num}]" yields the word "{num}"
        // without spaces around it. The characters handled above cannot start a word, so it has at
        // least one character.
        size_t end = t.find_first_of(" []", at);
        if (end == std::string::npos) end = t.size();
        std::string w = t.substr(at, end - at);
        at = end;
        // Tested after the position has moved past the word; the other way round the loop would
        // stay on the same word for good.
        if (!skipping.empty() && skipping.back()) continue;
        // The size test keeps a bare "{}" as a literal. Literals such as LIMIT or STREAMS are
        // swapped for a random argument one time in twelve, which breaks the syntax at a point the
        // placeholders cannot reach.
        if (w[0] == '{' && w.size() > 2)
            args.push_back(Fitting(w.substr(1, w.size() - 2), name));
        else
            args.push_back(Below(12) == 0 ? Arg(name) : w);
    }
    return args;
}

std::string Key() {
    // "missing" is one of the names, and Fill deletes it without making it again, so absent keys
    // come up as well. A ":t" name may be gone too once its TTL has run out.
    std::string k = kKeys[Below(sizeof(kKeys) / sizeof(kKeys[0]))];
    return Below(4) == 0 ? k + ":t" : k;
}

// Keys of one type: l(ist), s(et), z(set), h(ash), x (stream), g(eo),
// p (HyperLogLog), b(itmap), n (string).
std::string TypedKey(char type) {
    // One draw in six ignores the type, so even a typed slot regularly names a key of the wrong
    // type. Type 0 is how TypeOf says that any key will do.
    if (type == 0 || Below(6) == 0) return Key();
    std::vector<std::string> fit;
    // Geo keys are sorted sets and bitmaps and HyperLogLogs are strings, so 'z' also accepts g:
    // names and 'n' also b: and p: names. It does not work backwards: 'b' yields the bitmap alone.
    for (const char *k : kKeys)
        if (k[0] == type || (type == 'z' && k[0] == 'g') || (type == 'n' && (k[0] == 'b' || k[0] == 'p')))
            fit.push_back(k);
    // Guards the draw below against a letter that no key name starts with, which would otherwise
    // index an empty list.
    if (fit.empty()) return Key();
    std::string k = fit[Below(fit.size())];
    return Below(4) == 0 ? k + ":t" : k;
}

std::string Member() { return kMembers[Below(sizeof(kMembers) / sizeof(kMembers[0]))]; }

std::string Float() { return kFloats[Below(sizeof(kFloats) / sizeof(kFloats[0]))]; }

// One argument of command name, not at a key position.
std::string Arg(const std::string &name) {
    // The case labels are the weights, in twentieths: three for keys, four for numbers, two for
    // floats, one for range bounds, three for option words, three for members, one each for random
    // bytes and for long runs, and the last two for a small count from 0 to 299. New cases should
    // keep the total in step with the number drawn.
    switch (Below(20)) {
        case 0:
        case 1:
        case 2: return Key();
        case 3:
        case 4:
        case 5:
        case 6: return Number();
        case 7:
        case 8: return Float();
        case 9: {
            const char *prefix[] = {"(", "[", "("};
            // Builds bounds like "(1.5" or "[m0" for score, lex and ID ranges: half the time
            // around a Number, otherwise around a float or a member. "(" is listed twice and so
            // comes up twice as often as "[".
            return prefix[Below(3)] + (Below(2) ? Number() : Below(2) ? Float() : Member());
        }
        case 10:
        case 11:
        case 12: {
            auto it = kOptions.find(name);
            // A command with an entry in kOptions gets one of its own words three times in four.
            // In the remaining case, or without an entry, it gets a general word, one in three of
            // them in lower case.
            if (it != kOptions.end() && Below(4)) return it->second[Below(it->second.size())];
            std::string w = kWords[Below(sizeof(kWords) / sizeof(kWords[0]))];
            if (Below(3) == 0) std::transform(w.begin(), w.end(), w.begin(), ::tolower);
            return w;
        }
        case 13:
        case 14:
        case 15: return Member();
        case 16: return RandomBytes(Below(30));
        // One character repeated: usually 0 to 299 times, so it may be empty, and one time in four
        // 10000 to 79999 times. The wildcards among the six characters make long glob patterns of
        // it.
        case 17: return std::string(Below(4) == 0 ? 10000 + Below(70000) : Below(300), "xa*?[\\"[Below(6)]);
        default: return std::to_string(Below(300));
    }
}

// The type of key a command works on, as TypedKey takes it; 0 for any.
char TypeOf(const std::string &name) {
    // These have to be spelled out, since going by the first letter 's' would also take in set,
    // sort, scan and setbit. Lists need a set just for the names that do not start with 'l'.
    static const std::set<std::string> sets = {
        "sadd",       "scard", "sdiff", "sdiffstore",  "sinter", "sinterstore", "sismember",   "smembers",
        "smismember", "smove", "spop",  "srandmember", "srem",   "sunion",      "sunionstore", "sscan"};
    static const std::set<std::string> lists = {"blpop", "brpop", "blmove",    "brpoplpush",
                                                "rpush", "rpop",  "rpoplpush", "rpushx"};
    if (sets.count(name)) return 's';
    // The letter also matches commands that have nothing to do with lists, such as latency. That
    // does no harm, because Draw asks for the type only at a key position.
    if (lists.count(name) || name[0] == 'l') return 'l';
    if (name[0] == 'z' || name.rfind("bz", 0) == 0) return 'z';
    if (name.rfind("geo", 0) == 0) return 'g';
    if (name.rfind("pf", 0) == 0) return 'p';
    if (name[0] == 'x') return 'x';
    if (name[0] == 'h' && name != "hello") return 'h';
    if (name.find("bit") != std::string::npos) return 'b';
    // Plain string and generic commands end here. TypedKey then picks among all keys, so on this
    // path GET meets a list as readily as a string; the {nkey} templates are what aim at strings.
    return 0;
}

// Random-member commands with a negative count pick that many members (up
// to ten million) by design, which under the sanitizers takes longer than a
// burst may; their negative counts stay above minus a million, but for
// -2^63 (and what saturates to it), which they must refuse.
bool HugeOutputByDesign(const std::string &name) {
    return name == "srandmember" || name == "hrandfield" || name == "zrandmember";
}

// A command with its arguments: from a template most of the time, else
// from the subcommand's HELP line or the arity and key positions.
std::vector<std::string> Draw(const std::vector<Shape> &shapes, const std::vector<size_t> &common,
                              const std::vector<size_t> &rare) {
    // One draw in eight comes from the rare list. Neither list may be empty; Campaign's check on
    // the number of commands comes before the first draw and leaves plenty for the common one.
    const Shape &s = shapes[Below(8) == 0 ? rare[Below(rare.size())] : common[Below(common.size())]];
    std::vector<std::string> args{s.name};
    auto tpl = kTemplates.find(s.name);
    // Replaces the command just drawn and returns at once, so these restores skip the adjustments
    // at the end of the function. It goes before the template branch so that it applies whatever
    // was drawn.
    if (reseal && Below(2)) return FromTemplate("restore", "{key} 0 {dump} REPLACE");
    // config, client and acl stop at this branch every time, so they need an entry in kTemplates;
    // without one they would fall through to the freer forms below. Other commands with a template
    // use it seven times in ten.
    if (tpl != kTemplates.end() && (kTemplateOnly.count(s.name) || Below(10) < 7)) {
        args = FromTemplate(s.name, tpl->second[Below(tpl->second.size())]);
    } else if (!s.subcommands.empty() && Below(10)) {
        // A subcommand from the HELP line: its words, <key> as a key, other
        // placeholders as arguments, bracketed options now and then.
        const auto &line = s.subcommands[Below(s.subcommands.size())];
        args.push_back(line[0]);
        for (size_t j = 1; j < line.size(); j++) {
            std::string w = line[j];
            // Has to be read before the brackets are removed on the next line. Each word is judged
            // alone, so for "[COUNT" and "<count>]" one can be kept without the other, which gives
            // half-finished options on purpose.
            bool optional = w.find('[') != std::string::npos;
            w.erase(std::remove_if(w.begin(), w.end(), [](char ch) { return ch == '[' || ch == ']'; }),
                    w.end());
            if (w.empty() || w == "..." || (optional && Below(2))) continue;
            if (w == "<key>")
                args.push_back(Key());
            else if (w[0] == '<')
                args.push_back(Arg(s.name));
            else
                args.push_back(w);
        }
        // A quarter of the time up to four more arguments follow what HELP describes, to reach the
        // checks for surplus words.
        for (size_t j = Below(4) == 0 ? Below(5) : 0; j > 0; j--) args.push_back(Arg(s.name));
    } else {
        // Takes the name off the arity. An arity of 2 gives one argument; -3 gives two, plus up to
        // three more in most cases and up to thirteen in a third of them.
        size_t n = s.arity > 0 ? (size_t)s.arity - 1 : (size_t)(-s.arity) - 1 + Below(Below(3) == 0 ? 14 : 4);
        // One command in twenty is an argument short or has one too many, so the arity check is
        // tested too. With no arguments there is nothing to take away, so the count can only grow.
        if (Below(20) == 0) n = n > 0 && Below(2) ? n - 1 : n + 1;
        for (size_t j = 1; j <= n; j++) {
            // With first 1, last -1 and step 2, as for MSET, four arguments put keys at 1 and 3.
            // With first 1, last -2 and step 1, as for BLPOP, three arguments give a limit of 3 +
            // 1 - 2 = 2: keys at 1 and 2, and the timeout at 3.
            bool key_slot = s.first > 0 && (long)j >= s.first && s.step > 0 &&
                            (s.last < 0 ? (long)j <= (long)n + 1 + s.last : (long)j <= s.last) &&
                            ((long)j - s.first) % s.step == 0;
            args.push_back(key_slot && Below(5) ? TypedKey(TypeOf(s.name)) : Arg(s.name));
        }
    }
    // Command names are matched without regard to case, so a third go out in capitals. The checks
    // below look at s.name and not at args[0], so they still recognize the command.
    if (Below(3) == 0) std::transform(args[0].begin(), args[0].end(), args[0].begin(), ::toupper);
    if (HugeOutputByDesign(s.name))
        for (auto &a : args) {
            char *end = nullptr;
            long long v = strtoll(a.c_str(), &end, 10);
            // Only an argument that is a number from start to end is touched: "-5000000" becomes
            // "-1000", while "-1000000" stays. strtoll saturates, so anything below -2^63 also
            // comes back as LLONG_MIN and is left for the command to refuse.
            if (!a.empty() && *end == '\0' && v < -1000000 && v != LLONG_MIN) a = "-1000";
        }
    if (s.name == "migrate" && args.size() > 3) {
        // Only to a closed port here, so no connection ever waits.
        args[1] = "127.0.0.1";
        // Overwritten even though the template already names this address, because a template
        // literal is sometimes swapped for a random argument and the arity path fills these places
        // freely.
        args[2] = "1";
    }
    return args;
}

// The bytes of one command in one of three forms: plain, inside MULTI/EXEC,
// or through EVAL.
std::string Wrap(const std::vector<std::string> &args) {
    switch (Below(8)) {
        case 0: {
            // The drawn command may itself be EXEC, DISCARD or MULTI. The transaction then ends
            // early or is marked as failed, and the closing command meets that state.
            std::string s = keldotest::EncodeCommand({"MULTI"}) + keldotest::EncodeCommand(args);
            return s + keldotest::EncodeCommand({Below(8) ? "EXEC" : "DISCARD"});
        }
        case 1: {
            // The whole command travels in ARGV with a key count of 0, so its keys are not
            // declared to EVAL. With call an error aborts the script; with pcall it comes back as
            // a value and is converted to a reply.
            std::vector<std::string> eval{
                "EVAL", Below(2) ? "return keldo.call(unpack(ARGV))" : "return keldo.pcall(unpack(ARGV))",
                "0"};
            eval.insert(eval.end(), args.begin(), args.end());
            return keldotest::EncodeCommand(eval);
        }
        default: return keldotest::EncodeCommand(args);
    }
}

// Renamed away so that no command stops, pauses, detaches or reconfigures
// the server under test; bounds on what one client may take.
const std::vector<std::string> kSafety = {"rename-command DEBUG \"\"",
                                          "rename-command SHUTDOWN \"\"",
                                          "rename-command MODULE \"\"",
                                          "rename-command MONITOR \"\"",
                                          "rename-command SAVE \"\"",
                                          "rename-command BGSAVE \"\"",
                                          "rename-command BGREWRITEAOF \"\"",
                                          "rename-command REPLICAOF fuzz-replicaof",
                                          "rename-command SLAVEOF \"\"",
                                          "rename-command FAILOVER \"\"",
                                          "proto-max-bulk-len 1mb",
                                          "client-query-buffer-limit 8mb",
                                          "client-output-buffer-limit normal 64mb 32mb 5",
                                          "lua-time-limit 1000",
                                          "loglevel verbose",
                                          "save \"\""};

// Runs one campaign per test against a server of its own. Campaign starts the server with kSafety
// plus the test's settings, learns the commands through Shapes, then repeats rounds until the time
// is up: Fill renews the keys every fourth round, one to three connections each send a burst built
// by Draw and Wrap, and the server must still answer once they are dropped. The payloads and the
// reseal switch are globals, so they outlive a single test.
class CommandNetFuzz : public keldotest::ServerTest {
protected:
    void SetUp() override {
        // The server may close a connection while a burst is still being written, for example
        // after CLIENT KILL or at a buffer limit. Without this the write would end the fuzzer with
        // SIGPIPE; now it merely fails.
        signal(SIGPIPE, SIG_IGN);
        // Comes before the first draw of the test, so that the sequence of choices follows from
        // the seed.
        SeedFromEnv();
        crc64Init();
    }
    void TearDown() override {
        // UBSan by default prints "runtime error" and lets the program go on, so a server that
        // answered every PING can still have reported something. EXPECT and not ASSERT, so that
        // the base class gets to do its teardown after a finding; the output shown is capped at
        // 20000 bytes.
        std::string out = keldotest::ReadFile(server().path("stdout.log"));
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 20000);
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out.substr(0, 20000);
        keldotest::ServerTest::TearDown();
    }

    // The server's commands from COMMAND, with subcommands from HELP.
    std::vector<Shape> Shapes(const keldotest::ContextPtr &c) {
        std::vector<Shape> shapes;
        auto r = keldotest::CommandArgv(c.get(), {"COMMAND"});
        // A failed or unexpected reply gives an empty list, which Campaign's check on the number
        // of commands turns into a test failure.
        if (!r || r->type != KELDO_REPLY_ARRAY) return shapes;
        for (size_t j = 0; j < r->elements; j++) {
            keldoReply *e = r->element[j];
            // The six fields are name, arity, flags, first key, last key and step. The flags at
            // index 2 are not used, which is why the indexes below jump from 1 to 3.
            if (e->type != KELDO_REPLY_ARRAY || e->elements < 6) continue;
            Shape s;
            s.name.assign(e->element[0]->str, e->element[0]->len);
            if (kNeverDrawn.count(s.name)) continue;
            s.arity = e->element[1]->integer;
            s.first = e->element[3]->integer;
            s.last = e->element[4]->integer;
            s.step = e->element[5]->integer;
            // HELP on a context of its own: to SUBSCRIBE it is a channel.
            keldotest::ReplyPtr help;
            // "<name> HELP" is two words, so an arity of -2 or less marks the commands that take a
            // variable number and might accept it. Those that need more words answer with an
            // error, which is not an array and so adds no subcommands. For a data command HELP is
            // simply a key name.
            if (s.arity <= -2 && !kTemplateOnly.count(s.name)) {
                auto probe = Connect();
                if (probe) help = keldotest::CommandArgv(probe.get(), {s.name, "HELP"});
            }
            if (help && help->type == KELDO_REPLY_ARRAY)
                for (size_t h = 1; h < help->elements; h++) {
                    std::string line(help->element[h]->str, help->element[h]->len);
                    if (line.empty() || !isupper((unsigned char)line[0])) continue;
                    std::vector<std::string> words;
                    size_t at = 0;
                    while (at < line.size()) {
                        size_t end = line.find(' ', at);
                        if (end == std::string::npos) end = line.size();
                        // Runs of spaces would give empty words, which are dropped. The line
                        // starts with a capital, so there is at least one word and words[0] below
                        // exists. Only that first word is cut at '|': for "FLUSH [ASYNC|SYNC]" the
                        // choice in the second word stays and is later sent as it stands.
                        if (end > at) words.push_back(line.substr(at, end - at));
                        at = end + 1;
                    }
                    // "LOAD <script>", "CONSUMERS <key> <groupname>"; a word
                    // with '|' offers choices: take the first.
                    if (words[0].find('|') != std::string::npos)
                        words[0] = words[0].substr(0, words[0].find('|'));
                    s.subcommands.push_back(words);
                }
            shapes.push_back(s);
        }
        return shapes;
    }

    // Recreates the keys of every type and encoding.
    void Fill(const keldotest::ContextPtr &c) {
        // Replies are thrown away, so a refused command goes unnoticed here and simply leaves its
        // key missing or incomplete.
        auto run = [&](const std::vector<std::string> &args) { keldotest::CommandArgv(c.get(), args); };
        run({"SELECT", "0"});
        // Earlier bursts may have left any type under these names, and the writes below would then
        // fail or add to old contents. "missing" is deleted as well, in case a burst created it.
        std::vector<std::string> del{"DEL"};
        for (const char *k : kKeys) {
            del.push_back(k);
            del.push_back(std::string(k) + ":t");
        }
        run(del);
        // Takes the head by value, so item appends to a copy and the result is one long command:
        // for z:sk, ZADD and the key followed by 200 score and member pairs, 402 words in all.
        auto many = [](std::vector<std::string> head, size_t n, auto item) {
            for (size_t j = 0; j < n; j++) item(head, j);
            return head;
        };
        // Everything is built twice, under the plain name and under the ":t" name. The TTLs come
        // only after the loop, so no key can expire while it is still being filled.
        for (std::string t : {"", ":t"}) {
            run({"RPUSH", "l:small" + t, "a", "b", "c", "1", "2", "-3"});
            run(many({"RPUSH", "l:big" + t}, 700, [](auto &h, size_t j) {
                // Every 97th element, eight of the 700, is 9000 bytes long, so large elements sit
                // between short ones in the same list.
                h.push_back(j % 97 == 0 ? std::string(9000, 'L') : "e" + std::to_string(j));
            }));
            // Integers alone keep the set in its integer encoding, and 9223372036854775807 forces
            // the widest entries. The single letters in s:lp below rule that encoding out.
            run({"SADD", "s:int" + t, "1", "2", "3", "-5", "100", "9223372036854775807"});
            run({"SADD", "s:lp" + t, "a", "b", "c", "1"});
            run(many({"SADD", "s:ht" + t}, 600,
                     [](auto &h, size_t j) { h.push_back("m" + std::to_string(j)); }));
            // b and c share the score 2, so order among equals matters too, and both infinities
            // are present as real scores.
            run({"ZADD", "z:lp" + t, "1", "a", "2", "b", "2", "c", "-inf", "m0", "inf", "m1"});
            run(many({"ZADD", "z:sk" + t}, 200, [](auto &h, size_t j) {
                // to_string writes six decimals, so the scores run "0.000000", "0.333333",
                // "0.666667", "1.000000" and so on.
                h.push_back(std::to_string((double)j / 3));
                h.push_back("m" + std::to_string(j));
            }));
            run({"HSET", "h:lp" + t, "f1", "v1", "f2", "2", "f3", "1.5"});
            run(many({"HSET", "h:ht" + t}, 200, [](auto &h, size_t j) {
                h.push_back("f" + std::to_string(j));
                h.push_back(std::to_string(j));
            }));
            for (int j = 1; j <= 6; j++)
                run({"XADD", "x:s" + t, std::to_string(j) + "-1", "f", "v", "n", std::to_string(j)});
            // Group g starts at the beginning and is offered every entry, while g2 starts at the
            // end and has nothing to deliver until a burst adds something.
            run({"XGROUP", "CREATE", "x:s" + t, "g", "0"});
            run({"XGROUP", "CREATE", "x:s" + t, "g2", "$"});
            // c1 takes 1-1 to 3-1 and c2 takes 4-1 and 5-1, which leaves 6-1 undelivered. Nothing
            // is acknowledged, so both consumers hold pending entries for XPENDING, XCLAIM and
            // XAUTOCLAIM.
            run({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "3", "STREAMS", "x:s" + t, ">"});
            run({"XREADGROUP", "GROUP", "g", "c2", "COUNT", "2", "STREAMS", "x:s" + t, ">"});
            // Must follow the reads: c1 already holds 2-1, so its pending list now refers to an
            // entry that is gone from the stream.
            run({"XDEL", "x:s" + t, "2-1"});
            for (int j = 0; j < 300; j++) run({"XADD", "x:big" + t, "*", "f" + std::to_string(j % 5), "v"});
            run({"XGROUP", "CREATE", "x:big" + t, "g", "0"});
            // Half of the 300 entries become pending for c1 and the other half stay undelivered.
            run({"XREADGROUP", "GROUP", "g", "c1", "COUNT", "150", "STREAMS", "x:big" + t, ">"});
            run({"SET", "n:int" + t, "12345"});
            run({"SET", "n:emb" + t, "hello"});
            run({"SET", "n:raw" + t, std::string(100, 'r')});
            run({"SET", "n:flt" + t, "3.5"});
            // Bit 100000 lies in byte 12500, so the string grows to 12501 bytes, nearly all zero;
            // bit 7 then sets the last bit of the first byte.
            run({"SETBIT", "b:map" + t, "100000", "1"});
            run({"SETBIT", "b:map" + t, "7", "1"});
            run({"PFADD", "p:sparse" + t, "a", "b", "c"});
            run(many({"PFADD", "p:dense" + t}, 4000,
                     [](auto &h, size_t j) { h.push_back("e" + std::to_string(j)); }));
            // Two Sicilian cities for ordinary searches, and a and b at opposite corners, next to
            // the 180th meridian and near the latitude limits, where a search area wraps round or
            // is clipped.
            run({"GEOADD", "g:geo" + t, "13.361389", "38.115556", "Palermo", "15.087269", "37.502669",
                 "Catania", "-179.9", "85.05", "a", "179.9", "-85.05", "b"});
        }
        // From half a second to about twenty seconds, so some of these keys expire while bursts
        // are running and others live until the next Fill.
        for (const char *k : kKeys)
            run({"PEXPIRE", std::string(k) + ":t", std::to_string(500 + Below(20000))});
        // Collected once, from keys no burst has touched yet, and kept for the rest of the
        // process, so a later test in the same run reuses the payloads of the first. "missing"
        // gives a null reply and adds nothing. The length is passed along because payloads contain
        // zero bytes.
        if (dumps.empty())
            for (const char *k : kKeys) {
                auto r = keldotest::CommandArgv(c.get(), {"DUMP", k});
                if (r && r->type == KELDO_REPLY_STRING) dumps.emplace_back(r->str, r->len);
            }
    }

    void Campaign(const std::vector<std::string> &extra) {
        std::vector<std::string> config = kSafety;
        config.insert(config.end(), extra.begin(), extra.end());
        ASSERT_TRUE(StartServer(config));
        auto c = Connect();
        ASSERT_TRUE(c);
        // A main thread stuck for seconds logs where it is.
        keldotest::CommandArgv(c.get(), {"CONFIG", "SET", "watchdog-period", "3000"});
        std::vector<Shape> shapes = Shapes(c);
        // Catches a failed or truncated COMMAND reply, which would otherwise lead to draws from an
        // empty list or a run that tests next to nothing.
        ASSERT_GT(shapes.size(), 100u);
        std::vector<size_t> common, rare;
        size_t subcommands = 0;
        for (size_t j = 0; j < shapes.size(); j++) {
            (kRare.count(shapes[j].name) ? rare : common).push_back(j);
            subcommands += shapes[j].subcommands.size();
        }
        printf("%zu commands, %zu subcommands\n", shapes.size(), subcommands);
        const char *dump = getenv("FUZZ_DUMP");
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        long rounds = 0, sent = 0;
        while (std::chrono::steady_clock::now() < until) {
            // Between refills the bursts work on what earlier ones left behind. The connection is
            // opened anew because a burst may have killed the old one with CLIENT KILL.
            if (rounds % 4 == 0) {
                c = Connect();
                ASSERT_TRUE(c);
                Fill(c);
                if (rounds == 0) printf("%zu payloads to restore\n", dumps.size());
            }
            std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
            std::string last;
            // The limit is drawn again at each test of the condition, so one connection comes up a
            // third of the time, two in four ninths and three in two ninths. There is at least
            // one, since 0 is below any limit drawn.
            for (size_t j = 0; j < 1 + Below(3); j++) {
                auto raw = std::make_unique<keldotest::RawConnection>();
                ASSERT_TRUE(raw->Connect(server().port()));
                conns.push_back(std::move(raw));
            }
            for (size_t j = 0; j < conns.size(); j++) {
                std::string bytes;
                // One burst in four starts by switching to the RESP3 protocol, so that the replies
                // to the same commands are also built in their other form.
                if (Below(4) == 0) bytes += keldotest::EncodeCommand({"HELLO", "3"});
                for (size_t k = 10 + Below(60); k > 0; k--, sent++) bytes += Wrap(Draw(shapes, common, rare));
                // Written before the send, so the bytes are on disk even if the run dies during
                // it. The file name has the connection's index but not the round, so each round
                // overwrites the files of the one before.
                if (dump)
                    keldotest::WriteFile(
                        std::string(dump) + "/" + name + "-burst-" + std::to_string(j) + ".bin", bytes);
                // The callback gives piece sizes from 1 to 65536 bytes, so commands are cut at
                // arbitrary points and the server has to resume parsing in the middle of one.
                fuzz::Push(conns[j]->fd(), bytes, [](size_t) { return 1 + Below(65536); });
                // Keeps the burst of the last connection only; the others of the round can be
                // looked up through FUZZ_DUMP.
                last = bytes;
            }
            // Give blocked commands and lazy frees a moment, then drop.
            std::this_thread::sleep_for(std::chrono::milliseconds(Below(20)));
            conns.clear();
            ExpectAlive(server().port(), "", last);
            // A fatal failure inside a helper returns from that helper alone, so it has to be
            // checked here, or the loop would go on against a dead server.
            if (HasFatalFailure()) return;
            rounds++;
        }
        printf("%ld rounds, %ld commands\n", rounds, sent);
        // How far each command got: calls that ran, and those that failed
        // or were rejected.
        if (getenv("FUZZ_VERBOSE")) {
            c = Connect();
            ASSERT_TRUE(c);
            printf("%s\n",
                   keldotest::ReplyText(keldotest::CommandArgv(c.get(), {"INFO", "commandstats"})).c_str());
        }
    }
};

// The server's default encodings and memory settings, with nothing but the kSafety lines added.
TEST_F(CommandNetFuzz, Commands) { Campaign({}); }

// At a limit of 4 some keys are already past it when Fill makes them: s:int has six members and
// z:lp five. Their names describe the encoding under default settings, not the one they have here.
TEST_F(CommandNetFuzz, SmallEncodingLimits) {
    // Every type converts on its first few elements, so conversions happen
    // in the middle of the fuzzed commands.
    Campaign({"list-max-ziplist-size 4", "set-max-intset-entries 4", "zset-max-ziplist-entries 4",
              "hash-max-ziplist-entries 4", "stream-node-max-entries 4", "hll-sparse-max-bytes 100"});
}

// The LFU policy also gives OBJECT FREQ and RESTORE's FREQ option something to work on, which they
// lack under the default policy. With eviction over all keys, any key from Fill may vanish between
// two commands.
TEST_F(CommandNetFuzz, EventsAndEviction) {
    // Keyspace events for every command, lazy frees, a memory limit that
    // evicts while the commands run, and compressed inner list nodes.
    Campaign({"notify-keyspace-events KEA", "list-compress-depth 1", "maxmemory 30mb",
              "maxmemory-policy allkeys-lfu", "lazyfree-lazy-user-del yes", "lazyfree-lazy-server-del yes",
              "lazyfree-lazy-expire yes", "lazyfree-lazy-eviction yes"});
}

TEST_F(CommandNetFuzz, RestorePayloads) {
    // Half of the commands restore a changed payload with a valid trailer;
    // every inconsistency must be refused with deep validation on. The other
    // commands then work on whatever was accepted.
    reseal = true;
    Campaign({"sanitize-dump-payload yes"});
    // The flag is a global and would carry over into whatever test runs next in this process. A
    // failed ASSERT inside Campaign just returns from it, so this line is reached in that case
    // too.
    reseal = false;
}

} // namespace
