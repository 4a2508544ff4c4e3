#pragma once
// The CONFIG command and the typed `get` operations of the option table.

#include "server/config/config.h"

// CONFIG GET / SET / RESETSTAT / REWRITE / HELP.
void configCommand(client *c);
// CONFIG GET pattern: a map of every matching option and special setting.
void configGetCommand(client *c);
// CONFIG SET parameter value: validate and apply one option.
void configSetCommand(client *c);

// Typed `get`: append the value to the reply as a bulk string.
void boolConfigGet(client *c, typeData data);
void stringConfigGet(client *c, typeData data);
void sdsConfigGet(client *c, typeData data);
void enumConfigGet(client *c, typeData data);
void numericConfigGet(client *c, typeData data);
