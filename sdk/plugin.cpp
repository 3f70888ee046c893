#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "json_internal.h"
#include "vexaro/plugin.h"

namespace vexaro::sdk {

namespace {

const detail::Member* find(const std::vector<detail::Member>& members, std::string_view key) {
  // The last of repeated names counts, as for JSON readers.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

// A string member into out (absent and null leave it empty); false with
// the reason when it has another type.
bool readText(const std::vector<detail::Member>& members, std::string_view key, std::string& out,
              std::string& error) {
  const detail::Member* m = find(members, key);
  if (!m || m->raw == "null") return true;
  if (m->raw.front() != '"') {
    error = "invalid request line: \"" + std::string(key) + "\" is not a string";
    return false;
  }
  out = detail::DecodeString(m->raw);
  return true;
}

std::string replyLine(const std::string& id, const Reply& r) {
  std::string line = "{";
  if (!id.empty()) line += "\"id\":" + Quote(id) + ",";
  line += r.ok() ? "\"ok\":true" : "\"ok\":false";
  if (!r.code().empty()) line += ",\"code\":" + Quote(r.code());
  if (!r.message().empty()) line += ",\"error\":" + Quote(r.message());
  if (r.ok() && !r.data().empty() && r.data() != "null") line += ",\"data\":" + r.data();
  return line + "}";
}

std::string errorLine(const std::string& id, const char* code, std::string message) {
  return replyLine(id, Reply::Error(code, std::move(message)));
}

// The request in a line, or the reply that refuses it.
struct Decoded {
  Request request;
  std::optional<std::string> refusal;
};

Decoded decode(std::string_view line) {
  Decoded d;
  auto refuse = [&](std::string message) {
    d.refusal = errorLine(d.request.id, kInvalidRequest, std::move(message));
    return d;
  };
  std::string why;
  if (!detail::Valid(line, &why)) return refuse("invalid request line: " + why);
  if (line[detail::SkipSpace(line, 0)] != '{') return refuse("invalid request line: not a JSON object");
  auto top = detail::Members(line);
  const detail::Member* command = find(top, "command");
  if (!command || command->raw.front() != '{') return refuse("invalid request line: no command object");
  auto members = detail::Members(command->raw);
  Request& r = d.request;
  r.command = std::string(command->raw);
  std::string error;
  // The id first, so that any refusal still carries it.
  if (!readText(members, "id", r.id, error) || !readText(members, "op", r.op, error) ||
      !readText(members, "text", r.data, error) || !readText(top, "actor", r.actor, error) ||
      !readText(top, "session", r.session, error))
    return refuse(error);
  const detail::Member* protocol = find(top, "protocol");
  std::string version = protocol ? std::string(protocol->raw) : "0";
  if (version != "1") return refuse("unsupported protocol " + version);
  return d;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Points fd at /dev/null opened with flags; false when that fails.
bool toDevNull(int fd, int flags) {
  int null = ::open("/dev/null", flags | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = ::dup2(null, fd) >= 0;
  ::close(null);
  return ok;
}

}  // namespace

Value Request::DataValue() const {
  if (data.empty()) return Value();
  std::string why;
  auto v = Value::Parse(data, &why);
  if (!v) throw InvalidData("data is not valid JSON: " + why);
  return *v;
}

Value Request::CommandValue() const { return Value::Parse(command).value_or(Value()); }

Plugin& Plugin::On(std::string op, Handler handler) {
  if (op.empty()) throw std::invalid_argument("an operation needs a name");
  if (handlers_.contains(op)) throw std::invalid_argument("operation " + op + " already has a handler");
  handlers_.emplace(std::move(op), std::move(handler));
  return *this;
}

std::string Plugin::Answer(std::string_view line) const {
  Decoded d = decode(line);
  if (d.refusal) return *d.refusal;
  const Request& r = d.request;
  auto h = handlers_.find(r.op);
  if (h == handlers_.end())
    return errorLine(r.id, kUnsupportedOperation, "operation " + Quote(r.op) + " is not supported");

  std::optional<Reply> reply;
  try {
    reply = h->second(r);
  } catch (const InvalidData& e) {
    return errorLine(r.id, kInvalidData, e.what());
  } catch (const std::exception& e) {
    return errorLine(r.id, kHandlerFailed, e.what());
  } catch (...) {
    return errorLine(r.id, kHandlerFailed, "the handler threw an exception that is not a std::exception");
  }
  if (!reply->ok() || reply->data().empty()) return replyLine(r.id, *reply);
  std::string why;
  if (!detail::Valid(reply->data(), &why)) return errorLine(r.id, kInvalidReply, "reply data is not valid JSON: " + why);
  // A reply is one line: the data loses the white space between its tokens.
  return replyLine(r.id, Reply::Ok(detail::Minify(reply->data())));
}

int Plugin::Serve(int in, int out) {
  std::string line;
  bool tooLong = false;  // the current line passed the limit; its rest is skipped
  auto finish = [&] {
    if (!tooLong && !line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = tooLong || line.size() > kMaxRequestLine
                            ? errorLine("", kRequestTooLarge,
                                        "request line longer than " + std::to_string(kMaxRequestLine) + " bytes")
                            : Answer(line);
    // What a handler printed goes out now, in its place beside the replies.
    std::fflush(stdout);
    line.clear();
    tooLong = false;
    return writeAll(out, reply + "\n");
  };

  std::string buf(65536, '\0');
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (true) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // One byte over the limit may still be the carriage return of CR LF.
      if (!tooLong && line.size() + part.size() > kMaxRequestLine + 1) {
        tooLong = true;
        std::string().swap(line);
      }
      if (!tooLong) line.append(part);
      if (nl == std::string_view::npos) break;
      if (!finish()) return 1;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without line feed is a request too.
  if ((!line.empty() || tooLong) && !finish()) return 1;
  return 0;
}

int Plugin::Serve() {
  // Replies go out on a private copy of descriptor 1; descriptor 1 itself
  // points at standard error and descriptor 0 at /dev/null while serving, so
  // neither stray prints nor child processes touch the protocol.
  int replies = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int requests = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (replies < 0 || requests < 0) {
    if (replies >= 0) ::close(replies);
    if (requests >= 0) ::close(requests);
    return 1;
  }
  // Not flushed first: what is still buffered goes to standard error too.
  if (::dup2(2, 1) < 0 && !toDevNull(1, O_WRONLY)) {
    ::close(replies);
    ::close(requests);
    return 1;
  }
  (void)toDevNull(0, O_RDONLY);

  int status = Serve(requests, replies);

  std::fflush(stdout);
  ::dup2(requests, 0);
  ::dup2(replies, 1);
  ::close(requests);
  ::close(replies);
  return status;
}

}  // namespace vexaro::sdk
