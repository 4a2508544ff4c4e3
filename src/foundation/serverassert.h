#pragma once
// Failure routines every component calls for a broken invariant. They never
// return. The server core defines them (server/process/log.cpp: the bug
// report, then abort); every program that links the foundation links the
// core too.

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void _serverAssert(const char *estr, const char *file, int line);
[[noreturn]] void _serverPanic(const char *file, int line, const char *msg, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#define serverAssert(_e) (__builtin_expect(!!(_e), 1) ? (void)0 : _serverAssert(#_e, __FILE_NAME__, __LINE__))
#define serverPanic(...) _serverPanic(__FILE_NAME__, __LINE__, __VA_ARGS__)
