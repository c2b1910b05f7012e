// The decoder's hooks for tests: malloc with a ledger of live blocks and of
// every request, a failure injected into a chosen request, and a CRC table.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct alloc_ledger {
  struct block {
    void *address;
    uint32_t size;
  };
  std::vector<block> live;        // in the order handed out
  std::vector<uint32_t> requests; // sizes of every request, granted or not
  int fail_request = -1;          // 0-based index of the request to refuse

  void clear() {
    live.clear();
    requests.clear();
    fail_request = -1;
  }
};

extern alloc_ledger test_ledger;
extern uint32_t test_crc32_lut[256];
