/* Test module "basics": commands that exercise loading, command
 * registration, strings, replies, propagation, client information,
 * dictionaries, INFO sections, server info and shared APIs.
 *
 * Load arguments (any order):
 *   name <n>        register under the name <n> (default "basics")
 *   fail            OnLoad returns KELDOMODULE_ERR after naming itself
 *   noname          OnLoad returns KELDOMODULE_OK without naming itself
 *   refuse-unload   OnUnload returns KELDOMODULE_ERR
 *   export          export the function "basics.answer"
 *   prefix <p>      command names start with "<p>." (default: the name)
 *   get             also register "get" as basics.echo (the benchmark loads
 *                   it into a server where the built-in GET is renamed)
 */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <stdio.h>
#include <string.h>

/* Loads as a server module whose commands each exercise one area of the module API and report the
   outcome in their reply. KeldoModule_OnLoad reads the load arguments, initializes the API, then
   registers the commands, the INFO callback and, if asked, a shared function. The command
   functions keep no state between calls; those that check a series of results reply OK or an error
   naming the failed step. The variable here is set by a load argument and read again when the
   module is unloaded. */
static int refuse_unload = 0;

/* Exported as an untyped pointer, so an importing module must cast it back to exactly this
   signature. */
static int answer(void) { return 42; }

/* basics.echo <s>: the argument as a bulk string. */
static int EchoCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    /* argc counts the command name too, so 2 means one argument. The same count suits the function
       when it is registered as get. */
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    return KeldoModule_ReplyWithString(ctx, argv[1]);
}

/* basics.keys <k> ...: keys at every odd position from the API. */
static int KeysCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    /* With the getkeys-api flag the server may call this function just to learn where the keys
       are. That call must report positions and return without a reply. */
    if (KeldoModule_IsKeysPositionRequest(ctx)) {
        /* argv[0] is the command name, so keys start at 1: an argc of 5 reports positions 1 and 3,
           an argc of 1 none. */
        for (int j = 1; j < argc; j += 2) KeldoModule_KeyAtPos(ctx, j);
        return KELDOMODULE_OK;
    }
    return KeldoModule_ReplyWithLongLong(ctx, argc);
}

/* basics.setlike <k> <v>: declared keys 1..1, a write command. */
static int SetLikeCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* Nothing is written; the command matters for the flags and key positions it is registered
       with. */
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* basics.reply <kind>: one reply of each kind. */
static int ReplyCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    const char *kind = KeldoModule_StringPtrLen(argv[1], NULL);
    if (!strcmp(kind, "error")) return KeldoModule_ReplyWithError(ctx, "FOO bar");
    if (!strcmp(kind, "error-crlf")) return KeldoModule_ReplyWithError(ctx, "ERR one\r\ntwo");
    /* CR LF ends a line in the reply protocol. Sent unchanged, this text would read as two
       replies, a and then b, and every later reply on the connection would be off by one. */
    if (!strcmp(kind, "simple-crlf")) return KeldoModule_ReplyWithSimpleString(ctx, "a\r\n+b");
    if (!strcmp(kind, "null")) return KeldoModule_ReplyWithNull(ctx);
    if (!strcmp(kind, "nullarray")) return KeldoModule_ReplyWithNullArray(ctx);
    if (!strcmp(kind, "emptyarray")) return KeldoModule_ReplyWithEmptyArray(ctx);
    if (!strcmp(kind, "emptystring")) return KeldoModule_ReplyWithEmptyString(ctx);
    if (!strcmp(kind, "double")) return KeldoModule_ReplyWithDouble(ctx, 1.5);
    if (!strcmp(kind, "longdouble")) return KeldoModule_ReplyWithLongDouble(ctx, 0.5L);
    if (!strcmp(kind, "verbatim")) return KeldoModule_ReplyWithVerbatimString(ctx, "hi", 2);
    if (!strcmp(kind, "cstring")) return KeldoModule_ReplyWithCString(ctx, "c");
    /* The length is passed because the data holds a zero byte; a C string reply would stop after
       a. */
    if (!strcmp(kind, "buffer")) return KeldoModule_ReplyWithStringBuffer(ctx, "a\0b", 3);
    if (!strcmp(kind, "nested")) {
        /* Two postponed arrays: the inner one is filled first. */
        KeldoModule_ReplyWithArray(ctx, KELDOMODULE_POSTPONED_ARRAY_LEN);
        KeldoModule_ReplyWithLongLong(ctx, 1);
        KeldoModule_ReplyWithArray(ctx, KELDOMODULE_POSTPONED_ARRAY_LEN);
        KeldoModule_ReplyWithLongLong(ctx, 2);
        KeldoModule_ReplyWithLongLong(ctx, 3);
        /* Lengths are filled in from the innermost open array outwards. This call covers the
           elements 2 and 3, the next covers 1 and the inner array, so the client reads [1, [2,
           3]]. */
        KeldoModule_ReplySetArrayLength(ctx, 2);
        KeldoModule_ReplySetArrayLength(ctx, 2);
        KeldoModule_ReplySetArrayLength(ctx, 7); /* misuse: logged, nothing written */
        return KELDOMODULE_OK;
    }
    /* Opens a postponed array and returns without setting its length, which leaves the server to
       deal with an array still open when the command ends. */
    if (!strcmp(kind, "unmatched")) {
        KeldoModule_ReplyWithArray(ctx, KELDOMODULE_POSTPONED_ARRAY_LEN);
        return KeldoModule_ReplyWithLongLong(ctx, 1);
    }
    return KeldoModule_ReplyWithError(ctx, "ERR unknown kind");
}

/* basics.strings: checks of the string functions, "OK" or the failed one. */
static int StringsCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    size_t len;
    /* Even a NULL string must yield readable text, with len set to match its 40 characters. */
    const char *p = KeldoModule_StringPtrLen(NULL, &len);
    if (len != 40 || strcmp(p, "(NULL string reply referenced in module)"))
        return KeldoModule_ReplyWithError(ctx, "ERR StringPtrLen NULL");
    /* From here on the strings made with ctx are released when the command ends, which is why the
       error returns below free nothing. */
    KeldoModule_AutoMemory(ctx);
    /* 0.5 is exact in binary, so the text can be compared byte for byte. */
    KeldoModuleString *half = KeldoModule_CreateStringFromLongDouble(ctx, 0.5L, 1);
    p = KeldoModule_StringPtrLen(half, &len);
    if (len != 3 || memcmp(p, "0.5", 3)) return KeldoModule_ReplyWithError(ctx, "ERR LongDouble");
    KeldoModuleString *s = KeldoModule_CreateStringPrintf(ctx, "%d-%s", 7, "x");
    if (KeldoModule_StringAppendBuffer(ctx, s, "yz", 2) != KELDOMODULE_OK)
        return KeldoModule_ReplyWithError(ctx, "ERR Append");
    /* Fetched after the append, so p and len describe the changed string: 7-x plus yz is five
       bytes. */
    p = KeldoModule_StringPtrLen(s, &len);
    if (len != 5 || memcmp(p, "7-xyz", 5)) return KeldoModule_ReplyWithError(ctx, "ERR Printf");
    /* Holding must hand back the same object with one more reference and not a copy; the refused
       append below depends on that second reference. */
    KeldoModuleString *held = KeldoModule_HoldString(ctx, s);
    if (held != s) return KeldoModule_ReplyWithError(ctx, "ERR Hold");
    /* Two references now: an in-place change is refused. */
    if (KeldoModule_StringAppendBuffer(ctx, s, "!", 1) != KELDOMODULE_ERR)
        return KeldoModule_ReplyWithError(ctx, "ERR Append shared");
    long long ll;
    KeldoModuleString *n = KeldoModule_CreateStringFromLongLong(ctx, -12345);
    if (KeldoModule_StringToLongLong(n, &ll) != KELDOMODULE_OK || ll != -12345)
        return KeldoModule_ReplyWithError(ctx, "ERR ToLongLong");
    /* The whole string has to be a number; leading digits as in 12x are not enough. */
    KeldoModuleString *bad = KeldoModule_CreateString(ctx, "12x", 3);
    if (KeldoModule_StringToLongLong(bad, &ll) != KELDOMODULE_ERR)
        return KeldoModule_ReplyWithError(ctx, "ERR bad ll");
    double d;
    /* 2.25 is exact in binary, so the round trip through text can be compared without a tolerance. */
    if (KeldoModule_StringToDouble(KeldoModule_CreateStringFromDouble(ctx, 2.25), &d) != KELDOMODULE_OK ||
        d != 2.25)
        return KeldoModule_ReplyWithError(ctx, "ERR ToDouble");
    KeldoModuleStreamID id = {0, 0};
    /* The text is milliseconds, a dash and a sequence number: 5-6 fills ms with 5 and seq with 6.
       The id is then turned back into text to check the other direction. */
    if (KeldoModule_StringToStreamID(KeldoModule_CreateString(ctx, "5-6", 3), &id) != KELDOMODULE_OK ||
        id.ms != 5 || id.seq != 6)
        return KeldoModule_ReplyWithError(ctx, "ERR StreamID");
    KeldoModuleString *sid = KeldoModule_CreateStringFromStreamID(ctx, &id);
    if (KeldoModule_StringCompare(sid, KeldoModule_CreateString(ctx, "5-6", 3)) != 0)
        return KeldoModule_ReplyWithError(ctx, "ERR FromStreamID");
    /* A retained string survives the call; freed explicitly right away. */
    KeldoModuleString *kept = KeldoModule_CreateString(ctx, "kept", 4);
    KeldoModule_RetainString(ctx, kept);
    /* Retaining takes the string out of automatic release, so it needs this call. No context is
       passed, as the string is no longer tied to one. */
    KeldoModule_FreeString(NULL, kept);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* basics.replicate <mode>: explicit or verbatim replication. */
static int ReplicateCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc < 2) return KeldoModule_WrongArity(ctx);
    /* A mode that matches no branch below replicates nothing and still answers OK. */
    const char *mode = KeldoModule_StringPtrLen(argv[1], NULL);
    if (!strcmp(mode, "two")) {
        KeldoModule_Replicate(ctx, "SET", "cc", "a", "1");
        /* Each format letter consumes one argument: c a C string, l a long long. The LL suffix is
           required, because a plain int passed through variable arguments would be read with the
           wrong type. */
        KeldoModule_Replicate(ctx, "INCRBY", "cl", "a", 5LL);
    } else if (!strcmp(mode, "noaof")) {
        /* A is a modifier and takes no argument; it keeps the command out of the append-only file
           while replicas still get it. */
        KeldoModule_Replicate(ctx, "SET", "ccA", "a", "1");
    } else if (!strcmp(mode, "verbatim")) {
        KeldoModule_ReplicateVerbatim(ctx);
    } else if (!strcmp(mode, "bad")) {
        /* x is not a format letter and the second command does not exist. Both calls have to
           return an error, otherwise the reply reports that one was accepted. */
        if (KeldoModule_Replicate(ctx, "SET", "cx", "a") != KELDOMODULE_ERR ||
            KeldoModule_Replicate(ctx, "NOSUCHCMD", "c", "a") != KELDOMODULE_ERR)
            return KeldoModule_ReplyWithError(ctx, "ERR accepted");
    }
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* basics.info: client id, database, context flags, own client info. */
static int InfoCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    KeldoModuleClientInfo ci;
    /* Zeroing first means that a failed lookup leaves addr as an empty string, which can still be
       sent below. */
    memset(&ci, 0, sizeof(ci));
    /* The version tells the server which layout of the structure the caller was built with, so it
       must be set before the call. */
    ci.version = 1;
    unsigned long long id = KeldoModule_GetClientId(ctx);
    int found = KeldoModule_GetClientInfoById(&ci, id) == KELDOMODULE_OK;
    KeldoModuleClientInfo ci2;
    memset(&ci2, 0, sizeof(ci2));
    ci2.version = 2;
    /* Asks with structure version 2 and sends the status on as it is, so the caller sees how the
       server treats that version. */
    int v2 = KeldoModule_GetClientInfoById(&ci2, id);
    KeldoModuleString *user = KeldoModule_GetClientUserNameById(ctx, id);
    /* Exactly seven elements must follow. Both branches for the user name send one, as a missing
       element would make the client wait for more. */
    KeldoModule_ReplyWithArray(ctx, 7);
    KeldoModule_ReplyWithLongLong(ctx, KeldoModule_GetSelectedDb(ctx));
    KeldoModule_ReplyWithLongLong(ctx, KeldoModule_GetContextFlags(ctx));
    KeldoModule_ReplyWithLongLong(ctx, found && ci.id == id);
    KeldoModule_ReplyWithCString(ctx, ci.addr);
    KeldoModule_ReplyWithLongLong(ctx, v2);
    /* With no structure to fill, the call only tells whether a client with that id exists. */
    KeldoModule_ReplyWithLongLong(ctx, KeldoModule_GetClientInfoById(NULL, 987654321ULL));
    if (user) {
        KeldoModule_ReplyWithString(ctx, user);
        /* Auto memory is not on in this command, so the returned name has to be freed by hand. */
        KeldoModule_FreeString(ctx, user);
    } else {
        KeldoModule_ReplyWithNull(ctx);
    }
    return KELDOMODULE_OK;
}

/* basics.dict: the dictionary edge cases, "OK" or the failed one. */
static int DictCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* Created without a context, so nothing releases it automatically and the function must reach
       KeldoModule_FreeDict. */
    KeldoModuleDict *d = KeldoModule_CreateDict(NULL);
    /* The dictionary stores pointers, so the checks compare addresses and not the numbers. nokey
       starts at -1 to show whether a lookup wrote 0 or 1 to it. */
    int one = 1, two = 2, nokey = -1;
    KeldoModuleDictIter *it = KeldoModule_DictIteratorStartC(d, "^", NULL, 0);
    /* Holds the first failure. Later checks are then skipped, but the function runs on, so the
       iterators are stopped and the dictionary is freed before the error is sent. */
    const char *err = NULL;
    if (KeldoModule_DictNextC(it, NULL, NULL) != NULL) err = "ERR empty next";
    if (!err && KeldoModule_DictCompareC(it, "==", "a", 1) != KELDOMODULE_ERR) err = "ERR empty compare";
    KeldoModule_DictIteratorStop(it);
    if (!err && KeldoModule_DictSetC(d, "k", 1, &one) != KELDOMODULE_OK) err = "ERR set";
    /* Set refuses a key that exists and keeps the old value, so the lookup that follows must still
       find the address of one. */
    if (!err && KeldoModule_DictSetC(d, "k", 1, &two) != KELDOMODULE_ERR) err = "ERR set twice";
    if (!err && KeldoModule_DictGetC(d, "k", 1, NULL) != &one) err = "ERR set kept";
    /* An error status does not mean failure here: replace stores the new value and returns
       KELDOMODULE_ERR to say that the key was already there. */
    if (!err && KeldoModule_DictReplaceC(d, "k", 1, &two) != KELDOMODULE_ERR) err = "ERR replace";
    if (!err && KeldoModule_DictGetC(d, "k", 1, NULL) != &two) err = "ERR replace stored";
    if (!err && KeldoModule_DictSetC(d, "n", 1, NULL) != KELDOMODULE_OK) err = "ERR set null";
    /* A stored NULL and a missing key both return NULL; only nokey tells them apart, 0 for n and 1
       for z. */
    if (!err && (KeldoModule_DictGetC(d, "n", 1, &nokey) != NULL || nokey != 0)) err = "ERR null value";
    if (!err && (KeldoModule_DictGetC(d, "z", 1, &nokey) != NULL || nokey != 1)) err = "ERR missing";
    if (!err && KeldoModule_DictSize(d) != 2) err = "ERR size";
    it = KeldoModule_DictIteratorStartC(d, ">", "k", 1);
    /* The iterator started after k, so its next key would have been n. Reseeking to the first key
       must bring k back. */
    if (!err && KeldoModule_DictIteratorReseekC(it, "^", NULL, 0) != 1) err = "ERR reseek";
    size_t klen;
    void *data;
    char *key = KeldoModule_DictNextC(it, &klen, &data);
    if (!err && (key == NULL || klen != 1 || key[0] != 'k' || data != &two)) err = "ERR next";
    /* The comparison uses the key the iterator returned last, which is k at this point. */
    if (!err && KeldoModule_DictCompareC(it, "==", "k", 1) != KELDOMODULE_OK) err = "ERR compare";
    KeldoModuleString *ks = KeldoModule_DictNext(ctx, it, NULL);
    if (!err && (ks == NULL || KeldoModule_StringPtrLen(ks, NULL)[0] != 'n')) err = "ERR next string";
    /* Freed by hand, since auto memory is turned on only further down. */
    if (ks) KeldoModule_FreeString(ctx, ks);
    KeldoModule_DictIteratorStop(it);
    void *old = NULL;
    /* Deleting hands the stored pointer back through old, the last chance for a caller to free a
       value it owns. The iterator has been stopped by now, so none is open while the dictionary
       changes. */
    if (!err && (KeldoModule_DictDelC(d, "k", 1, &old) != KELDOMODULE_OK || old != &two)) err = "ERR del";
    if (!err && KeldoModule_DictDelC(d, "k", 1, NULL) != KELDOMODULE_ERR) err = "ERR del missing";
    KeldoModule_FreeDict(NULL, d);
    /* One more with auto memory: collected at the end of the call. */
    KeldoModule_AutoMemory(ctx);
    /* Has no matching free call; it is tied to ctx, and auto memory was turned on before it was
       made. */
    KeldoModuleDict *d2 = KeldoModule_CreateDict(ctx);
    KeldoModule_DictSetC(d2, "x", 1, NULL);
    if (err) return KeldoModule_ReplyWithError(ctx, err);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* basics.serverinfo <section> <field>: the field as text, signed, and the
 * signed parse's error flag. */
static int ServerInfoCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    /* Covers both the server info data and the text made from it, so neither is freed below. */
    KeldoModule_AutoMemory(ctx);
    KeldoModuleServerInfoData *data = KeldoModule_GetServerInfo(ctx, KeldoModule_StringPtrLen(argv[1], NULL));
    const char *field = KeldoModule_StringPtrLen(argv[2], NULL);
    /* Starts at -1 so that the reply shows if the call left the flag untouched. */
    int err = -1;
    long long v = KeldoModule_ServerInfoGetFieldSigned(data, field, &err);
    KeldoModuleString *text = KeldoModule_ServerInfoGetField(ctx, data, field);
    KeldoModule_ReplyWithArray(ctx, 3);
    /* text is NULL when the field is not found; a null takes its place to keep the array at three
       elements. */
    if (text)
        KeldoModule_ReplyWithString(ctx, text);
    else
        KeldoModule_ReplyWithNull(ctx);
    KeldoModule_ReplyWithLongLong(ctx, v);
    KeldoModule_ReplyWithLongLong(ctx, err);
    return KELDOMODULE_OK;
}

/* basics.random: 16 hex characters. */
static int RandomCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    char hex[16];
    unsigned char bytes[8];
    KeldoModule_GetRandomHexChars(hex, sizeof(hex));
    KeldoModule_GetRandomBytes(bytes, sizeof(bytes));
    /* The 16 characters fill the buffer with no terminating zero, so the reply has to go by
       length. */
    return KeldoModule_ReplyWithStringBuffer(ctx, hex, sizeof(hex));
}

/* basics.pool: offsets of pool allocations of 5 and 3 bytes, and whether a
 * 9000-byte request got a block of its own. */
static int PoolCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    char *a = KeldoModule_PoolAlloc(ctx, 5);
    char *b = KeldoModule_PoolAlloc(ctx, 3);
    char *big = KeldoModule_PoolAlloc(ctx, 9000);
    /* Writes to every byte, so a block shorter than requested would be overrun here. */
    memset(big, 1, 9000);
    KeldoModule_ReplyWithArray(ctx, 3);
    /* Packed tightly, the distance would be 5; a larger number shows the padding put in to align
       b. */
    KeldoModule_ReplyWithLongLong(ctx, b - a);
    /* 0 means that a starts on an 8-byte boundary. */
    KeldoModule_ReplyWithLongLong(ctx, ((unsigned long)(uintptr_t)a) % 8);
    /* The third element is 1 if a request for 0 bytes returns NULL. */
    KeldoModule_ReplyWithLongLong(ctx, KeldoModule_PoolAlloc(ctx, 0) == NULL);
    return KELDOMODULE_OK;
}

/* Runs when the server builds INFO output, not at load. Fields go to the section opened last, so
   the order of the calls decides the layout. */
static void InfoFunc(KeldoModuleInfoCtx *ctx, int for_crash_report) {
    (void)for_crash_report;
    KeldoModule_InfoAddSection(ctx, "stats");
    KeldoModule_InfoAddFieldLongLong(ctx, "calls", 3);
    /* INFO output is made of lines of the form name:value, so this name contains both of its
       separators. */
    KeldoModule_InfoAddFieldCString(ctx, "bad\r\nname:x", "v");
    /* The fields a and b become parts of the single entry dict and not lines of their own. */
    KeldoModule_InfoBeginDictField(ctx, "dict");
    KeldoModule_InfoAddFieldLongLong(ctx, "a", 1);
    KeldoModule_InfoAddFieldLongLong(ctx, "b", 2);
    KeldoModule_InfoAddSection(ctx, "more");
    KeldoModule_InfoAddFieldDouble(ctx, "ratio", 0.5);
    /* The largest unsigned 64-bit value; handled as signed it would print as -1. */
    KeldoModule_InfoAddFieldULongLong(ctx, "big", 18446744073709551615ULL);
}

/* Contains a return, so it works only inside a function that has ctx and may give up at once. It
   brings its own semicolon, and uses are written without one. */
#define CREATE(name, fn, flags, first, last, step)                                                           \
    if (KeldoModule_CreateCommand(ctx, name, fn, flags, first, last, step) == KELDOMODULE_ERR)               \
        return KELDOMODULE_ERR;

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    const char *name = "basics", *prefix = NULL;
    int fail = 0, doexport = 0, get = 0;
    for (int j = 0; j < argc; j++) {
        /* The API is not looked up yet: read the strings' bytes through the
         * lookup function first. */
        typedef int (*lookup_fn)(const char *name, void *out);
        /* The context begins with a pointer to the lookup function, which finds an API function by
           name. That is needed because the module name has to be known before KeldoModule_Init,
           and the usual function pointers are set only by that call. */
        const char *(*ptrlen)(const void *, size_t *) = NULL;
        (*(lookup_fn *)(void *)ctx)("KeldoModule_StringPtrLen", (void *)&ptrlen);
        const char *arg = ptrlen(argv[j], NULL);
        /* name and prefix take the following argument as their value. As the last argument they
           match nothing and are ignored, like unknown words. noname returns at once, so nothing
           after it is read. */
        if (!strcmp(arg, "name") && j + 1 < argc)
            name = ptrlen(argv[++j], NULL);
        else if (!strcmp(arg, "prefix") && j + 1 < argc)
            prefix = ptrlen(argv[++j], NULL);
        else if (!strcmp(arg, "fail"))
            fail = 1;
        else if (!strcmp(arg, "noname"))
            return KELDOMODULE_OK;
        else if (!strcmp(arg, "refuse-unload"))
            refuse_unload = 1;
        else if (!strcmp(arg, "export"))
            doexport = 1;
        else if (!strcmp(arg, "get"))
            get = 1;
    }
    /* Must come before every other KeldoModule call below, as it fills in the pointers they go
       through. */
    if (KeldoModule_Init(ctx, name, 3, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    /* The prefix follows the name, so two copies can load side by side. */
    if (prefix == NULL) prefix = name;
    char cmd[64];
/* Each use overwrites cmd and yields it, so a name holds only until the next one is built. The
   longest suffix, serverinfo, leaves room for a prefix of 52 characters; longer names are cut off. */
#define NAMED(suffix) (snprintf(cmd, sizeof(cmd), "%s.%s", prefix, suffix), cmd)
    /* The three numbers are first key, last key and step, with zeros for no declared keys. The
       flags vary on purpose in form, with mixed case, an empty string and NULL, and one refused
       registration fails the whole load. */
    CREATE(NAMED("echo"), EchoCommand, "readonly fast", 0, 0, 0)
    CREATE(NAMED("keys"), KeysCommand, "readonly getkeys-api", 0, 0, 0)
    CREATE(NAMED("setlike"), SetLikeCommand, "WRITE Deny-OOM", 1, 1, 1)
    CREATE(NAMED("reply"), ReplyCommand, "", 0, 0, 0)
    CREATE(NAMED("strings"), StringsCommand, NULL, 0, 0, 0)
    CREATE(NAMED("replicate"), ReplicateCommand, "write", 0, 0, 0)
    CREATE(NAMED("info"), InfoCommand, "readonly", 0, 0, 0)
    CREATE(NAMED("dict"), DictCommand, "readonly", 0, 0, 0)
    CREATE(NAMED("serverinfo"), ServerInfoCommand, "readonly", 0, 0, 0)
    CREATE(NAMED("random"), RandomCommand, "readonly random", 0, 0, 0)
    CREATE(NAMED("pool"), PoolCommand, "readonly", 0, 0, 0)
    if (get) CREATE("get", EchoCommand, "readonly fast", 1, 1, 1)
    KeldoModule_RegisterInfoFunc(ctx, InfoFunc);
    /* The shared name is fixed and does not follow the prefix as the command names do. */
    if (doexport && KeldoModule_ExportSharedAPI(ctx, "basics.answer", (void *)answer) == KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    /* fail takes effect only here, after everything has been registered, so the server has to undo
       a complete set of registrations. */
    return fail ? KELDOMODULE_ERR : KELDOMODULE_OK;
}

KELDOMODULE_EXPORT int KeldoModule_OnUnload(KeldoModuleCtx *ctx) {
    (void)ctx;
    /* An error asks the server to keep the module loaded. The variable is not changed after
       loading, so each later attempt gets the same answer. */
    return refuse_unload ? KELDOMODULE_ERR : KELDOMODULE_OK;
}
