// Reading the fixtures that make_fixtures.py leaves in the build tree.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "lib/xz/xz.h"

std::vector<uint8_t> read_fixture(const std::string &name);

struct manifest_entry {
  std::string kind;      // "round" or "refuse"
  std::string name;
  std::string xz_file;
  std::string raw_file;  // round trips
  xz_ret expected;       // refusals
};

std::vector<manifest_entry> read_manifest(const std::string &kind);

// One decode in single-call mode with the test hooks.
struct decode_result {
  xz_ret ret;
  size_t in_pos;
  size_t out_pos;
};
decode_result decode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size);
