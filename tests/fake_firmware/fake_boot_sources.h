// Protocols through which the fake firmware hands data to the front-end: a
// random number generator, a TPM 2.0 interface with its event log, and a
// Load File 2 device on a vendor media device path.
//
// Each object carries the UEFI interface as its first member and installs it
// on a new handle of the given firmware when it is made. The members log
// their calls through the firmware's call log, so that fail_call and
// fail_service reach them too:
//   "Rng.GetRNG"          (this, algorithm pointer, length, buffer)
//   "Tcg2.GetEventLog"    (this, format, location place, last entry place,
//                          truncation place)
//   "LoadFile2.LoadFile"  (this, file path, boot policy, size place, buffer)
// The other members of each interface record a violation when called.
// The objects must outlive the calls into them (keep them beside the
// firmware in the test); they live in ordinary test memory, and what they
// hand out by address (event logs) in the firmware's own memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi/efi.h"

namespace fake {

// EFI_RNG_PROTOCOL. GetRNG fills the buffer with consecutive byte values
// from `next_byte` on (so two draws differ) and answers by the algorithm
// asked for: raw_status for EFI_RNG_ALGORITHM_RAW, default_status for none
// (the driver's default), EFI_UNSUPPORTED for any other. A failing answer
// writes nothing.
struct Rng {
  EFI_RNG_PROTOCOL protocol;  // first: the interface handed out
  EFI_STATUS raw_status = EFI_SUCCESS;
  EFI_STATUS default_status = EFI_SUCCESS;
  uint8_t next_byte = 1;
  // Each request: the algorithm's GUID text ("" for none) and the length.
  struct Request {
    std::string algorithm;
    uint32_t length;
  };
  std::vector<Request> requests;
  EFI_HANDLE handle = nullptr;

  explicit Rng(FakeFirmware &fw);
  Rng(const Rng &) = delete;
  Rng &operator=(const Rng &) = delete;
};

// EFI_TCG2_PROTOCOL. GetEventLog answers each format with what the test set
// for it: a status and, on success, the two addresses and the truncation
// flag. A format other than the two known ones gets EFI_INVALID_PARAMETER.
// A failing answer writes nothing.
struct Tcg2 {
  EFI_TCG2_PROTOCOL protocol;  // first: the interface handed out
  struct Log {
    EFI_STATUS status = EFI_UNSUPPORTED;
    uint64_t first = 0;  // address of the first event
    uint64_t last = 0;   // address of the last event
    bool truncated = false;
  };
  Log tcg_1_2;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
  Log tcg_2;    // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  std::vector<uint32_t> formats_asked;
  EFI_HANDLE handle = nullptr;

  explicit Tcg2(FakeFirmware &fw);
  Tcg2(const Tcg2 &) = delete;
  Tcg2 &operator=(const Tcg2 &) = delete;

  // Places the log bytes in firmware memory and answers `format` with them:
  // first = their start, last = their start + last_offset.
  void set_log(uint32_t format, const std::vector<uint8_t> &bytes, uint32_t last_offset);
};

// EFI_LOAD_FILE2_PROTOCOL on a handle whose device path is `device_path`
// (the bytes of the nodes and the end node). LoadFile with BootPolicy TRUE
// answers EFI_UNSUPPORTED, without a file path or size place
// EFI_INVALID_PARAMETER. Without a buffer, or with a size below the file's,
// it stores the file's size and answers query_status (normally
// EFI_BUFFER_TOO_SMALL; when the test sets EFI_SUCCESS, a buffer-less query
// "succeeds" with the size stored). With room it copies the file, stores
// reported_size (the file's size when not set) and answers transfer_status;
// a failed transfer copies nothing and stores size_after_failure.
struct LoadFile2 {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first: the interface handed out
  std::vector<uint8_t> file;
  EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS transfer_status = EFI_SUCCESS;
  int64_t reported_size = -1;
  uint32_t size_after_failure = 0;
  std::vector<uint64_t> file_paths;  // the FilePath argument of each call
  EFI_HANDLE handle = nullptr;
  void *device_path = nullptr;  // the handle's path, in firmware memory

  LoadFile2(FakeFirmware &fw, const std::vector<uint8_t> &device_path, std::vector<uint8_t> file);
  LoadFile2(const LoadFile2 &) = delete;
  LoadFile2 &operator=(const LoadFile2 &) = delete;
};

// The bytes of a device path of one vendor media node with `guid` (and
// `vendor_data` after it) followed by the end node.
std::vector<uint8_t> vendor_media_path(const EFI_GUID &guid, const std::vector<uint8_t> &vendor_data = {});

}  // namespace fake
