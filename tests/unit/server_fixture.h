#pragma once
// Set-up pieces for unit tests that run server code on the process-wide
// server state without starting a server: the command table, the arguments
// of a fake client, and the strings the configuration options own.

#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/config/config.h"
#include "server/objects/dicttypes.h"
#include "server/net/networking.h"
#include "server/objects/object.h"
#include "server/process/server.h"

namespace keldotest {

// The command table, built on the first call of the process.
inline void ensureCommandTable() {
    if (server.commands) return;
    server.commands = dictCreate(&commandTableDictType, NULL);
    server.orig_commands = dictCreate(&commandTableDictType, NULL);
    populateCommandTable();
}

// Replaces the arguments of c with string objects holding args.
inline void setClientArgs(client *c, const std::vector<std::string> &args) {
    freeClientArgv(c);
    zfree(c->argv);
    c->argc = (int)args.size();
    c->argv = (robj **)zmalloc(sizeof(robj *) * args.size());
    for (size_t j = 0; j < args.size(); j++) c->argv[j] = createStringObject(args[j].data(), args[j].size());
}

// Frees the values of the string and sds options of the table, so that the
// next initConfigValues() does not leak them.
inline void freeConfigStringValues() {
    auto string_init = lookupConfig("pidfile")->interface.init;
    auto sds_init = lookupConfig("requirepass")->interface.init;
    for (standardConfig *c = configs; c->name; c++) {
        if (c->interface.init == string_init) {
            zfree(*c->data.string.config);
            *c->data.string.config = nullptr;
        } else if (c->interface.init == sds_init) {
            sdsfree(*c->data.sds.config);
            *c->data.sds.config = nullptr;
        }
    }
}

// Frees the strings of the settings outside the table that the
// configuration reader sets: bind addresses, master host, cluster file.
inline void freeSpecialConfigStrings() {
    for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
    server.bindaddr_count = 0;
    zfree(server.masterhost);
    server.masterhost = nullptr;
    zfree(server.cluster_configfile);
    server.cluster_configfile = nullptr;
}

// Runs the configuration reader on a copy of text (it edits its input).
inline void loadConfigText(const std::string &text) {
    std::string copy = text;
    loadServerConfigFromString(copy.data());
}

} // namespace keldotest
