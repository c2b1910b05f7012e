// Fuzzes the sizing of crypto-agile events against a model written apart
// from it. The header event is built from the input, exactly as long as its
// algorithm table; the event gets exactly the bytes that the model reads
// (the input, zero-extended where the model reads past it), so a read
// beyond what the rule needs is caught by AddressSanitizer.
//
// Input: a flags byte (high nibble 0xf: the low bits spoil the header: bit 0
// PCR index, bit 1 event type, bit 2 a digest byte, bit 3 the signature), an
// algorithm count byte (taken modulo 9), the count's (algorithmId,
// digestSize) pairs little-endian, then the event's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi/tables/tpm_event_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

uint32_t model(bool header_valid, const std::vector<Pair> &pairs, Reader &event) {
  if (!header_valid || pairs.empty()) return 0;
  if (event.u32(8) != pairs.size()) return 0;
  uint64_t at = 12;
  for (size_t d = 0; d < pairs.size(); ++d) {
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
  const uint32_t data_size = event.u32(static_cast<size_t>(at));
  if (event.u32(4) == 0 && data_size == 0) return 0;
  return static_cast<uint32_t>(at + 4 + data_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint32_t count = data[1] % 9;
  if (size < 2 + 4 * size_t{count}) return 0;
  const uint8_t spoil = (flags >> 4) == 0xf ? (flags & 0xf) : 0;

  std::vector<Pair> pairs;
  Bytes header(60 + 4 * count, 0);
  header[4] = (spoil & 2) ? 4 : 3;
  if (spoil & 1) header[0] = 1;
  if (spoil & 4) header[8 + 19] = 1;
  std::memcpy(&header[32], (spoil & 8) ? "Spec ID Event02" : "Spec ID Event03", 16);
  header[56] = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *p = data + 2 + 4 * i;
    std::memcpy(&header[60 + 4 * i], p, 4);
    pairs.push_back({uint32_t{p[0]} | uint32_t{p[1]} << 8, uint32_t{p[2]} | uint32_t{p[3]} << 8});
  }

  Reader reader{data + 2 + 4 * count, size - 2 - 4 * count};
  const uint32_t expected = model(spoil == 0, pairs, reader);
  Bytes event(reader.data, reader.data + reader.size);
  if (event.size() < reader.extent) event.resize(reader.extent, 0);
  // An exactly sized heap block: one byte more read is an overflow.
  uint8_t *exact = static_cast<uint8_t *>(std::malloc(event.size() ? event.size() : 1));
  if (!event.empty()) std::memcpy(exact, event.data(), event.size());
  const uint32_t got = crypto_agile_event_size(exact, header.data());
  std::free(exact);
  if (got != expected) {
    std::fprintf(stderr, "event size %u, model %u\n", got, expected);
    std::abort();
  }
  return 0;
}
