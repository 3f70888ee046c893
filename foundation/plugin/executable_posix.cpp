/*
 * Decides whether the opening bytes of a plugin executable describe something this host can start.
 * CheckExecutable accepts the "MZ" form at once, then checks the ELF header and hands it to
 * interpreterOf, which walks the program headers looking for a PT_INTERP entry. Both read through
 * readAt, which copies only bytes that lie within head.
 */
#include "foundation/plugin/executable.h"

#include <elf.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace vexaro::plugin {

namespace {

constexpr const char* kWindowsRequired = "Windows plugin executable required";

template <class T>
bool readAt(std::string_view data, uint64_t offset, T& out) {
  // Comparing offset first keeps the subtraction from wrapping: with 64 bytes and offset 70 it
  // returns false before subtracting.
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, data.data() + offset, sizeof(T));
  return true;
}

// The interpreter a dynamic executable names, "" for a static one; nullopt
// when the headers within head do not hold together.
std::optional<std::string> interpreterOf(std::string_view head, const Elf64_Ehdr& eh) {
  // Any other entry size would make the stride below wrong.
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!readAt(head, eh.e_phoff + uint64_t(i) * sizeof ph, ph)) return std::nullopt;
    if (ph.p_type != PT_INTERP) continue;
    // Same wrap-free bounds test; a zero-length name is refused.
    if (ph.p_offset > head.size() || ph.p_filesz == 0 || head.size() - ph.p_offset < ph.p_filesz)
      return std::nullopt;
    std::string_view name = head.substr(ph.p_offset, ph.p_filesz);
    // The name must end in NUL within its segment and hold no other NUL.
    if (name.back() != '\0') return std::nullopt;
    name.remove_suffix(1);
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(name);
  }
  // No PT_INTERP entry: a static executable.
  return std::string();
}

}  // namespace

common::Result<> CheckExecutable(std::string_view head) {
  if (head.starts_with("MZ")) return {};
  if (!head.starts_with(ELFMAG)) return common::Fail(kWindowsRequired);
  Elf64_Ehdr eh;
  if (!readAt(head, 0, eh) || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != EM_X86_64 || (eh.e_type != ET_EXEC && eh.e_type != ET_DYN))
    return common::Fail("plugin executable is built for another machine");
  auto interpreter = interpreterOf(head, eh);
  // Headers that run past head get the same message as a non-ELF file.
  if (!interpreter) return common::Fail(kWindowsRequired);
  // A relative name fails just like a missing one.
  if (!interpreter->empty() && (interpreter->front() != '/' || ::access(interpreter->c_str(), X_OK) != 0))
    return common::Fail(fmt::format("plugin executable needs {}, which this system lacks", *interpreter));
  return {};
}

}  // namespace vexaro::plugin
