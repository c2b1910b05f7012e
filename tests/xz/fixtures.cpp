/*
 * Loads fixture files, turns manifest lines of one kind into entries, and runs a single decode
 * that reports the result with both buffer positions. Problems are recorded as non-fatal test
 * failures, so each function still returns a value and the calling test carries on.
 */
#include "tests/xz/fixtures.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>

std::vector<uint8_t> read_fixture(const std::string &name) {
  const std::string path = std::string(XZ_FIXTURES) + "/" + name;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

static xz_ret parse_ret(const std::string &s) {
  static const char *const names[] = {"XZ_OK", "XZ_STREAM_END", "XZ_UNSUPPORTED_CHECK",
                                      "XZ_MEM_ERROR", "XZ_MEMLIMIT_ERROR", "XZ_FORMAT_ERROR",
                                      "XZ_OPTIONS_ERROR", "XZ_DATA_ERROR", "XZ_BUF_ERROR"};
  // The index is cast straight to xz_ret, so the names must stay in the order of the enum's
  // values: XZ_DATA_ERROR, for example, is found at index 7.
  for (int i = 0; i < 9; ++i)
    if (s == names[i]) return static_cast<xz_ret>(i);
  ADD_FAILURE() << "unknown result " << s;
  return XZ_OK;
}

std::vector<manifest_entry> read_manifest(const std::string &kind) {
  const std::vector<uint8_t> text = read_fixture("manifest.txt");
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::vector<manifest_entry> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // Value-initialised, so a "round" entry, which never sets expected, holds 0 there.
    manifest_entry e{};
    words >> e.kind >> e.name;
    // Blank lines are dropped here too, since their kind reads as empty.
    if (e.kind != kind) continue;
    if (kind == "round") {
      words >> e.xz_file >> e.raw_file;
    } else {
      std::string ret;
      words >> ret >> e.xz_file;
      e.expected = parse_ret(ret);
    }
    out.push_back(e);
  }
  // Without this, a test looping over no entries would pass having checked nothing.
  EXPECT_FALSE(out.empty()) << "no " << kind << " lines in the manifest";
  return out;
}

decode_result decode(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size) {
  xz_crc32_init();
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  if (s == nullptr) {
    ADD_FAILURE() << "xz_dec_init failed";
    return {XZ_MEM_ERROR, 0, 0};
  }
  xz_buf b{in, 0, in_size, out, 0, out_size};
  const xz_ret ret = xz_dec_run(s, &b);
  xz_dec_end(s);
  return {ret, b.in_pos, b.out_pos};
}
