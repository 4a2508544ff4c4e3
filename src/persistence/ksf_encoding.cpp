// KSF encoding primitives: lengths, strings, numbers, times, type bytes, and
// the failure report.

#include "persistence/ksf_encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<lzf.h>)
#include <lzf.h>
#else
#include <liblzf/lzf.h>
#endif

#include "foundation/encodings/endianconv.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "persistence/ksf.h"
#include "server/process/server.h"

// Strings of at most this many bytes are tried as integers; longer than
// KSF_LZF_MIN_LEN are tried for compression.
#define KSF_INT_ENCODING_MAX_LEN 11
// The comparison in ksfSaveRawString is strict, so 21 bytes is the shortest string handed to LZF.
// That also keeps the len - 4 in ksfSaveLzfStringObject from wrapping below zero.
#define KSF_LZF_MIN_LEN 20
// One LZF back reference of 3 bytes produces at most 264 bytes: no valid
// compressed string expands further than this ratio.
#define KSF_LZF_MAX_RATIO 88

// Writes len bytes, or only counts them without a stream.
static ssize_t ksfWriteRaw(rio *r, const void *p, size_t len) {
    // rioWrite signals failure with 0, turned into -1 here so that the save routines can add up
    // byte counts and test for one failure value. A NULL r short-circuits the write, and the count
    // is still returned.
    if (r && rioWrite(r, p, len) == 0) return -1;
    return (ssize_t)len;
}

// Fails a load whose stated length cannot be in the stream (buffers, files
// and sized transfers know how much they hold) before anything is allocated
// for it: the read would fail anyway. A stream whose end is unknown still
// cannot hold more than an allocation can be (half the address space), and
// a length near 2^64 must not reach the allocator's size arithmetic.
static int ksfLengthFits(rio *r, uint64_t len) {
    if (len <= rioUnreadBytes(r) && len <= (uint64_t)PTRDIFF_MAX) return 1;
    // The flag makes a refused length look like a short read, so a caller that runs several loads
    // and tests the stream once notices it too.
    r->flags |= RIO_FLAG_READ_ERROR;
    return 0;
}

// Logs an allocation that a stated length asked for and that failed.
static void ksfLogFailedAlloc(const char *func, unsigned long long bytes) {
    serverLog(server.loading ? LL_WARNING : LL_VERBOSE, "%s failed allocating %llu bytes", func, bytes);
}

// ---- Type bytes and times.

ssize_t ksfSaveType(rio *r, unsigned char type) { return ksfWriteRaw(r, &type, 1); }

// The byte is widened to int so that 0xFF, which is KSF_OPCODE_EOF, comes back as 255 and stays
// distinct from the -1 of a failed read.
int ksfLoadType(rio *r) {
    unsigned char type;
    if (rioRead(r, &type, 1) == 0) return -1;
    return type;
}

// The stream holds four signed bytes, so a stored -1 reads the same as a failure; only the
// stream's error flag separates the two.
time_t ksfLoadTime(rio *r) {
    int32_t t32;
    if (rioRead(r, &t32, 4) == 0) return -1;
    return (time_t)intrev32ifbe(t32);
}

// The value is copied into a fixed eight-byte integer, swapped on big-endian hosts only, so the
// bytes on the stream are the same on every host.
ssize_t ksfSaveMillisecondTime(rio *r, long long t) {
    int64_t t64 = (int64_t)intrev64ifbe(t);
    return ksfWriteRaw(r, &t64, 8);
}

long long ksfLoadMillisecondTime(rio *r) {
    int64_t t64;
    if (rioRead(r, &t64, 8) == 0) return LLONG_MAX;
    return (long long)intrev64ifbe(t64);
}

// ---- Lengths.

ssize_t ksfSaveLen(rio *r, uint64_t len) {
    unsigned char buf[2];
    ssize_t nwritten;

    // The two-bit form number goes into the top of the first byte, which is free because the value
    // is below 64: 10 is written as 0x0A.
    if (len < (1 << 6)) {
        buf[0] = (unsigned char)((len & 0xFF) | (KSF_6BITLEN << 6));
        if (ksfWriteRaw(r, buf, 1) == -1) return -1;
        nwritten = 1;
    } else if (len < (1 << 14)) {
        // Below 2^14 the high part fits six bits, leaving the top two for the form. 1000 is 0x3E8:
        // the first byte is 0x03 | 0x40 = 0x43, the second 0xE8.
        buf[0] = (unsigned char)(((len >> 8) & 0xFF) | (KSF_14BITLEN << 6));
        buf[1] = (unsigned char)(len & 0xFF);
        if (ksfWriteRaw(r, buf, 2) == -1) return -1;
        nwritten = 2;
    } else if (len <= UINT32_MAX) {
        // Unlike the two short forms, this constant is the whole first byte and is not shifted.
        // Its low bits separate it from KSF_64BITLEN, since both start with the bits 10.
        buf[0] = KSF_32BITLEN;
        if (ksfWriteRaw(r, buf, 1) == -1) return -1;
        uint32_t len32 = htonl((uint32_t)len);
        if (ksfWriteRaw(r, &len32, 4) == -1) return -1;
        nwritten = 1 + 4;
    } else {
        buf[0] = KSF_64BITLEN;
        if (ksfWriteRaw(r, buf, 1) == -1) return -1;
        uint64_t len64 = htonu64(len);
        if (ksfWriteRaw(r, &len64, 8) == -1) return -1;
        nwritten = 1 + 8;
    }
    return nwritten;
}

// The top two bits settle the 00, 01 and 11 forms; the 10 forms need the whole byte compared.
// *isencoded is cleared before the first read, so it is defined even on failure, while *lenptr is
// written only on success.
int ksfLoadLenByRef(rio *r, int *isencoded, uint64_t *lenptr) {
    unsigned char buf[2];
    if (isencoded) *isencoded = 0;
    if (rioRead(r, buf, 1) == 0) return -1;
    int type = (buf[0] & 0xC0) >> 6;
    if (type == KSF_ENCVAL) {
        if (isencoded) *isencoded = 1;
        *lenptr = buf[0] & 0x3F;
    } else if (type == KSF_6BITLEN) {
        *lenptr = buf[0] & 0x3F;
    } else if (type == KSF_14BITLEN) {
        // The second byte is read only for this form. Masking drops the form bits: 0x43 0xE8 gives
        // (3 << 8) | 0xE8 = 1000.
        if (rioRead(r, buf + 1, 1) == 0) return -1;
        *lenptr = ((uint64_t)(buf[0] & 0x3F) << 8) | buf[1];
    } else if (buf[0] == KSF_32BITLEN) {
        uint32_t len32;
        if (rioRead(r, &len32, 4) == 0) return -1;
        *lenptr = ntohl(len32);
    } else if (buf[0] == KSF_64BITLEN) {
        uint64_t len64;
        if (rioRead(r, &len64, 8) == 0) return -1;
        *lenptr = ntohu64(len64);
    } else {
        // First bytes 0x82 to 0xBF end here. The report may end the process; when it returns, the
        // -1 makes the caller fail its own operation.
        ksfReportCorruptKSF("Unknown length encoding %d in ksfLoadLen()", type);
        return -1;
    }
    return 0;
}

// Pass isencoded wherever a special string may appear: without it the byte 0xC3 comes back as a
// plain 3. Where a stored UINT64_MAX must be told from KSF_LENERR, use ksfLoadLenByRef.
uint64_t ksfLoadLen(rio *r, int *isencoded) {
    uint64_t len;
    if (ksfLoadLenByRef(r, isencoded, &len) == -1) return KSF_LENERR;
    return len;
}

// ---- Strings.

// The INT8/INT16/INT32 form of value into enc: 2, 3 or 5 bytes, or 0 when the
// value does not fit 32 bits.
static int ksfEncodeInteger(long long value, unsigned char *enc) {
    // Ranges are tried from the narrowest up, so the shortest form wins: 127 becomes C0 7F, 128
    // becomes C1 80 00. Negative values keep their two's complement low bytes (-1 is C0 FF) and
    // the loader restores the sign. enc must have room for 5 bytes.
    if (value >= -(1 << 7) && value <= (1 << 7) - 1) {
        enc[0] = (KSF_ENCVAL << 6) | KSF_ENC_INT8;
        enc[1] = value & 0xFF;
        return 2;
    } else if (value >= -(1 << 15) && value <= (1 << 15) - 1) {
        enc[0] = (KSF_ENCVAL << 6) | KSF_ENC_INT16;
        enc[1] = value & 0xFF;
        enc[2] = (value >> 8) & 0xFF;
        return 3;
    } else if (value >= -((long long)1 << 31) && value <= ((long long)1 << 31) - 1) {
        enc[0] = (KSF_ENCVAL << 6) | KSF_ENC_INT32;
        enc[1] = value & 0xFF;
        enc[2] = (value >> 8) & 0xFF;
        enc[3] = (value >> 16) & 0xFF;
        enc[4] = (value >> 24) & 0xFF;
        return 5;
    }
    return 0;
}

// The integer form of a short string that is exactly the decimal text of a
// 32-bit value ("007", "+5", "-0", " 1" are not), or 0.
static int ksfTryIntegerEncoding(const unsigned char *s, size_t len, unsigned char *enc) {
    // The caller must ensure len is at most KSF_INT_ENCODING_MAX_LEN, the length of "-2147483648";
    // the extra byte holds the terminator strtoll needs.
    char text[KSF_INT_ENCODING_MAX_LEN + 1];
    char rendered[32];
    memcpy(text, s, len);
    text[len] = '\0';

    char *endptr;
    errno = 0;
    long long value = strtoll(text, &endptr, 10);
    // An embedded NUL also stops strtoll and passes the endptr test. The length comparison below
    // rejects such a string: three bytes '1' '2' NUL render as "12", which is only two.
    if (errno != 0 || endptr[0] != '\0') return 0;
    int rlen = ll2string(rendered, sizeof(rendered), value);
    // Rendering the number back and comparing bytes ensures that loading reproduces the original
    // string. "007" renders as "7" and is refused, and an empty string cannot match since any
    // rendering has at least one digit.
    if ((size_t)rlen != len || memcmp(rendered, text, len) != 0) return 0;
    return ksfEncodeInteger(value, enc);
}

// The order is fixed by the load side: ksfGenericLoadStringObject consumes the marker byte, then
// ksfLoadLzfStringObject reads the compressed length, the original length and the data. With 50
// bytes compressed from 1000, the result is 1 + 1 + 2 + 50 = 54.
ssize_t ksfSaveLzfBlob(rio *r, const void *data, size_t compress_len, size_t original_len) {
    unsigned char byte = (KSF_ENCVAL << 6) | KSF_ENC_LZF;
    ssize_t n, nwritten = 0;

    if ((n = ksfWriteRaw(r, &byte, 1)) == -1) return -1;
    nwritten += n;
    if ((n = ksfSaveLen(r, compress_len)) == -1) return -1;
    nwritten += n;
    if ((n = ksfSaveLen(r, original_len)) == -1) return -1;
    nwritten += n;
    if ((n = ksfWriteRaw(r, data, compress_len)) == -1) return -1;
    nwritten += n;
    return nwritten;
}

// The LZF form when it saves at least 4 bytes: its size, -1 on a write
// failure, or 0 when the string is to be stored otherwise.
static ssize_t ksfSaveLzfStringObject(rio *r, const unsigned char *s, size_t len) {
    // The output limit is what enforces the saving: lzf_compress returns 0 when its result does
    // not fit. A 21-byte string must shrink to 17 or less, giving at most 20 bytes with the marker
    // and lengths, against 22 stored plain.
    size_t outlen = len - 4;
    void *out = ztrymalloc(outlen + 1);
    if (out == NULL) return 0; // store it plain
    size_t comprlen = lzf_compress(s, (unsigned int)len, out, (unsigned int)outlen);
    if (comprlen == 0) {
        zfree(out);
        return 0;
    }
    ssize_t nwritten = ksfSaveLzfBlob(r, out, comprlen, len);
    zfree(out);
    return nwritten;
}

ssize_t ksfSaveRawString(rio *r, const unsigned char *s, size_t len) {
    unsigned char buf[5];
    ssize_t n, nwritten = 0;

    if (len <= KSF_INT_ENCODING_MAX_LEN) {
        // buf has exactly the 5 bytes of the INT32 form. A result of 0 means nothing was written,
        // so the next form can still be tried.
        int enclen = ksfTryIntegerEncoding(s, len, buf);
        if (enclen > 0) return ksfWriteRaw(r, buf, enclen);
    }

    // LZF only pays off on longer strings; UINT_MAX is liblzf's limit.
    if (server.ksf_compression && len > KSF_LZF_MIN_LEN && len <= UINT_MAX) {
        n = ksfSaveLzfStringObject(r, s, len);
        // A write failure must not fall through to the plain form, because part of the LZF form
        // may already be on the stream. Only 0, returned before any write, allows that.
        if (n == -1) return -1;
        if (n > 0) return n;
    }

    if ((n = ksfSaveLen(r, len)) == -1) return -1;
    nwritten += n;
    // An empty string is the single length byte 0x00 with no payload.
    if (len > 0) {
        if (ksfWriteRaw(r, s, len) == -1) return -1;
        nwritten += len;
    }
    return nwritten;
}

// Gives the same bytes as ksfSaveRawString would for the decimal text of value: outside 32 bits
// the text has at most 20 characters, too short for LZF. 2147483648 becomes 0x0A followed by its
// ten digits, 11 bytes in all.
ssize_t ksfSaveLongLongAsStringObject(rio *r, long long value) {
    unsigned char buf[32];
    int enclen = ksfEncodeInteger(value, buf);
    if (enclen > 0) return ksfWriteRaw(r, buf, enclen);

    // Outside 32 bits: the decimal text as a plain string.
    enclen = ll2string((char *)buf, 32, value);
    serverAssert(enclen < 32);
    ssize_t n, nwritten = 0;
    if ((n = ksfSaveLen(r, enclen)) == -1) return -1;
    nwritten += n;
    if ((n = ksfWriteRaw(r, buf, enclen)) == -1) return -1;
    nwritten += n;
    return nwritten;
}

ssize_t ksfSaveStringObject(rio *r, robj *obj) {
    // An integer-encoded object keeps the number in the pointer field itself, so ptr must not be
    // dereferenced here.
    if (obj->encoding == OBJ_ENCODING_INT) return ksfSaveLongLongAsStringObject(r, (long)obj->ptr);
    serverAssertWithInfo(NULL, obj, sdsEncodedObject(obj));
    return ksfSaveRawString(r, (const unsigned char *)obj->ptr, sdslen((sds)obj->ptr));
}

// An INT8/INT16/INT32 special string in the form the flags ask for.
static void *ksfLoadIntegerObject(rio *r, int enctype, int flags, size_t *lenptr) {
    int plain = flags & KSF_LOAD_PLAIN;
    int sds_flag = flags & KSF_LOAD_SDS;
    int encode = flags & KSF_LOAD_ENC;
    unsigned char enc[4];
    long long val;

    if (enctype == KSF_ENC_INT8) {
        if (rioRead(r, enc, 1) == 0) return NULL;
        // The cast restores the sign: 0xFF becomes -1, not 255. The wider forms do the same
        // through int16_t and int32_t.
        val = (signed char)enc[0];
    } else if (enctype == KSF_ENC_INT16) {
        if (rioRead(r, enc, 2) == 0) return NULL;
        val = (int16_t)loadLE16(enc);
    } else {
        // The caller dispatches only the three integer encodings, so what remains is INT32.
        if (rioRead(r, enc, 4) == 0) return NULL;
        val = (int32_t)loadLE32(enc);
    }

    // These callers want text, so the number is turned back into its digits: 1000 gives "1000" and
    // length 4. The plain buffer has no terminator, so its user needs *lenptr. zmalloc is
    // acceptable because the size is bounded by LONG_STR_SIZE, not by the input.
    if (plain || sds_flag) {
        char buf[LONG_STR_SIZE];
        int len = ll2string(buf, sizeof(buf), val);
        if (lenptr) *lenptr = len;
        char *p = plain ? (char *)zmalloc(len) : sdsnewlen(SDS_NOINIT, len);
        memcpy(p, buf, len);
        return p;
    } else if (encode) {
        return createStringObjectFromLongLongForValue(val);
    } else {
        return createObject(OBJ_STRING, sdsfromlonglong(val));
    }
}

// An LZF special string (after its first byte) in the form the flags ask for.
static void *ksfLoadLzfStringObject(rio *r, int flags, size_t *lenptr) {
    int plain = flags & KSF_LOAD_PLAIN;
    int sds_flag = flags & KSF_LOAD_SDS;
    uint64_t clen, len;
    unsigned char *c = NULL;
    char *val = NULL;

    if ((clen = ksfLoadLen(r, NULL)) == KSF_LENERR) return NULL;
    if ((len = ksfLoadLen(r, NULL)) == KSF_LENERR) return NULL;
    // Only the compressed length can be compared with the stream; len is the expanded size and may
    // well exceed what is left to read.
    if (!ksfLengthFits(r, clen)) return NULL;
    // Checked before allocating for it: more than any compressed string of
    // clen bytes can give, or beyond what liblzf handles.
    if (len / KSF_LZF_MAX_RATIO > clen || len > UINT_MAX || clen > UINT_MAX) {
        // Dividing len avoids the overflow that multiplying clen could cause. For clen 10, a len
        // of 967 passes (967 / 88 = 10) and 968 is refused. The UINT_MAX limits keep the casts in
        // the lzf_decompress call from truncating.
        ksfReportCorruptKSF("Invalid LZF compressed string");
        return NULL;
    }
    if ((c = (unsigned char *)ztrymalloc(clen)) == NULL) {
        ksfLogFailedAlloc("ksfLoadLzfStringObject", (unsigned long long)clen);
        return NULL;
    }

    // val is a zmalloc'ed buffer only for KSF_LOAD_PLAIN; both other results need an sds. The err
    // path makes the same distinction, since an sds pointer cannot go to zfree.
    if (plain) {
        val = (char *)ztrymalloc(len);
    } else {
        val = sdstrynewlen(SDS_NOINIT, len);
    }
    if (!val) {
        ksfLogFailedAlloc("ksfLoadLzfStringObject", (unsigned long long)len);
        zfree(c);
        return NULL;
    }

    if (rioRead(r, c, clen) == 0) goto err;
    // The size must match exactly: val was allocated uninitialised with length len, so a shorter
    // result would leave undefined bytes at its end.
    if (lzf_decompress(c, (unsigned int)clen, val, (unsigned int)len) != len) {
        ksfReportCorruptKSF("Invalid LZF compressed string");
        goto err;
    }

    zfree(c);
    if (plain || sds_flag) {
        if (lenptr) *lenptr = len;
        return val;
    }
    return createObject(OBJ_STRING, val);

// Jumps to this label start only after both allocations succeeded, so c and val are both set.
err:
    zfree(c);
    if (plain)
        zfree(val);
    else
        sdsfree(val);
    return NULL;
}

void *ksfGenericLoadStringObject(rio *r, int flags, size_t *lenptr) {
    // When flags are combined, KSF_LOAD_PLAIN wins over KSF_LOAD_SDS, and either one makes
    // KSF_LOAD_ENC irrelevant.
    int plain = flags & KSF_LOAD_PLAIN;
    int sds_flag = flags & KSF_LOAD_SDS;
    int encode = flags & KSF_LOAD_ENC;
    int isencoded;
    uint64_t len;

    if (ksfLoadLenByRef(r, &isencoded, &len) == -1) return NULL;
    // For a special string len is the encoding number, not a size, so it must be dispatched before
    // the length check and the allocations below.
    if (isencoded) {
        switch (len) {
            case KSF_ENC_INT8:
            case KSF_ENC_INT16:
            case KSF_ENC_INT32: return ksfLoadIntegerObject(r, (int)len, flags, lenptr);
            case KSF_ENC_LZF: return ksfLoadLzfStringObject(r, flags, lenptr);
            default:
                ksfReportCorruptKSF("Unknown KSF string encoding type %llu", (unsigned long long)len);
                return NULL;
        }
    }

    if (!ksfLengthFits(r, len)) return NULL;
    if (plain || sds_flag) {
        void *buf = plain ? ztrymalloc(len) : sdstrynewlen(SDS_NOINIT, len);
        if (!buf) {
            ksfLogFailedAlloc("ksfGenericLoadStringObject", (unsigned long long)len);
            return NULL;
        }
        if (lenptr) *lenptr = len;
        // On a short read the buffer is released by the routine that matches its allocation, and
        // the caller gets NULL with nothing to free, though *lenptr may already be set.
        if (len && rioRead(r, buf, len) == 0) {
            if (plain)
                zfree(buf);
            else
                sdsfree((sds)buf);
            return NULL;
        }
        return buf;
    }

    robj *o = encode ? tryCreateStringObject(SDS_NOINIT, len) : tryCreateRawStringObject(SDS_NOINIT, len);
    if (!o) {
        ksfLogFailedAlloc("ksfGenericLoadStringObject", (unsigned long long)len);
        return NULL;
    }
    // The payload is read straight into the new object's buffer, which is uninitialised until
    // then. A short read drops the object before a caller can see it.
    if (len && rioRead(r, o->ptr, len) == 0) {
        decrRefCount(o);
        return NULL;
    }
    return o;
}

// The cast holds because neither KSF_LOAD_PLAIN nor KSF_LOAD_SDS is passed, so the result is an
// object or NULL.
robj *ksfLoadStringObject(rio *r) { return (robj *)ksfGenericLoadStringObject(r, KSF_LOAD_NONE, NULL); }

robj *ksfLoadEncodedStringObject(rio *r) { return (robj *)ksfGenericLoadStringObject(r, KSF_LOAD_ENC, NULL); }

// ---- Doubles and floats.

int ksfLoadDoubleValue(rio *r, double *val) {
    char buf[256];
    unsigned char len;

    if (rioRead(r, &len, 1) == 0) return -1;
    // The first byte is either a marker or a text length. The markers take 253 to 255, so text has
    // at most 252 bytes and buf always has room for the terminator. 1.5 can be stored as the byte
    // 3 followed by "1.5".
    switch (len) {
        case KSF_DOUBLE_NEGINF: *val = -INFINITY; return 0;
        case KSF_DOUBLE_POSINF: *val = INFINITY; return 0;
        case KSF_DOUBLE_NAN: *val = NAN; return 0;
        default:
            if (rioRead(r, buf, len) == 0) return -1;
            buf[len] = '\0';
            if (sscanf(buf, "%lg", val) != 1) return -1;
            return 0;
    }
}

// val is a local copy, so swapping it in place leaves the caller's number alone.
ssize_t ksfSaveBinaryDoubleValue(rio *r, double val) {
    memrev64ifbe(&val);
    return ksfWriteRaw(r, &val, sizeof(val));
}

// The bytes are read and swapped directly in the caller's variable, so *val is meaningful only
// when 0 is returned.
int ksfLoadBinaryDoubleValue(rio *r, double *val) {
    if (rioRead(r, val, sizeof(*val)) == 0) return -1;
    memrev64ifbe(val);
    return 0;
}

ssize_t ksfSaveBinaryFloatValue(rio *r, float val) {
    memrev32ifbe(&val);
    return ksfWriteRaw(r, &val, sizeof(val));
}

int ksfLoadBinaryFloatValue(rio *r, float *val) {
    if (rioRead(r, val, sizeof(*val)) == 0) return -1;
    memrev32ifbe(val);
    return 0;
}

// ---- Value type bytes.

ssize_t ksfSaveObjectType(rio *r, robj *o) {
    // The type byte names the encoding as well as the type, so the value body written after it
    // must use the layout of the object's current encoding.
    switch (o->type) {
        case OBJ_STRING: return ksfSaveType(r, KSF_TYPE_STRING);
        case OBJ_LIST:
            if (o->encoding == OBJ_ENCODING_QUICKLIST) return ksfSaveType(r, KSF_TYPE_LIST_QUICKLIST);
            // The cases have no break and rely on serverPanic not returning; otherwise an unknown
            // list encoding would continue into the set case.
            serverPanic("Unknown list encoding");
        case OBJ_SET:
            if (o->encoding == OBJ_ENCODING_INTSET) return ksfSaveType(r, KSF_TYPE_SET_INTSET);
            if (o->encoding == OBJ_ENCODING_HT) return ksfSaveType(r, KSF_TYPE_SET);
            serverPanic("Unknown set encoding");
        case OBJ_ZSET:
            if (o->encoding == OBJ_ENCODING_ZIPLIST) return ksfSaveType(r, KSF_TYPE_ZSET_ZIPLIST);
            if (o->encoding == OBJ_ENCODING_SKIPLIST) return ksfSaveType(r, KSF_TYPE_ZSET_2);
            serverPanic("Unknown sorted set encoding");
        case OBJ_HASH:
            if (o->encoding == OBJ_ENCODING_ZIPLIST) return ksfSaveType(r, KSF_TYPE_HASH_ZIPLIST);
            if (o->encoding == OBJ_ENCODING_HT) return ksfSaveType(r, KSF_TYPE_HASH);
            serverPanic("Unknown hash encoding");
        case OBJ_STREAM: return ksfSaveType(r, KSF_TYPE_STREAM_LISTPACKS);
        case OBJ_MODULE: return ksfSaveType(r, KSF_TYPE_MODULE_2);
        default: serverPanic("Unknown object type");
    }
}

int ksfLoadObjectType(rio *r) {
    int type = ksfLoadType(r);
    if (type == -1) return -1;
    // Record opcodes (247 to 255) and the unused 8 are refused without a report, leaving it to the
    // caller how to fail.
    if (!ksfIsObjectType(type)) return -1;
    return type;
}

// ---- Failure report.

void ksfReportError(int corruption_error, int linenum, const char *reason, ...) {
    va_list ap;
    char msg[1024];
    int len = snprintf(msg, sizeof(msg), "Internal error in KSF reading offset %llu, function at ksf:%d -> ",
                       (unsigned long long)server.loading_loaded_bytes, linenum);
    // snprintf returns the length it wanted, which may exceed the buffer. Falling back to 0 keeps
    // msg + len inside the array and sizeof(msg) - len from wrapping.
    if (len < 0 || (size_t)len >= sizeof(msg)) len = 0;
    va_start(ap, reason);
    vsnprintf(msg + len, sizeof(msg) - len, reason, ap);
    va_end(ap);

    if (!server.loading) {
        // RESTORE, modules, DEBUG: the caller fails its operation.
        serverLog(LL_VERBOSE, "%s", msg);
        return;
    }

    // The order of the tests matters: in checker mode or with a file, short reads and corruption
    // are treated alike, and corruption_error counts only for a load without a file.
    if (ksfCheckMode) {
        ksfCheckError("%s", msg);
    } else if (ksfFileBeingLoaded) {
        serverLog(LL_WARNING, "%s", msg);
        ksfCheckFailedFile(ksfFileBeingLoaded);
    } else if (corruption_error) {
        serverLog(LL_WARNING, "%s. Failure loading ksf format", msg);
    } else {
        // A short read from a replication socket: the replica retries.
        serverLog(
            LL_WARNING,
            "%s. Failure loading ksf format from socket, assuming connection error, resuming operation.",
            msg);
        // This is the one return while loading, so code that reports a read error must still clean
        // up and pass the failure on. The other branches reach the exit below if their calls
        // return.
        return;
    }
    serverLog(LL_WARNING, "Terminating server after ksf file reading failure.");
    exit(1);
}
