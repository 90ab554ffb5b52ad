// What bench/memory_bench runs beside the program. It drives the program's
// real window on an X display: finds the top-level window by its WM_CLASS,
// reads its pixels to tell which screen the page shows, and clicks the
// sidebar's buttons through the XTest extension as a user's mouse would;
// nothing in the program knows it is being driven. And it counts the
// memory a group of processes holds by the physical pages they map.
//
//   zevrin_memory_bench drive --since EPOCH_SECONDS [--shots DIR]
//       waits for the Connections screen, shows Files, then Connections
//       again, and prints the seconds each step took
//   zevrin_memory_bench shot FILE.ppm
//       writes what the window shows (for finding the layout by eye)
//   zevrin_memory_bench resident PID...
//       prints, per process, its resident pages with each page shared
//       inside the group divided among the processes that map it, and
//       the group's distinct pages in all (MiB); needs root
//
// The display comes from DISPLAY. Single-threaded; the X connection lives
// for the whole run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The WM_CLASS instance the window sets (shell::gtk::kProgramName).
constexpr const char* kWindowClass = "zevrin-connect";

// Where the sidebar's section buttons are in the window's default size
// (1120 x 740): "Connections" and "Files" in the section switch, each with
// the point clicked (its middle) and a point of its fill beside the label,
// whose colour tells the active button from the other. They follow the
// page's style sheet; when it moves them, `drive` fails with a message
// naming the colour it found instead of measuring the wrong screen.
struct Point {
  int x;
  int y;
};
struct Button {
  Point click;
  Point fill;
};
constexpr Button kConnectionsButton{{79, 116}, {26, 104}};
constexpr Button kFilesButton{{200, 116}, {147, 104}};

double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One picture of the window, 0xRRGGBB per pixel.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  uint32_t at(Point p) const { return pixels[static_cast<size_t>(p.y) * width + p.x]; }
  bool operator==(const Frame& o) const { return width == o.width && height == o.height && pixels == o.pixels; }
};

// A window may go between listing it and reading its properties (the
// program's start-up makes and drops a few); Xlib's default handler would
// end the driver for it, so errors only make the call return nothing.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

class XSession {
 public:
  bool open() {
    display_ = XOpenDisplay(nullptr);
    if (display_) XSetErrorHandler(ignoreXError);
    return display_ != nullptr;
  }
  ~XSession() {
    if (display_) XCloseDisplay(display_);
  }

  // The program's viewable top-level window, if it has one yet.
  std::optional<Window> findWindow() {
    Window root = DefaultRootWindow(display_);
    Window parent = 0, unusedRoot = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, root, &unusedRoot, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XClassHint hint{};
      if (XGetClassHint(display_, children[i], &hint)) {
        bool ours = hint.res_name && std::string_view(hint.res_name) == kWindowClass;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        XWindowAttributes attrs{};
        if (ours && XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable &&
            attrs.width > 1 && attrs.height > 1) {
          found = children[i];
        }
      }
    }
    if (children) XFree(children);
    return found;
  }

  std::optional<Frame> capture(Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, w, &attrs)) return std::nullopt;
    XImage* image = XGetImage(display_, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Frame f;
    f.width = attrs.width;
    f.height = attrs.height;
    f.pixels.resize(static_cast<size_t>(f.width) * f.height);
    // Copied row by row when the server hands out 32-bit pixels (Xvfb at
    // depth 24 does): XGetPixel per pixel would cost the driver more CPU
    // than the program it measures, on the same cores.
    for (int y = 0; y < f.height; ++y) {
      uint32_t* out = &f.pixels[static_cast<size_t>(y) * f.width];
      if (image->bits_per_pixel == 32) {
        std::memcpy(out, image->data + static_cast<size_t>(y) * image->bytes_per_line,
                    static_cast<size_t>(f.width) * 4);
        for (int x = 0; x < f.width; ++x) out[x] &= 0xffffff;
      } else {
        for (int x = 0; x < f.width; ++x) out[x] = XGetPixel(image, x, y) & 0xffffff;
      }
    }
    XDestroyImage(image);
    return f;
  }

  // A left click at a point of the window, through the server's own input
  // path (XTest), so the page sees ordinary pointer events.
  void click(Window w, Point p) {
    Window child = 0;
    int rx = 0, ry = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), p.x, p.y, &rx, &ry, &child);
    XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
};

bool writePpm(const Frame& f, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << f.width << " " << f.height << "\n255\n";
  for (uint32_t p : f.pixels) {
    char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
  return static_cast<bool>(out);
}

size_t colourCount(const Frame& f) {
  std::set<uint32_t> colours;
  for (int y = 0; y < f.height; y += 3) {
    for (int x = 0; x < f.width; x += 3) colours.insert(f.at({x, y}));
  }
  return colours.size();
}

// When a screen was first shown and when it had finished drawing.
struct Settled {
  double shown;    // the first frame for which done() held
  double changed;  // the last change before `quiet` without one
};

// Polls frames until done(frame) holds and the window has then not changed
// for `quiet`: the screen has finished drawing (a listing that fills in
// after the switch counts). Nothing when the limit passes first.
std::optional<Settled> waitSettled(XSession& d, Window w, const std::function<bool(const Frame&)>& done,
                                   std::chrono::milliseconds quiet, std::chrono::seconds limit, Frame& last) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::optional<Frame> previous;
  double changedAt = wallSeconds();
  std::optional<double> shownAt;
  while (std::chrono::steady_clock::now() < end) {
    auto f = d.capture(w);
    double now = wallSeconds();
    if (f) {
      if (!previous || !(*f == *previous)) {
        changedAt = now;
        previous = std::move(f);
        if (!shownAt && done(*previous)) shownAt = now;
      } else if (shownAt && done(*previous) && now - changedAt >= std::chrono::duration<double>(quiet).count()) {
        last = *previous;
        return Settled{*shownAt, changedAt};
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  if (previous) last = *previous;
  return std::nullopt;
}

std::string hex(uint32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06x", c);
  return buf;
}

int drive(double since, const std::string& shots) {
  XSession d;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!d.open()) {
    if (std::chrono::steady_clock::now() > end) {
      std::cerr << "no X display\n";
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::optional<Window> w;
  while (!(w = d.findWindow())) {
    if (std::chrono::steady_clock::now() > end) {
      std::cerr << "the program's window never appeared\n";
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  double mapped = wallSeconds();

  // The page is up when the sidebar's button of the active screen carries
  // the active fill and the screen has the many colours of drawn text
  // (an empty view is one flat background).
  auto lastFrame = Frame{};
  auto drawn = [](const Frame& f) { return colourCount(f) > 50; };
  uint32_t idleFill = 0, activeColour = 0;
  auto firstScreen = waitSettled(
      d, *w,
      [&](const Frame& f) {
        if (!drawn(f)) return false;
        activeColour = f.at(kConnectionsButton.fill);
        idleFill = f.at(kFilesButton.fill);
        return activeColour != idleFill;
      },
      300ms, 60s, lastFrame);
  if (!shots.empty()) writePpm(lastFrame, shots + "/connections.ppm");
  if (!firstScreen) {
    std::cerr << "the Connections screen never settled\n";
    return 1;
  }

  auto switchTo = [&](Button button, Button other, const char* name) -> std::optional<Settled> {
    double clicked = wallSeconds();
    d.click(*w, button.click);
    auto settled = waitSettled(
        d, *w,
        [&](const Frame& f) {
          return f.at(button.fill) == activeColour && f.at(other.fill) == idleFill && drawn(f);
        },
        300ms, 30s, lastFrame);
    if (!shots.empty()) writePpm(lastFrame, shots + "/" + name + ".ppm");
    if (!settled) {
      std::cerr << "the " << name << " screen never settled (button fill " << hex(lastFrame.at(button.fill))
                << ", expected " << hex(activeColour) << ")\n";
      return std::nullopt;
    }
    return Settled{settled->shown - clicked, settled->changed - clicked};
  };
  auto toFiles = switchTo(kFilesButton, kConnectionsButton, "files");
  if (!toFiles) return 1;
  auto toConnections = switchTo(kConnectionsButton, kFilesButton, "connections-again");
  if (!toConnections) return 1;

  std::printf("window_s %.3f\nshown_s %.3f\nready_s %.3f\nto_files_s %.3f\nto_connections_s %.3f\n",
              mapped - since, firstScreen->shown - since, firstScreen->changed - since, toFiles->changed,
              toConnections->changed);
  return 0;
}

int shot(const std::string& path) {
  XSession d;
  if (!d.open()) {
    std::cerr << "no X display\n";
    return 1;
  }
  auto w = d.findWindow();
  if (!w) {
    std::cerr << "no window of the program\n";
    return 1;
  }
  auto f = d.capture(*w);
  return f && writePpm(*f, path) ? 0 : 1;
}

// The physical frames a process maps, from /proc/PID/pagemap (frame
// numbers read as zero without CAP_SYS_ADMIN). Only mappings with resident
// pages are read: the web process reserves tens of GiB it never touches.
std::optional<std::vector<uint64_t>> framesOf(const std::string& pid) {
  std::ifstream smaps("/proc/" + pid + "/smaps");
  int pagemap = ::open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (!smaps || pagemap < 0) return std::nullopt;
  std::vector<uint64_t> frames;
  uint64_t start = 0, end = 0;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> entries;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's line starts with its address in lower-case hex; its
    // fields ("Rss:") with a capital.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      std::istringstream range(line);
      std::string span;
      range >> span;
      start = std::stoull(span.substr(0, span.find('-')), nullptr, 16);
      end = std::stoull(span.substr(span.find('-') + 1), nullptr, 16);
    } else if (line.rfind("Rss:", 0) == 0 && std::stoull(line.substr(4)) > 0) {
      entries.resize((end - start) / page);
      ssize_t got = ::pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(start / page * 8));
      for (ssize_t i = 0; got > 0 && i < got / 8; ++i) {
        // Bit 63: present; bits 0-54: the frame number.
        if (entries[i] >> 63) frames.push_back(entries[i] & ((uint64_t{1} << 55) - 1));
      }
    }
  }
  ::close(pagemap);
  return frames;
}

int resident(const std::vector<std::string>& pids) {
  std::vector<std::vector<uint64_t>> all;
  std::unordered_map<uint64_t, int> mappers;
  for (const auto& pid : pids) {
    auto frames = framesOf(pid);
    if (!frames) {
      std::cerr << "cannot read the pages of " << pid << "\n";
      return 1;
    }
    for (uint64_t f : *frames) {
      if (f == 0) {
        std::cerr << "frame numbers read as zero: run as root\n";
        return 1;
      }
      ++mappers[f];
    }
    all.push_back(std::move(*frames));
  }
  const double mib = static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  for (size_t i = 0; i < pids.size(); ++i) {
    double share = 0;
    for (uint64_t f : all[i]) share += 1.0 / mappers[f];
    std::printf("%s %.1f\n", pids[i].c_str(), share * mib);
  }
  std::printf("group %.1f\n", static_cast<double>(mappers.size()) * mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "shot") return shot(args[1]);
  if (args.size() >= 2 && args[0] == "resident") return resident({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "drive") {
    double since = wallSeconds();
    std::string shots;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--since") since = std::strtod(args[i + 1].c_str(), nullptr);
      if (args[i] == "--shots") shots = args[i + 1];
    }
    return drive(since, shots);
  }
  std::cerr << "usage: zevrin_memory_bench drive --since EPOCH_SECONDS [--shots DIR] | shot FILE.ppm | resident PID...\n";
  return 2;
}
