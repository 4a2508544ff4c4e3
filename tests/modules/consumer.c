/* Test module "consumer": uses the function "basics.answer" that the
 * "basics" module exports, and checks the refusals of command registration. */
#define KELDOMODULE_MAIN
#include "modules/keldomodule.h"

#include <string.h>

static int (*answer)(void) = NULL;

/* consumer.answer: what the exported function returns. */
static int AnswerCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    return KeldoModule_ReplyWithLongLong(ctx, answer());
}

/* consumer.register <name> <flags>: "OK", or an error when refused. */
static int RegisterCommand(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    if (argc != 3) return KeldoModule_WrongArity(ctx);
    int r = KeldoModule_CreateCommand(ctx, KeldoModule_StringPtrLen(argv[1], NULL), AnswerCommand,
                                      KeldoModule_StringPtrLen(argv[2], NULL), 0, 0, 0);
    if (r == KELDOMODULE_ERR) return KeldoModule_ReplyWithError(ctx, "ERR refused");
    return KeldoModule_ReplyWithSimpleString(ctx, "OK");
}

KELDOMODULE_EXPORT int KeldoModule_OnLoad(KeldoModuleCtx *ctx, KeldoModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (KeldoModule_Init(ctx, "consumer", 1, KELDOMODULE_APIVER_1) == KELDOMODULE_ERR) return KELDOMODULE_ERR;
    answer = (int (*)(void))KeldoModule_GetSharedAPI(ctx, "basics.answer");
    if (answer == NULL) return KELDOMODULE_ERR;
    if (KeldoModule_CreateCommand(ctx, "consumer.answer", AnswerCommand, "readonly", 0, 0, 0) ==
            KELDOMODULE_ERR ||
        KeldoModule_CreateCommand(ctx, "consumer.register", RegisterCommand, "", 0, 0, 0) == KELDOMODULE_ERR)
        return KELDOMODULE_ERR;
    return KELDOMODULE_OK;
}
