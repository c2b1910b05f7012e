// Fuzzes the sizing of crypto-agile events against a model written apart
// from it. The header event is built from the input in a block of exactly
// the bytes its EventSize gives it, whatever algorithm count it claims; the
// event gets exactly the bytes that the model reads (the input,
// zero-extended where the model reads past it). So a read beyond what the
// rule needs, in either, is caught by AddressSanitizer.
//
// Input: a flags byte (high nibble 0xf: the low bits spoil the header: bit 0
// PCR index, bit 1 event type, bit 2 a digest byte, bit 3 the signature),
// the header's numberOfAlgorithms (32 bits) and EventSize (16 bits),
// little-endian; the header's algorithm table ((algorithmId, digestSize)
// pairs, little-endian), as many bytes as its EventSize holds after the
// fixed fields; then the event's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi/tables/tpm_event_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// TCG_PCR_EVENT and TCG_EfiSpecIDEventStruct offsets, from the event's start.
constexpr size_t header_event_size_at = 28;
constexpr size_t header_data_at = 32;
constexpr size_t header_count_at = 56;
constexpr size_t header_table_at = 60;
constexpr size_t header_fixed_data = header_table_at - header_data_at;  // 28

// How far the model may read into the event before a run is passed over:
// digests of up to 64 KiB each, many of them, would make the event huge.
constexpr size_t largest_event = 1 << 20;

uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

// Reads from the input's event bytes, 0 past their end, and records how far
// the model looked.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t extent = 0;
  uint32_t byte(size_t at) {
    if (at + 1 > extent) extent = at + 1;
    return at < size ? data[at] : 0;
  }
  uint32_t u16(size_t at) { return byte(at) | byte(at + 1) << 8; }
  uint32_t u32(size_t at) { return u16(at) | u16(at + 2) << 16; }
};

struct Pair {
  uint32_t id, size;
};

// The size of the event by the rule, or 0; *too_large when the walk would
// leave the bounded event.
uint32_t model(bool header_valid, const std::vector<Pair> &pairs, Reader &event, bool *too_large) {
  if (!header_valid || pairs.empty()) return 0;
  if (event.u32(8) != pairs.size()) return 0;
  uint64_t at = 12;
  for (size_t d = 0; d < pairs.size(); ++d) {
    if (at > largest_event) {
      *too_large = true;
      return 0;
    }
    const uint32_t id = event.u16(static_cast<size_t>(at));
    const Pair *found = nullptr;
    for (const Pair &p : pairs) {
      if (p.id == id) {
        found = &p;
        break;
      }
    }
    if (!found) return 0;
    at += 2 + found->size;
  }
  if (at > largest_event) {
    *too_large = true;
    return 0;
  }
  const uint32_t data_size = event.u32(static_cast<size_t>(at));
  if (event.u32(4) == 0 && data_size == 0) return 0;
  return static_cast<uint32_t>(at + 4 + data_size);
}

// A heap block of exactly the bytes given: one byte more read is an overflow.
struct ExactBlock {
  uint8_t *bytes;
  explicit ExactBlock(const Bytes &from) : bytes(static_cast<uint8_t *>(std::malloc(from.empty() ? 1 : from.size()))) {
    if (!from.empty()) std::memcpy(bytes, from.data(), from.size());
  }
  ~ExactBlock() { std::free(bytes); }
  ExactBlock(const ExactBlock &) = delete;
  ExactBlock &operator=(const ExactBlock &) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7) return 0;
  const uint8_t flags = data[0];
  const uint32_t count = le32(data + 1);
  const uint32_t event_size = le16(data + 5);
  const uint8_t spoil = (flags >> 4) == 0xf ? (flags & 0xf) : 0;
  size_t used = 7;

  // The header: its fixed fields as far as its EventSize reaches, then the
  // algorithm table from the input.
  Bytes header(header_data_at + event_size, 0);
  header[4] = (spoil & 2) ? 4 : 3;
  if (spoil & 1) header[0] = 1;
  if (spoil & 4) header[8 + 19] = 1;
  std::memcpy(&header[header_event_size_at], &data[5], 2);
  Bytes fixed(header_fixed_data, 0);
  std::memcpy(&fixed[0], (spoil & 8) ? "Spec ID Event02" : "Spec ID Event03", 16);
  std::memcpy(&fixed[header_count_at - header_data_at], &data[1], 4);
  std::memcpy(&header[header_data_at], fixed.data(), event_size < header_fixed_data ? event_size : header_fixed_data);
  const size_t table_bytes = event_size > header_fixed_data ? event_size - header_fixed_data : 0;
  if (size < used + table_bytes) return 0;
  std::memcpy(header.data() + header_table_at, data + used, table_bytes);
  used += table_bytes;

  // The header counts only when its table, as long as it claims, lies within
  // its EventSize.
  const bool header_valid = spoil == 0 && event_size >= header_fixed_data && count != 0 &&
                            count <= (event_size - header_fixed_data) / 4;
  std::vector<Pair> pairs;
  if (header_valid)
    for (uint32_t i = 0; i < count; ++i)
      pairs.push_back({le16(&header[header_table_at + 4 * i]), le16(&header[header_table_at + 4 * i + 2])});

  Reader reader{data + used, size - used};
  bool too_large = false;
  const uint32_t expected = model(header_valid, pairs, reader, &too_large);
  if (too_large) return 0;
  Bytes event(reader.data, reader.data + reader.size);
  if (event.size() < reader.extent) event.resize(reader.extent, 0);

  const ExactBlock exact_header(header);
  const ExactBlock exact_event(event);
  const uint32_t got = crypto_agile_event_size(exact_event.bytes, exact_header.bytes);
  if (got != expected) {
    std::fprintf(stderr, "event size %u, model %u\n", got, expected);
    std::abort();
  }
  return 0;
}
