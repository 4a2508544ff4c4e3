// A load generator for one fixed command whose replies are one line each
// (":1", "+OK"): scripts/bench measures EVALSHA with it, against the server
// and against a null server that answers every request with "+OK".
//
//   cmd_load -p PORT [-c clients] [-P pipeline] [-T threads] [-d seconds] -- ARG...
//
// Prints "ops/s=N errors=N"; exits 1 when a reply was an error, 2 when a
// connection failed or stalled.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps a set of connections busy with one fixed request and counts the reply lines that come back
// until a deadline. main encodes the request once, repeats it to form a batch, and divides the
// clients among worker threads that read the same options and batch. Each worker runs its own
// epoll loop, sending a connection its next batch when the previous one is fully answered. Workers
// share the atomic totals, added to as they finish, and a failure flag that also stops the other
// workers.
struct Options {
    int port = 6379, clients = 50, pipeline = 1, threads = 1;
    double seconds = 3;
    std::vector<std::string> argv;
};

struct Conn {
    int fd = -1;
    int pending = 0; // replies still expected for the batch in flight
};

// Signed 64-bit totals, written once by a worker when it finishes its loop, so counting costs no
// shared access per reply.
std::atomic<long long> total_ops{0}, total_errors{0};
std::atomic<bool> failed{false};

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Blocks until the whole buffer is handed to the kernel; a short write continues at the first
// unsent byte.
bool sendAll(int fd, const std::string &buf) {
    size_t off = 0;
    while (off < buf.size()) {
        ssize_t n = write(fd, buf.data() + off, buf.size() - off);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// Runs nconns connections in the calling thread. The batch must hold exactly o.pipeline requests,
// since pending is set from that number.
void worker(const Options &o, int nconns, const std::string &batch,
            std::chrono::steady_clock::time_point end) {
    int ep = epoll_create1(0);
    std::vector<Conn> conns((size_t)nconns);
    for (int i = 0; i < nconns; i++) {
        conns[i].fd = connectTo(o.port);
        if (conns[i].fd < 0 || !sendAll(conns[i].fd, batch)) {
            failed = true;
            return;
        }
        conns[i].pending = o.pipeline;
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the index, not the descriptor, because it selects both the Conn and
        // its line_start entry.
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    long long ops = 0, errors = 0;
    // One buffer serves all connections: bytes are counted and dropped at once, and what must last
    // between reads is kept in pending and line_start.
    std::vector<char> buf(1 << 16);
    // Remembers per connection whether the next byte opens a reply. A '-' counts as an error there
    // alone, even when the previous read ended exactly at a newline.
    std::vector<bool> line_start((size_t)nconns, true);
    epoll_event events[64];
    while (std::chrono::steady_clock::now() < end) {
        // Up to 64 ready sockets are handled per round. Registration is level-triggered, so a
        // socket left out or not fully read is reported again.
        int n = epoll_wait(ep, events, 64, 1000);
        if (n == 0) {
            failed = true; // nothing for a second: stalled
            break;
        }
        for (int e = 0; e < n; e++) {
            Conn &c = conns[events[e].data.u32];
            ssize_t r = read(c.fd, buf.data(), buf.size());
            if (r <= 0) {
                failed = true;
                break;
            }
            // Every newline is one finished reply, so "-ERR x" with its CRLF adds one operation
            // and one error. A reply spanning several lines would be counted several times.
            for (ssize_t j = 0; j < r; j++) {
                if (line_start[events[e].data.u32] && buf[j] == '-') errors++;
                line_start[events[e].data.u32] = buf[j] == '\n';
                if (buf[j] == '\n') {
                    c.pending--;
                    ops++;
                }
            }
            // Waiting for zero keeps one batch at most in flight per connection, so o.pipeline is
            // the real depth.
            if (c.pending == 0) {
                if (!sendAll(c.fd, batch)) failed = true;
                c.pending = o.pipeline;
            }
        }
        // The flag is shared, so this also leaves the loop when another worker has failed.
        if (failed) break;
    }
    for (auto &c : conns)
        if (c.fd >= 0) close(c.fd);
    close(ep);
    total_ops += ops;
    total_errors += errors;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        // Every option before "--" takes a value, so argv[++i] below stays in range.
        if (i + 1 >= argc) return 2;
        if (a == "-p")
            o.port = atoi(argv[++i]);
        else if (a == "-c")
            o.clients = atoi(argv[++i]);
        else if (a == "-P")
            o.pipeline = atoi(argv[++i]);
        else if (a == "-T")
            o.threads = atoi(argv[++i]);
        else if (a == "-d")
            o.seconds = atof(argv[++i]);
        else
            return 2;
    }
    for (; i < argc; i++) o.argv.push_back(argv[i]);
    if (o.argv.empty() || o.clients < 1 || o.pipeline < 1 || o.threads < 1) {
        fprintf(stderr, "usage: cmd_load -p PORT [-c N] [-P N] [-T N] [-d SECONDS] -- ARG...\n");
        return 2;
    }

    std::string request = "*" + std::to_string(o.argv.size()) + "\r\n";
    for (auto &a : o.argv) request += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    std::string batch;
    // The batch is built before the clock starts, leaving workers nothing to format.
    for (int j = 0; j < o.pipeline; j++) batch += request;

    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds((long long)(o.seconds * 1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; t++) {
        // The first threads take the remainder: 50 clients on 4 threads give 13, 13, 12 and 12.
        int n = o.clients / o.threads + (t < o.clients % o.threads ? 1 : 0);
        // std::thread copies its arguments, hence the reference wrappers; the join below keeps
        // both objects alive long enough.
        threads.emplace_back(worker, std::cref(o), n, std::cref(batch), end);
    }
    for (auto &t : threads) t.join();
    // Uses the real elapsed time, as workers may run past the deadline while waiting for events.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("ops/s=%.0f errors=%lld\n", (double)total_ops / secs, total_errors.load());
    // A failure outranks error replies, and the rate is printed in either case.
    if (failed) return 2;
    return total_errors ? 1 : 0;
}
