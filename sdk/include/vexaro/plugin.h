// The Vexaro plugin SDK: a plugin program registers one handler per
// operation and calls Serve(); the SDK speaks the line protocol with the
// plugin host.
//
//   #include <vexaro/plugin.h>
//
//   int main() {
//     vexaro::sdk::Plugin plugin;
//     plugin.On("greet", [](const vexaro::sdk::Request& r) {
//       std::string name = r.DataValue()["name"].AsString("world");
//       return vexaro::sdk::Reply::Ok(vexaro::sdk::Object().Set("text", "Hello, " + name));
//     });
//     return plugin.Serve();
//   }
//
// The host writes one request line per command to standard input and reads
// one reply line from standard output. Serve answers every request line with
// exactly one reply line, in order, one request at a time on the calling
// thread. Standard output carries nothing but replies: while Serve runs,
// descriptor 1 points at standard error and descriptor 0 at /dev/null, so a
// stray print (or a child process) cannot break the protocol or swallow a
// request. Write nothing to standard output before Serve.
//
// Needs C++20; carries its own JSON reader, so a plugin needs nothing else.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexaro::sdk {

// The longest request line served, line ending not counted: a longer one is
// answered with "request_too_large" and skipped.
inline constexpr size_t kMaxRequestLine = 3145728;

// Error codes of the replies the SDK makes itself.
inline constexpr const char* kUnsupportedOperation = "unsupported_operation";  // no handler for the operation
inline constexpr const char* kInvalidRequest = "invalid_request";              // the line is not a request
inline constexpr const char* kRequestTooLarge = "request_too_large";           // over kMaxRequestLine
inline constexpr const char* kInvalidData = "invalid_data";                    // DataValue() of data that is not JSON
inline constexpr const char* kHandlerFailed = "handler_failed";                // the handler threw
inline constexpr const char* kInvalidReply = "invalid_reply";                  // Reply::Ok data that is not JSON

// A read-only JSON value. Copies are cheap and share the parsed document.
// Reading never throws: a missing member or element is null, and the As*
// accessors give their fallback for a value of another type.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value();  // null

  // Parses text holding exactly one JSON value (white space around it
  // allowed). nullopt when it is not, with the reason in *why when given.
  static std::optional<Value> Parse(std::string_view text, std::string* why = nullptr);

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Objects: whether the member exists, the member (null when absent or
  // when this is not an object), the member names in document order.
  bool Has(std::string_view key) const;
  Value operator[](std::string_view key) const;
  std::vector<std::string> Keys() const;
  // Arrays: the element at index (null when absent or not an array).
  Value At(size_t index) const;
  // Elements of an array, members of an object, 0 otherwise.
  size_t Size() const;

  std::string AsString(std::string_view fallback = {}) const;
  // A number that is an integer within int64 range.
  int64_t AsInt(int64_t fallback = 0) const;
  double AsNumber(double fallback = 0) const;
  bool AsBool(bool fallback = false) const;

  // Compact JSON text of the value.
  std::string Json() const;

 private:
  struct Doc;
  Value(std::shared_ptr<const Doc> doc, const void* node);
  std::shared_ptr<const Doc> doc_;
  const void* node_ = nullptr;  // a node of doc_, null when doc_ is
};

class Array;

// A JSON object built member by member, in the order set. Setting a key twice
// writes it twice; JSON readers keep the last.
class Object {
 public:
  Object& Set(std::string_view key, std::string_view text);
  Object& Set(std::string_view key, const char* text) { return Set(key, std::string_view(text)); }
  Object& Set(std::string_view key, const std::string& text) { return Set(key, std::string_view(text)); }
  Object& Set(std::string_view key, bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Object& Set(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) return SetInt(key, static_cast<int64_t>(value));
    else return SetUint(key, static_cast<uint64_t>(value));
  }
  Object& Set(std::string_view key, double value);  // NaN and infinities become null
  Object& Set(std::string_view key, const Object& value);
  Object& Set(std::string_view key, const Array& value);
  Object& Set(std::string_view key, const Value& value);
  Object& SetNull(std::string_view key);
  // A member whose value is the given JSON text; Reply::Ok checks it.
  Object& SetJson(std::string_view key, std::string_view json);

  // The object's JSON text.
  std::string Json() const;

 private:
  Object& SetInt(std::string_view key, int64_t value);
  Object& SetUint(std::string_view key, uint64_t value);
  std::string& Next(std::string_view key);
  std::string members_;
};

// A JSON array built element by element.
class Array {
 public:
  Array& Add(std::string_view text);
  Array& Add(const char* text) { return Add(std::string_view(text)); }
  Array& Add(const std::string& text) { return Add(std::string_view(text)); }
  Array& Add(bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Array& Add(T value) {
    if constexpr (std::is_signed_v<T>) return AddInt(static_cast<int64_t>(value));
    else return AddUint(static_cast<uint64_t>(value));
  }
  Array& Add(double value);  // NaN and infinities become null
  Array& Add(const Object& value);
  Array& Add(const Array& value);
  Array& Add(const Value& value);
  Array& AddNull();
  Array& AddJson(std::string_view json);

  std::string Json() const;

 private:
  Array& AddInt(int64_t value);
  Array& AddUint(uint64_t value);
  std::string& Next();
  std::string elements_;
};

// A JSON string literal of text, quotes included. Bytes that are not UTF-8
// become U+FFFD, so the result is always valid JSON.
std::string Quote(std::string_view text);

// One request, as the host sent it.
struct Request {
  std::string actor;    // who asked, as the host passes it
  std::string session;  // the consent session
  std::string id;       // the command's id; the reply carries it back
  std::string op;       // the operation
  // The command's "text": for a "plugin.call", the call's data as JSON text,
  // exactly as sent; empty when the call had none.
  std::string data;
  // The whole command object, JSON text exactly as sent.
  std::string command;

  // data parsed: null when data is empty. Throws InvalidData when data is
  // not JSON; Serve answers that with "invalid_data".
  Value DataValue() const;
  // The command parsed.
  Value CommandValue() const;
};

// What DataValue throws when the data is not JSON.
class InvalidData : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A handler's answer: ok with JSON data, or an error with code and message.
class Reply {
 public:
  static Reply Ok() { return Reply(true, {}, {}, {}); }
  // data: one JSON value; Serve answers "invalid_reply" when it is not one.
  static Reply Ok(std::string data) { return Reply(true, std::move(data), {}, {}); }
  static Reply Ok(const Object& data) { return Ok(data.Json()); }
  static Reply Ok(const Array& data) { return Ok(data.Json()); }
  static Reply Ok(const Value& data) { return Ok(data.Json()); }
  static Reply Error(std::string code, std::string message) {
    return Reply(false, {}, std::move(code), std::move(message));
  }

  bool ok() const { return ok_; }
  const std::string& data() const { return data_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Reply(bool ok, std::string data, std::string code, std::string message)
      : ok_(ok), data_(std::move(data)), code_(std::move(code)), message_(std::move(message)) {}
  bool ok_;
  std::string data_;
  std::string code_;
  std::string message_;
};

class Plugin {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Registers the handler of one operation (the names of the manifest's
  // "operations"). Throws std::invalid_argument for an empty name or a name
  // that already has a handler.
  Plugin& On(std::string op, Handler handler);

  // Serves standard input until it ends, replies on standard output. Returns
  // 0 at the end of input, 1 when reading or writing failed.
  int Serve();
  // The same on the given descriptors, leaving the standard ones alone.
  int Serve(int in, int out);

  // The reply line (without line feed) to one request line (without its
  // line ending): what Serve writes. For testing handlers without a process.
  std::string Answer(std::string_view line) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace vexaro::sdk
