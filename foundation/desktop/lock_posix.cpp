// Linux form of the single-instance lock: flock on a lock file whose name is
// the designed mutex name, in the user's runtime folder.
#include "foundation/desktop/lock.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/common/files.h"
#include "core/common/json.h"
#include "core/common/text.h"
#include "core/modules/configfile/configfile.h"

namespace vexaro::desktop {

using common::Error;
using common::Result;

namespace {

constexpr std::string_view kLocalPrefix = "http://127.0.0.1:";
// Size limit handed to common::ReadFile when the endpoint file is read.
constexpr size_t kEndpointLimit = 65536;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the volume name at the front: "C:" or "\\host\share".
size_t volumeNameLength(std::string_view p) {
  if (p.size() < 2) return 0;
  char c = p[0];
  // A drive letter: "C:x" gives 2.
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  size_t n = p.size();
  // A UNC path needs two leading separators, a host not starting with a separator or dot, and at
  // least five bytes. For example, "\\host\share\dir" gives 12, the length of "\\host\share".
  if (n >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) && p[2] != '.') {
    for (size_t i = 3; i < n - 1; ++i) {
      if (!isSeparator(p[i])) continue;
      ++i;
      // An empty share name, or one starting with a dot, gives no volume name.
      if (isSeparator(p[i]) || p[i] == '.') break;
      while (i < n && !isSeparator(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

std::string toBackslashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Lexical cleaning with Windows rules (both separators, backslashes out).
std::string cleanWindowsPath(std::string_view original) {
  // Splits off the volume name, then walks the rest once. Runs of separators and "." elements are
  // skipped, ".." removes the last written element, and dotdot marks how far back ".." may remove.
  size_t volLen = volumeNameLength(original);
  std::string_view vol = original.substr(0, volLen);
  std::string_view path = original.substr(volLen);
  // Only a volume name: a UNC share comes back as it is, in backslashes, and a drive gets ".", so
  // "C:" gives "C:.".
  if (path.empty()) {
    if (volLen > 1 && isSeparator(original[0]) && isSeparator(original[1])) return toBackslashes(std::string(original));
    return std::string(original) + ".";
  }
  bool rooted = isSeparator(path[0]);
  size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    // In a rooted path, dotdot = 1 keeps ".." from removing the root backslash, so "/.." gives
    // "\".
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Example: with out "a\b" and dotdot 0, w walks back to 1 and out becomes "a"; with out
        // "a", it becomes empty.
        size_t w = out.size() - 1;  // drop the last element and the separator before it
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Puts a separator before every element but the first; in a rooted path the first element
      // follows the root backslash directly.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSeparator(path[r]); ++r) out.push_back(path[r]);
    }
  }
  // Every element cancelled out, as in "a/..", which gives ".".
  if (out.empty()) out = ".";
  return toBackslashes(std::string(vol)) + out;
}

// Encodes one code point as one to four UTF-8 bytes, chosen by its size: U+00C4 gives C3 84.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Every letter to its Unicode lower case (glibc's C.UTF-8 tables).
std::string lowerUnicode(std::string_view s) {
  // If the C.UTF-8 locale cannot be made, only ASCII letters are lowered and other characters pass
  // unchanged.
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, size, valid] = common::DecodeRune(s, i);
    i += size;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    appendUtf8(out, c);
  }
  if (loc != static_cast<locale_t>(0)) freelocale(loc);
  return out;
}

// The endpoint file lives in the state directory, named after the role: "base" gives
// "base-endpoint.json".
std::string endpointPath(const std::string& stateDir, std::string_view role) {
  return (std::filesystem::path(stateDir) / (std::string(role) + "-endpoint.json")).string();
}

// $XDG_RUNTIME_DIR, else /tmp/vexaro-<uid>, which must be ours.
Result<std::string> lockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset.
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime);
  uid_t uid = geteuid();
  std::string dir = "/tmp/vexaro-" + std::to_string(uid);
  // EEXIST is accepted because the folder may remain from an earlier run; lstat then checks what
  // is actually there.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::Fail(Error::Wrap("create " + dir, Error::Errno(errno)));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return common::Fail(Error::Wrap("create " + dir, Error::Errno(errno)));
  // lstat does not follow links, so a symlink, a plain file or another user's folder at this name
  // is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return common::Fail(dir + " is not a folder owned by the current user");
  return dir;
}

std::optional<Endpoint> readEndpoint(const std::string& path) {
  auto data = common::ReadFile(path, kEndpointLimit);
  // A file that cannot be read gives nothing, the same as one that does not parse.
  if (!data) return std::nullopt;
  return parseEndpoint(*data);
}

// A header value that the request could not carry as it stands.
bool unsafeHeaderValue(std::string_view v) {
  // CR, LF or NUL would split or cut the header line built from the value, so such a token or URL
  // stops the request.
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

// Reports the whole body as taken, so curl carries on and writes nothing to standard output.
size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// POST <url>/api/local/show, at most 3 s in all; every outcome is ignored.
void sendShow(const Endpoint& e) {
  if (unsafeHeaderValue(e.Token) || unsafeHeaderValue(e.URL)) return;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return;
  std::string url = e.URL + "/api/local/show";
  std::string header = "X-Vexaro-Token: " + e.Token;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  headers.reset(curl_slist_append(nullptr, header.c_str()));
  // An empty "Expect:" stops curl from adding its own Expect header. release hands the list to
  // curl_slist_append, which returns the new head.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only plain http is allowed, and every proxy setting is bypassed, so the request goes straight
  // to the URL's host.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // The limit covers the whole transfer, so a hung instance delays a second start by at most 3 s.
  // NOSIGNAL keeps curl from using signals for the timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
  // The result is ignored: the caller fails with AlreadyRunning either way.
  curl_easy_perform(h);
}

}  // namespace

std::optional<Endpoint> parseEndpoint(std::string_view data) {
  auto raw = common::JsonParse(data);
  if (!raw) return std::nullopt;
  Endpoint e;
  // As the tests show, keys in any letter case match and other members are skipped.
  const common::JsonField fields[] = {common::FieldString("url", e.URL), common::FieldString("token", e.Token)};
  if (!common::JsonDecodeObject(*raw, fields)) return std::nullopt;
  return e;
}

const Error& AlreadyRunning() {
  // Callers recognise this error by identity through Is, so the same static instance is returned
  // each time.
  static const Error e = Error::Sentinel("already running");
  return e;
}

std::string MutexName(std::string_view stateDir, std::string_view role) {
  // The path is cleaned and lower-cased so that every spelling of one folder gives one name. The
  // role is appended after lowering and keeps its case.
  std::string key = lowerUnicode(cleanWindowsPath(stateDir));
  key += role;
  common::Digest d = common::Sha256(key);
  // Only the first 16 digest bytes are kept, which gives 32 hex digits.
  return "Vexaro-" + common::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

Result<Lock> Acquire(const std::string& stateDir, std::string_view role) {
  auto folder = lockFolder();
  if (!folder) return common::Fail(folder.error());
  // The lock file sits in the lock folder, not the state directory, so its name must carry the
  // state directory's identity.
  std::string file = *folder + "/" + MutexName(stateDir, role) + ".lock";
  // Nothing shown here removes this file, not even Close; only the flock on it marks the holder.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::FailErrno(errno);
  // Non-blocking, so a held lock fails at once with EWOULDBLOCK instead of waiting. The lock
  // belongs to the descriptor, so it also ends when the process dies.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    // Any other failure is reported as it stands; only a held lock leads to the show request.
    if (err != EWOULDBLOCK) return common::FailErrno(err);
    auto e = readEndpoint(endpointPath(stateDir, role));
    // A missing or non-local endpoint still gives AlreadyRunning, just without the request.
    if (e && e->URL.starts_with(kLocalPrefix)) sendShow(*e);
    return common::Fail(AlreadyRunning());
  }
  return Lock(fd, endpointPath(stateDir, role));
}

// The moved-from lock is left with fd -1, so its destructor and Close release nothing.
Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Releases whatever this lock held before taking over the other's.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Lock::~Lock() { Close(); }

Result<> Lock::Publish(std::string_view url, std::string_view token) {
  common::JsonWriter w;
  w.BeginObject().Key("url").String(url).Key("token").String(token).EndObject();
  // Mode 0600 leaves the token readable by its owner only.
  return configfile::Write(path_, w.str(), 0600);
}

void Lock::Close() {
  if (fd_ < 0) return;
  // The endpoint file goes before the descriptor, so it no longer names this instance once the
  // lock can be taken again.
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace vexaro::desktop
