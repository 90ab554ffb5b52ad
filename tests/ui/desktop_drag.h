// A drag from another program onto the native window, made as a user makes
// one: the source (ui_drag_source) is a process of its own, and the pointer
// is moved and pressed through the X server's XTEST extension, so the whole
// XDND exchange between the two programs is the real one.
//
// Owner: a DesktopDrag owns its source process; the test's thread drives
// the pointer and spins the main loop that the window needs meanwhile.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace uitest {

// Runs the test's main loop until the condition holds or its time is up.
using Spinner = std::function<bool(const std::function<bool()>&)>;

// The pointer, moved and pressed as a hand would, for the X server: every
// client sees these as real input. They live in desktop_drag.cpp so that
// Xlib's macros (Status, Bool) stay out of the tests' sources.
void MovePointer(int x, int y);
void PressButton(bool down);

class DesktopDrag {
 public:
  // Where the source's small window goes: beside the 1120 x 740 window at
  // the top left of the 1280 x 800 screen, so neither covers the other.
  static constexpr int kSourceX = 1180;
  static constexpr int kSourceY = 750;

  enum class Offer { CopyMoveOrLink, MoveOnly };

  // Offers `bytes` as `target` from a new source process; `dir` takes its
  // data and output files.
  DesktopDrag(const std::filesystem::path& dir, const std::string& target, const std::string& bytes, Spinner spin,
              Offer offer = Offer::CopyMoveOrLink)
      : out_(dir / "drag-source.out"), spin_(std::move(spin)) {
    std::filesystem::path data = dir / "drag-source.data";
    std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::remove(out_);
    std::vector<std::string> argv = {ZEVRIN_DRAG_SOURCE, std::to_string(kSourceX), std::to_string(kSourceY), target,
                                     data.string()};
    if (offer == Offer::MoveOnly) argv.push_back("move");
    child_ = support::ChildProcess::Spawn(argv, {}, out_);
  }

  // The source's lines so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool Said(const std::string& prefix) const {
    for (const auto& line : Lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  // Presses on the source, drags to the screen point (x, y), waits there
  // until the window has answered `expected` ("copy", or "" when no answer
  // is awaited) and lets go. Returns the source's last line, "end ACTION
  // dropped|failed", or what went wrong.
  std::string DropAt(int x, int y, const std::string& expected) {
    if (!child_) return "the source did not start";
    if (!spin_([&] { return Said("ready"); })) return "the source never showed its window";
    move(kSourceX + 40, kSourceY + 20);
    button(true);
    // Past GTK's drag threshold of 8 pixels, a few steps at a time as a
    // hand moves.
    for (int step = 1; step <= 4; ++step) move(kSourceX + 40 - 6 * step, kSourceY + 20 - 6 * step);
    if (!spin_([&] { return Said("begin"); })) return "the drag never began: " + joined();
    // One move straight to the point: the window accepts a file drag
    // anywhere over it, so an answer to a position on the way would let
    // the drop go before the source had sent the last one.
    move(x, y);
    if (!expected.empty() && !spin_([&] { return Said("action " + expected); })) {
      button(false);
      return "the window never answered " + expected + ": " + joined();
    }
    button(false);
    if (!spin_([&] { return Said("end "); })) return "the drag never ended: " + joined();
    std::string last;
    for (const auto& line : Lines()) {
      if (line.starts_with("end ")) last = line;
    }
    return last;
  }

 private:
  static void move(int x, int y) { MovePointer(x, y); }
  static void button(bool down) { PressButton(down); }
  std::string joined() const {
    std::string all;
    for (const auto& line : Lines()) all += line + "; ";
    return all;
  }

  std::filesystem::path out_;
  Spinner spin_;
  std::optional<support::ChildProcess> child_;
};

}  // namespace uitest
