// bits_load: pipelined loads of the bitmap, HyperLogLog and geo commands for
// scripts/bench, run against keldo-server and the null server alike.
//
// Build: g++ -O2 -std=c++17 -pthread bits_load.cpp -o bits_load
//
//   bits_load -p PORT -m MODE [-n requests] [-c connections] [-P pipeline]
//   bits_load -p PORT --fill MODE      (prepare the keys a mode reads)
//
// Modes: pfadd (random elements into one key), pfcount (one dense key),
// setbit (random bits of a 16 MB bitmap), bitcount (the whole 16 MB bitmap),
// geosearch (100 km around random points among 1,000,000 stored ones).
// Prints "MODE ops/s=N errors=N"; the exit status is 1 when any reply was an
// error, 2 on a connection failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives a server over loopback TCP with batches of one kind of command and reports the request
// rate. Each thread owns a connection and a random generator, builds a batch with makeRequest, and
// passes it to roundTrip, which sends it whole and then reads one reply per command before the
// next batch starts. A fill run takes a separate path through fillKeys on a single connection. The
// threads share the atomic error total and failure flag, which main reads after joining them.
const long kBitmapBits = 16L * 1024 * 1024 * 8;
const long kGeoPoints = 1000000;

// Encodes one command as a RESP array of bulk strings: {"PFCOUNT", "k"} becomes *2, $7, PFCOUNT,
// $1, k, each ended by CRLF. Lengths count bytes, and the text is appended, so repeated calls
// build a pipeline in one string.
void appendCommand(std::string &out, const std::vector<std::string> &argv) {
    out += "*" + std::to_string(argv.size()) + "\r\n";
    for (const auto &a : argv) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
}

// A blocking connection with its receive buffer. Bytes of in before pos are already consumed;
// those from pos on belong to replies not yet parsed and must survive from one reply() call to the
// next.
struct Conn {
    int fd = -1;
    std::string in;
    size_t pos = 0;

    // On failure the descriptor may already be set; the destructor closes it, so callers just drop
    // the object.
    bool open(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A server silent for 30 seconds makes read() fail, which reaches the caller as a failed
        // round trip instead of a hang.
        timeval tv = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
    }
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    // write() may take just part of a large batch, so the loop goes on from the first unsent byte.
    bool sendAll(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = write(fd, s.data() + off, s.size() - off);
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    bool fill() {
        // The buffer is recycled once all of it is consumed. Unread bytes are never moved, and the
        // distance in.size() - pos stays the same, which the bulk loop in reply() depends on.
        if (pos > 0 && pos == in.size()) {
            in.clear();
            pos = 0;
        }
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        in.append(buf, (size_t)n);
        return true;
    }
    // Returns the next line without its CRLF. The search restarts at pos after each read, so a
    // CRLF split between two reads is still found.
    bool line(std::string *out) {
        for (;;) {
            size_t e = in.find("\r\n", pos);
            if (e != std::string::npos) {
                *out = in.substr(pos, e - pos);
                pos = e + 2;
                return true;
            }
            if (!fill()) return false;
        }
    }
    // Skips one reply; *error set for an error reply.
    bool reply(bool *error) {
        std::string l;
        if (!line(&l) || l.empty()) return false;
        char t = l[0];
        if (t == '-') *error = true;
        if (t == '$') {
            long n = atol(l.c_str() + 1);
            // A null bulk reply ($-1) has no body and no trailing CRLF, so nothing more may be
            // consumed.
            if (n < 0) return true;
            // The body is skipped by length because it may contain CRLF itself. For $5 the loop
            // waits for 7 bytes: the body and its terminator.
            while (in.size() - pos < (size_t)n + 2) {
                if (!fill()) return false;
            }
            pos += (size_t)n + 2;
        } else if (t == '*') {
            // Elements are parsed recursively, so nested arrays work and an error inside one marks
            // the whole reply. A count of 0 or -1 reads nothing more.
            long n = atol(l.c_str() + 1);
            for (long j = 0; j < n; j++) {
                if (!reply(error)) return false;
            }
        }
        return true;
    }
};

// Random values come from the caller's generator, so threads need no locking and a given seed
// repeats the same requests.
std::string makeRequest(const std::string &mode, std::mt19937_64 &rng) {
    std::string out;
    if (mode == "pfadd") {
        appendCommand(out, {"PFADD", "bench:hll:sparse", "el:" + std::to_string(rng())});
    } else if (mode == "pfcount") {
        appendCommand(out, {"PFCOUNT", "bench:hll:dense"});
    } else if (mode == "setbit") {
        appendCommand(out, {"SETBIT", "bench:bitmap", std::to_string(rng() % kBitmapBits), "1"});
    } else if (mode == "bitcount") {
        appendCommand(out, {"BITCOUNT", "bench:bitmap"});
    } else if (mode == "geosearch") {
        // Gives longitudes from -10 to 29.999 and latitudes from 35 to 59.999, the same area
        // fillKeys covers with points.
        double lon = -10 + (double)(rng() % 40000) / 1000, lat = 35 + (double)(rng() % 25000) / 1000;
        appendCommand(out, {"GEOSEARCH", "bench:geo", "FROMLONLAT", std::to_string(lon), std::to_string(lat),
                            "BYRADIUS", "100", "km", "COUNT", "10"});
    }
    return out;
}

// Sends the batch and reads n replies; counts errors.
bool roundTrip(Conn &c, const std::string &batch, int n, long *errors) {
    // A false return leaves replies unread, so the connection can't be used for another batch.
    if (!c.sendAll(batch)) return false;
    for (int j = 0; j < n; j++) {
        bool err = false;
        if (!c.reply(&err)) return false;
        if (err) (*errors)++;
    }
    return true;
}

// Loads the keys with a fixed seed, so repeated fills send identical data. Returns the process
// exit status: 0, 1 for error replies, 2 for a connection failure.
int fillKeys(int port, const std::string &mode) {
    Conn c;
    if (!c.open(port)) return 2;
    long errors = 0;
    std::mt19937_64 rng(1);
    std::string batch;
    int n = 0;
    // Empties batch and n through the captured references even on failure, so the loops below can
    // go on counting from zero.
    auto flush = [&]() {
        bool ok = roundTrip(c, batch, n, &errors);
        batch.clear();
        n = 0;
        return ok;
    };
    if (mode == "setbit" || mode == "bitcount") {
        // Setting the last bit, offset 134217727, stretches the string to its full 16 MB at once;
        // the random bits then fall inside it.
        appendCommand(batch, {"SETBIT", "bench:bitmap", std::to_string(kBitmapBits - 1), "1"});
        n++;
        for (int j = 0; j < 100000; j++, n++)
            appendCommand(batch, {"SETBIT", "bench:bitmap", std::to_string(rng() % kBitmapBits), "1"});
    } else if (mode == "pfcount" || mode == "pfadd") {
        // Adds 100 times 1000 distinct elements, d:0 to d:99999, in 100 commands.
        for (int j = 0; j < 100; j++, n++) {
            std::vector<std::string> args = {"PFADD", "bench:hll:dense"};
            for (int k = 0; k < 1000; k++) args.push_back("d:" + std::to_string(j * 1000 + k));
            appendCommand(batch, args);
        }
        appendCommand(batch, {"PFCOUNT", "bench:hll:dense"});
        n++;
    } else if (mode == "geosearch") {
        // A million points spread over western Europe, 1000 per GEOADD.
        for (long j = 0; j < kGeoPoints / 1000; j++) {
            std::vector<std::string> args = {"GEOADD", "bench:geo"};
            for (int k = 0; k < 1000; k++) {
                double lon = -10 + (double)(rng() % 4000000) / 100000, lat = 35 + (double)(rng() % 2500000) / 100000;
                args.push_back(std::to_string(lon));
                args.push_back(std::to_string(lat));
                args.push_back("p:" + std::to_string(j * 1000 + k));
            }
            appendCommand(batch, args);
            // Flushing every 50 commands keeps at most 50,000 points in memory. The 1000 commands
            // make exactly 20 flushes, so n ends at 0 and the flush after the branches is skipped.
            if (++n == 50 && !flush()) return 2;
        }
    }
    if (n && !flush()) return 2;
    if (errors) fprintf(stderr, "fill %s: %ld error replies\n", mode.c_str(), errors);
    return errors ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    int port = 0, conns = 10, pipeline = 16;
    long requests = 100000;
    std::string mode, fill;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Advances the loop's own index, so the value is not parsed as an option. A missing value
        // reads as an empty string, which atoi turns into 0; for the port that leads to the usage
        // message.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "-p") port = atoi(next());
        else if (a == "-m") mode = next();
        else if (a == "-n") requests = atol(next());
        else if (a == "-c") conns = atoi(next());
        else if (a == "-P") pipeline = atoi(next());
        else if (a == "--fill") fill = next();
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (port <= 0 || (mode.empty() && fill.empty()) || conns < 1 || pipeline < 1) {
        fprintf(stderr, "usage: bits_load -p PORT (-m MODE | --fill MODE) [-n N] [-c C] [-P P]\n");
        return 2;
    }
    // A fill request wins over -m when both are given.
    if (!fill.empty()) return fillKeys(port, fill);

    std::atomic<long> errors{0};
    std::atomic<bool> failed{false};
    // The division drops the remainder: 100000 requests over 7 connections give 14285 each, 99995
    // in all. The rate below is computed from that product, not from the requested number.
    long per = requests / conns;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; t++) {
        // The index is captured by value because the loop changes it while threads start; the rest
        // is shared by reference and outlives them thanks to the join.
        threads.emplace_back([&, t]() {
            Conn c;
            if (!c.open(port)) {
                failed = true;
                return;
            }
            // A seed per thread gives each connection its own sequence, repeatable between runs.
            std::mt19937_64 rng(1000 + t);
            long done = 0, errs = 0;
            while (done < per) {
                // The last batch shrinks to what is left: 1000 requests at a pipeline of 16 make
                // 62 full batches and one of 8.
                int n = (int)std::min<long>(pipeline, per - done);
                std::string batch;
                for (int j = 0; j < n; j++) batch += makeRequest(mode, rng);
                if (!roundTrip(c, batch, n, &errs)) {
                    failed = true;
                    return;
                }
                done += n;
            }
            // Errors are summed locally and added once, so the shared counter is not contended
            // during the measurement.
            errors += errs;
        });
    }
    for (auto &th : threads) th.join();
    // The measured time includes connecting, since the clock starts before the threads do.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
        fprintf(stderr, "%s: connection failed\n", mode.c_str());
        return 2;
    }
    printf("%s ops/s=%.0f errors=%ld\n", mode.c_str(), (double)(per * conns) / secs, errors.load());
    return errors ? 1 : 0;
}
