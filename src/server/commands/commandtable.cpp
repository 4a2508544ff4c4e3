// The static command table, how it becomes the two name dicts at start-up,
// the lookups, and the COMMAND command.

#include "server/commands/commands.h"

#include <cstring>
#include <strings.h>

#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "server/acl/acl.h"
#include "server/net/client.h"
#include "server/commands/getkeys.h"
#include "server/net/reply.h"
#include "server/net/request.h"

// Row fields: name, handler, arity, flag words, flags (computed), key
// procedure, first key, last key, key step, then the statistics and the ACL id.
struct keldoCommand keldoCommandTable[] = {
    {"module", moduleCommand, -2, "admin no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"get", getCommand, 2, "read-only fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getex", getexCommand, -2, "write fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getdel", getdelCommand, 2, "write fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"set", setCommand, -3, "write use-memory @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"setnx", setnxCommand, 3, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"setex", setexCommand, 4, "write use-memory @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"psetex", psetexCommand, 4, "write use-memory @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"append", appendCommand, 3, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"strlen", strlenCommand, 2, "read-only fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"del", delCommand, -2, "write @keyspace", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"unlink", unlinkCommand, -2, "write fast @keyspace", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"exists", existsCommand, -2, "read-only fast @keyspace", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"setbit", setbitCommand, 4, "write use-memory @bitmap", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getbit", getbitCommand, 3, "read-only fast @bitmap", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bitfield", bitfieldCommand, -2, "write use-memory @bitmap", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bitfield_ro", bitfieldRoCommand, -2, "read-only fast @bitmap", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"setrange", setrangeCommand, 4, "write use-memory @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getrange", getrangeCommand, 4, "read-only @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"substr", getrangeCommand, 4, "read-only @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"incr", incrCommand, 2, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"decr", decrCommand, 2, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"mget", mgetCommand, -2, "read-only fast @string", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"rpush", rpushCommand, -3, "write use-memory fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpush", lpushCommand, -3, "write use-memory fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"rpushx", rpushxCommand, -3, "write use-memory fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpushx", lpushxCommand, -3, "write use-memory fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"linsert", linsertCommand, 5, "write use-memory @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"rpop", rpopCommand, -2, "write fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpop", lpopCommand, -2, "write fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"brpop", brpopCommand, -3, "write no-script @list @blocking", 0, NULL, 1, -2, 1, 0, 0, 0, 0, 0},
    {"brpoplpush", brpoplpushCommand, 4, "write use-memory no-script @list @blocking", 0, NULL, 1, 2, 1, 0, 0,
     0, 0, 0},
    {"blmove", blmoveCommand, 6, "write use-memory no-script @list @blocking", 0, NULL, 1, 2, 1, 0, 0, 0, 0,
     0},
    {"blpop", blpopCommand, -3, "write no-script @list @blocking", 0, NULL, 1, -2, 1, 0, 0, 0, 0, 0},
    {"llen", llenCommand, 2, "read-only fast @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lindex", lindexCommand, 3, "read-only @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lset", lsetCommand, 4, "write use-memory @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lrange", lrangeCommand, 4, "read-only @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"ltrim", ltrimCommand, 4, "write @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lpos", lposCommand, -3, "read-only @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"lrem", lremCommand, 4, "write @list", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"rpoplpush", rpoplpushCommand, 3, "write use-memory @list", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"lmove", lmoveCommand, 5, "write use-memory @list", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"sadd", saddCommand, -3, "write use-memory fast @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"srem", sremCommand, -3, "write fast @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"smove", smoveCommand, 4, "write fast @set", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"sismember", sismemberCommand, 3, "read-only fast @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"smismember", smismemberCommand, -3, "read-only fast @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"scard", scardCommand, 2, "read-only fast @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"spop", spopCommand, -2, "write random fast @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"srandmember", srandmemberCommand, -2, "read-only random @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"sinter", sinterCommand, -2, "read-only to-sort @set", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sinterstore", sinterstoreCommand, -3, "write use-memory @set", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sunion", sunionCommand, -2, "read-only to-sort @set", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sunionstore", sunionstoreCommand, -3, "write use-memory @set", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sdiff", sdiffCommand, -2, "read-only to-sort @set", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"sdiffstore", sdiffstoreCommand, -3, "write use-memory @set", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"smembers", sinterCommand, 2, "read-only to-sort @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"sscan", sscanCommand, -3, "read-only random @set", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zadd", zaddCommand, -4, "write use-memory fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zincrby", zincrbyCommand, 4, "write use-memory fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrem", zremCommand, -3, "write fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zremrangebyscore", zremrangebyscoreCommand, 4, "write @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zremrangebyrank", zremrangebyrankCommand, 4, "write @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zremrangebylex", zremrangebylexCommand, 4, "write @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zunionstore", zunionstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1,
     1, 1, 0, 0, 0, 0, 0},
    {"zinterstore", zinterstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1,
     1, 1, 0, 0, 0, 0, 0},
    {"zdiffstore", zdiffstoreCommand, -4, "write use-memory @sortedset", 0, zunionInterDiffStoreGetKeys, 1, 1,
     1, 0, 0, 0, 0, 0},
    {"zunion", zunionCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"zinter", zinterCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"zdiff", zdiffCommand, -3, "read-only @sortedset", 0, zunionInterDiffGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"zrange", zrangeCommand, -4, "read-only @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrangestore", zrangestoreCommand, -5, "write use-memory @sortedset", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"zrangebyscore", zrangebyscoreCommand, -4, "read-only @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrangebyscore", zrevrangebyscoreCommand, -4, "read-only @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0,
     0},
    {"zrangebylex", zrangebylexCommand, -4, "read-only @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrangebylex", zrevrangebylexCommand, -4, "read-only @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zcount", zcountCommand, 4, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zlexcount", zlexcountCommand, 4, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrange", zrevrangeCommand, -4, "read-only @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zcard", zcardCommand, 2, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zscore", zscoreCommand, 3, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zmscore", zmscoreCommand, -3, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrank", zrankCommand, 3, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zrevrank", zrevrankCommand, 3, "read-only fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zscan", zscanCommand, -3, "read-only random @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zpopmin", zpopminCommand, -2, "write fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"zpopmax", zpopmaxCommand, -2, "write fast @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bzpopmin", bzpopminCommand, -3, "write no-script fast @sortedset @blocking", 0, NULL, 1, -2, 1, 0, 0, 0,
     0, 0},
    {"bzpopmax", bzpopmaxCommand, -3, "write no-script fast @sortedset @blocking", 0, NULL, 1, -2, 1, 0, 0, 0,
     0, 0},
    {"zrandmember", zrandmemberCommand, -2, "read-only random @sortedset", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hset", hsetCommand, -4, "write use-memory fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hsetnx", hsetnxCommand, 4, "write use-memory fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hget", hgetCommand, 3, "read-only fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hmset", hsetCommand, -4, "write use-memory fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hmget", hmgetCommand, -3, "read-only fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hincrby", hincrbyCommand, 4, "write use-memory fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hincrbyfloat", hincrbyfloatCommand, 4, "write use-memory fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hdel", hdelCommand, -3, "write fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hlen", hlenCommand, 2, "read-only fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hstrlen", hstrlenCommand, 3, "read-only fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hkeys", hkeysCommand, 2, "read-only to-sort @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hvals", hvalsCommand, 2, "read-only to-sort @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hgetall", hgetallCommand, 2, "read-only random @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hexists", hexistsCommand, 3, "read-only fast @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hrandfield", hrandfieldCommand, -2, "read-only random @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"hscan", hscanCommand, -3, "read-only random @hash", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"incrby", incrbyCommand, 3, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"decrby", decrbyCommand, 3, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"incrbyfloat", incrbyfloatCommand, 3, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"getset", getsetCommand, 3, "write use-memory fast @string", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"mset", msetCommand, -3, "write use-memory @string", 0, NULL, 1, -1, 2, 0, 0, 0, 0, 0},
    {"msetnx", msetnxCommand, -3, "write use-memory @string", 0, NULL, 1, -1, 2, 0, 0, 0, 0, 0},
    {"randomkey", randomkeyCommand, 1, "read-only random @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"select", selectCommand, 2, "ok-loading fast ok-stale @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"swapdb", swapdbCommand, 3, "write fast @keyspace @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"move", moveCommand, 3, "write fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"copy", copyCommand, -3, "write use-memory @keyspace", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"rename", renameCommand, 3, "write @keyspace", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"renamenx", renamenxCommand, 3, "write fast @keyspace", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"expire", expireCommand, 3, "write fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"expireat", expireatCommand, 3, "write fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"pexpire", pexpireCommand, 3, "write fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"pexpireat", pexpireatCommand, 3, "write fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"keys", keysCommand, 2, "read-only to-sort @keyspace @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"scan", scanCommand, -2, "read-only random @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"dbsize", dbsizeCommand, 1, "read-only fast @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"auth", authCommand, -2, "no-auth no-script ok-loading ok-stale fast @connection", 0, NULL, 0, 0, 0, 0,
     0, 0, 0, 0},
    {"ping", pingCommand, -1, "ok-stale fast @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"echo", echoCommand, 2, "fast @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"save", saveCommand, 1, "admin no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bgsave", bgsaveCommand, -1, "admin no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bgrewriteaof", bgrewriteaofCommand, 1, "admin no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"shutdown", shutdownCommand, -1, "admin no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"lastsave", lastsaveCommand, 1, "random fast ok-loading ok-stale @admin @dangerous", 0, NULL, 0, 0, 0, 0,
     0, 0, 0, 0},
    {"type", typeCommand, 2, "read-only fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"multi", multiCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, NULL, 0, 0, 0, 0, 0, 0,
     0, 0},
    {"exec", execCommand, 1, "no-script no-slowlog ok-loading ok-stale @transaction", 0, NULL, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"discard", discardCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, NULL, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"sync", syncCommand, 1, "admin no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"psync", psyncCommand, -3, "admin no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"replconf", replconfCommand, -1, "admin no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"flushdb", flushdbCommand, -1, "write @keyspace @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"flushall", flushallCommand, -1, "write @keyspace @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sort", sortCommand, -2, "write use-memory @list @set @sortedset @dangerous", 0, sortGetKeys, 1, 1, 1, 0,
     0, 0, 0, 0},
    {"info", infoCommand, -1, "ok-loading ok-stale random @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"monitor", monitorCommand, 1, "admin no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ttl", ttlCommand, 2, "read-only fast random @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"touch", touchCommand, -2, "read-only fast @keyspace", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"pttl", pttlCommand, 2, "read-only fast random @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"persist", persistCommand, 2, "write fast @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"slaveof", replicaofCommand, 3, "admin no-script ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"replicaof", replicaofCommand, 3, "admin no-script ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"role", roleCommand, 1, "ok-loading ok-stale no-script fast @dangerous", 0, NULL, 0, 0, 0, 0, 0, 0, 0,
     0},
    {"debug", debugCommand, -2, "admin no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"config", configCommand, -2, "admin ok-loading ok-stale no-script", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"subscribe", subscribeCommand, -2, "pub-sub no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0,
     0},
    {"unsubscribe", unsubscribeCommand, -1, "pub-sub no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"psubscribe", psubscribeCommand, -2, "pub-sub no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0,
     0, 0},
    {"punsubscribe", punsubscribeCommand, -1, "pub-sub no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"publish", publishCommand, 3, "pub-sub ok-loading ok-stale fast may-replicate", 0, NULL, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"pubsub", pubsubCommand, -2, "pub-sub ok-loading ok-stale random", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"watch", watchCommand, -2, "no-script fast ok-loading ok-stale @transaction", 0, NULL, 1, -1, 1, 0, 0, 0,
     0, 0},
    {"unwatch", unwatchCommand, 1, "no-script fast ok-loading ok-stale @transaction", 0, NULL, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"cluster", clusterCommand, -2, "admin ok-stale random", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"restore", restoreCommand, -4, "write use-memory @keyspace @dangerous", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"restore-asking", restoreCommand, -4, "write use-memory cluster-asking @keyspace @dangerous", 0, NULL, 1,
     1, 1, 0, 0, 0, 0, 0},
    {"migrate", migrateCommand, -6, "write random @keyspace @dangerous", 0, migrateGetKeys, 3, 3, 1, 0, 0, 0,
     0, 0},
    {"asking", askingCommand, 1, "fast @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"readonly", readonlyCommand, 1, "fast @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"readwrite", readwriteCommand, 1, "fast @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"dump", dumpCommand, 2, "read-only random @keyspace", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"object", objectCommand, -2, "read-only random @keyspace", 0, NULL, 2, 2, 1, 0, 0, 0, 0, 0},
    {"memory", memoryCommand, -2, "random read-only", 0, memoryGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"client", clientCommand, -2, "admin no-script random ok-loading ok-stale @connection", 0, NULL, 0, 0, 0,
     0, 0, 0, 0, 0},
    {"hello", helloCommand, -1, "no-auth no-script fast ok-loading ok-stale @connection", 0, NULL, 0, 0, 0, 0,
     0, 0, 0, 0},
    {"eval", evalCommand, -3, "no-script no-monitor may-replicate @scripting", 0, evalGetKeys, 0, 0, 0, 0, 0,
     0, 0, 0},
    {"evalsha", evalShaCommand, -3, "no-script no-monitor may-replicate @scripting", 0, evalGetKeys, 0, 0, 0,
     0, 0, 0, 0, 0},
    {"slowlog", slowlogCommand, -2, "admin random ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"script", scriptCommand, -2, "no-script may-replicate @scripting", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"time", timeCommand, 1, "random fast ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bitop", bitopCommand, -4, "write use-memory @bitmap", 0, NULL, 2, -1, 1, 0, 0, 0, 0, 0},
    {"bitcount", bitcountCommand, -2, "read-only @bitmap", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"bitpos", bitposCommand, -3, "read-only @bitmap", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"wait", waitCommand, 3, "no-script @keyspace", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"command", commandCommand, -1, "ok-loading ok-stale random @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0,
     0},
    {"geoadd", geoaddCommand, -5, "write use-memory @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadius", georadiusCommand, -6, "write use-memory @geo", 0, georadiusGetKeys, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadius_ro", georadiusRoCommand, -6, "read-only @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"georadiusbymember", georadiusbymemberCommand, -5, "write use-memory @geo", 0, georadiusGetKeys, 1, 1, 1,
     0, 0, 0, 0, 0},
    {"georadiusbymember_ro", georadiusbymemberRoCommand, -5, "read-only @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0,
     0},
    {"geohash", geohashCommand, -2, "read-only @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geopos", geoposCommand, -2, "read-only @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geodist", geodistCommand, -4, "read-only @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geosearch", geosearchCommand, -7, "read-only @geo", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"geosearchstore", geosearchstoreCommand, -8, "write use-memory @geo", 0, NULL, 1, 2, 1, 0, 0, 0, 0, 0},
    {"pfselftest", pfselftestCommand, 1, "admin @hyperloglog", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"pfadd", pfaddCommand, -2, "write use-memory fast @hyperloglog", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"pfcount", pfcountCommand, -2, "read-only may-replicate @hyperloglog", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"pfmerge", pfmergeCommand, -2, "write use-memory @hyperloglog", 0, NULL, 1, -1, 1, 0, 0, 0, 0, 0},
    {"pfdebug", pfdebugCommand, -3, "admin write use-memory @hyperloglog", 0, NULL, 2, 2, 1, 0, 0, 0, 0, 0},
    {"xadd", xaddCommand, -5, "write use-memory fast random @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xrange", xrangeCommand, -4, "read-only @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xrevrange", xrevrangeCommand, -4, "read-only @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xlen", xlenCommand, 2, "read-only fast @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xread", xreadCommand, -4, "read-only @stream @blocking", 0, xreadGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"xreadgroup", xreadCommand, -7, "write @stream @blocking", 0, xreadGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"xgroup", xgroupCommand, -2, "write use-memory @stream", 0, NULL, 2, 2, 1, 0, 0, 0, 0, 0},
    {"xsetid", xsetidCommand, 3, "write use-memory fast @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xack", xackCommand, -4, "write fast random @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xpending", xpendingCommand, -3, "read-only random @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xclaim", xclaimCommand, -6, "write random fast @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xautoclaim", xautoclaimCommand, -6, "write random fast @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xinfo", xinfoCommand, -2, "read-only random @stream", 0, NULL, 2, 2, 1, 0, 0, 0, 0, 0},
    {"xdel", xdelCommand, -3, "write fast @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"xtrim", xtrimCommand, -4, "write random @stream", 0, NULL, 1, 1, 1, 0, 0, 0, 0, 0},
    {"post", postCommand, -1, "ok-loading ok-stale read-only", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"host:", postCommand, -1, "ok-loading ok-stale read-only", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"latency", latencyCommand, -2, "admin no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"lolwut", lolwutCommand, -1, "read-only fast", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"acl", aclCommand, -2, "admin no-script ok-loading ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
    {"stralgo", stralgoCommand, -2, "read-only @string", 0, lcsGetKeys, 0, 0, 0, 0, 0, 0, 0, 0},
    {"reset", resetCommand, 1, "no-script ok-stale ok-loading fast @connection", 0, NULL, 0, 0, 0, 0, 0, 0, 0,
     0},
    {"failover", failoverCommand, -1, "admin no-script ok-stale", 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Start-up walks the table by KELDO_COMMAND_COUNT, not by the array's own size. A constant that is
// too large would read past the last row, and one that is too small would leave the last rows out
// of both dicts. Adding or removing a row therefore means changing the constant too, and this
// check turns a mismatch into a build error.
static_assert(sizeof(keldoCommandTable) / sizeof(keldoCommandTable[0]) == KELDO_COMMAND_COUNT,
              "the command table has one row per command");

// ---------------------------------------------------------------------------
// Flag words.

struct commandFlagName {
    // Compared as a whole word and without regard to case. It must not begin with '@', because the
    // parser sends such words to the ACL category lookup before it looks here.
    const char *word; // flag word of the table
    uint64_t flag;    // bits it sets (with its category)
};

// The vocabulary of the flag column, apart from the '@' words. One word may set a behaviour bit
// and category bits together: "admin" sets CMD_ADMIN plus the admin and dangerous categories,
// while "use-memory" sets CMD_DENYOOM alone. A word used in a table row but absent here stops the
// server at start-up.
static const commandFlagName commandFlagWords[] = {
    {"write", CMD_WRITE | CMD_CATEGORY_WRITE},
    {"read-only", CMD_READONLY | CMD_CATEGORY_READ},
    {"use-memory", CMD_DENYOOM},
    {"admin", CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS},
    {"pub-sub", CMD_PUBSUB | CMD_CATEGORY_PUBSUB},
    {"no-script", CMD_NOSCRIPT},
    {"random", CMD_RANDOM},
    {"to-sort", CMD_SORT_FOR_SCRIPT},
    {"ok-loading", CMD_LOADING},
    {"ok-stale", CMD_STALE},
    {"no-monitor", CMD_SKIP_MONITOR},
    {"no-slowlog", CMD_SKIP_SLOWLOG},
    {"cluster-asking", CMD_ASKING},
    {"fast", CMD_FAST | CMD_CATEGORY_FAST},
    {"no-auth", CMD_NO_AUTH},
    {"may-replicate", CMD_MAY_REPLICATE},
};

// Turns a flag string into bits and ORs them into c->flags, so the caller has to clear the field
// first. Returns 0 on success and -1 on a bad string, in which case the bits of the words before
// the bad one stay set. For "write fast @string" the result is CMD_WRITE and CMD_FAST with their
// two categories, plus the string category.
int populateCommandTableParseFlags(struct keldoCommand *c, const char *strflags) {
    int argc;
    // The split allocates the array and its strings, so each return below this NULL check has to
    // free them with sdsfreesplitres. NULL means the string could not be split, for example
    // because of unbalanced quotes.
    sds *argv = sdssplitargs(strflags, &argc);
    if (argv == NULL) return -1;
    for (int j = 0; j < argc; j++) {
        const char *flag = argv[j];
        int found = 0;
        // Category words add ACL categories with no behaviour bit from commandFlagWords. That is
        // why "lastsave" can carry "@admin" without getting CMD_ADMIN, which the plain word
        // "admin" would set.
        if (flag[0] == '@') {
            uint64_t catflag = ACLGetCommandCategoryFlagByName(flag + 1);
            // Zero serves as "no such category". ORing it in would change nothing, so without this
            // test a misspelt category would go unnoticed and the command would lack it.
            if (catflag == 0) {
                sdsfreesplitres(argv, argc);
                return -1;
            }
            // Categories add up, so a row may name several: "sort" lists @list, @set, @sortedset
            // and @dangerous, and each lookup result is ORed in.
            c->flags |= catflag;
            continue;
        }
        // A plain linear scan is enough here, as the list is short and start-up parses each row
        // once. The first match ends it, so a word should appear just once in the list.
        for (const commandFlagName &w : commandFlagWords) {
            if (!strcasecmp(flag, w.word)) {
                c->flags |= w.flag;
                found = 1;
                break;
            }
        }
        // One unknown word rejects the whole string instead of being skipped, so that a typing
        // error cannot quietly drop a property such as "write" or "no-script".
        if (!found) {
            sdsfreesplitres(argv, argc);
            return -1;
        }
    }
    // Done after the loop because "fast" may stand anywhere in the string. Each successfully
    // parsed command thus ends up in the fast or the slow category: "get" has the word "fast" and
    // stays out of slow, while "lrange", with "read-only @list", gets CMD_CATEGORY_SLOW.
    if (!(c->flags & CMD_CATEGORY_FAST)) c->flags |= CMD_CATEGORY_SLOW;
    sdsfreesplitres(argv, argc);
    return 0;
}

// Registers each table row under its name in the live dict and in the original dict, then caches
// pointers to the commands the server needs directly. Both dicts must exist beforehand, and a
// second run on the same dicts would fail the assertion because the names are already present.
void populateCommandTable(void) {
    for (int j = 0; j < KELDO_COMMAND_COUNT; j++) {
        struct keldoCommand *c = keldoCommandTable + j;
        // The flag parser only adds bits, so the field has to start from zero here.
        c->flags = 0;
        // The flag strings are compiled in, so a bad one is a mistake in the table and not a
        // run-time condition. Stopping at start-up keeps a command from being served with half its
        // flags.
        if (populateCommandTableParseFlags(c, c->sflags) == -1) serverPanic("Unsupported command flag");
        // The id is asked for by name and not by handler, so rows that share a handler, such as
        // "getrange" and "substr", are looked up separately for ACL purposes.
        c->id = ACLGetCommandID(c->name);
        // Each dict gets its own sds copy of the name, so dropping an entry from one dict cannot
        // invalidate the key of the other. The value is the address of the table row itself, which
        // means both dicts see the same flags and statistics.
        int retval1 = dictAdd(server.commands, sdsnew(c->name), c);
        // Counted once per row added to the live dict, so a full run raises it by
        // KELDO_COMMAND_COUNT. A version number remembered from before an addition no longer
        // matches afterwards.
        server.commands_version++;
        // orig_commands keeps every name of the static table, whatever
        // rename-command does to the live dict later.
        int retval2 = dictAdd(server.orig_commands, sdsnew(c->name), c);
        // dictAdd refuses a key that is already there, so two rows with the same name are caught
        // here instead of one silently hiding the other.
        serverAssert(retval1 == DICT_OK && retval2 == DICT_OK);
    }

    // These shortcuts are resolved once the loop has filled the live dict, while the names are
    // still those of the table. They point at static rows, so they stay valid even if a name is
    // later removed from the dict. Each name used here must match a table row, as a miss would
    // store NULL.
    server.delCommand = lookupCommandByCString("del");
    server.multiCommand = lookupCommandByCString("multi");
    server.lpushCommand = lookupCommandByCString("lpush");
    server.lpopCommand = lookupCommandByCString("lpop");
    server.rpopCommand = lookupCommandByCString("rpop");
    server.zpopminCommand = lookupCommandByCString("zpopmin");
    server.zpopmaxCommand = lookupCommandByCString("zpopmax");
    server.sremCommand = lookupCommandByCString("srem");
    server.execCommand = lookupCommandByCString("exec");
    server.expireCommand = lookupCommandByCString("expire");
    server.pexpireCommand = lookupCommandByCString("pexpire");
    server.xclaimCommand = lookupCommandByCString("xclaim");
    server.xgroupCommand = lookupCommandByCString("xgroup");
    server.rpoplpushCommand = lookupCommandByCString("rpoplpush");
    server.lmoveCommand = lookupCommandByCString("lmove");
}

// ---------------------------------------------------------------------------
// Lookups.

struct keldoCommand *lookupCommand(sds name) {
    // Searches the live dict, so a command that has been renamed away is not found under its old
    // name and gives NULL. The caller keeps ownership of name and must not free the result, which
    // for built-in commands is a row of the static table.
    return (struct keldoCommand *)dictFetchValue(server.commands, name);
}

// The same live lookup for callers that hold a plain C string. Returns NULL for an unknown name.
struct keldoCommand *lookupCommandByCString(const char *s) {
    // The dict's keys are sds strings, whose length sits in a header before the characters. A bare
    // C string has no such header, so it needs a temporary sds copy to be used as a lookup key.
    sds name = sdsnew(s);
    struct keldoCommand *cmd = (struct keldoCommand *)dictFetchValue(server.commands, name);
    // The temporary key can go at once: the lookup reads it without storing it, and cmd points at
    // the command's structure, not into the key.
    sdsfree(name);
    return cmd;
}

// Finds a command even when its table name has been renamed away. If "flushall" were no longer in
// the live dict, lookupCommand would give NULL for it, while this function would still return its
// row. NULL here means that neither dict knows the name.
struct keldoCommand *lookupCommandOrOriginal(sds name) {
    struct keldoCommand *cmd = (struct keldoCommand *)dictFetchValue(server.commands, name);
    // The live dict is asked first so that the current meaning of a name wins. The original dict
    // is a fallback for names the live one no longer has.
    if (!cmd) cmd = (struct keldoCommand *)dictFetchValue(server.orig_commands, name);
    return cmd;
}

// Zeroes the counters of the commands found in the live dict, whether or not they came from the
// static table. Since both dicts share the table rows, the cleared values also show through
// orig_commands.
void resetCommandTableStats(void) {
    // A safe iterator tolerates lookups and changes on the dict while it is open, and holds back
    // incremental rehashing meanwhile. It has to be released at the end so that rehashing can go
    // on.
    dictIterator *di = dictGetSafeIterator(server.commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *c = (struct keldoCommand *)dictGetVal(de);
        // Just the four statistics are cleared. Flags, keys and the ACL id live in the same
        // structure and must survive a statistics reset.
        c->microseconds = 0;
        c->calls = 0;
        c->rejected_calls = 0;
        c->failed_calls = 0;
    }
    dictReleaseIterator(di);
}

// Drops the collected error statistics by replacing the whole radix tree. server.errors must
// already hold a tree when this runs.
void resetErrorTableStats(void) {
    // The tree's values are separate heap blocks, so zfree is passed as the callback to release
    // each one. Freeing just the tree would leak them, and a pointer to an old value is invalid
    // from here on.
    raxFreeWithCallback(server.errors, zfree);
    // Must follow straight away, because until this assignment server.errors still points at the
    // freed tree.
    server.errors = raxNew();
}

// ---------------------------------------------------------------------------
// COMMAND.

// The COMMAND word of each flag bit, in bit order.
static const struct {
    // Tested against cmd->flags with a bitwise AND. Category bits have no row in this list,
    // because addReplyCommand reports them in a separate element.
    uint64_t flag;
    // The word sent to clients, which can differ from the one in the command table: "use-memory"
    // there is "denyoom" here, and "to-sort" is "sort_for_script". Clients may match on these
    // strings, so changing one changes the reply format.
    const char *word;
} commandReplyFlags[] = {
    {CMD_WRITE, "write"},
    {CMD_READONLY, "readonly"},
    {CMD_DENYOOM, "denyoom"},
    {CMD_ADMIN, "admin"},
    {CMD_PUBSUB, "pubsub"},
    {CMD_NOSCRIPT, "noscript"},
    {CMD_RANDOM, "random"},
    {CMD_SORT_FOR_SCRIPT, "sort_for_script"},
    {CMD_LOADING, "loading"},
    {CMD_STALE, "stale"},
    {CMD_SKIP_MONITOR, "skip_monitor"},
    {CMD_SKIP_SLOWLOG, "skip_slowlog"},
    {CMD_ASKING, "asking"},
    {CMD_FAST, "fast"},
    {CMD_NO_AUTH, "no_auth"},
    {CMD_MAY_REPLICATE, "may_replicate"},
};

// Sends the flags as one set of status strings. The set header carries its length and goes out
// before the members, so the function runs over the list twice, first to count and then to write.
void addReplyCommandFlags(client *c, struct keldoCommand *cmd) {
    int count = 0;
    // This condition must stay the same as the one in the writing loop. If the two differed, the
    // header would promise the wrong number of elements and the client would misread the rest of
    // the reply.
    for (const auto &f : commandReplyFlags)
        if (cmd->flags & f.flag) count++;
    // Tells clients that first key, last key and step may not be enough to find the keys. For a
    // built-in command, having a key procedure decides it; for a module command the procedure is
    // ignored and CMD_MODULE_GETKEYS decides.
    int movable = (!(cmd->flags & CMD_MODULE) && cmd->getkeys_proc) || (cmd->flags & CMD_MODULE_GETKEYS);
    if (movable) count++;
    // For "get" the count is 2, readonly and fast. For "sort" it is 3: write, denyoom and the
    // extra movablekeys, since its row names sortGetKeys.
    addReplySetLen(c, count);
    for (const auto &f : commandReplyFlags)
        if (cmd->flags & f.flag) addReplyStatus(c, f.word);
    // Sent outside the loop because it is derived from several fields and has no flag bit of its
    // own in the list. It was counted above under the same condition.
    if (movable) addReplyStatus(c, "movablekeys");
}

// Writes one command's description as a single reply element, used both for the full listing and
// for COMMAND INFO.
void addReplyCommand(client *c, struct keldoCommand *cmd) {
    // An unknown name still has to fill one element, because COMMAND INFO has already announced
    // one entry per requested name. The null also lets the client tell which name was not found.
    if (!cmd) {
        addReplyNull(c);
        return;
    }
    // The length must equal the number of elements written below, where the flags and the
    // categories each count as one nested element. Clients read the seven by position, so their
    // order is part of the protocol.
    addReplyArrayLen(c, 7);
    addReplyBulkCString(c, cmd->name);
    // The arity counts the command name itself: 2 for "get" means the name and one key. A negative
    // value is a minimum, so -3 for "set" allows three or more arguments.
    addReplyLongLong(c, cmd->arity);
    addReplyCommandFlags(c, cmd);
    addReplyLongLong(c, cmd->firstkey);
    // A negative last key counts back from the end of the arguments. "mget" has -1, so its keys
    // run to the last argument, while "blpop" has -2, which leaves out the timeout at the end.
    addReplyLongLong(c, cmd->lastkey);
    // The distance between keys. "mset" has first key 1, last key -1 and step 2, so in MSET a 1 b
    // 2 the keys are at positions 1 and 3 and the values in between are skipped.
    addReplyLongLong(c, cmd->keystep);
    addReplyCommandCategories(c, cmd);
}

// Answers COMMAND GETKEYS by treating the arguments from the third one on as a complete command
// and extracting its keys without running it. The caller has to make sure that argv[2] exists.
static void commandGetKeys(client *c) {
    struct keldoCommand *cmd = lookupCommand((sds)c->argv[2]->ptr);
    if (!cmd) {
        addReplyError(c, "Invalid command specified");
        return;
    }
    // A first key of 0 alone does not mean "no keys": "eval" has 0 in its row but finds its keys
    // through evalGetKeys. The error is sent when there is neither a fixed position, nor a key
    // procedure, nor the module flag, as with "ping".
    if (!cmd->getkeys_proc && cmd->firstkey == 0 && !(cmd->flags & CMD_MODULE_GETKEYS)) {
        addReplyError(c, "The command has no key arguments");
        return;
    }
    // Leaves out the words COMMAND and GETKEYS, so that the count starts at the inner command's
    // name as its arity expects. COMMAND GETKEYS MSET a 1 b 2 has 7 arguments, which leaves 5,
    // enough for the -3 of "mset".
    int argc = c->argc - 2;
    // Checked before any key is extracted, because extraction reads arguments by position and
    // relies on the required ones being there.
    if (!commandArityAccepts(cmd, argc)) {
        addReplyError(c, "Invalid number of arguments specified for command");
        return;
    }
    // Initialised before use because the result is freed after both outcomes below, including the
    // one where extraction failed.
    keysResult result = GETKEYS_RESULT_INIT;
    // A shifted view into the client's own arguments, not a copy, so nothing here needs to be
    // freed. Index 0 is now the inner command's name.
    robj **argv = c->argv + 2;
    // A zero return takes the error branch, so no empty array is sent for a command whose keys
    // could not be worked out from these arguments.
    if (!getKeysFromCommand(cmd, argv, argc, &result)) {
        addReplyError(c, "Invalid arguments specified for command");
    } else {
        addReplyArrayLen(c, result.numkeys);
        // The result holds argument positions, not strings, and they count from the inner
        // command's name. They must be applied to the shifted argv: for MSET a 1 b 2, positions 1
        // and 3 give a and b, whereas c->argv[1] would be the word GETKEYS.
        for (int j = 0; j < result.numkeys; j++) addReplyBulk(c, argv[result.keys[j]]);
    }
    // Reached from both branches, after the positions have been used for the reply, since the
    // result may own memory for them.
    getKeysFreeResult(&result);
}

// Handles COMMAND and its subcommands, reading from the live dict throughout. Renamed commands
// therefore show up as clients can currently call them, and the original names are not consulted.
void commandCommand(client *c) {
    // The bare form has to be handled first, because argv[1], read just below, does not exist in
    // it.
    if (c->argc == 1) {
        // The length is sent before the entries, so the dict must keep the same size until the
        // loop ends. Each entry then adds exactly one element.
        addReplyArrayLen(c, (long)dictSize(server.commands));
        // The plain iterator is enough because the loop just reads. Unlike the safe one, it does
        // not allow the dict to be changed while it is open.
        dictIterator *di = dictGetIterator(server.commands);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) addReplyCommand(c, (struct keldoCommand *)dictGetVal(de));
        dictReleaseIterator(di);
        return;
    }
    // Subcommand names are compared without regard to case, and most branches also test the
    // argument count. A known word with the wrong count falls through to the syntax error at the
    // end.
    const char *sub = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        // The list ends with NULL because addReplyHelp is given no length. New lines of help must
        // go before that entry.
        const char *help[] = {
            "(no subcommand)",
            "    Return details about all Keldo commands.",
            "COUNT",
            "    Return the total number of commands in this Keldo server.",
            "GETKEYS <full-command>",
            "    Return the keys from a full Keldo command.",
            "INFO [<command-name> ...]",
            "    Return details about multiple Keldo commands.",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "info")) {
        // One element per requested name, in the order asked and with repeated names answered
        // again. COMMAND INFO get nosuch has 4 arguments, so the length is 2: the details of
        // "get", then a null. With no names the length is 0 and the client gets an empty array.
        addReplyArrayLen(c, c->argc - 2);
        for (int i = 2; i < c->argc; i++) addReplyCommand(c, lookupCommand((sds)c->argv[i]->ptr));
    } else if (c->argc == 2 && !strcasecmp(sub, "count")) {
        // The same figure as the array length of a bare COMMAND, taken from the live dict and not
        // from KELDO_COMMAND_COUNT, so commands added or removed at run time are reflected.
        addReplyLongLong(c, (long long)dictSize(server.commands));
    } else if (!strcasecmp(sub, "getkeys") && c->argc >= 3) {
        // The test for three arguments is what allows commandGetKeys to read argv[2] without a
        // check of its own.
        commandGetKeys(c);
    } else {
        // Covers unknown subcommands as well as known ones with a wrong count, such as COMMAND
        // COUNT with an extra argument or COMMAND GETKEYS with no command after it.
        addReplySubcommandSyntaxError(c);
    }
}
