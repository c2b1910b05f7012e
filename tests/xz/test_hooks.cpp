/*
 * Backs the decoder's allocation hooks with malloc and free, entering each request and each live
 * block in test_ledger so that tests can inspect them or force a refusal.
 */
#include "tests/xz/test_hooks.h"

#include <stdlib.h>

#include <algorithm>

#include "lib/xz/xz_hooks.h"

alloc_ledger test_ledger;
uint32_t test_crc32_lut[256];

extern "C" void *xz_hook_alloc(uint32_t size) {
  const int index = static_cast<int>(test_ledger.requests.size());
  test_ledger.requests.push_back(size);
  if (index == test_ledger.fail_request) return nullptr;
  // malloc(0) may return null, which the decoder could take for a refusal.
  void *p = malloc(size != 0 ? size : 1);
  test_ledger.live.push_back({p, size});
  return p;
}

extern "C" void xz_hook_release(void *block) {
  auto &live = test_ledger.live;
  auto it = std::find_if(live.begin(), live.end(), [&](const alloc_ledger::block &b) { return b.address == block; });
  // Releasing something never handed out (or twice) is a decoder bug.
  if (it == live.end()) abort();
  free(block);
  live.erase(it);
}

extern "C" uint32_t *xz_hook_crc32_lut(void) { return test_crc32_lut; }
