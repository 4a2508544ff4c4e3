#pragma once
// Shared by the persistence unit tests: byte-string helpers, a capture of
// the server log, and the settings the KSF code reads.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "foundation/hashing/crc64.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "persistence/rio.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

namespace keldotest {

// Hex text of bytes, "41 2c".
inline std::string Hex(const std::string &bytes) {
    std::string out;
    char buf[4];
    for (size_t j = 0; j < bytes.size(); j++) {
        snprintf(buf, sizeof(buf), j ? " %02x" : "%02x", (unsigned char)bytes[j]);
        out += buf;
    }
    return out;
}

inline std::string SdsToString(sds s) { return std::string(s, sdslen(s)); }

// The bytes a writer produced on a fresh buffer stream; frees the buffer.
template <typename F> std::string Written(F write) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    write(&r);
    std::string out = SdsToString(r.io.buffer.ptr);
    sdsfree(r.io.buffer.ptr);
    return out;
}

// A buffer stream over a copy of bytes; the destructor frees it.
struct ReadStream {
    rio r;
    explicit ReadStream(const std::string &bytes) {
        rioInitWithBuffer(&r, sdsnewlen(bytes.data(), bytes.size()));
    }
    ~ReadStream() { sdsfree(r.io.buffer.ptr); }
    ReadStream(const ReadStream &) = delete;
    ReadStream &operator=(const ReadStream &) = delete;
    rio *get() { return &r; }
};

// Sends the server log to a temporary file at verbose level for the life of
// the object; Text() is what was logged so far.
class LogCapture {
public:
    LogCapture() {
        char path[] = "/tmp/keldo-ksflog-XXXXXX";
        int fd = mkstemp(path);
        if (fd != -1) close(fd);
        path_ = path;
        old_file_ = server.logfile;
        old_verbosity_ = server.verbosity;
        server.logfile = zstrdup(path);
        server.verbosity = LL_VERBOSE;
    }
    ~LogCapture() {
        zfree(server.logfile);
        server.logfile = old_file_;
        server.verbosity = old_verbosity_;
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string Text() const {
        std::string out;
        FILE *fp = fopen(path_.c_str(), "r");
        if (!fp) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
        fclose(fp);
        return out;
    }
    bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }

private:
    std::string path_;
    char *old_file_;
    int old_verbosity_;
};

// The shared objects (integers, replies), once per process.
inline void ensureSharedObjects() {
    static bool done = false;
    if (!done) {
        createSharedObjects();
        done = true;
    }
}

// The CRC-64 tables, once per process.
inline void ensureCrc64() {
    static bool done = false;
    if (!done) {
        crc64Init();
        done = true;
    }
}

} // namespace keldotest
