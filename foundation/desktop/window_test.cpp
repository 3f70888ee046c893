// The window under a private Xvfb server, driven through the window_probe
// helper: the test looks at the window from outside as a window manager
// would (X11 properties, map state, WM_DELETE_WINDOW, pixels).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/json.h"

// After the headers above: Xlib defines macros such as Bool and Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Event = std::map<std::string, std::string>;

const std::string kProbe = VEXARO_WINDOW_PROBE;
const std::string kShots = VEXARO_SCREENSHOTS;
const std::string kTitle = "Vexaro 插件底座";
// Generous bounds that only keep a broken run from hanging the suite.
constexpr auto kPatience = std::chrono::seconds(90);

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
            int keep = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (keep >= 0) posix_spawn_file_actions_adddup2(&fa, keep, 3);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reads one line from fd until the deadline; none at the end of input or time.
std::optional<std::string> readLine(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// A private X server for the whole suite.
class Xvfb {
 public:
  static Xvfb& Get() {
    static Xvfb server;
    return server;
  }
  const std::string& Display() const { return display_; }
  const std::string& Failure() const { return failure_; }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      failure_ = "pipe";
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, env, -1, -1,
                 fds[1]);
    close(fds[1]);
    std::string buffer;
    auto line = pid_ > 0 ? readLine(fds[0], buffer, Clock::now() + std::chrono::seconds(30)) : std::nullopt;
    close(fds[0]);
    if (!line || line->empty()) {
      failure_ = pid_ > 0 ? "Xvfb did not report a display" : "Xvfb could not be started";
      return;
    }
    display_ = ":" + *line;
  }
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

Event parseEvent(const std::string& line) {
  Event e;
  auto obj = vexaro::common::JsonObject(line);
  if (!obj) {
    ADD_FAILURE() << "probe wrote " << line;
    return e;
  }
  for (const auto& m : *obj) e[m.key] = vexaro::common::JsonString(m.raw).value_or("?");
  return e;
}

// The window probe as a child process.
class Probe {
 public:
  Probe(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& program = kProbe) {
    signal(SIGPIPE, SIG_IGN);  // a probe that ended early fails Send, not the whole suite
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Probe() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  pid_t Pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The first event of that name, reading on as needed.
  std::optional<Event> WaitFor(const std::string& name) {
    auto deadline = Clock::now() + kPatience;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == name) {
          Event e = std::move(*it);
          events_.erase(it);
          return e;
        }
      }
      auto line = readLine(out_, buffer_, deadline);
      if (!line) return std::nullopt;
      events_.push_back(parseEvent(*line));
    }
  }

  // Exit status after the probe ends by itself.
  int Wait() {
    int st = 0;
    auto deadline = Clock::now() + kPatience;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<Event> events_;  // read but not yet waited for
};

// The X side, seen as a window manager sees it.
class Screen {
 public:
  explicit Screen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool Open() const { return dpy_ != nullptr; }

  // The top-level window of that process with that UTF-8 title, or 0. (A
  // window of an earlier probe may outlive it for a moment on the server.)
  Window Find(pid_t pid, const std::string& title) {
    Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, children[i], name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        if (std::string(reinterpret_cast<char*>(data), items) == title) found = children[i];
        XFree(data);
      }
      data = nullptr;
      if (found != 0 && XGetWindowProperty(dpy_, found, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                           &after, &data) == Success) {
        if (data == nullptr || items != 1 || *reinterpret_cast<unsigned long*>(data) != static_cast<unsigned long>(pid))
          found = 0;
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Whether the window with that title is shown, once it has become so
  // (or, for false, once it is hidden or gone).
  bool Becomes(pid_t pid, const std::string& title, bool shown) {
    auto deadline = Clock::now() + kPatience;
    for (; Clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (Viewable(pid, title) == shown) return true;
    }
    return false;
  }

  bool Viewable(pid_t pid, const std::string& title) {
    Window w = Find(pid, title);
    XWindowAttributes a;
    return w != 0 && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  XWindowAttributes Attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return a;
  }

  XSizeHints Hints(Window w) {
    XSizeHints h{};
    long supplied = 0;
    XGetWMNormalHints(dpy_, w, &h, &supplied);
    return h;
  }

  // What a window manager sends when the user closes the window.
  void Close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  // The window's pixel at (x, y) as 0xRRGGBB.
  unsigned long Pixel(Window w, int x, int y) {
    XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0xffffffff;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  // Saves the window's pixels as a PNG file.
  bool Save(Window w, const std::string& path) {
    XWindowAttributes a = Attributes(w);
    XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        guchar* d = px + y * stride + x * 3;
        d[0] = static_cast<guchar>(p >> 16);
        d[1] = static_cast<guchar>(p >> 8);
        d[2] = static_cast<guchar>(p);
      }
    }
    XDestroyImage(img);
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok;
  }

 private:
  Display* dpy_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Xvfb& x = Xvfb::Get();
    if (x.Display().empty()) GTEST_SKIP() << "no X server can be started (" << x.Failure() << "); Xvfb is needed";
    char tmpl[] = "/tmp/vexaro-window-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    screen_ = std::make_unique<Screen>(x.Display());
    ASSERT_TRUE(screen_->Open());
  }
  void TearDown() override {
    screen_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // A clean environment; WebKit keeps its data under the temporary home.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home_, "DISPLAY=" + Xvfb::Get().Display(), "NO_AT_BRIDGE=1", "MESA_SHADER_CACHE_DISABLE=true",
            "XDG_DATA_HOME=" + home_ + "/data", "XDG_CACHE_HOME=" + home_ + "/cache",
            "XDG_CONFIG_HOME=" + home_ + "/config"};
  }

  std::string home_;
  std::unique_ptr<Screen> screen_;
};

constexpr unsigned long kBackground = 0x123456;  // the probe page's rgb(18, 52, 86)

// The page's requests reach the handler with method, target, headers and
// body; the page gets status, headers and body back; the window hides on
// close, comes back on Show and ends on Quit.
TEST_F(WindowTest, PageExchangeCloseShowQuit) {
  Probe probe({}, env());
  auto ready = probe.WaitFor("ready");
  ASSERT_TRUE(ready) << "the page-ready hook's script did not report";
  EXPECT_EQ((*ready)["body"], "窗口探针");

  auto req = probe.WaitFor("request");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["method"], "POST");
  EXPECT_EQ((*req)["target"], "/api/x?q=1");
  EXPECT_EQ((*req)["token"], "t");
  EXPECT_EQ((*req)["type"], "application/json");
  EXPECT_EQ((*req)["body"], R"({"hello":"世界"})");
  EXPECT_TRUE(probe.WaitFor("after"));

  auto exchange = probe.WaitFor("exchange");
  ASSERT_TRUE(exchange);
  EXPECT_EQ((*exchange)["body"], R"({"status":"201","reply":"yes","body":"reply-body 回答"})");
  auto concurrent = probe.WaitFor("concurrent");
  ASSERT_TRUE(concurrent);
  EXPECT_EQ((*concurrent)["body"], R"({"slow":"released"})");
  auto big = probe.WaitFor("big");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["size"], "16385");
  EXPECT_EQ((*big)["cut"], "yes");
  auto bigReply = probe.WaitFor("big-reply");
  ASSERT_TRUE(bigReply);
  EXPECT_EQ((*bigReply)["body"], R"({"status":"413"})");

  ASSERT_TRUE(screen_->Becomes(probe.Pid(), kTitle, true));
  Window w = screen_->Find(probe.Pid(), kTitle);
  XWindowAttributes a = screen_->Attributes(w);
  EXPECT_EQ(a.width, 1180);
  EXPECT_EQ(a.height, 800);
  XSizeHints hints = screen_->Hints(w);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 850);
  EXPECT_EQ(hints.min_height, 600);
  // The page is drawn: its background fills the window below the heading.
  auto deadline = Clock::now() + kPatience;
  while (screen_->Pixel(w, 1000, 700) != kBackground && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(screen_->Pixel(w, 1000, 700), kBackground);
  EXPECT_TRUE(screen_->Save(w, kShots + "/window.png"));

  screen_->Close(w);
  ASSERT_TRUE(screen_->Becomes(probe.Pid(), kTitle, false)) << "a close must hide the window";
  EXPECT_EQ(screen_->Find(probe.Pid(), kTitle), w) << "hidden, not destroyed";
  probe.Send("ping");
  EXPECT_TRUE(probe.WaitFor("ping")) << "the hidden window's page must keep working";

  probe.Send("show");
  ASSERT_TRUE(screen_->Becomes(probe.Pid(), kTitle, true));
  EXPECT_TRUE(screen_->Save(screen_->Find(probe.Pid(), kTitle), kShots + "/window-shown-again.png"));

  probe.Send("quit");
  auto exit = probe.WaitFor("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["error"], "");
  EXPECT_EQ(probe.Wait(), 0);
}

// StartHidden: the page loads without a visible window; a Show before Run
// changes nothing; Show after the start reveals it.
TEST_F(WindowTest, StartHidden) {
  Probe probe({"--hidden"}, env());
  ASSERT_TRUE(probe.WaitFor("exchange")) << "the hidden window's page must load and run";
  EXPECT_FALSE(screen_->Viewable(probe.Pid(), kTitle));
  probe.Send("show");
  ASSERT_TRUE(screen_->Becomes(probe.Pid(), kTitle, true));
  Window w = screen_->Find(probe.Pid(), kTitle);
  screen_->Close(w);
  ASSERT_TRUE(screen_->Becomes(probe.Pid(), kTitle, false));
  EXPECT_EQ(screen_->Find(probe.Pid(), kTitle), w) << "hidden, not destroyed";
  probe.Send("quit");
  EXPECT_EQ(probe.Wait(), 0);
}

// A close ends Run when hide-on-close is off, or after a Quit that came
// before the shell started.
TEST_F(WindowTest, CloseEndsRun) {
  for (const char* option : {"--close-ends", "--quit-first"}) {
    SCOPED_TRACE(option);
    Probe probe({option}, env());
    ASSERT_TRUE(probe.WaitFor("ready"));
    ASSERT_TRUE(screen_->Becomes(probe.Pid(), kTitle, true));
    screen_->Close(screen_->Find(probe.Pid(), kTitle));
    auto exit = probe.WaitFor("exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["error"], "");
    EXPECT_EQ(probe.Wait(), 0);
  }
}

// Without a usable window module of its own build beside the program, Run
// fails with the reason and the program goes on to report it. A module of
// another build is refused from its file, before anything of it is loaded.
TEST(Window, WithoutModule) {
  char tmpl[] = "/tmp/vexaro-window-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string copy = dir + "/" + fs::path(kProbe).filename().string();
  const std::string module = dir + "/" + VEXARO_WINDOW_MODULE;
  ASSERT_TRUE(fs::copy_file(kProbe, copy));
  // A shared library that is no window module: the C++ runtime this test runs on.
  std::string library;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; library.empty() && std::getline(maps, line);) {
      size_t at = line.find('/');
      if (at != std::string::npos && line.find("libstdc++.so") != std::string::npos) library = line.substr(at);
    }
  }
  ASSERT_FALSE(library.empty());

  struct {
    std::string content;  // of the module file; none for no file
    bool present;
    std::string reason;  // after "load window: "
  } cases[] = {
      {"", false, "open " + module + ": No such file or directory"},
      {"not a module\n", true, module + ": not an ELF file"},
      {std::string(4096, 'x'), true, module + ": not an ELF file"},
      {"@library", true, module + ": window module does not belong to this program"},
      {"@other build", true, module + ": window module does not belong to this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 16) + ": " + c.reason);
    fs::remove(module);
    if (c.content == "@library") {
      ASSERT_TRUE(fs::copy_file(library, module));
    } else if (c.content == "@other build") {
      // The built module with every byte of its build token changed.
      std::ifstream built(fs::path(kProbe).parent_path() / VEXARO_WINDOW_MODULE, std::ios::binary);
      std::string data{std::istreambuf_iterator<char>(built), std::istreambuf_iterator<char>()};
      const std::string note("\x07\0\0\0\x10\0\0\0\x01\0\0\0Vexaro\0\0", 20);  // sizes, type, owner
      size_t at = data.find(note);
      ASSERT_NE(at, std::string::npos);
      for (size_t i = at + note.size(); i < at + note.size() + 16; ++i) data[i] = static_cast<char>(~data[i]);
      std::ofstream(module, std::ios::binary) << data;
    } else if (c.present) {
      std::ofstream(module, std::ios::binary) << c.content;
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (!Xvfb::Get().Display().empty()) env.push_back("DISPLAY=" + Xvfb::Get().Display());
    Probe probe({}, env, copy);
    auto exit = probe.WaitFor("exit");
    ASSERT_TRUE(exit);
    EXPECT_THAT((*exit)["error"], ::testing::StartsWith("load window: "));
    EXPECT_THAT((*exit)["error"], ::testing::HasSubstr(c.reason));
    EXPECT_EQ(probe.Wait(), 1);
  }
  fs::remove_all(dir);
}

TEST(Window, WithoutDisplay) {
  struct {
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {{"PATH=/usr/bin:/bin"}, "cannot open display"},
      {{"PATH=/usr/bin:/bin", "DISPLAY=:4711"}, "cannot open display: :4711"},
  };
  for (const auto& c : cases) {
    Probe probe({}, c.env);
    auto exit = probe.WaitFor("exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["error"], c.error);
    EXPECT_EQ(probe.Wait(), 1);
  }
}

}  // namespace
