// Fuzzes how the device-tree file loader finds the names after "dtb=" in the
// raw load options, against a model written apart from it: the names that
// reach File.Open, in order, and the block holding the files back to back.
// The fake firmware holds the load options in exactly as many bytes as they
// have, so a read past them is caught by AddressSanitizer.
//
// Input: one byte of flags, then the raw bytes of LoadOptions (odd sizes
// included).
//   bit 0: the volume holds every name the model expects (else none of them:
//          the first Open fails and everything is given back)
//   bit 1: the bytes are repeated to at least 700, so that names of more
//          than 255 units and many names are common
//   bit 2: the bytes are text, one unit each, with '#' standing for the
//          word "dtb=", so that the fuzzer meets the word and separators
//          from its first inputs on; the load options are then those units
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/devicetree/dtb_file.h"
#include "uefi/entry/firmware/firmware.h"
#include "uefi/memory/memory.h"

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "dtb names fuzzer: %s\n", what);
    std::abort();
  }
}

// The names as the loader must take them: each occurrence of the word that
// has at least one unit after it; slashes and backslashes after the word
// skipped; the name up to NUL, line feed, space or the end, at most 255
// units, slashes turned into backslashes; the search goes on after the
// stopping unit (or right after the 255th unit).
std::vector<std::u16string> model_names(const std::u16string &text) {
  const std::u16string word = u"dtb=";
  std::vector<std::u16string> names;
  size_t at = 0;
  for (;;) {
    const size_t found = text.find(word, at);
    if (found == std::u16string::npos || found + word.size() >= text.size()) return names;
    size_t q = found + word.size();
    while (q < text.size() && (text[q] == u'/' || text[q] == u'\\')) ++q;
    std::u16string name;
    while (name.size() < 255 && q < text.size()) {
      const char16_t unit = text[q++];
      if (unit == 0 || unit == u'\n' || unit == u' ') break;
      name += unit == u'/' ? u'\\' : unit;
    }
    names.push_back(name);
    at = q;
  }
}

// A file's bytes: its own name and one more byte, so that the order of the
// files in the block shows.
std::vector<uint8_t> contents_of(const std::u16string &name) {
  std::vector<uint8_t> bytes(name.size() * 2 + 1);
  if (!name.empty()) std::memcpy(bytes.data(), name.data(), name.size() * 2);
  bytes.back() = static_cast<uint8_t>(name.size());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((flags & 2) && !bytes.empty()) {
    const std::vector<uint8_t> once = bytes;
    while (bytes.size() < 700) bytes.insert(bytes.end(), once.begin(), once.end());
  }
  if (flags & 4) {
    std::u16string units;
    for (const uint8_t b : bytes) units += b == '#' ? std::u16string(u"dtb=") : std::u16string(1, char16_t{b});
    bytes.assign(units.size() * 2, 0);
    if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  }
  std::u16string text(bytes.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
  const std::vector<std::u16string> want = model_names(text);

  fake::FakeFirmware fw;
  firmware_system_table = fw.system_table();
  log_threshold = 7;
  fw.set_load_options_bytes(bytes);
  {
    fake::FakeFileSystem files(fw);
    files.install(fw.loaded_image()->DeviceHandle);
    const bool present = (flags & 1) != 0;
    std::vector<uint8_t> block;
    if (present) {
      for (const std::u16string &name : want) {
        files.add_file(name, contents_of(name));
        const std::vector<uint8_t> c = contents_of(name);
        block.insert(block.end(), c.begin(), c.end());
      }
    }

    uint32_t addr = 0x11111111, got_size = 0x22222222;
    const EFI_STATUS status =
        load_files_named_by_option(fw.loaded_image(), u"dtb=", 8, 0xffffffff, 0xffffffff, &addr, &got_size);
    const fake::Ledger ledger = fw.ledger();
    if (want.empty()) {
      check(status == EFI_SUCCESS && addr == 0 && got_size == 0, "no name: success with nothing");
      check(fw.calls().empty(), "no name: no firmware call");
    } else if (present) {
      check(status == EFI_SUCCESS, "every file present: success");
      check(files.opened_names() == want, "the names opened");
      check(got_size == block.size(), "the block's size");
      check(addr != 0 && std::memcmp(pointer_to(addr), block.data(), block.size()) == 0, "the block's bytes");
      check(ledger.pool.empty() && ledger.pages.size() == 1, "one block left");
      check(release_page_span(got_size, addr) == EFI_SUCCESS, "the block's pages");
    } else {
      check(status != EFI_SUCCESS, "a missing file: failure");
      check(files.opened_names().size() == 1 && files.opened_names()[0] == want[0], "only the first name opened");
      check(addr == 0x11111111 && got_size == 0x22222222, "outputs untouched on failure");
      check(ledger.pool.empty() && ledger.pages.empty(), "nothing left on failure");
    }
    check(files.open_handles() == 0, "volume and files closed");
  }
  check(fw.violations().empty(), "firmware misuse");
  firmware_system_table = nullptr;
  return 0;
}
