/*
 * Turns one request line into one reply line. Answer decodes the line with decode (a whole-line
 * JSON check, the command object, its string members and the protocol version), looks up the
 * handler that On registered for the operation and runs it. It then turns the returned Reply, or
 * the exception thrown, into a line built by replyLine. Every refusal made after the id has been
 * read carries that id, and reply data is checked and minified so that a reply never spans more
 * than one line.
 */
#include <exception>

#include "internal.h"
#include "vexaro/plugin.h"

namespace vexaro::sdk {

namespace {

// Scans from the end, so the last of repeated names wins. The pointer returned points into members
// and is good only while that vector lives.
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
  // When the member is absent or null, out is left as it was, not cleared.
  if (!m || m->raw == "null") return true;
  // The whole line has already passed the JSON check, so a leading quote is enough to know the
  // value is a well-formed string.
  if (m->raw.front() != '"') {
    error = "invalid request line: \"" + std::string(key) + "\" is not a string";
    return false;
  }
  out = detail::DecodeString(m->raw);
  return true;
}

// For id "a" and Reply::Ok with data {"x":1} this gives {"id":"a","ok":true,"data":{"x":1}}. An
// empty id drops the id member, and data is left out of error replies and whenever it is empty or
// null. Data is pasted in raw, so it must already be valid JSON on one line.
std::string replyLine(const std::string& id, const Reply& r) {
  std::string line = "{";
  if (!id.empty()) line += "\"id\":" + Quote(id) + ",";
  line += r.ok() ? "\"ok\":true" : "\"ok\":false";
  if (!r.code().empty()) line += ",\"code\":" + Quote(r.code());
  if (!r.message().empty()) line += ",\"error\":" + Quote(r.message());
  if (r.ok() && !r.data().empty() && r.data() != "null") line += ",\"data\":" + r.data();
  return line + "}";
}

// The request in a line, or the reply that refuses it.
struct Decoded {
  Request request;
  std::optional<std::string> refusal;
};

Decoded decode(std::string_view line) {
  Decoded d;
  // Builds the refusal from d.request.id as it stands at the moment of the call. A refusal made
  // after the id was read carries that id, and an earlier one carries none.
  auto refuse = [&](std::string message) {
    d.refusal = detail::ErrorLine(d.request.id, kInvalidRequest, std::move(message));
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
  // The raw member text is what gets compared, so only a literal 1 passes. A protocol of 2 gives
  // "unsupported protocol 2", an absent member reads as "0", and 1.0 or a quoted "1" fail as well.
  std::string version = protocol ? std::string(protocol->raw) : "0";
  if (version != "1") return refuse("unsupported protocol " + version);
  return d;
}

}  // namespace

std::string detail::ErrorLine(const std::string& id, const char* code, std::string message) {
  return replyLine(id, Reply::Error(code, std::move(message)));
}

// An empty text gives a null Value. Text that is not JSON throws InvalidData, which Answer turns
// into an invalid_data reply.
Value Request::DataValue() const {
  if (data.empty()) return Value();
  std::string why;
  auto v = Value::Parse(data, &why);
  if (!v) throw InvalidData("data is not valid JSON: " + why);
  return *v;
}

Value Request::CommandValue() const { return Value::Parse(command).value_or(Value()); }

// Refuses an empty name and a second handler for a name that already has one. Returns the plugin
// so that calls can be chained.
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
    return detail::ErrorLine(r.id, kUnsupportedOperation, "operation " + Quote(r.op) + " is not supported");

  std::optional<Reply> reply;
  // InvalidData is caught first so that it keeps its own code. Any other std::exception, and
  // anything thrown that is not one, becomes handler_failed.
  try {
    reply = h->second(r);
  } catch (const InvalidData& e) {
    return detail::ErrorLine(r.id, kInvalidData, e.what());
  } catch (const std::exception& e) {
    return detail::ErrorLine(r.id, kHandlerFailed, e.what());
  } catch (...) {
    return detail::ErrorLine(r.id, kHandlerFailed, "the handler threw an exception that is not a std::exception");
  }
  // Error replies and replies without data go out as the handler returned them. Data of "null"
  // passes the check below, and replyLine then drops it.
  if (!reply->ok() || reply->data().empty()) return replyLine(r.id, *reply);
  std::string why;
  if (!detail::Valid(reply->data(), &why)) return detail::ErrorLine(r.id, kInvalidReply, "reply data is not valid JSON: " + why);
  // A reply is one line: the data loses the white space between its tokens.
  return replyLine(r.id, Reply::Ok(detail::Minify(reply->data())));
}

}  // namespace vexaro::sdk
