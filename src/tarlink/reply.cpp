// Reply objects and the standard builders the reader makes them with.
//
// An aggregate's element array grows as its elements arrive rather than
// being sized from the count in its header, so a peer that announces a huge
// count makes us allocate only for what it actually sends. While a reply is
// being read, `elements` counts the elements attached so far; once complete
// it equals the announced count.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "tarlink/tarlink.h"

namespace {

// First element-array size; it then doubles as elements arrive.
constexpr size_t kInitialElements = 8;

keldoReply *createReplyObject(int type) {
    auto *r = (keldoReply *)tl_calloc(1, sizeof(keldoReply));
    if (r == nullptr) return nullptr;
    r->type = type;
    return r;
}

bool isAggregate(int type) {
    return type == KELDO_REPLY_ARRAY || type == KELDO_REPLY_MAP || type == KELDO_REPLY_SET ||
           type == KELDO_REPLY_PUSH;
}

// Stores r as element idx of the task's parent aggregate, growing the
// parent's element array when needed. False when memory runs out.
bool attachToParent(const keldoReadTask *task, keldoReply *r) {
    if (task->parent == nullptr) return true;
    auto *parent = (keldoReply *)task->parent->obj;
    assert(isAggregate(parent->type));
    size_t idx = (size_t)task->idx;
    size_t announced = (size_t)task->parent->elements;
    assert(idx == parent->elements && idx < announced);
    size_t newcap = 0;
    if (idx == 0)
        newcap = announced < kInitialElements ? announced : kInitialElements;
    else if (idx >= kInitialElements && (idx & (idx - 1)) == 0)
        newcap = (announced - idx < idx) ? announced : idx * 2;
    if (newcap != 0) {
        auto **grown = (keldoReply **)tl_realloc(parent->element, newcap * sizeof(keldoReply *));
        if (grown == nullptr) return false;
        parent->element = grown;
    }
    parent->element[idx] = r;
    parent->elements = idx + 1;
    return true;
}

void *finish(const keldoReadTask *task, keldoReply *r) {
    if (!attachToParent(task, r)) {
        freeReplyObject(r);
        return nullptr;
    }
    return r;
}

void *createStringObject(const keldoReadTask *task, char *str, size_t len) {
    keldoReply *r = createReplyObject(task->type);
    if (r == nullptr) return nullptr;
    assert(task->type == KELDO_REPLY_ERROR || task->type == KELDO_REPLY_STATUS ||
           task->type == KELDO_REPLY_STRING || task->type == KELDO_REPLY_VERB);
    const char *src = str;
    if (task->type == KELDO_REPLY_VERB) {
        // The reader guarantees "ttt:" in front of the payload.
        memcpy(r->vtype, str, 3);
        r->vtype[3] = '\0';
        src = str + 4;
        len -= 4;
    }
    char *buf = (char *)tl_malloc(len + 1);
    if (buf == nullptr) {
        freeReplyObject(r);
        return nullptr;
    }
    if (len) memcpy(buf, src, len);
    buf[len] = '\0';
    r->str = buf;
    r->len = len;
    return finish(task, r);
}

void *createArrayObject(const keldoReadTask *task, size_t elements) {
    if (elements > SIZE_MAX / sizeof(keldoReply *)) return nullptr;
    keldoReply *r = createReplyObject(task->type);
    if (r == nullptr) return nullptr;
    // The element array is made as the elements arrive (attachToParent).
    return finish(task, r);
}

void *createIntegerObject(const keldoReadTask *task, long long value) {
    keldoReply *r = createReplyObject(KELDO_REPLY_INTEGER);
    if (r == nullptr) return nullptr;
    r->integer = value;
    return finish(task, r);
}

void *createDoubleObject(const keldoReadTask *task, double value, char *str, size_t len) {
    keldoReply *r = createReplyObject(KELDO_REPLY_DOUBLE);
    if (r == nullptr) return nullptr;
    r->dval = value;
    r->str = (char *)tl_malloc(len + 1);
    if (r->str == nullptr) {
        freeReplyObject(r);
        return nullptr;
    }
    memcpy(r->str, str, len);
    r->str[len] = '\0';
    return finish(task, r);
}

void *createNilObject(const keldoReadTask *task) {
    keldoReply *r = createReplyObject(KELDO_REPLY_NIL);
    if (r == nullptr) return nullptr;
    return finish(task, r);
}

void *createBoolObject(const keldoReadTask *task, int bval) {
    keldoReply *r = createReplyObject(KELDO_REPLY_BOOL);
    if (r == nullptr) return nullptr;
    r->integer = bval != 0;
    return finish(task, r);
}

keldoReplyObjectFunctions defaultFunctions = {
    createStringObject, createArrayObject, createIntegerObject, createDoubleObject,
    createNilObject,    createBoolObject,  freeReplyObject,
};

} // namespace

void freeReplyObject(void *reply) {
    // Iterative, so that a reply nested a million levels deep (a few MB sent
    // by a hostile peer) cannot exhaust the stack. Aggregates still to be
    // emptied are chained through their `str` field, which aggregates do not
    // otherwise use.
    keldoReply *pending = nullptr;
    auto release = [&pending](keldoReply *r) {
        switch (r->type) {
            case KELDO_REPLY_ARRAY:
            case KELDO_REPLY_MAP:
            case KELDO_REPLY_SET:
            case KELDO_REPLY_PUSH:
                r->str = (char *)pending;
                pending = r;
                return;
            case KELDO_REPLY_ERROR:
            case KELDO_REPLY_STATUS:
            case KELDO_REPLY_STRING:
            case KELDO_REPLY_DOUBLE:
            case KELDO_REPLY_VERB: tl_free(r->str); break;
            default: break;
        }
        tl_free(r);
    };
    if (reply == nullptr) return;
    release((keldoReply *)reply);
    while (pending != nullptr) {
        keldoReply *r = pending;
        pending = (keldoReply *)r->str;
        for (size_t j = 0; j < r->elements; j++)
            if (r->element[j] != nullptr) release(r->element[j]);
        tl_free(r->element);
        tl_free(r);
    }
}

keldoReader *keldoReaderCreate(void) { return keldoReaderCreateWithFunctions(&defaultFunctions); }
