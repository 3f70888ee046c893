#include "foundation/plugin/zip.h"

#include <algorithm>
#include <optional>
#include <fmt/format.h>
#include <libdeflate.h>
#include <zip.h>

#include "core/common/files.h"
#include "foundation/plugin/files.h"

namespace vexaro::plugin {

namespace {

// Unix file types inside the high half of a ZIP entry's external attributes.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;
constexpr uint32_t kTypeLink = 0120000;

constexpr uint16_t kStored = ZIP_CM_STORE;
constexpr uint16_t kDeflated = ZIP_CM_DEFLATE;

common::Error zipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  common::Error out(zip_error_strerror(&e));
  zip_error_fini(&e);
  return out;
}

common::Error zipError(zip_error_t* e) { return common::Error(zip_error_strerror(e)); }

uint16_t le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t le32(std::string_view s, size_t at) { return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16; }

// Where the compressed bytes of entry `index` begin in an archive held in
// memory, from its central directory and local header: libzip does not say,
// and copying 64 MiB out of a buffer that holds them already is a good part
// of a plugin's start. The central record must agree with what libzip listed
// (name, method, compressed size); anything else (ZIP64, bytes before the
// archive, a record out of bounds) gives nothing, and the caller reads
// through libzip instead.
std::optional<uint64_t> localData(std::string_view zip, uint64_t index, std::string_view name, uint16_t method,
                                  uint64_t compressedSize) {
  constexpr size_t kEnd = 22, kCentral = 46, kLocal = 30;
  if (zip.size() < kEnd) return std::nullopt;
  size_t end = std::string_view::npos;
  for (size_t p = zip.size() - kEnd + 1; p-- > 0 && zip.size() - p <= kEnd + 0xFFFF;) {
    if (le32(zip, p) == 0x06054b50 && p + kEnd + le16(zip, p + 20) == zip.size()) {
      end = p;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  uint64_t entries = le16(zip, end + 10), at = le32(zip, end + 16);
  if (entries == 0xFFFF || index >= entries) return std::nullopt;
  for (uint64_t i = 0;; ++i) {
    if (at + kCentral > end || le32(zip, at) != 0x02014b50) return std::nullopt;
    uint64_t n = le16(zip, at + 28), extra = le16(zip, at + 30), comment = le16(zip, at + 32);
    if (at + kCentral + n + extra + comment > end) return std::nullopt;
    if (i < index) {
      at += kCentral + n + extra + comment;
      continue;
    }
    if (le16(zip, at + 10) != method || le32(zip, at + 20) != compressedSize ||
        zip.substr(at + kCentral, n) != name)
      return std::nullopt;
    uint64_t local = le32(zip, at + 42);
    if (local + kLocal > zip.size() || le32(zip, local) != 0x04034b50) return std::nullopt;
    uint64_t data = local + kLocal + le16(zip, local + 26) + le16(zip, local + 28);
    if (data > zip.size() || compressedSize > zip.size() - data) return std::nullopt;
    return data;
  }
}

}  // namespace

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  uint64_t sourceSize = UINT64_MAX;  // bytes of the archive, when known
  std::string_view memory;           // the archive, when it is held in memory
  ~Impl() {
    if (za) zip_discard(za);
  }
};

struct ZipArchive::Reader::Impl {
  zip_file_t* zf = nullptr;
  uint64_t size = 0;  // recorded uncompressed size
  zip_t* za = nullptr;  // the archive, for the entry's compressed bytes
  zip_uint64_t index = 0;
  uint16_t method = 0;
  uint64_t compressedSize = 0;
  uint64_t sourceSize = UINT64_MAX;
  uint32_t crc = 0;  // recorded CRC-32
  std::string_view memory;  // the archive, when it is held in memory
  std::string name;
  ~Impl() {
    if (zf) zip_fclose(zf);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl, std::vector<ZipEntry> entries)
    : impl_(std::move(impl)), entries_(std::move(entries)) {}
ZipArchive::~ZipArchive() = default;
ZipArchive::Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::Reader::~Reader() = default;

common::Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    auto e = zipError(&err);
    zip_error_fini(&err);
    return std::unexpected(e);
  }
  auto impl = std::make_unique<Impl>();
  impl->sourceSize = data.size();
  impl->memory = data;
  impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!impl->za) {
    zip_source_free(src);
    auto e = zipError(&err);
    zip_error_fini(&err);
    return std::unexpected(e);
  }
  zip_error_fini(&err);
  return list(std::move(impl));
}

common::Result<std::unique_ptr<ZipArchive>> ZipArchive::OpenFile(const std::string& path) {
  // Opened here, close-on-exec; libzip owns it from zip_fdopen on.
  auto fd = OpenReadOnly(path);
  if (!fd) return std::unexpected(fd.error());
  int code = 0;
  auto impl = std::make_unique<Impl>();
  impl->za = zip_fdopen(*fd, ZIP_RDONLY, &code);
  if (!impl->za) {
    CloseFile(*fd);
    return std::unexpected(zipError(code));
  }
  return list(std::move(impl));
}

common::Result<std::unique_ptr<ZipArchive>> ZipArchive::list(std::unique_ptr<Impl> impl) {
  zip_int64_t n = zip_get_num_entries(impl->za, 0);
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(impl->za, index, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (!name || zip_stat_index(impl->za, index, ZIP_FL_ENC_RAW, &st) != 0)
      return std::unexpected(zipError(zip_get_error(impl->za)));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(impl->za, index, 0, &opsys, &attributes) != 0)
      return std::unexpected(zipError(zip_get_error(impl->za)));

    ZipEntry e;
    e.name = name;
    e.size = st.size;
    e.method = st.comp_method;
    uint32_t type = opsys == ZIP_OPSYS_UNIX ? (attributes >> 16) & kTypeMask : 0;
    e.folder = (!e.name.empty() && e.name.back() == '/') || type == kTypeDir;
    e.symlink = type == kTypeLink;
    entries.push_back(std::move(e));
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl), std::move(entries)));
}

common::Result<std::unique_ptr<ZipArchive::Reader>> ZipArchive::OpenEntry(size_t i) {
  const auto& e = entries_.at(i);
  if (e.method != kStored && e.method != kDeflated) return std::unexpected(zipError(ZIP_ER_COMPNOTSUPP));
  auto impl = std::make_unique<Reader::Impl>();
  impl->size = e.size;
  impl->za = impl_->za;
  impl->index = i;
  impl->method = e.method;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, i, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zipError(zip_get_error(impl_->za)));
  impl->compressedSize = st.comp_size;
  impl->sourceSize = impl_->sourceSize;
  impl->crc = st.crc;
  impl->memory = impl_->memory;
  impl->name = e.name;
  impl->zf = zip_fopen_index(impl_->za, i, 0);
  if (!impl->zf) return std::unexpected(zipError(zip_get_error(impl_->za)));
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

common::Result<std::string> ZipArchive::Reader::ReadHead(uint64_t n) {
  std::string out(static_cast<size_t>(std::min(n, impl_->size)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    zip_int64_t r = zip_fread(impl_->zf, out.data() + got, out.size() - got);
    if (r < 0) return common::Fail(zip_file_strerror(impl_->zf));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

namespace {

// libdeflate's decompressor, released on every way out.
struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};

}  // namespace

common::Result<std::string> ZipArchive::Reader::inflateWhole(uint64_t limit) {
  // A recorded size past the archive's end lies; nothing is held for it.
  if (impl_->compressedSize > impl_->sourceSize) return std::unexpected(zipError(ZIP_ER_INCONS));
  std::string compressed;
  std::string_view input;
  if (auto at = localData(impl_->memory, impl_->index, impl_->name, impl_->method, impl_->compressedSize)) {
    input = impl_->memory.substr(static_cast<size_t>(*at), static_cast<size_t>(impl_->compressedSize));
  } else {
    zip_file_t* raw = zip_fopen_index(impl_->za, impl_->index, ZIP_FL_COMPRESSED);
    if (!raw) return std::unexpected(zipError(zip_get_error(impl_->za)));
    compressed.resize(static_cast<size_t>(impl_->compressedSize));
    zip_int64_t got = zip_fread(raw, compressed.data(), compressed.size());
    zip_fclose(raw);
    if (got < 0 || static_cast<uint64_t>(got) != compressed.size()) return std::unexpected(zipError(ZIP_ER_READ));
    input = compressed;
  }

  std::string out;
  out.reserve(static_cast<size_t>(impl_->size) + 1);
  common::AdviseHugePages(out.data(), out.capacity());
  Decompressor inflater;
  if (!inflater.d) return std::unexpected(zipError(ZIP_ER_MEMORY));
  size_t produced = 0;
  libdeflate_result rc = LIBDEFLATE_SUCCESS;
  // One byte of room past the recorded size tells an entry that is longer.
  out.resize_and_overwrite(static_cast<size_t>(impl_->size) + 1, [&](char* p, size_t n) {
    rc = libdeflate_deflate_decompress(inflater.d, input.data(), input.size(), p, n, &produced);
    return rc == LIBDEFLATE_SUCCESS ? produced : 0;
  });
  std::string().swap(compressed);
  if (rc == LIBDEFLATE_INSUFFICIENT_SPACE || (rc == LIBDEFLATE_SUCCESS && produced > impl_->size)) {
    if (impl_->size >= limit) return common::Fail(fmt::format("entry exceeds {} bytes", limit));
    return std::unexpected(zipError(ZIP_ER_INCONS));
  }
  if (rc != LIBDEFLATE_SUCCESS) return std::unexpected(zipError(ZIP_ER_COMPRESSED_DATA));
  if (produced != impl_->size) return std::unexpected(zipError(ZIP_ER_INCONS));
  if (libdeflate_crc32(0, out.data(), out.size()) != impl_->crc) return std::unexpected(zipError(ZIP_ER_CRC));
  return out;
}

common::Result<std::string> ZipArchive::Reader::ReadAll(uint64_t limit, uint64_t keep) {
  // Kept whole and deflated: in one go, several times faster than a stream.
  if (impl_->method == kDeflated && keep >= impl_->size && impl_->size <= limit &&
      impl_->sourceSize != UINT64_MAX)
    return inflateWhole(limit);
  std::string out;
  // The recorded size is only a hint, bounded by limit: a lying header costs
  // at most what the limit allows anyway.
  out.reserve(static_cast<size_t>(std::min({impl_->size, limit, keep}) + 1));
  common::AdviseHugePages(out.data(), out.capacity());
  uint64_t total = 0;
  char buf[64 * 1024];
  // libzip checks CRC-32 only when a read reaches the end, so keep reading
  // until it reports the end; one byte past limit is enough to know the entry
  // is too long. The recorded size is compared here: libzip measures an
  // inflated entry against its own output.
  while (true) {
    uint64_t room = limit + 1 - total;
    zip_int64_t n = zip_fread(impl_->zf, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0) return common::Fail(zip_file_strerror(impl_->zf));
    if (n == 0) {
      if (total != impl_->size) return std::unexpected(zipError(ZIP_ER_INCONS));
      return out;
    }
    if (out.size() < keep) out.append(buf, static_cast<size_t>(std::min<uint64_t>(uint64_t(n), keep - out.size())));
    total += static_cast<uint64_t>(n);
    if (total > limit) return common::Fail(fmt::format("entry exceeds {} bytes", limit));
  }
}

}  // namespace vexaro::plugin
