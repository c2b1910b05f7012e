// A simple file system for the fake firmware: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
// with a root directory of named files, their Open, GetInfo, Read and Close.
//
//   fake::FakeFileSystem files(fw);               // lives as long as the test needs it
//   files.install(fw.loaded_image()->DeviceHandle) // or any handle
//   files.add_file(u"dtb\\board.dtb", bytes);
//
// Every member call goes through FakeFirmware::call() (services "OpenVolume",
// "File.Open", "File.GetInfo", "File.Read", "File.Close"), so it is logged and
// can be failed like any service; File.Close has one argument, 1 when it
// closes the volume (the root directory) and 0 for a file. Names match
// exactly (case and separators as given). Open accepts only
// EFI_FILE_MODE_READ (EFI_WRITE_PROTECTED otherwise) with attributes 0
// (EFI_INVALID_PARAMETER otherwise). Read delivers at most read_chunk
// bytes per call (0: all that is asked), and 0 bytes at the end of the file;
// it reports read_excess bytes more than it delivered (0: the truth). A file
// may report a FileSize other than its bytes (reported_size), to show
// readers that trust it.
// Calls on a closed handle, a second Close and a volume or file left open
// (open_handles()) show misuse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

class FakeFileSystem {
 public:
  explicit FakeFileSystem(FakeFirmware &fw);
  ~FakeFileSystem();
  FakeFileSystem(const FakeFileSystem &) = delete;
  FakeFileSystem &operator=(const FakeFileSystem &) = delete;

  void install(EFI_HANDLE handle);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &protocol_.proto; }

  void add_file(const std::u16string &name, std::vector<uint8_t> bytes,
                std::optional<uint64_t> reported_size = std::nullopt);
  uint32_t read_chunk = 0;
  uint32_t read_excess = 0;

  // The names passed to File.Open, in order, found or not.
  const std::vector<std::u16string> &opened_names() const { return opened_names_; }
  // Volumes and files opened and not closed yet.
  size_t open_handles() const;

  struct File {
    std::vector<uint8_t> bytes;
    uint64_t reported_size;
  };
  struct Handle;

 private:
  friend struct Access;
  struct ProtocolBlock {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
    FakeFileSystem *owner;
  };
  FakeFirmware &fw_;
  ProtocolBlock protocol_;
  std::map<std::u16string, File> files_;
  std::vector<std::u16string> opened_names_;
  std::vector<std::unique_ptr<Handle>> handles_;
};

}  // namespace fake
