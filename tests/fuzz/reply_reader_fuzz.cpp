// Long fuzz run over the client library's reply reader: replies of both
// protocol versions, well-formed and broken, fed in random pieces, with the
// default reply objects. Not part of the test suite: built with
// -DKELDO_FUZZ=ON, run by hand under ASan.
//
//   build/asan/reply_reader_fuzz [rounds] [seed]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_random.h"
#include "tarlink/tarlink.h"

namespace {

using namespace fuzz;

// Builds a stream of one to four replies, sometimes overwrites a few bytes, and feeds it to a
// fresh reader in random chunks, freeing replies as they complete. Item writes one reply and calls
// itself for the elements of aggregates; its lengths and counts come partly from Number, which
// half the time gives 0 to 5 and otherwise an edge case. Inside this namespace that Number hides
// the one from fuzz. All draws share one generator, so the same seed and round count repeat a run.
std::string Number() {
    static const char *kNumbers[] = {"0",
                                     "1",
                                     "2",
                                     "-1",
                                     "-2",
                                     "",
                                     "-",
                                     "00",
                                     "01",
                                     "+1",
                                     "1.5",
                                     "9223372036854775807",
                                     "9223372036854775808",
                                     "-9223372036854775808",
                                     "-9223372036854775809",
                                     "4294967295",
                                     "4294967296",
                                     "99999999999999999999"};
    if (Below(2)) return std::to_string(Below(6));
    return kNumbers[Below(sizeof(kNumbers) / sizeof(kNumbers[0]))];
}

// A quarter of the bytes are CR or LF, so a line can end early inside what was meant as its text.
std::string Junk(size_t n) {
    std::string s;
    for (size_t j = 0; j < n; j++) s += Below(4) ? (char)Below(256) : "\r\n"[Below(2)];
    return s;
}

// Past depth 4 only cases 0 to 8 can be drawn, which leaves out the aggregates and so ends the
// recursion.
std::string Item(int depth) {
    switch (Below(depth > 4 ? 9 : 14)) {
        case 0: return "+" + Junk(Below(10)) + "\r\n";
        case 1: return "-ERR " + Junk(Below(10)) + "\r\n";
        case 2: return ":" + Number() + "\r\n";
        case 3: {
            std::string n = Number();
            long long len = atoll(n.c_str());
            // A length of 0 to 99 gets a body that fits, so "2" gives "bb"; others, such as "-1",
            // get 0 to 4 bytes that need not match.
            return "$" + n + "\r\n" + std::string(len >= 0 && len < 100 ? (size_t)len : Below(5), 'b') +
                   "\r\n";
        }
        case 4: return "_\r\n";
        case 5: {
            // 1e400 and the 400 ones used a fifth of the time both exceed the range of a double.
            static const char *kDoubles[] = {"1.5", "inf", "-inf", "nan", "1e400", "", "x", "-0", "3"};
            return "," + std::string(Below(5) ? kDoubles[Below(9)] : std::string(400, '1')) + "\r\n";
        }
        case 6: return "#" + std::string(Below(3) ? "t" : Junk(2)) + "\r\n";
        case 7: {
            size_t n = Below(10);
            return "=" + std::to_string(n) + "\r\n" + (Below(2) ? "txt:" : "tx") + std::string(n, 'v') +
                   "\r\n";
        }
        case 8: return Junk(Below(8));
        default: {
            const char *types = "*%~>";
            std::string count = Below(5) ? std::to_string(Below(5)) : Number();
            std::string s = std::string(1, types[Below(4)]) + count + "\r\n";
            long long n = atoll(count.c_str());
            // A count outside 0 to 10 gets at most two elements, so a header may promise
            // 4294967296 and the input still stays small.
            if (n > 10 || n < 0) n = (long long)Below(3);
            // A map's count is in pairs: "%2" is followed by four items.
            if (s[0] == '%') n *= 2;
            for (long long j = 0; j < n; j++) s += Item(depth + 1);
            return s;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    long rounds = argc > 1 ? atol(argv[1]) : 1000000;
    // Without a seed the generator keeps its fixed starting state, so the default run repeats too.
    if (argc > 2) state ^= strtoull(argv[2], nullptr, 10) * 0x9E3779B97F4A7C15ULL;
    for (long round = 0; round < rounds; round++) {
        if (round % 100000 == 0) printf("round %ld\n", round);
        keldoReader *r = keldoReaderCreate();
        if (Below(4) == 0) r->maxelements = (long long)Below(8);
        if (Below(4) == 0) r->maxbuf = Below(64);
        std::string in;
        for (size_t j = 1 + Below(4); j > 0; j--) in += Item(0);
        // The empty check matters because Item can return nothing, and then there is no byte to
        // overwrite.
        for (size_t k = Below(3) == 0 ? Below(3) : 0; k > 0 && !in.empty(); k--)
            in[Below(in.size())] = (char)Next();
        size_t off = 0;
        bool failed = false;
        while (off < in.size() && !failed) {
            // Half the time chunks are 1 to 4 bytes, so headers and CRLF pairs get split between
            // feeds.
            size_t chunk = 1 + Below(Below(2) ? 4 : in.size());
            if (chunk > in.size() - off) chunk = in.size() - off;
            if (keldoReaderFeed(r, in.data() + off, chunk) != KELDO_OK) break;
            off += chunk;
            // One chunk can complete several replies, so they are taken until a null reply says
            // more bytes are needed. An error ends the round.
            for (;;) {
                void *reply = nullptr;
                if (keldoReaderGetReply(r, &reply) != KELDO_OK) {
                    failed = true;
                    break;
                }
                if (reply == nullptr) break;
                freeReplyObject(reply);
            }
        }
        // The reader may still hold a half-read reply here, so this also exercises freeing partial
        // ones.
        keldoReaderFree(r);
    }
    return 0;
}
