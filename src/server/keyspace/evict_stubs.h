#pragma once
// Older name of the eviction header.
#include "server/keyspace/evict.h"
