// Freestanding string and memory routines with their standard meaning. They
// are small byte loops: they run on memory that may be uncached and strongly
// ordered (MMU off), where unaligned word accesses would fault, and none of
// the image's callers moves enough bytes for speed to matter.
#include "lib/runtime/runtime.h"

extern "C" {

size_t ORVIK_RT(strlen)(const char *s) {
  const char *p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t ORVIK_RT(strnlen)(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

void *ORVIK_RT(memset)(void *dst, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dst;
}

void *ORVIK_RT(memcpy)(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void *ORVIK_RT(memmove)(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0) return dst;
  if (d < s || d >= s + n) {
    while (n--) *d++ = *s++;
  } else {
    // The destination starts inside the source: copy from the end down.
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dst;
}

int ORVIK_RT(memcmp)(const void *a, const void *b, size_t n) {
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

void *ORVIK_RT(memchr)(const void *s, int c, size_t n) {
  auto *p = static_cast<const unsigned char *>(s);
  const auto want = static_cast<unsigned char>(c);
  for (; n; --n, ++p) {
    if (*p == want) return const_cast<unsigned char *>(p);
  }
  return nullptr;
}

int ORVIK_RT(strcmp)(const char *a, const char *b) {
  auto *x = reinterpret_cast<const unsigned char *>(a);
  auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int ORVIK_RT(strncmp)(const char *a, const char *b, size_t n) {
  auto *x = reinterpret_cast<const unsigned char *>(a);
  auto *y = reinterpret_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (!*x) return 0;
  }
  return 0;
}

char *ORVIK_RT(strrchr)(const char *s, int c) {
  const char want = static_cast<char>(c);
  const char *last = nullptr;
  for (;; ++s) {
    if (*s == want) last = s;
    if (!*s) return const_cast<char *>(last);
  }
}

char *ORVIK_RT(strstr)(const char *haystack, const char *needle) {
  const size_t n = ORVIK_RT(strlen)(needle);
  if (n == 0) return const_cast<char *>(haystack);
  for (; *haystack; ++haystack) {
    if (*haystack == *needle && ORVIK_RT(strncmp)(haystack, needle, n) == 0)
      return const_cast<char *>(haystack);
  }
  return nullptr;
}

}  // extern "C"
