#pragma once
// Key extraction: which arguments of a command call are key names, found
// without running the command. Used by ACL key permissions, COMMAND GETKEYS,
// cluster redirection and client-side caching.
//
// A result usually lives on the caller's stack: up to MAX_KEYS_BUFFER
// positions need no allocation; longer calls move to a heap array, which
// getKeysFreeResult releases. Positions index the call's argument vector
// (0 is the command name). Malformed calls give no keys: the command itself
// reports the error when it runs.

#include "server/commands/commands.h"

#define MAX_KEYS_BUFFER 256

typedef struct keysResult {
    int keysbuf[MAX_KEYS_BUFFER]; // inline storage
    int *keys;                    // keysbuf or a heap array; NULL before first use
    int numkeys;                  // positions stored
    int size;                     // capacity of keys
} keysResult;

#define GETKEYS_RESULT_INIT                                                                                  \
    { {0}, NULL, 0, MAX_KEYS_BUFFER }

// Room for count positions; keeps the positions already stored.
int *getKeysPrepareResult(keysResult *result, int count);
// Frees a heap array (NULL result allowed).
void getKeysFreeResult(keysResult *result);
// Module commands ask their module, commands with a procedure call it,
// the others use the table's key triple. Returns numkeys.
int getKeysFromCommand(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
// firstkey/lastkey/keystep of the record. Panics for a built-in command of
// fixed arity whose key triple runs past argc (a broken table).
int getKeysUsingCommandTable(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);

// Per-command procedures of the table.
int zunionInterDiffStoreGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int zunionInterDiffGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int evalGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int sortGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int migrateGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int georadiusGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int lcsGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int memoryGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
int xreadGetKeys(struct keldoCommand *cmd, robj **argv, int argc, keysResult *result);
// numkeys-style commands with an optional store key: storeKeyOfs (0 none),
// keyCountOfs (the numkeys argument), firstKeyOfs, keyStep.
int genericGetKeys(int storeKeyOfs, int keyCountOfs, int firstKeyOfs, int keyStep, robj **argv, int argc,
                   keysResult *result);
