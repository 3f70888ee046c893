#include "core/https/client.h"

#include "core/https/socket.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace vexaro::https {

namespace {

// Per-request state shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const common::Context* ctx = nullptr;
  const std::function<size_t(long)>* bodyLimit = nullptr;
  Response response;
  bool limitKnown = false;
  size_t limit = 0;
  bool redirect = false;
};

// A redirect is a 3xx that names where to go: libcurl then reports the URL it
// would follow. Any other 3xx (a 304, a 300 without Location) is a status
// like the rest.
bool isRedirect(CURL* easy, long status) {
  if (status < 300 || status > 399) return false;
  char* next = nullptr;
  return curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->limitKnown) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
    t->limitKnown = true;
    if (isRedirect(t->easy, t->response.status)) {
      t->redirect = true;
      return 0;
    }
    t->limit = *t->bodyLimit ? (*t->bodyLimit)(t->response.status) : std::numeric_limits<size_t>::max();
    // The announced length, bounded by the limit, spares a large body the
    // copies of a growing buffer; without a limit nothing is trusted.
    curl_off_t announced = -1;
    if (*t->bodyLimit && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      t->response.body.reserve(std::min(static_cast<size_t>(announced), t->limit));
  }
  size_t room = t->limit - t->response.body.size();
  if (n > room) {
    // Stop at the limit instead of draining the rest from the server.
    t->response.body.append(data, room);
    t->response.truncated = true;
    return room;  // short of n: libcurl aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// "POST" -> "Post", as the error texts name the method.
std::string methodName(std::string_view method) {
  std::string s(method);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (i == 0 && c >= 'a' && c <= 'z') s[i] = char(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') s[i] = char(c - 'A' + 'a');
  }
  return s;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) {
    return std::ranges::equal(h.first, name, [](unsigned char a, unsigned char b) {
      return std::tolower(a) == std::tolower(b);
    });
  });
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// How long the poll may sleep before the context's deadline needs a look.
int pollTimeoutMs(const common::Context& ctx) {
  constexpr int kMax = 1000;
  auto dl = ctx.Deadline();
  if (!dl) return kMax;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - common::Clock::now()).count();
  return int(std::clamp<long long>(left + 1, 0, kMax));
}

}  // namespace

struct Client::Impl {
  Options options;
  std::string caFile;  // SSL_CERT_FILE, read once like other TLS clients
  std::string caDir;   // SSL_CERT_DIR
  std::mutex mu;       // serialises Do: one transfer per handle at a time
  CURLM* multi = nullptr;  // guarded by mu; holds the connection cache
  CURL* easy = nullptr;    // guarded by mu

  common::Result<Response> Do(const common::Context& ctx, std::string_view method, const std::string& url,
                              const Headers& headers, std::string_view body,
                              const std::function<size_t(long)>& bodyLimit);
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // reference-counted and thread-safe in this libcurl
  impl_->options = std::move(options);
  if (impl_->options.redirectError.empty()) impl_->options.redirectError = "redirect refused";
  impl_->caFile = envValue("SSL_CERT_FILE");
  impl_->caDir = envValue("SSL_CERT_DIR");
  impl_->multi = NewMulti();
  impl_->easy = curl_easy_init();
}

Client::~Client() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
  curl_global_cleanup();
}

common::Result<Response> Client::Do(const common::Context& ctx, std::string_view method, const std::string& url,
                                    const Headers& headers, std::string_view body,
                                    const std::function<size_t(long)>& bodyLimit) {
  return impl_->Do(ctx, method, url, headers, body, bodyLimit);
}

common::Result<Response> Client::Impl::Do(const common::Context& ctx, std::string_view method,
                                          const std::string& url, const Headers& headers, std::string_view body,
                                          const std::function<size_t(long)>& bodyLimit) {
  auto fail = [&](std::string_view cause) {
    return common::Fail(fmt::format("{} \"{}\": {}", methodName(method), url, cause));
  };
  if (ctx.Done()) return fail(ctx.Err());

  std::lock_guard lock(mu);
  if (!multi || !easy) return fail("cannot initialise libcurl");

  Transfer t;
  t.easy = easy;
  t.ctx = &ctx;
  t.bodyLimit = &bodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Reset keeps the connection cache, so the next request reuses the connection.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());

  std::string m(method);
  for (auto& c : m) c = char(std::toupper(c));
  if (m == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // libcurl would add a form Content-Type and an Expect round trip to bodies.
  if (!hasHeader(headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listOwner(list, curl_slist_free_all);

  // The multi interface lets a cancellation wake the wait at once; the
  // progress callback covers the time spent inside libcurl.
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  CURLcode result = CURLE_OK;
  std::string multiError;
  bool finished = false;
  {
    CURLM* m = multi;
    auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    while (!finished) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || ctx.Done()) break;
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(ctx), nullptr); mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);

  if (!finished) {
    if (!multiError.empty()) return fail(multiError);
    return fail(ctx.Err());
  }
  if (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return fail(ctx.Err());
  if (t.redirect) return fail(options.redirectError);
  if (result == CURLE_WRITE_ERROR && t.response.truncated) result = CURLE_OK;
  if (result != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(result));

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (isRedirect(easy, t.response.status)) return fail(options.redirectError);
  return std::move(t.response);
}

}  // namespace vexaro::https
