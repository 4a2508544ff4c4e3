#pragma once
// Client classes and the accept path of the listeners.

#include "server/server.h"

// Client class by name: "normal" 0, "slave"/"replica" 1, "pubsub" 2,
// "master" 3 (case-insensitive); -1 for anything else.
int getClientTypeByName(const char *name);
// NULL for a class above 3.
const char *getClientTypeName(int klass);
