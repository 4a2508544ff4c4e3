#pragma once
// Declarations of value-type pieces the object layer calls before those
// types exist: the module type's free method and the deep copies COPY makes.
// Each value-type layer replaces its part here (and the matching body in
// valuetype_stubs.cpp) with its own header.

#include "foundation/dict.h"
#include "server/objects/object.h"

// Releases a module value through its type's free method.
void moduleTypeFreeValue(moduleType *mt, void *value);
// The 20-byte digest x of a module value through its type's digest method
// (all zero when the type has none).
void moduleTypeDigestValue(moduleType *mt, void *value, unsigned char *x);

// Deep copies of a value of each type (COPY) are in each type's own header.
