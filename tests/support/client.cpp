// tarlink contexts and replies for integration tests.
#include "support/client.h"

#include <cstdarg>
#include <cstdio>
#include <thread>

namespace keldotest {

std::string Escape(const std::string &bytes) {
    std::string out;
    for (unsigned char ch : bytes) {
        switch (ch) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Bytes are taken as unsigned, so 0xff prints as \xff rather than as a
                // sign-extended value.
                if (ch >= 0x20 && ch < 0x7f) {
                    out += (char)ch;
                } else {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\x%02x", ch);
                    out += buf;
                }
        }
    }
    return out;
}

// Aggregates recurse through the list helper, so nested replies print nested. The prefixes keep
// types apart that carry the same text: a status OK shows as +OK, a bulk OK in quotes.
std::string Show(const keldoReply *r) {
    if (r == nullptr) return "(no reply)";
    auto text = [&] { return std::string(r->str, r->len); };
    auto list = [&](const char *open, const char *close) {
        std::string out = open;
        for (size_t i = 0; i < r->elements; i++) {
            if (i) out += ", ";
            out += Show(r->element[i]);
        }
        return out + close;
    };
    switch (r->type) {
        case KELDO_REPLY_STATUS: return "+" + text();
        case KELDO_REPLY_ERROR: return "-" + text();
        case KELDO_REPLY_INTEGER: return ":" + std::to_string(r->integer);
        case KELDO_REPLY_STRING: return "\"" + Escape(text()) + "\"";
        case KELDO_REPLY_NIL: return "(nil)";
        case KELDO_REPLY_BOOL: return r->integer ? "#t" : "#f";
        case KELDO_REPLY_DOUBLE: return std::string(",") + r->str;
        case KELDO_REPLY_VERB: return "=" + std::string(r->vtype) + ":" + text();
        case KELDO_REPLY_ARRAY: return list("[", "]");
        case KELDO_REPLY_SET: return list("~[", "]");
        case KELDO_REPLY_PUSH: return list(">[", "]");
        case KELDO_REPLY_MAP: {
            std::string out = "{";
            // A map arrives as a flat run of keys and values, so the loop steps by two; four
            // elements a, 1, b, 2 show as two pairs.
            for (size_t i = 0; i + 1 < r->elements; i += 2) {
                if (i) out += ", ";
                out += Show(r->element[i]) + ": " + Show(r->element[i + 1]);
            }
            return out + "}";
        }
        default: return "(type " + std::to_string(r->type) + ")";
    }
}

std::string ReplyText(const keldoReply *r) { return r ? std::string(r->str, r->len) : std::string(); }

// The leading CRLF keeps a name from matching the tail of a longer one, but also means a field on
// the very first line is not found. The 3 skips the CRLF and the colon. The value must start with
// a number, or stoll throws.
long long InfoField(const std::string &info, const std::string &name) {
    size_t at = info.find("\r\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(info.substr(at + name.size() + 3));
}

// The predicate stores each reading in got, so after a time-out the caller still gets the last
// value and can show it in a comparison with want.
long long WaitInfoField(keldoContext *c, const std::string &section, const std::string &name, long long want,
                        std::chrono::milliseconds bound) {
    long long got = -1;
    WaitUntil([&] { return (got = InfoField(ReplyText(CommandArgv(c, {"INFO", section})), name)) == want; }, bound);
    return got;
}

bool WaitRewriteDone(keldoContext *c, std::string *info, std::chrono::milliseconds bound) {
    std::string last;
    bool done = WaitUntil(
        [&] {
            last = ReplyText(CommandArgv(c, {"INFO", "persistence"}));
            // Both fields come from one INFO read and both must be 0, since a scheduled rewrite is
            // not yet in progress. A missing field reads as -1, so an empty reply is not taken for
            // a finished rewrite.
            return InfoField(last, "aof_rewrite_in_progress") == 0 && InfoField(last, "aof_rewrite_scheduled") == 0;
        },
        bound);
    if (info) *info = last;
    return done;
}

bool WaitLoaded(keldoContext *c, std::chrono::milliseconds bound) {
    return WaitUntil([&] { return Show(CommandArgv(c, {"PING"}).get()).rfind("-LOADING", 0) != 0; }, bound);
}

// The elapsed time is rounded up to keep the bound low, and the 500 gives rounding to the nearest
// second. With ttl_s 100 and 1600 ms passed, (100000 - 1600 + 500) / 1000 gives 98.
long long LeastTtlLeft(long long ttl_s, std::chrono::steady_clock::time_point set_at) {
    long long passed_ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set_at).count();
    return (ttl_s * 1000 - passed_ms + 500) / 1000;
}

std::string InfoText(const std::string &info, const std::string &name) {
    std::string key = name + ":";
    // Unlike InfoField, this also finds a field at the very start of the text. There at is 0 and
    // no CRLF has to be skipped; elsewhere the match begins at the CRLF, hence the 2 added below.
    size_t at = info.compare(0, key.size(), key) == 0 ? 0 : info.find("\r\n" + key);
    if (at == std::string::npos) return "";
    if (at != 0) at += 2;
    at += key.size();
    // On a last line without CRLF, find gives npos and the substring runs to the end of the text.
    return info.substr(at, info.find("\r\n", at) - at);
}

ContextPtr ConnectContext(int port, int protocol, std::chrono::milliseconds timeout) {
    struct timeval tv;
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The
    // one value bounds both connecting and each command.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    keldoOptions options = {};
    options.type = KELDO_CONN_TCP;
    options.endpoint.tcp.ip = "127.0.0.1";
    options.endpoint.tcp.port = port;
    options.connect_timeout = &tv;
    options.command_timeout = &tv;
    ContextPtr c(keldoConnectWithOptions(&options));
    if (!c) {
        ADD_FAILURE() << "cannot create a context for port " << port;
        return nullptr;
    }
    if (c->err) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << c->errstr;
        return nullptr;
    }
    if (protocol == 3) {
        ReplyPtr hello = Command(c.get(), "HELLO 3");
        if (!hello) return nullptr;
        // A server may answer HELLO with an error on a healthy connection, so the reply type is
        // checked besides the null case.
        if (hello->type == KELDO_REPLY_ERROR) {
            ADD_FAILURE() << "HELLO 3 failed: " << Show(hello.get());
            return nullptr;
        }
    }
    return c;
}

ReplyPtr Command(keldoContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    auto *reply = (keldoReply *)keldovContextCommand(c, format, ap);
    va_end(ap);
    if (reply == nullptr) ADD_FAILURE() << "command \"" << format << "\" failed: " << c->errstr;
    return ReplyPtr(reply);
}

// The pointers in argv refer to the strings in args, which must stay unchanged until the call
// returns. Lengths travel beside them, so arguments may hold NUL bytes and spaces.
ReplyPtr CommandArgv(keldoContext *c, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<size_t> lens;
    for (const std::string &a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto *reply = (keldoReply *)keldoContextCommandArgv(c, (int)args.size(), argv.data(), lens.data());
    if (reply == nullptr)
        ADD_FAILURE() << "command " << (args.empty() ? "" : args[0]) << " failed: " << c->errstr;
    return ReplyPtr(reply);
}

} // namespace keldotest
