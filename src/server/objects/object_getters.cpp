// Numeric getters of string objects and their error-replying forms.

#include <cerrno>
#include <climits>

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "server/objects/object.h"
#include "server/net/reply.h"

// Reads numbers out of string objects and, in the OrReply forms, answers the client with an error
// when that fails. The base getters for double, long double and long long parse sds text or take
// an integer straight from ptr, and read a NULL object as 0. Integer calls narrow in steps: long
// long, then long, then a range check, which the positive and int forms call with their own
// bounds. After C_ERR from an OrReply form the error has been sent, so the caller must not reply
// again.
static const char kNotFloat[] = "value is not a valid float";
static const char kNotInteger[] = "value is not an integer or out of range";
static const char kNotPositive[] = "value is out of range, must be positive";

int getDoubleFromObject(const robj *o, double *target) {
    double value;
    if (o == NULL) {
        value = 0;
    } else {
        serverAssert(o->type == OBJ_STRING);
        if (sdsEncodedObject(o)) {
            if (!string2d((const char *)o->ptr, sdslen((sds)o->ptr), &value)) return C_ERR;
        } else if (o->encoding == OBJ_ENCODING_INT) {
            // An INT object keeps the number in ptr itself, so the pointer is cast, not followed.
            value = (long)o->ptr;
        } else {
            serverPanic("Unknown string encoding");
        }
    }
    *target = value;
    return C_OK;
}

int getDoubleFromObjectOrReply(client *c, robj *o, double *target, const char *msg) {
    // Parsing into a local keeps *target unchanged when the text is not a number.
    double value;
    if (getDoubleFromObject(o, &value) != C_OK) {
        addReplyError(c, msg ? msg : kNotFloat);
        return C_ERR;
    }
    *target = value;
    return C_OK;
}

int getLongDoubleFromObject(robj *o, long double *target) {
    long double value;
    if (o == NULL) {
        value = 0;
    } else {
        serverAssert(o->type == OBJ_STRING);
        if (sdsEncodedObject(o)) {
            if (!string2ld((const char *)o->ptr, sdslen((sds)o->ptr), &value)) return C_ERR;
        } else if (o->encoding == OBJ_ENCODING_INT) {
            value = (long)o->ptr;
        } else {
            serverPanic("Unknown string encoding");
        }
    }
    *target = value;
    return C_OK;
}

int getLongDoubleFromObjectOrReply(client *c, robj *o, long double *target, const char *msg) {
    long double value;
    if (getLongDoubleFromObject(o, &value) != C_OK) {
        addReplyError(c, msg ? msg : kNotFloat);
        return C_ERR;
    }
    *target = value;
    return C_OK;
}

int getLongLongFromObject(robj *o, long long *target) {
    long long value;
    if (o == NULL) {
        value = 0;
    } else {
        serverAssert(o->type == OBJ_STRING);
        if (sdsEncodedObject(o)) {
            if (string2ll((const char *)o->ptr, sdslen((sds)o->ptr), &value) == 0) return C_ERR;
        } else if (o->encoding == OBJ_ENCODING_INT) {
            value = (long)o->ptr;
        } else {
            serverPanic("Unknown string encoding");
        }
    }
    // target may be NULL here, which lets a caller test whether the text is an integer without
    // taking the value.
    if (target) *target = value;
    return C_OK;
}

int getLongLongFromObjectOrReply(client *c, robj *o, long long *target, const char *msg) {
    long long value;
    if (getLongLongFromObject(o, &value) != C_OK) {
        addReplyError(c, msg ? msg : kNotInteger);
        return C_ERR;
    }
    *target = value;
    return C_OK;
}

int getLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg) {
    // long is 64-bit on every platform the server builds for.
    static_assert(sizeof(long) == sizeof(long long), "long must be 64-bit");
    long long value;
    if (getLongLongFromObjectOrReply(c, o, &value, msg) != C_OK) return C_ERR;
    *target = (long)value;
    return C_OK;
}

int getRangeLongFromObjectOrReply(client *c, robj *o, long min, long max, long *target, const char *msg) {
    // target is passed straight down, so the value is stored before the bounds are tested: 12
    // against 0..10 leaves 12 in *target and returns C_ERR.
    if (getLongFromObjectOrReply(c, o, target, msg) != C_OK) return C_ERR;
    if (*target < min || *target > max) {
        if (msg) {
            addReplyError(c, msg);
        } else {
            addReplyErrorFormat(c, "value is out of range, value must between %ld and %ld", min, max);
        }
        return C_ERR;
    }
    return C_OK;
}

int getPositiveLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg) {
    // Zero is accepted, as the range starts at 0. The text passed on is never NULL, so abc and -1
    // get the same error.
    return getRangeLongFromObjectOrReply(c, o, 0, LONG_MAX, target, msg ? msg : kNotPositive);
}

int getIntFromObjectOrReply(client *c, robj *o, int *target, const char *msg) {
    // The bounds are tested on a long before the cast, so 2147483648 is refused instead of being
    // truncated.
    long value;
    if (getRangeLongFromObjectOrReply(c, o, INT_MIN, INT_MAX, &value, msg) != C_OK) return C_ERR;
    *target = (int)value;
    return C_OK;
}
