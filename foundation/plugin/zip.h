// Reading a ZIP archive held in memory (libzip underneath).
//
// Only stored and deflated entries can be opened; every other method is the
// reader's error. Entries are listed in central-directory order with what is
// known before reading them: the raw name, the recorded uncompressed size,
// the method and whether the external attributes mark a folder or a symbolic
// link. Reading an entry runs to its end so that the reader checks CRC-32 and
// size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace vexaro::plugin {

struct ZipEntry {
  std::string name;   // as stored, no character-set conversion
  uint64_t size = 0;  // recorded uncompressed size
  uint16_t method = 0;
  bool folder = false;   // name ends with "/" or the Unix mode is a directory
  bool symlink = false;  // the Unix mode is a symbolic link
};

class ZipArchive {
 public:
  // data must outlive the archive; it is not copied. Errors are libzip's.
  static common::Result<std::unique_ptr<ZipArchive>> Open(std::string_view data);
  // The archive in a file, read as entries are: only what is asked for is
  // read. Errors: "open %s: %w", libzip's.
  static common::Result<std::unique_ptr<ZipArchive>> OpenFile(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::vector<ZipEntry>& Entries() const { return entries_; }

  class Reader;
  // Opens entry i; "Compression method not supported" for anything but
  // stored and deflated, else libzip's error.
  common::Result<std::unique_ptr<Reader>> OpenEntry(size_t i);

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl, std::vector<ZipEntry> entries);
  static common::Result<std::unique_ptr<ZipArchive>> list(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<ZipEntry> entries_;
};

class ZipArchive::Reader {
 public:
  ~Reader();
  // Reads the entry to its end, checking CRC-32 ("CRC error") and the
  // recorded size ("Zip archive inconsistent"). Holds at most limit + 1
  // bytes: a longer entry fails with "entry exceeds %d bytes" without being
  // read further. Only the first `keep` bytes are returned; the rest is
  // checked and dropped, so a caller that needs no content holds none.
  common::Result<std::string> ReadAll(uint64_t limit, uint64_t keep = UINT64_MAX);
  // The first n bytes of the entry (fewer when it is shorter), nothing past
  // them inflated: no CRC-32 check, so only for an archive whose digest is
  // known to be right.
  common::Result<std::string> ReadHead(uint64_t n);

 private:
  friend class ZipArchive;
  struct Impl;
  common::Result<std::string> inflateWhole(uint64_t limit);
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexaro::plugin
