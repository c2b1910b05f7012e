// The fake firmware's simple file system.
#include "tests/fake_firmware/fake_file_system.h"

#include <cstddef>
#include <cstring>

namespace fake {

// A volume (the root directory) or an opened file. The protocol comes first,
// so that a member call finds its handle from This.
struct FakeFileSystem::Handle {
  EFI_FILE_PROTOCOL proto;
  FakeFileSystem *owner;
  // Points at the entry in files_, so replacing a file under the same name changes what an open
  // handle reads.
  const File *file;  // null for the root directory
  uint64_t position;
  // Cleared by Close while the record itself stays, so that a later call through the stale pointer
  // can be recognised and reported.
  bool open;
};

struct Access {
  static FakeFileSystem::Handle *handle_of(EFI_FILE_PROTOCOL *proto) {
    return reinterpret_cast<FakeFileSystem::Handle *>(proto);
  }

  // Each handle is a separate heap object, so the pointer handed out stays valid while handles_
  // grows. The file members not set here remain null.
  static FakeFileSystem::Handle *new_handle(FakeFileSystem &fs, const FakeFileSystem::File *file) {
    auto h = std::make_unique<FakeFileSystem::Handle>();
    std::memset(&h->proto, 0, sizeof h->proto);
    h->proto.Open = open;
    h->proto.Close = close;
    h->proto.Read = read;
    h->proto.GetInfo = get_info;
    h->owner = &fs;
    h->file = file;
    h->position = 0;
    h->open = true;
    fs.handles_.push_back(std::move(h));
    return fs.handles_.back().get();
  }

  // Logs the call; true when an injected failure or misuse ends it (*status).
  static bool begin(FakeFileSystem::Handle *h, const char *service, std::vector<uint64_t> args,
                    EFI_STATUS *status) {
    FakeFirmware &fw = h->owner->fw_;
    // An injected status wins over the check for a closed handle, so such a call records no
    // violation.
    if (fw.call(service, std::move(args), status)) return true;
    if (!h->open) {
      fw.violation(std::string(service) + " on a closed file handle");
      *status = fw.finish(EFI_INVALID_PARAMETER);
      return true;
    }
    return false;
  }

  // Each call makes a new root handle, which has to be closed separately; a null file marks it as
  // the root.
  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *proto, EFI_FILE_PROTOCOL **root) {
    auto *block = reinterpret_cast<FakeFileSystem::ProtocolBlock *>(proto);
    FakeFileSystem &fs = *block->owner;
    EFI_STATUS status;
    if (fs.fw_.call("OpenVolume", {reinterpret_cast<uintptr_t>(root)}, &status)) return status;
    if (!root) return fs.fw_.finish(EFI_INVALID_PARAMETER);
    *root = &new_handle(fs, nullptr)->proto;
    return fs.fw_.finish(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                                UINT64 attributes) {
    FakeFileSystem::Handle *h = handle_of(self);
    FakeFileSystem &fs = *h->owner;
    std::u16string text;
    if (name) text = name;
    fs.opened_names_.push_back(text);
    EFI_STATUS status;
    if (begin(h, "File.Open", {reinterpret_cast<uintptr_t>(name), mode, attributes}, &status)) return status;
    if (!out || !name || h->file) return fs.fw_.finish(EFI_INVALID_PARAMETER);
    if (mode != EFI_FILE_MODE_READ) return fs.fw_.finish(EFI_WRITE_PROTECTED);
    // Attributes belong to a file being created; a read-only open that
    // names any is refused, as real firmware may.
    if (attributes != 0) return fs.fw_.finish(EFI_INVALID_PARAMETER);
    auto it = fs.files_.find(text);
    if (it == fs.files_.end()) return fs.fw_.finish(EFI_NOT_FOUND);
    *out = &new_handle(fs, &it->second)->proto;
    return fs.fw_.finish(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self) {
    FakeFileSystem::Handle *h = handle_of(self);
    EFI_STATUS status;
    // The logged argument tells the two kinds of handle apart: 1 for the root, 0 for a file.
    if (begin(h, "File.Close", {h->file == nullptr ? 1u : 0u}, &status)) return status;
    h->open = false;  // Close closes even when a failure is injected after it
    return h->owner->fw_.finish(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
    FakeFileSystem::Handle *h = handle_of(self);
    FakeFirmware &fw = h->owner->fw_;
    EFI_STATUS status;
    if (begin(h, "File.Read", {size ? *size : 0, reinterpret_cast<uintptr_t>(buffer)}, &status)) return status;
    if (!size || !h->file) return fw.finish(EFI_INVALID_PARAMETER);
    const std::vector<uint8_t> &bytes = h->file->bytes;
    uint64_t n = *size;
    // Comparing first keeps the unsigned subtraction from wrapping. At the end of the file nothing
    // is left, and the read succeeds with a count of 0.
    const uint64_t left = h->position < bytes.size() ? bytes.size() - h->position : 0;
    if (n > left) n = left;
    // A read_chunk of 0 means no limit. With 4, reads of 8 bytes from a 10-byte file deliver 4, 4,
    // 2 and then 0.
    if (h->owner->read_chunk && n > h->owner->read_chunk) n = h->owner->read_chunk;
    // A missing buffer matters only when there are bytes to copy.
    if (n && !buffer) return fw.finish(EFI_INVALID_PARAMETER);
    if (n) std::memcpy(buffer, bytes.data() + h->position, n);
    // The position moves by what was really copied, while the reported count also includes
    // read_excess, so a test can make a read claim more than it delivered.
    h->position += n;
    *size = static_cast<UINTN>(n + h->owner->read_excess);
    return fw.finish(EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer) {
    FakeFileSystem::Handle *h = handle_of(self);
    FakeFirmware &fw = h->owner->fw_;
    EFI_STATUS status;
    if (begin(h, "File.GetInfo", {size ? *size : 0, reinterpret_cast<uintptr_t>(buffer)}, &status)) return status;
    if (!type || !size || std::memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0) return fw.finish(EFI_UNSUPPORTED);
    // The entry does not know its own name, so it is found by comparing addresses. The root
    // matches none and keeps an empty name.
    std::u16string name;
    for (const auto &[n, f] : h->owner->files_)
      if (&f == h->file) name = n;
    // The name follows the structure with its terminator: five characters add (5 + 1) * 2 = 12
    // bytes. A size that is too small is replaced by the needed one, so the caller can allocate
    // and ask again.
    const uint64_t needed = sizeof(EFI_FILE_INFO) + (name.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = static_cast<UINTN>(needed);
      return fw.finish(EFI_BUFFER_TOO_SMALL);
    }
    EFI_FILE_INFO info{};
    info.Size = needed;
    // FileSize is what the test chose to report and may differ from the bytes that Read delivers.
    info.FileSize = h->file ? h->file->reported_size : 0;
    // Rounds the real byte count up to whole 512-byte blocks: 513 gives 1024, and 0 stays 0.
    info.PhysicalSize = h->file ? (h->file->bytes.size() + 511) / 512 * 512 : 0;
    info.Attribute = h->file ? 0 : 0x10;  // EFI_FILE_DIRECTORY for the root
    std::memcpy(buffer, &info, sizeof info);
    std::memcpy(static_cast<uint8_t *>(buffer) + sizeof info, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = static_cast<UINTN>(needed);
    return fw.finish(EFI_SUCCESS);
  }
};

// The block keeps a pointer back to this object for OpenVolume, so the object must not move once
// it is built.
FakeFileSystem::FakeFileSystem(FakeFirmware &fw) : fw_(fw) {
  std::memset(&protocol_.proto, 0, sizeof protocol_.proto);
  protocol_.proto.OpenVolume = Access::open_volume;
  protocol_.owner = this;
}

// Defined here because destroying the handles needs the complete Handle type.
FakeFileSystem::~FakeFileSystem() = default;

// Installs the address of a member, so this object must outlive the use of the protocol.
void FakeFileSystem::install(EFI_HANDLE handle) {
  fw_.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_.proto);
}

void FakeFileSystem::add_file(const std::u16string &name, std::vector<uint8_t> bytes,
                              std::optional<uint64_t> reported_size) {
  // The size must be taken before the bytes are moved away below. Three bytes with a reported size
  // of 100 give a FileSize of 100, yet reads end after three. An existing name is replaced.
  const uint64_t size = reported_size ? *reported_size : bytes.size();
  files_[name] = File{std::move(bytes), size};
}

// Root handles count as well, so 0 means that the volume and the files were all closed.
size_t FakeFileSystem::open_handles() const {
  size_t n = 0;
  for (const auto &h : handles_) n += h->open;
  return n;
}

}  // namespace fake
