// Long fuzz run over ksfLoadObject for every value type code: random bodies
// and mutations of valid payloads, with deep validation on (without it a
// damaged blob with a sound header is adopted by design). Not part
// of the test suite: built with -DKELDO_FUZZ=ON, run by hand under ASan.
//
//   build/asan/ksf_load_fuzz [rounds] [seed]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_random.h"
#include "foundation/hashing/crc64.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/zset/t_zset.h"

// Serialises a set of valid values, then in each round damages one of them or invents a short
// random payload and hands it to the loader. A payload is a type code followed by the object's
// body, and LoadOnce reads it back in that order. The settings main puts into the global server
// come before Seeds(), so seeds and loads run under the same limits. A length field in a damaged
// payload can ask for a huge allocation; the ASan option makes that return null, where ASan would
// otherwise abort the run.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace fuzz;

// Consumes o: the reference is dropped here, so callers pass a fresh object and must not touch it
// afterwards.
std::string Payload(robj *o) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    ksfSaveObjectType(&r, o);
    ksfSaveObject(&r, o, NULL);
    // Takes the buffer from the rio, not from the sds first passed in, since appending may have
    // moved it. The length comes from sdslen because the payload can hold zero bytes.
    std::string out(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
    sdsfree(r.io.buffer.ptr);
    decrRefCount(o);
    return out;
}

robj *Str(const std::string &s) { return createStringObject(s.data(), s.size()); }

// Seeds: one value of each type and encoding.
std::vector<std::string> Seeds() {
    std::vector<std::string> seeds;
    seeds.push_back(Payload(Str(std::string(100, 'a'))));
    robj *l = createQuicklistObject();
    for (int j = 0; j < 50; j++) {
        robj *v = Str("e" + std::to_string(j));
        listTypePush(l, v, LIST_TAIL);
        decrRefCount(v);
    }
    seeds.push_back(Payload(l));
    // The integer set gets 0, 7, ... 273 and the other m0 to m39. first only goes to setTypeCreate
    // to pick the encoding and stays owned here, as does each m.
    for (bool ints : {true, false}) {
        sds first = sdsnew(ints ? "1" : "a");
        robj *s = setTypeCreate(first);
        for (int j = 0; j < 40; j++) {
            sds m = ints ? sdsfromlonglong(j * 7) : sdscatprintf(sdsempty(), "m%d", j);
            setTypeAdd(s, m);
            sdsfree(m);
        }
        sdsfree(first);
        seeds.push_back(Payload(s));
    }
    // Thirty members with names of at most three bytes stay under the limits main sets (128
    // entries, 64 bytes), so the ziplist variant is not outgrown.
    for (bool skip : {false, true}) {
        robj *z = skip ? createZsetObject() : createZsetZiplistObject();
        for (int j = 0; j < 30; j++) {
            sds m = sdscatprintf(sdsempty(), "z%d", j);
            int out;
            zsetAdd(z, j * 0.5, m, 0, &out, NULL);
            sdsfree(m);
        }
        seeds.push_back(Payload(z));
    }
    for (bool table : {false, true}) {
        robj *h = createHashObject();
        if (table) hashTypeConvert(h, OBJ_ENCODING_HT);
        // The TAKE flags hand both strings over to the hash, so unlike in the set and sorted set
        // loops nothing is freed here.
        for (int j = 0; j < 30; j++)
            hashTypeSet(h, sdscatprintf(sdsempty(), "f%d", j), sdsfromlonglong(j),
                        HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        seeds.push_back(Payload(h));
    }
    robj *so = createStreamObject();
    stream *s = (stream *)so->ptr;
    for (int j = 1; j <= 30; j++) {
        robj *argv[2] = {Str("f"), Str(std::to_string(j))};
        // IDs run from 1-0 to 30-0, rising as a stream requires. The 1 passed below counts
        // field-value pairs, not strings.
        streamID id = {(uint64_t)j, 0};
        streamAppendItem(s, argv, 1, NULL, &id);
        decrRefCount(argv[0]);
        decrRefCount(argv[1]);
    }
    // The group has been delivered entries up to 3-0, which agrees with the pending entries 1-0 to
    // 3-0 added below.
    streamID gid = {3, 0};
    streamCG *cg = streamCreateCG(s, "g", 1, &gid);
    sds name = sdsnew("c");
    streamConsumer *c = streamLookupConsumer(cg, name, 0, NULL);
    sdsfree(name);
    for (uint64_t ms : {1, 2, 3}) {
        streamID id = {ms, 0};
        unsigned char raw[16];
        streamEncodeID(raw, &id);
        // One NACK is shared by the group's and the consumer's pending lists under the same
        // 16-byte key, so both must get it.
        streamNACK *nack = streamCreateNACK(c);
        raxInsert(cg->pel, raw, 16, nack, NULL);
        raxInsert(c->pel, raw, 16, nack, NULL);
    }
    seeds.push_back(Payload(so));
    return seeds;
}

// The rio reads from buf without owning it, so buf is freed last whatever the outcome. A type of
// -1 or a null object is an ordinary rejection, not a failure of the run.
void LoadOnce(const std::string &bytes) {
    rio r;
    sds buf = sdsnewlen(bytes.data(), bytes.size());
    rioInitWithBuffer(&r, buf);
    int type = ksfLoadType(&r);
    if (type != -1) {
        robj *o = ksfLoadObject(type, &r, NULL, NULL);
        if (o) {
            // Whatever loads must serialise again.
            ksfSavedObjectLen(o, NULL);
            decrRefCount(o);
        }
    }
    sdsfree(buf);
}

} // namespace

int main(int argc, char **argv) {
    long rounds = argc > 1 ? atol(argv[1]) : 200000;
    state = argc > 2 ? strtoull(argv[2], NULL, 10) : 0x2545F4914F6CDD1DULL;
    // A xorshift generator never leaves zero, so every draw would be the same.
    if (state == 0) state = 1;
    crc64Init();
    server.hz = CONFIG_DEFAULT_HZ;
    createSharedObjects();
    server.ksf_compression = 1;
    server.hash_max_ziplist_entries = 128;
    server.hash_max_ziplist_value = 64;
    server.set_max_intset_entries = 512;
    server.zset_max_ziplist_entries = 128;
    server.zset_max_ziplist_value = 64;
    server.list_max_ziplist_size = -2;
    server.stream_node_max_bytes = 4096;
    server.stream_node_max_entries = 100;
    server.verbosity = LL_WARNING;

    std::vector<std::string> seeds = Seeds();
    for (long i = 0; i < rounds; i++) {
        // Deep validation on for mutated blobs: without it a damaged blob
        // with a sound header is adopted by design.
        server.sanitize_dump_payload = SANITIZE_DUMP_YES;
        std::string b;
        if (Next() % 4 == 0) {
            b.assign(1 + Next() % 96, '\0');
            for (char &ch : b) ch = (char)Next();
            // Keeps the type code within 0 to 15; a fully random byte would mostly be turned down
            // before any body is parsed.
            b[0] = (char)(Next() % 16);
        } else {
            b = seeds[Next() % seeds.size()];
            int flips = 1 + Next() % 4;
            // Index 0 is spared so the body still goes to its own type's loader. The mask is 1 to
            // 255, never 0, so each flip changes its byte.
            for (int k = 0; k < flips; k++) b[1 + Next() % (b.size() - 1)] ^= (char)(1 + Next() % 255);
            // Keeps between one byte and the full length, so the type code survives the cut.
            if (Next() % 3 == 0) b.resize(1 + Next() % b.size());
        }
        LoadOnce(b);
        if (i % 50000 == 0) fprintf(stderr, "round %ld\n", i);
    }
    fprintf(stderr, "done: %ld rounds\n", rounds);
    return 0;
}
