/* Test module "busmodule" (a 9-character name: its messages carry a
 * non-zero module id): module messages over the cluster bus and the node
 * queries. Receives message types 1 and 2.
 *
 *   busmodule.send <id|*> <type> <payload>  +OK, or -ERR send failed
 *   busmodule.received                       every "<sender>:<type>:<payload>"
 *   busmodule.myid                           this node's id, or nil
 *   busmodule.nodes                          the node ids, or nil
 *   busmodule.size                           the node count
 *   busmodule.info <id>                      [ip, master id or "-", port, flags]
 */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_RECEIVED 64
/* Filled in arrival order by onMessage. Entries 0 to numReceived - 1 are valid, and each string is
   owned here until OnUnload frees it. */
static char *received[MAX_RECEIVED];
/* Lengths are kept apart because the stored messages have no terminator and a payload may hold
   zero bytes. */
static size_t receivedLen[MAX_RECEIVED];
static int numReceived = 0;

/* Copies each message into one formatted buffer, since ReceivedCommand reads it after this
   callback has returned. */
static void onMessage(KeldoModuleCtx *ctx, const char *sender_id, uint8_t type, const unsigned char *payload,
                      uint32_t len) {
    (void)ctx;
    /* Once the table is full, later messages are dropped and the first 64 stay. */
    if (numReceived == MAX_RECEIVED) return;
    /* The 8 spare bytes cover two colons, up to three digits of a uint8_t type and the terminator
       snprintf writes: 6 at most. */
    size_t size = KELDOMODULE_NODE_ID_LEN + 8 + len;
    char *s = KeldoModule_Alloc(size);
    int n = snprintf(s, size, "%.40s:%u:", sender_id, (unsigned)type);
    /* Starts on snprintf's terminator, so the payload directly follows the second colon. */
    memcpy(s + n, payload, len);
    /* With a 40-character sender, type 2 and payload "hi", n is 43 and the stored length is 45. */
    receivedLen[numReceived] = (size_t)n + len;
    received[numReceived++] = s;
}

static int SendCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 4) return KeldoModule_WrongArity(ctx);
    size_t idlen, len;
    const char *id = KeldoModule_StringPtrLen(argv[1], &idlen);
    const char *payload = KeldoModule_StringPtrLen(argv[3], &len);
    long long type;
    if (KeldoModule_StringToLongLong(argv[2], &type) != KELDOMODULE_OK)
        return KeldoModule_ReplyWithError(ctx, "ERR bad type");
    /* Just the single character "*" selects the NULL target; an argument such as "**" is passed on
       as an id. */
    const char *target = (idlen == 1 && id[0] == '*') ? NULL : id;
    if (KeldoModule_SendClusterMessage(ctx, target, (uint8_t)type, (const unsigned char *)payload,
                                       (uint32_t)len) == KELDOMODULE_ERR)
        return KeldoModule_ReplyWithError(ctx, "ERR send failed");
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

static int ReceivedCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return KeldoModule_WrongArity(ctx);
    /* Reading does not consume: the same messages come back on each call, oldest first, and with
       none received the array is empty. */
    KeldoModule_ReplyWithArray(ctx, numReceived);
    for (int j = 0; j < numReceived; j++) KeldoModule_ReplyWithStringBuffer(ctx, received[j], receivedLen[j]);
    return KELDOMODULE_OK;
}

static int MyIdCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return KeldoModule_WrongArity(ctx);
    const char *id = KeldoModule_GetMyClusterID();
    if (id == NULL) return KeldoModule_ReplyWithNull(ctx);
    return KeldoModule_ReplyWithStringBuffer(ctx, id, KELDOMODULE_NODE_ID_LEN);
}

static int NodesCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return KeldoModule_WrongArity(ctx);
    /* A starting value no failure should leave behind: a NULL list counts as "no nodes" only if
       the call itself has set num to 0, otherwise the reply is "ERR count". */
    size_t num = 99;
    char **ids = KeldoModule_GetClusterNodesList(ctx, &num);
    if (ids == NULL)
        return num == 0 ? KeldoModule_ReplyWithNull(ctx) : KeldoModule_ReplyWithError(ctx, "ERR count");
    KeldoModule_ReplyWithArray(ctx, (long)num);
    for (size_t j = 0; j < num; j++) KeldoModule_ReplyWithStringBuffer(ctx, ids[j], KELDOMODULE_NODE_ID_LEN);
    /* The list must hold a NULL after its num ids. This reads the list, so it has to come before
       the free. */
    if (ids[num] != NULL) return KeldoModule_ReplyWithError(ctx, "ERR not terminated");
    KeldoModule_FreeClusterNodesList(ids);
    return KELDOMODULE_OK;
}

static int SizeCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return KeldoModule_WrongArity(ctx);
    return KeldoModule_ReplyWithLongLong(ctx, (long long)KeldoModule_GetClusterSize());
}

static int InfoCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    size_t idlen;
    const char *arg = KeldoModule_StringPtrLen(argv[1], &idlen);
    char id[KELDOMODULE_NODE_ID_LEN];
    /* Pads a short argument with the character '0' and cuts a long one to the id length, so the
       lookup gets a full-length id: "abc" becomes "abc000...". The buffer has no terminator. */
    memset(id, '0', sizeof(id));
    memcpy(id, arg, idlen < sizeof(id) ? idlen : sizeof(id));
    char ip[46], master[KELDOMODULE_NODE_ID_LEN];
    int port = -1, flags = -1;
    /* Filled with a non-zero byte so that the zero bytes tested below can only come from the call;
       port and flags start at -1 for a similar reason. */
    memset(master, 'x', sizeof(master));
    if (KeldoModule_GetClusterNodeInfo(ctx, id, ip, master, &port, &flags) == KELDOMODULE_ERR)
        return KeldoModule_ReplyWithError(ctx, "ERR no such node");
    KeldoModule_ReplyWithArray(ctx, 4);
    KeldoModule_ReplyWithStringBuffer(ctx, ip, strlen(ip));
    static const char zeros[KELDOMODULE_NODE_ID_LEN] = {0};
    /* A master of all zero bytes is reported as "-". Otherwise the id is sent by its fixed size,
       as no terminator is assumed. */
    if (memcmp(master, zeros, sizeof(master)) == 0)
        KeldoModule_ReplyWithStringBuffer(ctx, "-", 1);
    else
        KeldoModule_ReplyWithStringBuffer(ctx, master, sizeof(master));
    KeldoModule_ReplyWithLongLong(ctx, port);
    KeldoModule_ReplyWithLongLong(ctx, flags);
    return KELDOMODULE_OK;
}

/* Returns from the enclosing function on failure, so it fits only where ctx is in scope and the
   function returns a module status. It brings its own semicolon, hence none at the uses. */
#define CREATE(name, fn)                                                                                     \
    if (KeldoModule_CreateCommand(ctx, name, fn, "", 0, 0, 0) == KELDOMODULE_ERR) return KELDOMODULE_ERR;

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (KeldoModule_Init(ctx, "busmodule", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    /* Both types share one callback, which records the type it is given, so the stored text tells
       them apart. */
    KeldoModule_RegisterClusterMessageReceiver(ctx, 1, onMessage);
    KeldoModule_RegisterClusterMessageReceiver(ctx, 2, onMessage);
    CREATE("busmodule.send", SendCommand)
    CREATE("busmodule.received", ReceivedCommand)
    CREATE("busmodule.myid", MyIdCommand)
    CREATE("busmodule.nodes", NodesCommand)
    CREATE("busmodule.size", SizeCommand)
    CREATE("busmodule.info", InfoCommand)
    return KELDOMODULE_OK;
}

KELDOMODULE_EXPORT int KeldoModule_OnUnload(KeldoModuleCtx *ctx) {
    (void)ctx;
    /* Releases what onMessage allocated; resetting the count then keeps the freed pointers from
       being read or freed again. */
    for (int j = 0; j < numReceived; j++) KeldoModule_Free(received[j]);
    numReceived = 0;
    return KELDOMODULE_OK;
}
