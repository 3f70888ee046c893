// Linux form of the confinement: Landlock rules, a seccomp filter on socket
// families, no_new_privs and no capabilities.
#include "foundation/plugin/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/securebits.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>

extern char** environ;

namespace vexaro::plugin {

namespace {

// The Landlock ABI, spelt out here: the system's headers may be older than
// the kernel it runs on.
struct RulesetAttr {
  uint64_t fs;
  uint64_t net;
  uint64_t scoped;
};
struct PathBeneath {
  uint64_t allowed;
  int32_t parentFd;
} __attribute__((packed));

constexpr uint32_t kCreateVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1u << 0, kWriteFile = 1u << 1, kReadFile = 1u << 2, kReadDir = 1u << 3,
                   kMakeSym = 1u << 12, kRefer = 1u << 13, kTruncate = 1u << 14, kIoctlDev = 1u << 15;
// What a rule on something other than a folder may grant.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr uint64_t kNetBindTCP = 1u << 0, kNetConnectTCP = 1u << 1;
constexpr uint64_t kScopeAbstractUnix = 1u << 0, kScopeSignal = 1u << 1;

constexpr uint64_t kReadOnly = kReadFile | kReadDir | kExecute;

// System programs and information: the floor of every plugin.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                          "/etc", "/opt", "/proc", "/sys",  "/run"};
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

uint64_t fsRightsOf(int abi) {
  uint64_t rights = (kMakeSym << 1) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

common::Error systemError(std::string_view what, int err) { return common::Error::Wrap(what, common::Error::Errno(err)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A Landlock ruleset being filled.
class Rules {
 public:
  Rules(int fd, uint64_t handled) : fd_(fd), handled_(handled) {}

  // A rule on what fd refers to; a folder gets rights, anything else only
  // the file rights among them.
  common::Result<> add(int fd, uint64_t rights) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(systemError("stat", errno));
    if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
    PathBeneath rule{rights & handled_, fd};
    if (rule.allowed == 0) return {};
    if (::syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &rule, 0) != 0)
      return std::unexpected(systemError("landlock rule", errno));
    return {};
  }

  // A rule on path; a path that is not there (or not reachable) grants nothing.
  void addIfPresent(const std::string& path, uint64_t rights) {
    Fd f{::open(path.c_str(), O_PATH | O_CLOEXEC)};
    if (f.fd >= 0) (void)add(f.fd, rights);
  }

  common::Result<> addRequired(const std::string& path, uint64_t rights) {
    Fd f{::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(systemError("open " + path, errno));
    return add(f.fd, rights);
  }

  // Everything but protect: a rule on every entry beside each folder on the
  // way from the root down to it. Links are taken as themselves, never
  // followed, so that none leads back into protect. The folders on the way
  // get no rule of their own: a rule on one would cover protect too.
  common::Result<> addAllBut(const std::string& protect, uint64_t rights) {
    std::string at = "/";
    size_t pos = 1;
    while (pos < protect.size()) {
      size_t end = protect.find('/', pos);
      if (end == std::string::npos) end = protect.size();
      std::string next = protect.substr(pos, end - pos);
      pos = end + 1;
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(at.c_str()), ::closedir);
      if (!dir) return std::unexpected(systemError("open " + at, errno));
      while (struct dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == next) continue;
        Fd f{::openat(::dirfd(dir.get()), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (f.fd >= 0) (void)add(f.fd, rights);
      }
      at = at == "/" ? "/" + next : at + "/" + next;
    }
    return {};
  }

 private:
  int fd_;
  uint64_t handled_;
};

// The socket families a plugin may open: netlink (system information) for
// all, UNIX sockets with the display, IP with the user's rights. io_uring
// could open sockets past this filter, so it is not offered.
common::Result<std::vector<uint64_t>> socketFilter(const Grant& g) {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!ctx) return common::Fail("seccomp: cannot make a filter");
  auto check = [](int rc) -> common::Result<> {
    if (rc < 0) return std::unexpected(systemError("seccomp", -rc));
    return {};
  };
  for (int family = 0; family < 64; ++family) {
    bool allowed = family == AF_NETLINK || (g.display && family == AF_UNIX) ||
                   (g.userFiles && (family == AF_INET || family == AF_INET6));
    if (allowed) continue;
    // The kernel reads the family as an int: compare the low 32 bits only,
    // so that junk in the upper half cannot slip past.
    if (auto r = check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                        SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(family))));
        !r)
      return std::unexpected(r.error());
  }
  for (int nr : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    if (auto r = check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0)); !r)
      return std::unexpected(r.error());

  Fd mem{::memfd_create("vexaro-filter", MFD_CLOEXEC)};
  if (mem.fd < 0) return std::unexpected(systemError("memfd", errno));
  if (auto r = check(seccomp_export_bpf(ctx.get(), mem.fd)); !r) return std::unexpected(r.error());
  off_t size = ::lseek(mem.fd, 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) return common::Fail("seccomp: unexpected filter size");
  std::vector<uint64_t> program(static_cast<size_t>(size) / sizeof(sock_filter));
  static_assert(sizeof(sock_filter) == sizeof(uint64_t));
  if (::pread(mem.fd, program.data(), static_cast<size_t>(size), 0) != size)
    return std::unexpected(systemError("seccomp", errno ? errno : EIO));
  return program;
}

// Capabilities, if the base has any (run as root): gone from the bounding
// set, and with the securebits set an exec does not give root's back.
// Without capabilities the first two are refused, which changes nothing.
int dropCapabilities() noexcept {
  for (int cap = 0; cap < 64; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                 SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
          0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, none) == 0 ? 0 : errno;
}

}  // namespace

Kernel Kernel::Probe() {
  Kernel k;
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateVersion);
  k.landlock = abi > 0 ? static_cast<int>(abi) : 0;
  uint32_t action = SECCOMP_RET_ERRNO;
  k.seccomp = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  return k;
}

std::vector<std::string> HostEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

common::Result<Sandbox> Sandbox::Prepare(const Confinement& c) {
  Sandbox box;
  if (c.kernel.seccomp) {
    auto filter = socketFilter(c.grant);
    if (!filter) return std::unexpected(filter.error());
    box.filter_ = std::move(*filter);
  }
  if (c.kernel.landlock <= 0) return box;

  const int abi = c.kernel.landlock;
  const uint64_t fs = fsRightsOf(abi);
  RulesetAttr attr{fs, 0, 0};
  if (abi >= 4) attr.net = c.grant.userFiles ? kNetBindTCP : kNetBindTCP | kNetConnectTCP;
  if (abi >= 6) attr.scoped = kScopeSignal | (c.grant.display ? 0 : kScopeAbstractUnix);
  // Older kernels know a shorter record; its tail must then be zero.
  size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? offsetof(RulesetAttr, scoped) : offsetof(RulesetAttr, net);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return std::unexpected(systemError("landlock", errno));
  box.ruleset_ = static_cast<int>(fd);
  ::fcntl(box.ruleset_, F_SETFD, FD_CLOEXEC);

  Rules rules(box.ruleset_, fs);
  for (const char* dir : kSystemFolders) rules.addIfPresent(dir, kReadOnly);
  for (const char* dev : kDevices) rules.addIfPresent(dev, kReadFile | kWriteFile);
  if (auto r = rules.addRequired(c.pluginDir, kReadOnly); !r) return std::unexpected(r.error());
  if (auto r = rules.addRequired(c.dataDir, fs); !r) return std::unexpected(r.error());
  if (c.grant.userFiles) {
    char real[PATH_MAX];
    if (::realpath(c.stateDir.c_str(), real) == nullptr)
      return std::unexpected(systemError("resolve " + c.stateDir, errno));
    if (auto r = rules.addAllBut(real, fs); !r) return std::unexpected(r.error());
  }
  if (c.grant.display)
    if (const char* xauth = std::getenv("XAUTHORITY"); xauth != nullptr && *xauth == '/')
      rules.addIfPresent(xauth, kReadFile);
  return box;
}

Sandbox::Sandbox(Sandbox&& other) noexcept : ruleset_(other.ruleset_), filter_(std::move(other.filter_)) {
  other.ruleset_ = -1;
}

Sandbox::~Sandbox() {
  if (ruleset_ >= 0) ::close(ruleset_);
}

int Sandbox::Enter() const noexcept {
  if (int err = dropCapabilities(); err != 0) return err;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset_ >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0) return errno;
  if (!filter_.empty()) {
    sock_fprog program{static_cast<unsigned short>(filter_.size()),
                       reinterpret_cast<sock_filter*>(const_cast<uint64_t*>(filter_.data()))};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
  }
  return 0;
}

}  // namespace vexaro::plugin
