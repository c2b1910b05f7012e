/*
 * Stands in for three UEFI protocols that a boot front-end draws on: random numbers, the TCG2
 * event log and Load File 2. Each constructor installs its protocol structure on a new handle of
 * the fake firmware. The main entry functions then follow one path: find the live firmware,
 * announce the call and its arguments to it, turn self back into the fake object, record the
 * request, and answer from fields that a test can set. That cast needs the protocol structure to
 * lie at the very start of its fake.
 */
#include "tests/fake_firmware/fake_boot_sources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

// Widens pointers to 64 bits so that they fit in one argument list with lengths and formats,
// whatever the pointer size of the build.
uint64_t as_int(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The protocol functions have fixed signatures with no room for a context, so the firmware is
// found through current(). With none alive there is no object to report a violation to, hence the
// abort.
FakeFirmware &alive() {
  FakeFirmware *fw = FakeFirmware::current();
  if (!fw) {
    std::fprintf(stderr, "fake firmware: a protocol was called with no firmware alive\n");
    std::abort();
  }
  return *fw;
}

// --- random numbers --------------------------------------------------------

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *self, UINTN *size, EFI_RNG_ALGORITHM *list) {
  // The caller's size and list are left untouched.
  alive().violation("Rng.GetInfo called");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                              UINT8 *value) {
  FakeFirmware &fw = alive();
  EFI_STATUS status;
  // A true result means that the firmware has chosen the status itself: it is returned as it
  // stands, with nothing recorded, nothing written to value and no finish().
  if (fw.call("Rng.GetRNG", {as_int(self), as_int(algorithm), length, as_int(value)}, &status)) return status;
  Rng &rng = *reinterpret_cast<Rng *>(self);
  // Recorded before the checks, so rejected requests show up too. A null algorithm is kept as an
  // empty string.
  rng.requests.push_back({algorithm ? guid_text(*algorithm) : std::string(), length});
  if (!value) return fw.finish(EFI_INVALID_PARAMETER);
  // A null algorithm asks for the default one, whose status is set apart from the raw one's, so a
  // test can make either fail alone.
  if (!algorithm) status = rng.default_status;
  else if (std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) == 0) status = rng.raw_status;
  else status = EFI_UNSUPPORTED;
  // The counter runs on across calls, which makes the bytes predictable yet different each time:
  // from 5, a request for three bytes gives 5, 6, 7 and the next one starts at 8. A failed request
  // does not advance it.
  if (status == EFI_SUCCESS)
    for (UINTN i = 0; i < length; ++i) value[i] = rng.next_byte++;
  return fw.finish(status);
}

// --- TCG2 -------------------------------------------------------------------

// The members that the front-end never calls.
template <typename F>
struct Tcg2Unexpected;
// Takes the parameter list out of the member's own function pointer type, so each stub matches its
// slot exactly. The primary template has no definition, so a type of another shape does not
// compile.
template <typename... A>
struct Tcg2Unexpected<EFI_STATUS(EFIAPI *)(A...)> {
  static EFI_STATUS EFIAPI call(A...) {
    alive().violation("Tcg2 member other than GetEventLog called");
    return EFI_UNSUPPORTED;
  }
};

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                     BOOLEAN *truncated) {
  FakeFirmware &fw = alive();
  EFI_STATUS status;
  if (fw.call("Tcg2.GetEventLog", {as_int(self), format, as_int(location), as_int(last), as_int(truncated)},
              &status))
    return status;
  Tcg2 &tcg = *reinterpret_cast<Tcg2 *>(self);
  tcg.formats_asked.push_back(format);
  // A format that is neither of the two leaves log null and is refused below, after it has been
  // recorded.
  const Tcg2::Log *log = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &tcg.tcg_1_2
                         : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? &tcg.tcg_2
                                                                     : nullptr;
  if (!log || !location || !last || !truncated) return fw.finish(EFI_INVALID_PARAMETER);
  // On a configured failure the three outputs keep whatever the caller had in them.
  if (log->status == EFI_SUCCESS) {
    *location = log->first;
    *last = log->last;
    *truncated = log->truncated;
  }
  return fw.finish(log->status);
}

// --- Load File 2 ------------------------------------------------------------

EFI_STATUS EFIAPI load_file2(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                             UINTN *size, VOID *buffer) {
  FakeFirmware &fw = alive();
  EFI_STATUS status;
  if (fw.call("LoadFile2.LoadFile", {as_int(self), as_int(path), boot_policy, as_int(size), as_int(buffer)},
              &status))
    return status;
  LoadFile2 &lf = *reinterpret_cast<LoadFile2 *>(self);
  // Kept as a number, before any check, so that refused calls are counted as well.
  lf.file_paths.push_back(as_int(path));
  if (boot_policy) return fw.finish(EFI_UNSUPPORTED);
  if (!path || !size) return fw.finish(EFI_INVALID_PARAMETER);
  const auto file_size = static_cast<UINTN>(lf.file.size());
  // Serves both the size query and a buffer that is too small: for a 100-byte file and *size of
  // 64, *size becomes 100 and nothing is copied.
  if (!buffer || *size < file_size) {
    *size = file_size;
    return fw.finish(lf.query_status);
  }
  // Reached only with a large enough buffer, so a test can let the size query work and the
  // transfer after it fail.
  if (lf.transfer_status != EFI_SUCCESS) {
    *size = lf.size_after_failure;
    return fw.finish(lf.transfer_status);
  }
  // The check above guarantees room for the whole file. A reported_size of zero or more replaces
  // the true count in *size, though all bytes are still copied; a negative one means the true
  // count.
  std::memcpy(buffer, lf.file.data(), lf.file.size());
  *size = lf.reported_size < 0 ? file_size : static_cast<UINTN>(lf.reported_size);
  return fw.finish(EFI_SUCCESS);
}

}  // namespace

// The address of the member is what gets installed and later cast back, so the object must stay in
// place while the protocol is in use.
Rng::Rng(FakeFirmware &fw) : protocol{rng_get_info, rng_get_rng} {
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, &protocol);
}

Tcg2::Tcg2(FakeFirmware &fw) {
  // Every slot but GetEventLog gets a stub, so a stray call is reported instead of jumping through
  // an unset pointer.
  protocol.GetCapability = Tcg2Unexpected<EFI_TCG2_GET_CAPABILITY>::call;
  protocol.GetEventLog = tcg2_get_event_log;
  protocol.HashLogExtendEvent = Tcg2Unexpected<EFI_TCG2_HASH_LOG_EXTEND_EVENT>::call;
  protocol.SubmitCommand = Tcg2Unexpected<EFI_TCG2_SUBMIT_COMMAND>::call;
  protocol.GetActivePcrBanks = Tcg2Unexpected<EFI_TCG2_GET_ACTIVE_PCR_BANKS>::call;
  protocol.SetActivePcrBanks = Tcg2Unexpected<EFI_TCG2_SET_ACTIVE_PCR_BANKS>::call;
  protocol.GetResultOfSetActivePcrBanks =
      Tcg2Unexpected<EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS>::call;
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &protocol);
}

// Needs a live firmware. last_offset counts from the start of the log: a copy at 0x1000 with an
// offset of 0x20 gives a last entry at 0x1020. Status and truncation are reset, so a test that
// wants other values sets them afterwards.
void Tcg2::set_log(uint32_t format, const std::vector<uint8_t> &bytes, uint32_t last_offset) {
  FakeFirmware &fw = alive();
  const uint64_t start = as_int(fw.firmware_copy(bytes.data(), static_cast<uint32_t>(bytes.size())));
  Log &log = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? tcg_1_2 : tcg_2;
  log = Log{EFI_SUCCESS, start, start + last_offset, false};
}

LoadFile2::LoadFile2(FakeFirmware &fw, const std::vector<uint8_t> &path, std::vector<uint8_t> contents)
    : protocol{load_file2}, file(std::move(contents)) {
  // Both protocols go on the same handle, which lets a search by device path lead to the file
  // loader.
  device_path = fw.firmware_copy(path.data(), static_cast<uint32_t>(path.size()));
  handle = fw.new_handle();
  fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path);
  fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}

std::vector<uint8_t> vendor_media_path(const EFI_GUID &guid, const std::vector<uint8_t> &vendor_data) {
  // The node length covers the 4-byte header, the 16-byte GUID and the data, and is stored low
  // byte first: 300 bytes of data make 320, stored as 0x40, 0x01. It has 16 bits, so the total
  // must stay below 65536.
  const size_t node = 4 + sizeof guid + vendor_data.size();
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, static_cast<uint8_t>(node),
                               static_cast<uint8_t>(node >> 8)};
  const auto *g = reinterpret_cast<const uint8_t *>(&guid);
  path.insert(path.end(), g, g + sizeof guid);
  path.insert(path.end(), vendor_data.begin(), vendor_data.end());
  // The end node carries its own length of 4 and stops a walk along the path.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

}  // namespace fake
