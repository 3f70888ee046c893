// Linux form of the window shell, built as the window module: a GTK 3 window
// holding a WebKitGTK web view whose page comes from the vexaro: scheme,
// answered in-process.
//
// GTK and WebKit are used on the thread that runs the shell only. Other
// threads reach them by queueing work on the default main context; page
// requests travel the other way, to a task of their own, and their replies
// come back.
#include "foundation/desktop/window_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace vexaro::desktop {

using common::Result;

namespace {

constexpr const char* kScheme = "vexaro";
constexpr const char* kPage = "vexaro://base/";
constexpr int kWidth = 1180;
constexpr int kHeight = 800;
constexpr int kMinWidth = 850;
constexpr int kMinHeight = 600;
// The loopback server's cap, so that the console sees the same bodies both ways.
constexpr size_t kBodyLimit = 16384;

// Runs fn on the shell's thread: at once when already there, else from the
// main loop. Work queued after the loop has ended runs at the next Run, if any.
void onShellThread(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer task) -> gboolean {
        (*static_cast<Task*>(task))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(fn)), [](gpointer task) { delete static_cast<Task*>(task); });
}

// Path and query of a scheme URI, escapes kept; empty when it cannot be split.
std::string targetOf(const char* uri) {
  gchar* path = nullptr;
  gchar* query = nullptr;
  if (uri == nullptr || !g_uri_split(uri, G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, nullptr, &path, &query,
                                     nullptr, nullptr))
    return {};
  std::string target = path != nullptr && *path != '\0' ? path : "/";
  if (query != nullptr) target.append("?").append(query);
  g_free(path);
  g_free(query);
  return target;
}

// Reads the request body up to the cap (one byte more marks it as cut).
bool readBody(WebKitURISchemeRequest* request, PageRequest& req) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (in == nullptr) return true;
  bool ok = true;
  char chunk[8192];
  while (req.body.size() <= kBodyLimit) {
    size_t want = std::min(sizeof chunk, kBodyLimit + 1 - req.body.size());
    gssize n = g_input_stream_read(in, chunk, want, nullptr, nullptr);
    if (n < 0) ok = false;
    if (n <= 0) break;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  req.bodyTooLarge = req.body.size() > kBodyLimit;
  g_object_unref(in);
  return ok;
}

// First value of a reply header, matched without regard to letter case.
const std::string* headerOf(const console::Response& resp, const char* name) {
  for (const auto& [key, value] : resp.headers)
    if (g_ascii_strcasecmp(key.c_str(), name) == 0) return &value;
  return nullptr;
}

void respond(WebKitURISchemeRequest* request, const console::Response& resp) {
  std::string_view body = resp.noBody ? std::string_view() : std::string_view(resp.body);
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(resp.status), nullptr);
  const std::string* type = headerOf(resp, "Content-Type");
  if (type != nullptr && !type->empty()) webkit_uri_scheme_response_set_content_type(reply, type->c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void refuse(WebKitURISchemeRequest* request, int status, std::string text) {
  console::Response resp;
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(text);
  respond(request, resp);
}

// One page request on its way through a task of its own.
struct Exchange {
  WebKitURISchemeRequest* request;  // a reference of ours, dropped on the shell's thread
  PageRequest req;
  console::Response resp;
  bool handedOver = false;  // guarded by the shell's mu
};

// The shell's state for one run; the module's form of ShellContext.
struct Shell : ShellContext, std::enable_shared_from_this<Shell> {
  explicit Shell(const ShellOptions& o);

  const ShellOptions options;

  // Shell thread only; null once the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  std::mutex mu;
  std::condition_variable changed;
  bool ended = false;  // guarded by mu: the main loop has returned
  int inFlight = 0;    // guarded by mu: page requests whose task has not finished

  static Shell& of(ShellContext& ctx) { return static_cast<Shell&>(ctx); }

  static void onRequest(WebKitURISchemeRequest* request, gpointer self) {
    (*static_cast<std::shared_ptr<Shell>*>(self))->accept(request);
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    return shell->options.beforeClose(*shell) ? FALSE : TRUE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    shell->window = nullptr;
    shell->view = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (event == WEBKIT_LOAD_FINISHED && shell->options.ready) shell->options.ready(*shell);
  }

  void accept(WebKitURISchemeRequest* request) {
    PageRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method != nullptr ? method : "GET";
    req.target = targetOf(webkit_uri_scheme_request_get_uri(request));
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
    }
    if (!readBody(request, req)) return refuse(request, 400, "400 Bad Request");

    auto ex = std::make_shared<Exchange>(Exchange{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                  std::move(req), {}, false});
    {
      std::lock_guard hold(mu);
      ++inFlight;
    }
    try {
      std::thread([self = shared_from_this(), ex] { self->serve(ex); }).detach();
    } catch (const std::system_error&) {
      finished();
      refuse(request, 503, "503 Service Unavailable");
      g_object_unref(ex->request);
    }
  }

  // On the request's task: the program's handler, the reply handed to the
  // shell's thread, then the after action once the reply is out (or the
  // shell gone).
  void serve(const std::shared_ptr<Exchange>& ex) {
    options.serve(std::move(ex->req), ex->resp);
    std::function<void()> after = std::exchange(ex->resp.after, nullptr);
    onShellThread([self = shared_from_this(), ex] { self->reply(*ex); });
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return ex->handedOver || ended; });
    }
    if (after) after();
    after = nullptr;  // whatever it holds goes before the run may return
    finished();
  }

  // On the shell's thread.
  void reply(Exchange& ex) {
    if (view != nullptr) respond(ex.request, ex.resp);
    g_clear_object(&ex.request);
    std::lock_guard hold(mu);
    ex.handedOver = true;
    changed.notify_all();
  }

  void finished() {
    std::lock_guard hold(mu);
    --inFlight;
    changed.notify_all();
  }

  // After the main loop: lets the page requests' tasks go on and waits for them.
  void end() {
    {
      std::lock_guard hold(mu);
      ended = true;
      changed.notify_all();
    }
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return inFlight == 0; });
  }
};

Result<> runShell(const ShellOptions& options) {
  // GTK would switch the whole process to the user's locale; the rest of the
  // program reads and writes numbers and texts in the C locale. (Only before
  // GTK's first start, which has no display yet.)
  if (gdk_display_get_default() == nullptr) gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return common::Fail("cannot open display");
    return common::Fail(fmt::format("cannot open display: {}", display));
  }

  auto shell = std::make_shared<Shell>(options);
  WebKitWebContext* web = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(web, kScheme, Shell::onRequest, new std::shared_ptr<Shell>(shell),
                                         [](gpointer self) { delete static_cast<std::shared_ptr<Shell>*>(self); });

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  // The icon theme's icon, installed by the package or by a per-user installation.
  gtk_window_set_icon_name(GTK_WINDOW(window), "vexaro-base");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkWidget* view = webkit_web_view_new_with_context(web);
  gtk_container_add(GTK_CONTAINER(window), view);
  shell->window = window;
  shell->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(window, "delete-event", G_CALLBACK(Shell::onDelete), shell.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Shell::onDestroy), shell.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(Shell::onLoadChanged), shell.get());

  options.started(shell);
  gtk_widget_show(view);
  if (!options.startHidden) gtk_widget_show(window);
  webkit_web_view_load_uri(shell->view, kPage);

  gtk_main();

  options.stopping();
  if (shell->window != nullptr) gtk_widget_destroy(shell->window);  // the loop was ended by someone else
  shell->end();
  g_object_unref(web);
  // Replies that came back after the window went only drop their requests;
  // a few rounds dispatch them, without waiting on anything else.
  for (int round = 0; round < 16 && g_main_context_pending(nullptr); ++round) g_main_context_iteration(nullptr, FALSE);
  return {};
}

void showWindow(ShellContext& ctx) {
  onShellThread([shell = Shell::of(ctx).shared_from_this()] {
    if (shell->window == nullptr) return;
    gtk_window_present(GTK_WINDOW(shell->window));
    gtk_window_deiconify(GTK_WINDOW(shell->window));
  });
}

void hideWindow(ShellContext& ctx) {
  Shell& shell = Shell::of(ctx);
  if (shell.window != nullptr) gtk_widget_hide(shell.window);
}

void closeWindow(ShellContext& ctx) {
  onShellThread([shell = Shell::of(ctx).shared_from_this()] {
    if (shell->window != nullptr && shell->options.beforeClose(*shell)) gtk_widget_destroy(shell->window);
  });
}

void runScript(ShellContext& ctx, const std::string& script) {
  onShellThread([shell = Shell::of(ctx).shared_from_this(), script] {
    if (shell->view == nullptr) return;
    webkit_web_view_evaluate_javascript(shell->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

constexpr WindowShell kShell{runShell, showWindow, hideWindow, closeWindow, runScript};

Shell::Shell(const ShellOptions& o) : ShellContext(kShell), options(o) {}

}  // namespace

}  // namespace vexaro::desktop

extern "C" __attribute__((visibility("default"))) const vexaro::desktop::WindowShell* vexaro_window_shell() {
  return &vexaro::desktop::kShell;
}
