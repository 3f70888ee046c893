// A plugin that writes to standard output in every way a careless handler
// could, and runs a child that reads standard input: none of it may reach
// the replies or eat a request.
//
//   noisy   prints, starts "sh -c 'echo child <id>; cat'", replies ok
//           {"id": <id>, "stdin": what descriptor 0 is while it runs}
#include <unistd.h>

#include <climits>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vexaro/plugin.h"

int main() {
  std::printf("before serve\n");  // still buffered when Serve starts
  vexaro::sdk::Plugin plugin;
  plugin.On("noisy", [](const vexaro::sdk::Request& r) {
    std::string line = "write " + r.id + "\n";
    (void)::write(1, line.data(), line.size());
    std::printf("printf %s\n", r.id.c_str());
    std::cout << "cout " << r.id << std::endl;
    std::fflush(stdout);
    (void)std::system(("echo child " + r.id + "; cat").c_str());
    std::printf("unflushed %s", r.id.c_str());
    char in[PATH_MAX] = {};
    (void)::readlink("/proc/self/fd/0", in, sizeof in - 1);
    return vexaro::sdk::Reply::Ok(vexaro::sdk::Object().Set("id", r.id).Set("stdin", in));
  });
  int status = plugin.Serve();
  std::printf("served %d\n", status);
  return status;
}
