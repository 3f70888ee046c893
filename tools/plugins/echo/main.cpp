// 回声 (echo): answers "echo" with the text it was given.
#include <vexaro/plugin.h>

int main() {
  vexaro::sdk::Plugin plugin;
  plugin.On("echo", [](const vexaro::sdk::Request& r) {
    return vexaro::sdk::Reply::Ok(vexaro::sdk::Object().Set("text", r.data));
  });
  return plugin.Serve();
}
