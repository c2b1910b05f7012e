// The image's freestanding string routines and the integer division routines
// of the ARM run-time ABI.
//
// In the image these carry their standard names. The test builds link the
// host's (or newlib's) C library as well, so there they are compiled under a
// prefix (orvik_memcpy, ...) and the tests call them by that name.
#pragma once
#include <stddef.h>
#include <stdint.h>

#if defined(ORVIK_TEST_BUILD)
#define ORVIK_RT(name) orvik_##name
#else
#define ORVIK_RT(name) name
#endif

#ifdef __cplusplus
extern "C" {
#endif

size_t ORVIK_RT(strlen)(const char *s);
size_t ORVIK_RT(strnlen)(const char *s, size_t max);
void *ORVIK_RT(memset)(void *dst, int c, size_t n);
void *ORVIK_RT(memcpy)(void *dst, const void *src, size_t n);
void *ORVIK_RT(memmove)(void *dst, const void *src, size_t n);
int ORVIK_RT(memcmp)(const void *a, const void *b, size_t n);
void *ORVIK_RT(memchr)(const void *s, int c, size_t n);
int ORVIK_RT(strcmp)(const char *a, const char *b);
int ORVIK_RT(strncmp)(const char *a, const char *b, size_t n);
char *ORVIK_RT(strrchr)(const char *s, int c);
char *ORVIK_RT(strstr)(const char *haystack, const char *needle);

// ARM run-time ABI division. The pair-returning forms give the quotient in
// r0 and the remainder in r1: as a 64-bit result, quotient in the low word.
unsigned ORVIK_RT(__aeabi_uidiv)(unsigned n, unsigned d);
uint64_t ORVIK_RT(__aeabi_uidivmod)(unsigned n, unsigned d);
int ORVIK_RT(__aeabi_idiv)(int n, int d);
uint64_t ORVIK_RT(__aeabi_idivmod)(int n, int d);

#ifdef __cplusplus
}
#endif
