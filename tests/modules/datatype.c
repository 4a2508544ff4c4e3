/* Test module "datatype": the value type "dtvalue01" (an integer, a string
 * and a double) with every method, and commands over it.
 *
 *   dt.set <k> <n> <s> <d>   store a value
 *   dt.get <k>               [n, s, d] or nil
 *   dt.regcheck              registration refusals; +OK
 *   dt.tostring <k>          the value serialised to a string
 *   dt.fromstring <s>        +OK when the string loads as a value, else an
 *                            error (the value is then freed)
 *   dt.replace <k>           ReplaceValue with the wrong type, then with the
 *                            right one (n becomes n + 1); +OK
 *   dt.nulltype <k> <call>   <call> (set, replace, tostring, fromstring)
 *                            given no type must refuse and leave <k>; +OK
 *   dt.emitbad <k>           rewrite of <k> will emit an unknown command
 *   dt.aux [<text> <count>]  the module's aux data (a text saved before the
 *                            keyspace, a count saved after it), set when
 *                            given; [text, count]
 *
 * Load arguments: "ioerrors": the module handles I/O errors itself;
 * "noaux": the type has no aux methods; "auxfail": its aux load fails.
 */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A stored value with its own copy of the string. The block at s holds slen bytes plus a closing
   zero; slen is the real length, as the string may contain zero bytes. Values are built by
   newValue and released by DtFree, which must stay in step when a field that owns memory is added. */
typedef struct {
    long long n;
    char *s;
    size_t slen;
    double d;
} DtValue;

/* Stays NULL until OnLoad succeeds. The commands compare a key's type with this pointer to tell
   their own values from those of another type. */
static KeldoModuleType *DtType = NULL;
/* A second type with no aux methods. dt.replace offers it as the type that doesn't match the key's
   value. */
static KeldoModuleType *OtherType = NULL;
/* One switch for the whole module, not per key: once set it is never cleared, and DtRewrite then
   emits the unknown command for whatever value it is given. */
static int emit_bad = 0;
static int aux_fail = 0;
/* Holds at most 63 bytes of text. Read it together with aux_textlen: a shorter text overwrites
   just the front of a longer one and adds no closing zero. */
static char aux_text[64] = "";
static size_t aux_textlen = 0;
static long long aux_count = 0;

/* Copies slen bytes from s, so the caller keeps its own buffer and may release it afterwards. The
   result belongs to the caller until a key takes it over. */
static DtValue *newValue(long long n, const char *s, size_t slen, double d) {
    DtValue *v = KeldoModule_Alloc(sizeof(*v));
    v->n = n;
    /* The extra byte is for the closing zero, so an empty string still gets a block of one byte. */
    v->s = KeldoModule_Alloc(slen + 1);
    memcpy(v->s, s, slen);
    v->s[slen] = '\0';
    v->slen = slen;
    v->d = d;
    return v;
}

/* The string goes first, because its pointer is read from the struct that is freed next. */
static void DtFree(void *value) {
    DtValue *v = value;
    KeldoModule_Free(v->s);
    KeldoModule_Free(v);
}

/* The stream has no field names, so DtLoad must read the same five items in the same order. The
   float and the long double aren't part of the value: they are fixed markers that check those two
   encodings. Both 0.5 and 1.5 are exact in binary, which lets the loader compare them with ==. */
static void DtSave(KeldoModuleIO *io, void *value) {
    DtValue *v = value;
    KeldoModule_SaveSigned(io, v->n);
    KeldoModule_SaveStringBuffer(io, v->s, v->slen);
    KeldoModule_SaveDouble(io, v->d);
    KeldoModule_SaveFloat(io, 0.5f);
    KeldoModule_SaveLongDouble(io, 1.5L);
}

/* Rebuilds a value from what DtSave wrote and hands it to the caller, or returns NULL when the
   data can't be used. dt.fromstring also depends on this result to report a refusal. */
static void *DtLoad(KeldoModuleIO *io, int encver) {
    /* The type is registered with encoding version 1. Versions 0 and 1 are read the same way; a
       higher one may have another layout, so nothing is read from it. */
    if (encver > 1) return NULL;
    long long n = KeldoModule_LoadSigned(io);
    size_t slen = 0;
    char *s = KeldoModule_LoadStringBuffer(io, &slen);
    double d = KeldoModule_LoadDouble(io);
    float f = KeldoModule_LoadFloat(io);
    long double ld = KeldoModule_LoadLongDouble(io);
    /* newValue would copy from this pointer, so a string that failed to load has to end the load
       here. */
    if (s == NULL) return NULL;
    DtValue *v = NULL;
    /* When either marker differs, v stays NULL and the load fails. The temporary string is freed
       on both paths, since newValue made its own copy. */
    if (f == 0.5f && ld == 1.5L) v = newValue(n, s, slen, d);
    KeldoModule_Free(s);
    return v;
}

/* Writes the command that recreates the value: replaying the emitted dt.set goes through
   SetCommand, so the argument order here must match what that command parses. */
static void DtRewrite(KeldoModuleIO *io, KeldoModuleString *key, void *value) {
    DtValue *v = value;
    char dbuf[64];
    /* Seventeen significant digits are enough for a double to survive the trip through text
       unchanged; 0.1 becomes 0.10000000000000001 and parses back to the same bits. */
    snprintf(dbuf, sizeof(dbuf), "%.17g", v->d);
    if (emit_bad) {
        KeldoModule_EmitAOF(io, "no.such.command", "s", key);
        return;
    }
    /* The letter b takes two arguments, pointer and length, so four letters go with five values.
       Passing the string this way keeps zero bytes in it; the double travels as C text. */
    KeldoModule_EmitAOF(io, "dt.set", "slbc", key, v->n, v->s, v->slen, dbuf);
}

/* The string is added with its length, so zero bytes inside it count too. */
static void DtDigest(KeldoModuleDigest *md, void *value) {
    DtValue *v = value;
    KeldoModule_DigestAddLongLong(md, v->n);
    KeldoModule_DigestAddStringBuffer(md, (unsigned char *)v->s, v->slen);
    KeldoModule_DigestEndSequence(md);
}

/* Counts the struct, the string and its closing zero: a 3-byte string adds 4 to the struct size.
   Allocator overhead isn't included. */
static size_t DtMemUsage(const void *value) {
    const DtValue *v = value;
    return sizeof(*v) + v->slen + 1;
}

/* A deep copy: source and copy share no memory, so either key can be deleted or changed without
   touching the other. The key names play no part. */
static void *DtCopy(KeldoModuleString *fromkey, KeldoModuleString *tokey, const void *value) {
    (void)fromkey;
    (void)tokey;
    const DtValue *v = value;
    return newValue(v->n, v->s, v->slen, v->d);
}

/* Runs at both points named in aux_save_triggers. The else branch stands for the save after the
   keyspace, and DtAuxLoad must split the two cases the same way. */
static void DtAuxSave(KeldoModuleIO *io, int when) {
    if (when == KELDOMODULE_AUX_BEFORE_KSF)
        KeldoModule_SaveStringBuffer(io, aux_text, aux_textlen);
    else
        KeldoModule_SaveSigned(io, aux_count);
}

static int DtAuxLoad(KeldoModuleIO *io, int encver, int when) {
    /* Stricter than DtLoad: just version 1 is accepted. The auxfail load argument makes the load
       fail here before anything is read. */
    if (encver != 1 || aux_fail) return KELDOMODULE_ERR;
    if (when == KELDOMODULE_AUX_BEFORE_KSF) {
        size_t len = 0;
        char *s = KeldoModule_LoadStringBuffer(io, &len);
        if (s == NULL) return KELDOMODULE_ERR;
        /* The loaded text is cut to 63 bytes if longer, so the copy below stays inside aux_text. */
        if (len >= sizeof(aux_text)) len = sizeof(aux_text) - 1;
        memcpy(aux_text, s, len);
        aux_textlen = len;
        KeldoModule_Free(s);
    } else {
        aux_count = KeldoModule_LoadSigned(io);
    }
    /* A signed load has no result that marks failure, so the I/O state is asked for instead. By
       then aux_count or the text has already been overwritten. */
    return KeldoModule_IsIOError(io) ? KELDOMODULE_ERR : KELDOMODULE_OK;
}

/* Without arguments it just reports the current data; with two it stores them first and then
   replies in the same way. */
static int AuxCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 1 && argc != 3) return KeldoModule_WrongArity(ctx);
    if (argc == 3) {
        size_t len;
        const char *s = KeldoModule_StringPtrLen(argv[1], &len);
        /* The length test comes first, so a text of 64 bytes or more is refused before the
           conversion can write to aux_count. */
        if (len >= sizeof(aux_text) || KeldoModule_StringToLongLong(argv[2], &aux_count) != KELDOMODULE_OK)
            return KeldoModule_ReplyWithError(ctx, "ERR bad aux data");
        memcpy(aux_text, s, len);
        aux_textlen = len;
    }
    KeldoModule_ReplyWithArray(ctx, 2);
    KeldoModule_ReplyWithStringBuffer(ctx, aux_text, aux_textlen);
    KeldoModule_ReplyWithLongLong(ctx, aux_count);
    return KELDOMODULE_OK;
}

static int SetCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 5) return KeldoModule_WrongArity(ctx);
    long long n;
    double d;
    /* Both numbers are parsed before the key is opened, so bad input is refused without touching
       the key. */
    if (KeldoModule_StringToLongLong(argv[2], &n) != KELDOMODULE_OK ||
        KeldoModule_StringToDouble(argv[4], &d) != KELDOMODULE_OK)
        return KeldoModule_ReplyWithError(ctx, "ERR bad number");
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    int type = KeldoModule_KeyType(key);
    /* A missing key or one that already holds this type may be written; a value of another type is
       left alone. */
    if (type != KELDOMODULE_KEYTYPE_EMPTY && KeldoModule_ModuleTypeGetType(key) != DtType) {
        KeldoModule_CloseKey(key);
        return KeldoModule_ReplyWithError(ctx, "WRONGTYPE not a dtvalue");
    }
    size_t slen;
    const char *s = KeldoModule_StringPtrLen(argv[3], &slen);
    DtValue *v = newValue(n, s, slen, d);
    /* On success the key owns v and this code must not free it. On failure v is still ours, hence
       the DtFree below. */
    int stored = KeldoModule_ModuleTypeSetValue(key, DtType, v);
    KeldoModule_CloseKey(key);
    if (stored != KELDOMODULE_OK) {
        DtFree(v);
        return KeldoModule_ReplyWithError(ctx, "ERR not stored");
    }
    /* Reached just when the value was stored, so refused commands are not passed on. */
    KeldoModule_ReplicateVerbatim(ctx);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

static int GetCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_READ);
    if (key == NULL) return KeldoModule_ReplyWithNull(ctx);
    DtValue *v = KeldoModule_ModuleTypeGetValue(key);
    /* The type is checked before v is used as a DtValue, since a key of another type may hold
       something quite different. */
    if (KeldoModule_ModuleTypeGetType(key) != DtType || v == NULL) {
        KeldoModule_CloseKey(key);
        return KeldoModule_ReplyWithError(ctx, "WRONGTYPE not a dtvalue");
    }
    KeldoModule_ReplyWithArray(ctx, 3);
    KeldoModule_ReplyWithLongLong(ctx, v->n);
    KeldoModule_ReplyWithStringBuffer(ctx, v->s, v->slen);
    KeldoModule_ReplyWithDouble(ctx, v->d);
    /* The key is closed after the replies because v still belongs to it while its fields are read. */
    KeldoModule_CloseKey(key);
    return KELDOMODULE_OK;
}

/* A template: OnLoad registers altered copies of it and dt.regcheck uses it for attempts that must
   fail, so no code changes it in place. */
static KeldoModuleTypeMethods methods = {
    .version = KELDOMODULE_TYPE_METHOD_VERSION,
    .ksf_load = DtLoad,
    .ksf_save = DtSave,
    .aof_rewrite = DtRewrite,
    .mem_usage = DtMemUsage,
    .digest = DtDigest,
    .free = DtFree,
    .copy = DtCopy,
    .aux_load = DtAuxLoad,
    .aux_save = DtAuxSave,
    .aux_save_triggers = KELDOMODULE_AUX_BEFORE_KSF | KELDOMODULE_AUX_AFTER_KSF,
};

static int RegCheckCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    /* Each row breaks one rule while the rest of it is acceptable. A valid name has 9 characters,
       and the last two rows rely on OnLoad having registered dtvalue01 already. */
    static const struct {
        const char *name;
        int encver;
    } refused[] = {
        {"dtvalue1", 0},     /* 8 characters */
        {"dtvalue012", 0},   /* 10 characters */
        {"dtvalue0!", 0},    /* outside the alphabet */
        {"newtype01", 1024}, /* encver too large */
        {"dtvalue01", 0},    /* taken */
        {"dtvalue01", 5},    /* taken under another encver */
    };
    /* Stops at the first name that is accepted and reports it, so an OK means that all six were
       refused. */
    for (size_t j = 0; j < sizeof(refused) / sizeof(refused[0]); j++) {
        if (KeldoModule_CreateDataType(ctx, refused[j].name, refused[j].encver, &methods) != NULL) {
            char msg[64];
            snprintf(msg, sizeof(msg), "ERR accepted %s", refused[j].name);
            return KeldoModule_ReplyWithError(ctx, msg);
        }
    }
    /* Works on a copy so the shared table keeps its version. The name newtype02 and encoding
       version 0 are acceptable, which leaves the method version as the reason for refusal. */
    KeldoModuleTypeMethods none = methods;
    none.version = 0;
    if (KeldoModule_CreateDataType(ctx, "newtype02", 0, &none) != NULL)
        return KeldoModule_ReplyWithError(ctx, "ERR accepted version 0");
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

static int ToStringCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    /* Neither the key nor the string is released by hand below; automatic memory management takes
       care of both on each return. */
    KeldoModule_AutoMemory(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_READ);
    if (key == NULL || KeldoModule_ModuleTypeGetType(key) != DtType) return KeldoModule_ReplyWithNull(ctx);
    KeldoModuleString *s = KeldoModule_SaveDataTypeToString(ctx, KeldoModule_ModuleTypeGetValue(key), DtType);
    return KeldoModule_ReplyWithString(ctx, s);
}

static int FromStringCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    /* The loaded value is attached to no key, so this command owns it. It replies with the string
       field, which shows that the content was read, and then frees the value. */
    DtValue *v = KeldoModule_LoadDataTypeFromString(argv[1], DtType);
    if (v == NULL) return KeldoModule_ReplyWithError(ctx, "ERR not loaded");
    KeldoModule_ReplyWithStringBuffer(ctx, v->s, v->slen);
    DtFree(v);
    return KELDOMODULE_OK;
}

static int ReplaceCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 2) return KeldoModule_WrongArity(ctx);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    DtValue *old = NULL;
    /* This attempt must fail and leave old at NULL. A missing key also ends in the error below,
       because cur is then NULL. */
    int wrong = KeldoModule_ModuleTypeReplaceValue(key, OtherType, NULL, (void **)&old);
    DtValue *cur = KeldoModule_ModuleTypeGetValue(key);
    if (wrong != KELDOMODULE_ERR || old != NULL || cur == NULL) {
        KeldoModule_CloseKey(key);
        return KeldoModule_ReplyWithError(ctx, "ERR replaced with the wrong type");
    }
    /* The new value copies from cur while the key still owns it; a value with n = 4 is replaced by
       one with n = 5 and the same string and double. */
    DtValue *next = newValue(cur->n + 1, cur->s, cur->slen, cur->d);
    /* A successful replacement hands the previous value back through old instead of freeing it.
       Comparing old with cur checks that it is the very same pointer, and DtFree then releases it. */
    int ok = KeldoModule_ModuleTypeReplaceValue(key, DtType, next, (void **)&old);
    KeldoModule_CloseKey(key);
    if (ok != KELDOMODULE_OK || old != cur) return KeldoModule_ReplyWithError(ctx, "ERR not replaced");
    DtFree(old);
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* Every call that takes a type, given none: each must refuse and leave the
 * key as it was. */
static int NullTypeCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    const char *call = KeldoModule_StringPtrLen(argv[2], NULL);
    KeldoModuleKey *key = KeldoModule_OpenKey(ctx, argv[1], KELDOMODULE_WRITE);
    /* Remembered so the end of the command can tell whether the key still holds the same pointer.
       It is NULL when the key has no module value. */
    DtValue *cur = KeldoModule_ModuleTypeGetValue(key);
    /* Starts as 0, so an unknown call name ends in the error reply instead of passing unnoticed. */
    int refused = 0;
    if (!strcmp(call, "set")) {
        DtValue *v = newValue(1, "x", 1, 1);
        refused = KeldoModule_ModuleTypeSetValue(key, NULL, v) == KELDOMODULE_ERR;
        /* A refused value was not taken over by the key and has to be freed here; an accepted one
           belongs to the key. */
        if (refused) DtFree(v);
    } else if (!strcmp(call, "replace")) {
        DtValue *old = NULL;
        refused = KeldoModule_ModuleTypeReplaceValue(key, NULL, NULL, (void **)&old) == KELDOMODULE_ERR &&
                  old == NULL;
    } else if (!strcmp(call, "tostring")) {
        /* With no value there is nothing to serialise, and the case counts as refused. */
        refused = cur == NULL || KeldoModule_SaveDataTypeToString(ctx, cur, NULL) == NULL;
    } else if (!strcmp(call, "fromstring")) {
        /* The key's name doubles as the input string. */
        refused = KeldoModule_LoadDataTypeFromString(argv[1], NULL) == NULL;
    }
    /* Compares pointers, not contents: what is checked is that the value was not swapped or
       removed. */
    int same = KeldoModule_ModuleTypeGetValue(key) == cur;
    KeldoModule_CloseKey(key);
    if (!refused || !same) return KeldoModule_ReplyWithError(ctx, "ERR accepted a missing type");
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

static int EmitBadCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    emit_bad = 1;
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

/* A second load of this library shares its globals with the loaded one:
 * they change only once the load can no longer be refused. */
KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (KeldoModule_Init(ctx, "datatype", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    /* Local copies, so the load arguments shape this load without changing the shared template. */
    KeldoModuleTypeMethods dtmethods = methods, othermethods = methods;
    othermethods.aux_load = NULL;
    othermethods.aux_save = NULL;
    int fail_aux = 0;
    for (int j = 0; j < argc; j++) {
        const char *arg = KeldoModule_StringPtrLen(argv[j], NULL);
        if (!strcmp(arg, "ioerrors")) KeldoModule_SetModuleOptions(ctx, KELDOMODULE_OPTIONS_HANDLE_IO_ERRORS);
        /* Both types then have the same methods, without aux callbacks. */
        if (!strcmp(arg, "noaux")) dtmethods = othermethods;
        if (!strcmp(arg, "auxfail")) fail_aux = 1;
    }
    /* Version 1 is what DtAuxLoad insists on and the highest that DtLoad accepts, so raising it
       means changing both. */
    KeldoModuleType *dt = KeldoModule_CreateDataType(ctx, "dtvalue01", 1, &dtmethods);
    KeldoModuleType *other = KeldoModule_CreateDataType(ctx, "othertype", 0, &othermethods);
    if (dt == NULL || other == NULL) return KELDOMODULE_ERR;
    struct {
        const char *name;
        KeldoModuleCmdFunc fn;
        const char *flags;
        int firstkey;
    } cmds[] = {
        {"dt.set", SetCommand, "write deny-oom", 1},         {"dt.get", GetCommand, "readonly", 1},
        {"dt.regcheck", RegCheckCommand, "readonly", 0},     {"dt.tostring", ToStringCommand, "readonly", 1},
        {"dt.fromstring", FromStringCommand, "readonly", 0}, {"dt.replace", ReplaceCommand, "write", 1},
        {"dt.emitbad", EmitBadCommand, "readonly", 0},       {"dt.aux", AuxCommand, "readonly", 0},
        {"dt.nulltype", NullTypeCommand, "write", 1},
    };
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++) {
        /* The one number serves as first key, last key and step: 1 gives 1, 1, 1 for a command
           whose first argument is the key, and 0 gives 0, 0, 0 for one without keys. */
        int k = cmds[j].firstkey;
        if (KeldoModule_CreateCommand(ctx, cmds[j].name, cmds[j].fn, cmds[j].flags, k, k, k) ==
            KELDOMODULE_ERR)
            return KELDOMODULE_ERR;
    }
    /* Published after the last step that can fail, so a refused second load leaves the running
       module's types and aux_fail as they were. */
    DtType = dt;
    OtherType = other;
    aux_fail = fail_aux;
    return KELDOMODULE_OK;
}
