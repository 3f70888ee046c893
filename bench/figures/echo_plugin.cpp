// The echo plugin of the figures: for every request line it answers
// {"id":<command id>,"ok":true,"data":{"text":<command text>}} on one line.
//
// Started by the plugin host, it writes the first request line as received
// to "first-request" in its private folder (VEXARO_PLUGIN_DATA), so a figure
// can check that its baseline sends the very bytes the host sends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/common/json.h"

namespace {

using namespace vexaro::common;

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(2);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void record(std::string_view line) {
  const char* data = std::getenv("VEXARO_PLUGIN_DATA");
  if (!data || !*data) return;
  std::string path = std::string(data) + "/first-request";
  if (FILE* f = std::fopen(path.c_str(), "wbx")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::string reply(std::string_view line) {
  std::string command, id, text;
  if (auto raw = JsonParse(line)) {
    const JsonField top[] = {FieldRaw("command", command)};
    if (JsonDecodeObject(*raw, top) && !command.empty()) {
      const JsonField fields[] = {FieldString("id", id), FieldString("text", text)};
      (void)JsonDecodeObject(command, fields);
    }
  }
  JsonWriter w;
  w.BeginObject().Key("id").String(id).Key("ok").Bool(true);
  w.Key("data").BeginObject().Key("text").String(text).EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace

int main() {
  std::string pending;
  bool first = true;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      if (first) record(line);
      first = false;
      writeAll(reply(line));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
}
