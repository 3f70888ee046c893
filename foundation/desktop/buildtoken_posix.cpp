// Linux form of the build token: read from the PT_NOTE segments of an ELF file.
#include "foundation/desktop/buildtoken.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vexaro::desktop {

using common::Error;
using common::Result;

namespace {

// The owner is compared over n_namesz bytes, so a matching note must give a name size of exactly
// 7, the NUL included.
constexpr std::string_view kOwner("Vexaro\0", 7);  // with its terminating NUL, as in the note
constexpr uint32_t kType = 1;
constexpr size_t kTokenSize = 16;
// Far more than the notes of any program; a larger segment is not ours to read.
constexpr uint64_t kNoteLimit = 1 << 16;

struct File {
  int fd = -1;
  // Closes the descriptor on every return path of BuildTokenOf, including early error returns.
  ~File() {
    if (fd >= 0) close(fd);
  }
};

// Reads exactly size bytes at offset; false at the end of the file.
Result<bool> readAt(int fd, uint64_t offset, void* out, size_t size, const std::string& path) {
  auto* p = static_cast<char*>(out);
  // pread may return fewer bytes than asked, so the loop continues until all are read. EINTR is
  // retried. A zero return means the file ended first, which callers report as "not an ELF file".
  while (size > 0) {
    ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(Error::Wrap("read " + path, Error::Errno(errno)));
    if (n == 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // Each byte gives two digits, the high half first: 0xab becomes "ab", so 16 bytes give 32
    // digits.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Our token among the notes of one segment; empty when it is not there.
std::string tokenInNotes(std::string_view notes, uint64_t align) {
  // Rounds a size up to the alignment: a name size of 7 with align 4 pads to 8.
  auto padded = [align](uint64_t n) { return (n + align - 1) / align * align; };
  while (notes.size() >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr h;
    std::memcpy(&h, notes.data(), sizeof h);
    notes.remove_prefix(sizeof h);
    uint64_t name = padded(h.n_namesz), desc = padded(h.n_descsz);
    // Stops on a truncated note. Subtracting instead of adding name + desc avoids overflow, since
    // name is already known to fit.
    if (name > notes.size() || desc > notes.size() - name) break;
    // Only the first note with this type, owner and a 16-byte descriptor counts.
    if (h.n_type == kType && notes.substr(0, h.n_namesz) == kOwner && h.n_descsz == kTokenSize)
      return hex(notes.substr(name, kTokenSize));
    notes.remove_prefix(name + desc);
  }
  return {};
}

}  // namespace

Result<std::string> BuildTokenOf(const std::string& path) {
  File f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return common::Fail(Error::Wrap("open " + path, Error::Errno(errno)));
  auto notElf = [&] { return common::Fail(path + ": not an ELF file"); };

  Elf64_Ehdr eh;
  auto got = readAt(f.fd, 0, &eh, sizeof eh, path);
  if (!got) return std::unexpected(got.error());
  // A file shorter than the header, or one that is not a 64-bit little-endian ELF with standard
  // program header entries, is rejected alike.
  if (!*got || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr))
    return notElf();

  for (uint64_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    got = readAt(f.fd, eh.e_phoff + i * sizeof ph, &ph, sizeof ph, path);
    if (!got) return std::unexpected(got.error());
    if (!*got) return notElf();
    // Oversized note segments are skipped, not treated as errors.
    if (ph.p_type != PT_NOTE || ph.p_filesz > kNoteLimit) continue;
    std::string notes(ph.p_filesz, '\0');
    got = readAt(f.fd, ph.p_offset, notes.data(), notes.size(), path);
    if (!got) return std::unexpected(got.error());
    if (!*got) return notElf();
    // Segments aligned to 8 use 8-byte padding; any other alignment uses 4.
    std::string token = tokenInNotes(notes, ph.p_align == 8 ? 8 : 4);
    if (!token.empty()) return token;
  }
  // A file with no token yields an empty string, not an error.
  return std::string();
}

Result<std::string> OwnBuildToken() { return BuildTokenOf("/proc/self/exe"); }

const Error& ForeignWindowModule() {
  // A single static instance, so callers can match it by identity through Is.
  static const Error e = Error::Sentinel("window module does not belong to this program");
  return e;
}

Result<> CheckWindowModule(const std::string& path) {
  auto theirs = BuildTokenOf(path);
  if (!theirs) return std::unexpected(theirs.error());
  auto own = OwnBuildToken();
  if (!own) return std::unexpected(own.error());
  // A program with no token of its own rejects every module, even one that also has none.
  if (own->empty() || *theirs != *own) return common::Fail(Error::Wrap(path, ForeignWindowModule()));
  return {};
}

}  // namespace vexaro::desktop
