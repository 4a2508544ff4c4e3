// HyperLogLog values and the PFADD, PFCOUNT, PFMERGE, PFSELFTEST and PFDEBUG
// commands (the layout is drawn in hyperloglog.h).

#include "types/hyperloglog.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

// Estimates how many distinct elements were added to a string value by keeping, for each of 16384
// registers, the largest count hashed to it. An added element passes through hllAdd: hllPatLen
// splits its hash into a register and a count, and hllDenseSet or hllSparseSet raises that
// register if the count is larger. hllCount reduces the registers to a histogram and computes the
// estimate from that alone, and pfcountCommand caches a one-key result in the header. A sparse
// update or conversion can replace o->ptr, so header and register pointers must be taken again
// afterwards. isHLLObjectOrReply checks the header but not the opcodes, so callers still have to
// handle failures from the sparse walkers.
static const char *invalid_hll_err = "-INVALIDOBJ Corrupted HLL object detected";

// 0.5 / ln 2, the estimator's constant for an infinite number of registers.
#define HLL_ALPHA_INF 0.721347520444481703680

// Sparse opcodes.
#define HLL_SPARSE_XZERO_BIT 0x40
#define HLL_SPARSE_VAL_BIT 0x80
#define HLL_SPARSE_IS_ZERO(p) (((*(p)) & 0xc0) == 0)
#define HLL_SPARSE_IS_XZERO(p) (((*(p)) & 0xc0) == HLL_SPARSE_XZERO_BIT)
#define HLL_SPARSE_IS_VAL(p) ((*(p)) & HLL_SPARSE_VAL_BIT)
#define HLL_SPARSE_ZERO_LEN(p) (((*(p)) & 0x3f) + 1)
// Reads two bytes, so the caller must first know that p + 1 lies inside the value; sparseDecode
// makes that check.
#define HLL_SPARSE_XZERO_LEN(p) (((((*(p)) & 0x3f) << 8) | (*((p) + 1))) + 1)
#define HLL_SPARSE_VAL_VALUE(p) ((((*(p)) >> 2) & 0x1f) + 1)
#define HLL_SPARSE_VAL_LEN(p) (((*(p)) & 0x3) + 1)
#define HLL_SPARSE_VAL_MAX_VALUE 32
#define HLL_SPARSE_VAL_MAX_LEN 4
#define HLL_SPARSE_ZERO_MAX_LEN 64
#define HLL_SPARSE_XZERO_MAX_LEN 16384

// Value and length are stored minus one, so val must be 1..32 and len 1..4. For example, value 5
// over 3 registers gives (4 << 2) | 2 | 0x80 = 0x92, which the macros above read back as 5 and 3.
static void sparseValSet(uint8_t *p, int val, int len) {
    *p = (uint8_t)((((val - 1) << 2) | (len - 1)) | HLL_SPARSE_VAL_BIT);
}
static void sparseZeroSet(uint8_t *p, int len) { *p = (uint8_t)(len - 1); }
// Writes two bytes, high bits first. The full run of 16384 has l = 16383 = 0x3fff and becomes 0x7f
// 0xff.
static void sparseXzeroSet(uint8_t *p, int len) {
    int l = len - 1;
    p[0] = (uint8_t)((l >> 8) | HLL_SPARSE_XZERO_BIT);
    p[1] = (uint8_t)(l & 0xff);
}

// The cached cardinality: valid while the top bit of byte 15 is clear.
static bool hllValidCache(const hllhdr *hdr) { return (hdr->card[7] & (1 << 7)) == 0; }
// Only the flag bit is set; the other bits of the old cardinality stay in place but are not used
// while it is set.
static void hllInvalidateCache(hllhdr *hdr) { hdr->card[7] |= (1 << 7); }

// ---------------------------------------------------------------------------
// Hashing and dense registers.

uint64_t MurmurHash64A(const void *key, size_t len, uint64_t seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (len * m);
    const uint8_t *data = (const uint8_t *)key;
    const uint8_t *end = data + (len - (len & 7));

    while (data != end) {
        // Building the word byte by byte gives the same hash on any byte order and needs no
        // aligned key. Registers are stored and replicated, so the hash of an element must not
        // differ between machines.
        uint64_t k = (uint64_t)data[0] | ((uint64_t)data[1] << 8) | ((uint64_t)data[2] << 16) |
                     ((uint64_t)data[3] << 24) | ((uint64_t)data[4] << 32) | ((uint64_t)data[5] << 40) |
                     ((uint64_t)data[6] << 48) | ((uint64_t)data[7] << 56);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
        data += 8;
    }

    // The 1 to 7 leftover bytes are folded in from the highest down, each case falling into the
    // next, so that the multiplication in case 1 runs once for any tail. A length divisible by 8
    // skips it.
    switch (len & 7) {
        case 7: h ^= (uint64_t)data[6] << 48; [[fallthrough]];
        case 6: h ^= (uint64_t)data[5] << 40; [[fallthrough]];
        case 5: h ^= (uint64_t)data[4] << 32; [[fallthrough]];
        case 4: h ^= (uint64_t)data[3] << 24; [[fallthrough]];
        case 3: h ^= (uint64_t)data[2] << 16; [[fallthrough]];
        case 2: h ^= (uint64_t)data[1] << 8; [[fallthrough]];
        case 1: h ^= (uint64_t)data[0]; h *= m;
    }

    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// The low 14 bits of the hash choose the register; the count is the position of the lowest set bit
// in the remaining 50, starting from 1. If those bits end in 100, the count is 3. The seed is part
// of the stored format in effect: with another one, known elements would land in other registers
// and be counted again.
int hllPatLen(const unsigned char *ele, size_t elesize, long *regp) {
    uint64_t hash = MurmurHash64A(ele, elesize, 0xadc83b19ULL);
    *regp = (long)(hash & HLL_P_MASK);
    hash >>= HLL_P;
    hash |= 1ULL << HLL_Q; // a sentinel so the count stops at 51
    uint64_t bit = 1;
    int count = 1;
    while ((hash & bit) == 0) {
        count++;
        bit <<= 1;
    }
    return count;
}

// A register lies in one byte or straddles two; the second byte is read
// only when the register reaches into it, so the last register never reads
// past the area.
uint8_t hllDenseGet(const uint8_t *registers, long index) {
    // Register 1 starts at bit 6, so byte is 0 and fb is 6: two bits come from byte 0 and the
    // other four from byte 1, shifted left by 2. The mask then removes the bits of the next
    // register.
    unsigned long byte = (unsigned long)index * HLL_BITS / 8;
    unsigned fb = (unsigned long)index * HLL_BITS & 7;
    unsigned v = registers[byte] >> fb;
    if (fb > 8 - HLL_BITS) v |= (unsigned)registers[byte + 1] << (8 - fb);
    return (uint8_t)(v & HLL_REGISTER_MAX);
}

// Stores val even when it is lower than the present value, unlike hllDenseSet. val must not exceed
// 63, or its extra bits would run into the neighbouring register.
static void hllDenseStore(uint8_t *registers, long index, uint8_t val) {
    unsigned long byte = (unsigned long)index * HLL_BITS / 8;
    unsigned fb = (unsigned long)index * HLL_BITS & 7;
    // The old bits are cleared before the new ones are put in, in each byte touched. Storing 5 in
    // register 1 puts its low bits 01 at the top of byte 0 and 5 >> 2 = 1 in the low four bits of
    // byte 1.
    registers[byte] &= (uint8_t) ~(HLL_REGISTER_MAX << fb);
    registers[byte] |= (uint8_t)(val << fb);
    if (fb > 8 - HLL_BITS) {
        unsigned fb8 = 8 - fb;
        registers[byte + 1] &= (uint8_t) ~(HLL_REGISTER_MAX >> fb8);
        registers[byte + 1] |= (uint8_t)(val >> fb8);
    }
}

int hllDenseSet(uint8_t *registers, long index, uint8_t count) {
    if (count > hllDenseGet(registers, index)) {
        hllDenseStore(registers, index, count);
        return 1;
    }
    return 0;
}

// The count is at most 51, so narrowing it to a byte loses nothing.
static int hllDenseAdd(uint8_t *registers, const unsigned char *ele, size_t elesize) {
    long index;
    uint8_t count = (uint8_t)hllPatLen(ele, elesize, &index);
    return hllDenseSet(registers, index, count);
}

// Histogram of the dense registers: four registers in every three bytes.
static void hllDenseRegHisto(const uint8_t *registers, int *reghisto) {
    const uint8_t *r = registers;
    // Four six-bit registers fill exactly 24 bits, so each round starts on a byte boundary and the
    // shifts can be fixed. They hold only for HLL_BITS equal to 6. The caller supplies 64 zeroed
    // counters, enough for any six-bit value.
    for (int j = 0; j < HLL_REGISTERS / 4; j++, r += 3) {
        reghisto[r[0] & 63]++;
        reghisto[(r[0] >> 6) | ((r[1] & 15) << 2)]++;
        reghisto[(r[1] >> 4) | ((r[2] & 3) << 4)]++;
        reghisto[r[2] >> 2]++;
    }
}

// ---------------------------------------------------------------------------
// Sparse opcodes.

// One step of a walk over sparse opcodes: the opcode at p (before end).
struct sparseOp {
    int kind;  // 0 ZERO, 1 XZERO, 2 VAL
    int size;  // bytes of the opcode
    long len;  // registers it covers
    int value; // register value (0 for the zero runs)
};

// Decodes the opcode at p. 0 when it is truncated (an XZERO whose second
// byte lies at or past end).
static int sparseDecode(const uint8_t *p, const uint8_t *end, sparseOp *op) {
    if (HLL_SPARSE_IS_ZERO(p)) {
        *op = {0, 1, HLL_SPARSE_ZERO_LEN(p), 0};
    } else if (HLL_SPARSE_IS_XZERO(p)) {
        // An XZERO in the last byte has no length byte; refusing it here keeps every walker from
        // reading past end.
        if (p + 1 >= end) return 0;
        *op = {1, 2, HLL_SPARSE_XZERO_LEN(p), 0};
    } else {
        *op = {2, 1, HLL_SPARSE_VAL_LEN(p), HLL_SPARSE_VAL_VALUE(p)};
    }
    return 1;
}

// Histogram of sparse opcodes. Coverage other than exactly 16384 registers,
// or a truncated opcode, sets *invalid; the walk never counts past 16384.
static void hllSparseRegHisto(const uint8_t *sparse, size_t sparselen, int *invalid, int *reghisto) {
    const uint8_t *p = sparse, *end = sparse + sparselen;
    long idx = 0;
    sparseOp op;
    while (p < end) {
        // The decode has to come first, because op.len is only set when it succeeds. Testing the
        // sum before adding it keeps idx within 16384 even for opcodes that claim more.
        if (!sparseDecode(p, end, &op) || idx + op.len > HLL_REGISTERS) break;
        idx += op.len;
        reghisto[op.value] += (int)op.len;
        p += op.size;
    }
    // Both tests are needed: idx falls short when opcodes are missing, while p < end catches a bad
    // opcode or bytes left over after the last register. The histogram is then incomplete and the
    // estimate must not be used.
    if ((idx != HLL_REGISTERS || p < end) && invalid) *invalid = 1;
}

// Histogram of a raw accumulator: one byte per register.
static void hllRawRegHisto(const uint8_t *registers, int *reghisto) {
    for (int j = 0; j < HLL_REGISTERS; j += 8) {
        uint64_t word;
        // Eight registers are tested for zero at once, which pays off when most are empty; memcpy
        // avoids any alignment demand on the buffer.
        memcpy(&word, registers + j, sizeof(word));
        if (word == 0) {
            reghisto[0] += 8;
        } else {
            for (int k = 0; k < 8; k++) reghisto[registers[j + k]]++;
        }
    }
}

int hllSparseToDense(robj *o) {
    sds sparse = (sds)o->ptr;
    hllhdr *oldhdr = (hllhdr *)sparse;
    if (oldhdr->encoding == HLL_DENSE) return C_OK;

    // A NULL source gives a zero-filled string, so the loop below writes only VAL runs and can
    // pass over the zero runs.
    sds dense = sdsnewlen(NULL, HLL_DENSE_SIZE);
    hllhdr *hdr = (hllhdr *)dense;
    // The cached cardinality is copied with the header and keeps its state, since the conversion
    // changes no register value.
    memcpy(hdr, oldhdr, HLL_HDR_SIZE);
    hdr->encoding = HLL_DENSE;

    const uint8_t *p = (const uint8_t *)sparse + HLL_HDR_SIZE,
                  *end = (const uint8_t *)sparse + sdslen(sparse);
    long idx = 0;
    sparseOp op;
    while (p < end) {
        if (!sparseDecode(p, end, &op) || idx + op.len > HLL_REGISTERS) break;
        if (op.kind == 2) {
            for (long j = 0; j < op.len; j++) hllDenseStore(hdr->registers, idx + j, (uint8_t)op.value);
        }
        idx += op.len;
        p += op.size;
    }
    // The old value is untouched up to here, so on failure only the new buffer has to be dropped.
    if (idx != HLL_REGISTERS || p < end) {
        sdsfree(dense);
        return C_ERR;
    }
    // Pointers into the old string are dead from here on; callers must read o->ptr again.
    sdsfree(sparse);
    o->ptr = dense;
    return C_OK;
}

// Finds the opcode covering index, rewrites it as a short sequence, then joins equal neighbours.
// count must be at least 1, because VAL cannot express 0; hllPatLen never returns less and
// pfmergeCommand skips zeros.
int hllSparseSet(robj *o, long index, uint8_t count) {
    if (count > HLL_SPARSE_VAL_MAX_VALUE) goto promote;

    {
        // One update adds at most 3 bytes (an XZERO split into XZERO, VAL,
        // XZERO).
        o->ptr = sdsMakeRoomFor((sds)o->ptr, 3);
        // These pointers are taken after the growth above, which may have moved the string.
        uint8_t *sparse = (uint8_t *)o->ptr + HLL_HDR_SIZE;
        uint8_t *end = (uint8_t *)o->ptr + sdslen((sds)o->ptr);

        // Find the opcode covering index.
        uint8_t *p = sparse, *prev = NULL;
        long first = 0;
        sparseOp op;
        bool found = false;
        while (p < end && first < HLL_REGISTERS) {
            if (!sparseDecode(p, end, &op)) return -1;
            if (index <= first + op.len - 1) {
                found = true;
                break;
            }
            prev = p;
            p += op.size;
            first += op.len;
        }
        // The opcodes ended before reaching index, so the value does not cover all registers.
        if (!found) return -1;
        long last = first + op.len - 1;

        // The register already holds enough. Returning here leaves both the opcodes and the cached
        // cardinality as they were.
        if (op.kind == 2 && op.value >= count) return 0;

        // An XZERO covering one register takes two bytes, so it cannot be overwritten by a
        // one-byte VAL; it goes through the general path and shrinks the value by one byte.
        if (op.len == 1 && op.kind != 1) {
            // A single-register ZERO or VAL is overwritten in place.
            sparseValSet(p, count, 1);
        } else {
            // Replace the opcode by up to five: the registers before index,
            // index itself, the registers after it.
            uint8_t seq[5], *n = seq;
            // A run of value 3 over registers 100..103, with register 101 raised to 7, becomes 3
            // for one register, 7 for one and 3 for two: three bytes in place of one.
            if (op.kind == 2) {
                if (index != first) sparseValSet(n++, op.value, (int)(index - first));
                sparseValSet(n++, count, 1);
                if (index != last) sparseValSet(n++, op.value, (int)(last - index));
            } else {
                // In an empty value, raising register 100 splits the single XZERO into XZERO 100,
                // VAL 1 and XZERO 16283. That is five bytes in place of two, the largest growth
                // possible. Zero runs of up to 64 take the one-byte ZERO instead.
                if (index != first) {
                    long len = index - first;
                    if (len > HLL_SPARSE_ZERO_MAX_LEN) {
                        sparseXzeroSet(n, (int)len);
                        n += 2;
                    } else {
                        sparseZeroSet(n++, (int)len);
                    }
                }
                sparseValSet(n++, count, 1);
                if (index != last) {
                    long len = last - index;
                    if (len > HLL_SPARSE_ZERO_MAX_LEN) {
                        sparseXzeroSet(n, (int)len);
                        n += 2;
                    } else {
                        sparseZeroSet(n++, (int)len);
                    }
                }
            }
            int seqlen = (int)(n - seq);
            int deltalen = seqlen - op.size;
            // The limit applies to the whole string, header included, and only when it would grow.
            // The test comes before any byte is moved, so promotion still sees the original
            // opcodes.
            if (deltalen > 0 && sdslen((sds)o->ptr) + deltalen > server.hll_sparse_max_bytes) goto promote;
            if (deltalen != 0) {
                // The tail must be shifted before seq is copied in, or a longer sequence would
                // overwrite the opcodes that follow.
                memmove(p + seqlen, p + op.size, end - p - op.size);
                // Records the new length after the raw move; the room for a positive delta was
                // reserved at the top.
                sdsIncrLen((sds)o->ptr, deltalen);
                end += deltalen;
            }
            memcpy(p, seq, seqlen);
        }

        // Merge adjacent VALs of the same value whose runs fit one opcode,
        // in the few opcodes around the change.
        p = prev ? prev : sparse;
        // The walk starts one opcode before the change, since the new VAL may match its left
        // neighbour, and is bounded so that an update does not rescan the whole value.
        int scanlen = 5;
        while (p < end && scanlen--) {
            if (HLL_SPARSE_IS_XZERO(p)) {
                p += 2;
                continue;
            } else if (HLL_SPARSE_IS_ZERO(p)) {
                p++;
                continue;
            }
            // Only a VAL directly after this one can be joined, and p + 1 must be inside the value
            // before it is read.
            if (p + 1 < end && HLL_SPARSE_IS_VAL(p + 1)) {
                int v1 = HLL_SPARSE_VAL_VALUE(p), v2 = HLL_SPARSE_VAL_VALUE(p + 1);
                if (v1 == v2) {
                    int len = HLL_SPARSE_VAL_LEN(p) + HLL_SPARSE_VAL_LEN(p + 1);
                    if (len <= HLL_SPARSE_VAL_MAX_LEN) {
                        // The joined opcode is written over the second one, then everything from
                        // there moves down a byte over the first. Values 5 over 1 and 5 over 2
                        // become 5 over 3. p stays put, so the result can be joined with the next
                        // VAL too.
                        sparseValSet(p + 1, v1, len);
                        memmove(p, p + 1, end - p - 1);
                        sdsIncrLen((sds)o->ptr, -1);
                        end--;
                        continue;
                    }
                }
            }
            p++;
        }

        hllInvalidateCache((hllhdr *)o->ptr);
        return 1;
    }

promote:
    // Conversion walks all the opcodes, so it can fail on damage that lies beyond the register
    // being set.
    if (hllSparseToDense(o) == C_ERR) return -1;
    {
        hllhdr *hdr = (hllhdr *)o->ptr;
        int dense_retval = hllDenseSet(hdr->registers, index, count);
        // Promotion happens only when count exceeds the stored value: either it is above 32, which
        // no VAL can hold, or the comparison with op.value has already passed. The dense register
        // must therefore change.
        serverAssert(dense_retval == 1);
    }
    return 1;
}

static int hllSparseAdd(robj *o, const unsigned char *ele, size_t elesize) {
    long index;
    uint8_t count = (uint8_t)hllPatLen(ele, elesize, &index);
    return hllSparseSet(o, index, count);
}

// The dense path leaves the cached cardinality alone, while the sparse path may mark it stale and
// replace o->ptr. A caller that gets 1 must invalidate the cache itself, through a freshly read
// header.
int hllAdd(robj *o, const unsigned char *ele, size_t elesize) {
    hllhdr *hdr = (hllhdr *)o->ptr;
    switch (hdr->encoding) {
        case HLL_DENSE: return hllDenseAdd(hdr->registers, ele, elesize);
        case HLL_SPARSE: return hllSparseAdd(o, ele, elesize);
        default: return -1;
    }
}

// Taking the maximum per register gives the registers that adding all the elements to one value
// would have given, so shared elements are not counted twice.
int hllMerge(uint8_t *max, robj *o) {
    hllhdr *hdr = (hllhdr *)o->ptr;
    if (hdr->encoding == HLL_DENSE) {
        for (long i = 0; i < HLL_REGISTERS; i++) {
            uint8_t val = hllDenseGet(hdr->registers, i);
            if (val > max[i]) max[i] = val;
        }
        return C_OK;
    }
    const uint8_t *p = (const uint8_t *)o->ptr + HLL_HDR_SIZE;
    const uint8_t *end = (const uint8_t *)o->ptr + sdslen((sds)o->ptr);
    long i = 0;
    sparseOp op;
    while (p < end) {
        if (!sparseDecode(p, end, &op) || i + op.len > HLL_REGISTERS) break;
        if (op.kind == 2) {
            for (long j = 0; j < op.len; j++) {
                if (op.value > max[i + j]) max[i + j] = (uint8_t)op.value;
            }
        }
        i += op.len;
        p += op.size;
    }
    // max may already have been raised by the opcodes before the bad one, so callers discard it on
    // C_ERR.
    if (i != HLL_REGISTERS || p < end) return C_ERR;
    return C_OK;
}

// ---------------------------------------------------------------------------
// The estimator.

static double hllSigma(double x) {
    // The series diverges at 1, which is the case of all registers being zero. The infinity makes
    // the estimate in hllCount come out as 0.
    if (x == 1.) return INFINITY;
    double zPrime;
    double y = 1;
    double z = x;
    // Adds x^2, 2x^4, 4x^8 and so on until a term is too small to change the double. For 0.5 the
    // sum runs 0.5, 0.75, 0.875, 0.890625 and soon settles.
    do {
        x *= x;
        zPrime = z;
        z += x * y;
        y += y;
    } while (zPrime != z);
    return z;
}

static double hllTau(double x) {
    // Both ends of the range give 0, so the loop can be skipped.
    if (x == 0. || x == 1.) return 0.;
    double zPrime;
    double y = 1.0;
    double z = 1 - x;
    do {
        x = sqrt(x);
        zPrime = z;
        y *= 0.5;
        z -= pow(1 - x, 2) * y;
    } while (zPrime != z);
    return z / 3;
}

uint64_t hllCount(hllhdr *hdr, int *invalid) {
    double m = HLL_REGISTERS;
    int reghisto[64] = {0};

    if (hdr->encoding == HLL_DENSE) {
        hllDenseRegHisto(hdr->registers, reghisto);
    } else if (hdr->encoding == HLL_SPARSE) {
        hllSparseRegHisto(hdr->registers, sdslen((sds)hdr) - HLL_HDR_SIZE, invalid, reghisto);
    } else if (hdr->encoding == HLL_RAW) {
        hllRawRegHisto(hdr->registers, reghisto);
    } else {
        serverPanic("Unknown HyperLogLog encoding in hllCount()");
    }

    // Registers at 51, where the hash bits ran out, are handled by this correction term instead of
    // a plain weight.
    double z = m * hllTau((m - reghisto[HLL_Q + 1]) / m);
    // Going down from 50 and halving after each addition gives a register of value j the weight
    // 2^-j: reghisto[50] is halved 50 times, reghisto[1] once.
    for (int j = HLL_Q; j >= 1; --j) {
        z += reghisto[j];
        z *= 0.5;
    }
    // Registers still at zero enter through hllSigma, which corrects small cardinalities without a
    // separate formula for them.
    z += m * hllSigma(reghisto[0] / m);
    return (uint64_t)llroundl(HLL_ALPHA_INF * m * m / z);
}

// ---------------------------------------------------------------------------
// Value objects.

robj *createHLLObject(void) {
    size_t sparselen =
        HLL_HDR_SIZE + (((HLL_REGISTERS + (HLL_SPARSE_XZERO_MAX_LEN - 1)) / HLL_SPARSE_XZERO_MAX_LEN) * 2);
    // The zero fill also leaves the cached cardinality at 0 with its stale bit clear, so a new
    // value counts as 0 without running the estimator.
    sds s = sdsnewlen(NULL, sparselen);
    uint8_t *p = (uint8_t *)s + HLL_HDR_SIZE;
    int aux = HLL_REGISTERS;
    while (aux) {
        int xzero = aux > HLL_SPARSE_XZERO_MAX_LEN ? HLL_SPARSE_XZERO_MAX_LEN : aux;
        sparseXzeroSet(p, xzero);
        p += 2;
        aux -= xzero;
    }
    serverAssert((size_t)(p - (uint8_t *)s) == sparselen);

    robj *o = createObject(OBJ_STRING, s);
    hllhdr *hdr = (hllhdr *)o->ptr;
    memcpy(hdr->magic, "HYLL", 4);
    hdr->encoding = HLL_SPARSE;
    return o;
}

int isHLLObjectOrReply(client *c, robj *o) {
    if (checkType(c, o, OBJ_STRING)) return C_ERR;
    // The encoding of the string object is tested before o->ptr is used as a header, as an
    // integer-encoded string has no bytes to read there. The length test then makes all 16 header
    // bytes readable.
    if (sdsEncodedObject(o) && stringObjectLen(o) >= sizeof(hllhdr)) {
        hllhdr *hdr = (hllhdr *)o->ptr;
        // HLL_RAW is refused here because it is above HLL_MAX_ENCODING. A dense value must have
        // its exact size, since the dense readers do no bounds checks of their own.
        if (memcmp(hdr->magic, "HYLL", 4) == 0 && hdr->encoding <= HLL_MAX_ENCODING &&
            (hdr->encoding != HLL_DENSE || stringObjectLen(o) == HLL_DENSE_SIZE))
            return C_OK;
    }
    addReplyError(c, "-WRONGTYPE Key is not a valid HyperLogLog string value.");
    return C_ERR;
}

static uint64_t readCachedCard(const hllhdr *hdr) {
    uint64_t card = 0;
    for (int j = 7; j >= 0; j--) card = (card << 8) | hdr->card[j];
    return card;
}

static void writeCachedCard(hllhdr *hdr, uint64_t card) {
    // Any cardinality below 2^63 leaves the top bit of the last byte clear, so writing it also
    // marks the cache valid.
    for (int j = 0; j < 8; j++) hdr->card[j] = (uint8_t)(card >> (8 * j));
}

// ---------------------------------------------------------------------------
// Commands.

void pfaddCommand(client *c) {
    int updated = 0;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == NULL) {
        o = createHLLObject();
        dbAdd(c->db, c->argv[1], o);
        // Creating the key counts as a change, so PFADD with no elements replies 1 the first time
        // and 0 afterwards.
        updated++;
    } else {
        if (isHLLObjectOrReply(c, o) != C_OK) return;
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }

    int corrupted = 0;
    for (int j = 2; j < c->argc; j++) {
        int retval = hllAdd(o, (unsigned char *)c->argv[j]->ptr, sdslen((sds)c->argv[j]->ptr));
        if (retval == 1) {
            updated++;
        } else if (retval == -1) {
            corrupted = 1;
            break;
        }
    }
    // Registers raised before corrupt data was found stay raised: they are
    // announced and the cached count dropped all the same.
    if (updated) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "pfadd", c->argv[1], c->db->id);
        server.dirty += updated;
        // The header is read from o->ptr at this point because an addition may have promoted the
        // value and freed the old string.
        hllInvalidateCache((hllhdr *)o->ptr);
    }
    if (corrupted)
        addReplyError(c, invalid_hll_err);
    else
        addReply(c, updated ? shared.cone : shared.czero);
}

void pfcountCommand(client *c) {
    if (c->argc > 2) {
        // Several keys: merge into a raw accumulator; no cache is touched.
        uint8_t *max = (uint8_t *)zcalloc(HLL_HDR_SIZE + HLL_REGISTERS);
        hllhdr *hdr = (hllhdr *)max;
        // The accumulator gets a header so that hllCount can take it like any other value; the raw
        // encoding selects the byte-per-register histogram.
        hdr->encoding = HLL_RAW;
        for (int j = 1; j < c->argc; j++) {
            robj *o = lookupKeyRead(c->db, c->argv[j]);
            // A missing key is an empty set and adds nothing to the union.
            if (o == NULL) continue;
            if (isHLLObjectOrReply(c, o) != C_OK) {
                zfree(max);
                return;
            }
            if (hllMerge(hdr->registers, o) == C_ERR) {
                zfree(max);
                addReplyError(c, invalid_hll_err);
                return;
            }
        }
        addReplyLongLong(c, (long long)hllCount(hdr, NULL));
        zfree(max);
        return;
    }

    // One key: the cached value, or a new estimate written into the cache
    // (a change, so that the cache reaches replicas too).
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == NULL) {
        addReply(c, shared.czero);
        return;
    }
    if (isHLLObjectOrReply(c, o) != C_OK) return;
    o = dbUnshareStringValue(c->db, c->argv[1], o);
    hllhdr *hdr = (hllhdr *)o->ptr;
    uint64_t card;
    if (hllValidCache(hdr)) {
        card = readCachedCard(hdr);
    } else {
        int invalid = 0;
        card = hllCount(hdr, &invalid);
        // The check comes before the cache is written, so an estimate from damaged opcodes is
        // neither stored nor sent.
        if (invalid) {
            addReplyError(c, invalid_hll_err);
            return;
        }
        writeCachedCard(hdr, card);
        signalModifiedKey(c, c->db, c->argv[1]);
        server.dirty++;
    }
    addReplyLongLong(c, (long long)card);
}

void pfmergeCommand(client *c) {
    uint8_t *max = (uint8_t *)zcalloc(HLL_REGISTERS);
    int use_dense = 0;

    // The destination takes part as a source too.
    for (int j = 1; j < c->argc; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j]);
        if (o == NULL) continue;
        if (isHLLObjectOrReply(c, o) != C_OK) {
            zfree(max);
            return;
        }
        // One dense source makes the destination dense before the registers are written, which
        // avoids growing it opcode by opcode first.
        if (((hllhdr *)o->ptr)->encoding == HLL_DENSE) use_dense = 1;
        if (hllMerge(max, o) == C_ERR) {
            zfree(max);
            addReplyError(c, invalid_hll_err);
            return;
        }
    }

    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == NULL) {
        o = createHLLObject();
        dbAdd(c->db, c->argv[1], o);
    } else {
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }
    if (use_dense && hllSparseToDense(o) == C_ERR) {
        zfree(max);
        addReplyError(c, invalid_hll_err);
        return;
    }

    for (long j = 0; j < HLL_REGISTERS; j++) {
        // Zero registers cannot raise anything, and hllSparseSet must not be given a count of 0.
        if (max[j] == 0) continue;
        // Read again on each round, because hllSparseSet may move the string or promote it to
        // dense partway through the loop.
        hllhdr *hdr = (hllhdr *)o->ptr;
        if (hdr->encoding == HLL_DENSE) {
            hllDenseSet(hdr->registers, j, max[j]);
        } else if (hllSparseSet(o, j, max[j]) == -1) {
            // The destination was read as a valid source above: unreachable
            // unless the value changed in between.
            zfree(max);
            addReplyError(c, invalid_hll_err);
            return;
        }
    }
    zfree(max);

    // Needed for a dense destination, since hllDenseSet does not touch the cached cardinality.
    hllInvalidateCache((hllhdr *)o->ptr);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "pfadd", c->argv[1], c->db->id);
    server.dirty++;
    addReply(c, shared.ok);
}

#define HLL_TEST_CYCLES 1000
void pfselftestCommand(client *c) {
    // Dense registers as a plain sds, so the estimator can read them.
    sds bitcounters = sdsnewlen(NULL, HLL_DENSE_SIZE);
    hllhdr *hdr = (hllhdr *)bitcounters;
    uint8_t *registers = hdr->registers;
    uint8_t *bytecounters = (uint8_t *)zmalloc(HLL_REGISTERS);
    // Set to NULL so that a failure in the first test can reach cleanup before the object exists.
    robj *o = NULL;

    // 1. Register access: random values read back as written.
    for (int j = 0; j < HLL_TEST_CYCLES; j++) {
        for (int i = 0; i < HLL_REGISTERS; i++) {
            uint8_t r = (uint8_t)(rand() & HLL_REGISTER_MAX);
            bytecounters[i] = r;
            hllDenseStore(registers, i, r);
        }
        for (int i = 0; i < HLL_REGISTERS; i++) {
            uint8_t val = hllDenseGet(registers, i);
            if (val != bytecounters[i]) {
                addReplyErrorFormat(c, "TESTFAILED Register %d should be %d but is %d", i,
                                    (int)bytecounters[i], (int)val);
                goto cleanup;
            }
        }
    }

    // 2. Dense and sparse agree, and the estimate stays within its error.
    {
        // Clears the random values left by the first test, so both encodings start out empty.
        memset(registers, 0, HLL_DENSE_REGISTERS_SIZE);
        hdr->encoding = HLL_DENSE;
        o = createHLLObject();
        // The standard error for 16384 registers: 1.04 / 128 = 0.008125, or about 0.8 percent.
        double relerr = 1.04 / sqrt(HLL_REGISTERS);
        int64_t checkpoint = 1;
        uint64_t seed = (uint64_t)rand() | ((uint64_t)rand() << 32);
        for (int64_t j = 1; j <= 10000000; j++) {
            // XOR with a fixed seed maps different j to different elements, so after j rounds the
            // true cardinality is exactly j.
            uint64_t ele = j ^ seed;
            hllDenseAdd(registers, (unsigned char *)&ele, sizeof(ele));
            hllAdd(o, (unsigned char *)&ele, sizeof(ele));

            // Checks run only at powers of ten, from 1 to 10000000.
            if (j != checkpoint) continue;
            if (j < (int64_t)(server.hll_sparse_max_bytes / 2) &&
                ((hllhdr *)o->ptr)->encoding != HLL_SPARSE) {
                addReplyError(c, "TESTFAILED sparse encoding not used");
                goto cleanup;
            }
            uint64_t count = hllCount(hdr, NULL);
            // Exact equality can be asked for because the estimate depends only on the histogram,
            // and equal registers give equal histograms in either encoding.
            if (count != hllCount((hllhdr *)o->ptr, NULL)) {
                addReplyError(c, "TESTFAILED dense/sparse disagree");
                goto cleanup;
            }
            int64_t abserr = checkpoint - (int64_t)count;
            if (abserr < 0) abserr = -abserr;
            // Six standard errors are allowed: at 1000 elements that is 48.75, rounded up to 49.
            uint64_t maxerr = (uint64_t)ceil(relerr * 6 * checkpoint);
            if (checkpoint == 10) maxerr = 1;
            if ((uint64_t)abserr > maxerr) {
                addReplyErrorFormat(c, "TESTFAILED Too big error. card:%llu abserr:%llu",
                                    (unsigned long long)checkpoint, (unsigned long long)abserr);
                goto cleanup;
            }
            checkpoint *= 10;
        }
    }
    addReply(c, shared.ok);

cleanup:
    sdsfree(bitcounters);
    zfree(bytecounters);
    if (o) decrRefCount(o);
}

// The opcodes of a sparse value as text: "z:N", "Z:N" and "v:VALUE,N" words.
// NULL for a truncated opcode.
static sds hllSparseDecode(const hllhdr *hdr, size_t len) {
    // Coverage is not checked here, so a value with too few or too many registers is still
    // printed; an empty HyperLogLog gives "Z:16384".
    const uint8_t *p = (const uint8_t *)hdr + HLL_HDR_SIZE, *end = (const uint8_t *)hdr + len;
    sds decoded = sdsempty();
    sparseOp op;
    while (p < end) {
        if (!sparseDecode(p, end, &op)) {
            sdsfree(decoded);
            return NULL;
        }
        if (op.kind == 0)
            decoded = sdscatprintf(decoded, "z:%ld ", op.len);
        else if (op.kind == 1)
            decoded = sdscatprintf(decoded, "Z:%ld ", op.len);
        else
            decoded = sdscatprintf(decoded, "v:%d,%ld ", op.value, op.len);
        p += op.size;
    }
    sdstrim(decoded, " ");
    return decoded;
}

void pfdebugCommand(client *c) {
    const char *cmd = (const char *)c->argv[1]->ptr;
    robj *o = lookupKeyWrite(c->db, c->argv[2]);
    if (o == NULL) {
        addReplyError(c, "The specified key does not exist");
        return;
    }
    if (isHLLObjectOrReply(c, o) != C_OK) return;
    o = dbUnshareStringValue(c->db, c->argv[2], o);
    hllhdr *hdr = (hllhdr *)o->ptr;

    // The subcommand and argument count are settled before anything is converted, so a bad call
    // leaves the value as it was.
    if (!strcasecmp(cmd, "getreg") || !strcasecmp(cmd, "decode") || !strcasecmp(cmd, "encoding") ||
        !strcasecmp(cmd, "todense")) {
        if (c->argc != 3) {
            addReplyErrorFormat(c, "Wrong number of arguments for the '%s' subcommand", cmd);
            return;
        }
    } else {
        addReplyErrorFormat(c, "Unknown PFDEBUG subcommand '%s'", cmd);
        return;
    }

    // getreg reads dense registers only, so it converts a sparse value for good, just as todense
    // does.
    if (!strcasecmp(cmd, "getreg") || !strcasecmp(cmd, "todense")) {
        int was_sparse = hdr->encoding == HLL_SPARSE;
        if (was_sparse) {
            if (hllSparseToDense(o) == C_ERR) {
                addReplyError(c, invalid_hll_err);
                return;
            }
            server.dirty++;
        }
        if (!strcasecmp(cmd, "todense")) {
            addReply(c, was_sparse ? shared.cone : shared.czero);
            return;
        }
        // The conversion may have freed the string that hdr pointed into.
        hdr = (hllhdr *)o->ptr;
        addReplyArrayLen(c, HLL_REGISTERS);
        for (long j = 0; j < HLL_REGISTERS; j++) addReplyLongLong(c, hllDenseGet(hdr->registers, j));
    } else if (!strcasecmp(cmd, "decode")) {
        if (hdr->encoding != HLL_SPARSE) {
            addReplyError(c, "HLL encoding is not sparse");
            return;
        }
        sds decoded = hllSparseDecode(hdr, sdslen((sds)o->ptr));
        if (decoded == NULL) {
            addReplyError(c, invalid_hll_err);
            return;
        }
        addReplyBulkSds(c, decoded);
    } else {
        // isHLLObjectOrReply let only two encodings through, so anything not dense is sparse.
        addReplyStatus(c, hdr->encoding == HLL_DENSE ? "dense" : "sparse");
    }
}
