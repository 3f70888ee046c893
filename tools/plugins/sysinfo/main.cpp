// 系统信息 (sysinfo): answers "computer.info" with the host name, the
// operating system, the kernel, the uptime, the memory and the load. Reads
// only what every plugin may read: /etc, /usr/lib and /proc.
#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <string>

#include <vexaro/plugin.h>

#include "tools/plugins/sysinfo/sysinfo.h"

namespace {

using vexaro::sdk::Array;
using vexaro::sdk::Object;

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

vexaro::sdk::Reply computerInfo(const vexaro::sdk::Request&) {
  struct utsname u {};
  ::uname(&u);
  std::string os = vexaro::sysinfo::OsName(readFile("/etc/os-release"));
  if (os.empty()) os = vexaro::sysinfo::OsName(readFile("/usr/lib/os-release"));
  if (os.empty()) os = u.sysname;

  Object info;
  info.Set("host", u.nodename)
      .Set("os", os)
      .Set("kernel", std::string(u.sysname) + " " + u.release)
      .Set("uptime_seconds", vexaro::sysinfo::ParseUptime(readFile("/proc/uptime")).value_or(0));
  if (auto m = vexaro::sysinfo::ParseMeminfo(readFile("/proc/meminfo")))
    info.Set("memory", Object().Set("total_bytes", m->total).Set("available_bytes", m->available));
  if (auto load = vexaro::sysinfo::ParseLoad(readFile("/proc/loadavg")))
    info.Set("load", Array().Add((*load)[0]).Add((*load)[1]).Add((*load)[2]));
  return vexaro::sdk::Reply::Ok(info);
}

}  // namespace

int main() {
  vexaro::sdk::Plugin plugin;
  plugin.On("computer.info", computerInfo);
  return plugin.Serve();
}
