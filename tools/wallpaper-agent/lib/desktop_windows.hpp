#pragma once
// The agent's on-screen output: with an X server (DISPLAY set) one window
// per display, placed at the display's frame, typed as a desktop window so
// that other windows stack above it, showing the display's latest frame.
//
//   auto windows = DesktopWindows::open();   // nothing without an X server
//   windows->place(1, 0, 0, 1920, 1080);
//   windows->show(1, width, height, rgba);   // premultiplied RGBA rows
//
// An X protocol error is counted, never fatal.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace cantovela::wallpaper_agent {

class DesktopWindows {
  public:
    // Connects to the server that DISPLAY names; nothing when DISPLAY is
    // unset or empty or the server cannot be reached.
    static std::unique_ptr<DesktopWindows> open();
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    // Where the display's window goes (X coordinates: top-left origin) and
    // its size in pixels; made and mapped on the first call, moved and
    // resized after.
    void place(std::uint32_t display_id, int x, int y, std::uint32_t width, std::uint32_t height);
    // Draws a frame into the display's window (placed at 0, 0 when it was
    // not placed); false when the frame is malformed or the window cannot
    // be made.
    bool show(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
              const std::vector<std::uint8_t>& rgba);
    // The X window id of a display's window.
    std::optional<unsigned long> window(std::uint32_t display_id) const;

  private:
    struct Server;
    explicit DesktopWindows(std::unique_ptr<Server> server);
    std::unique_ptr<Server> server_;
    std::map<std::uint32_t, unsigned long> windows_;
    std::vector<std::uint8_t> pixels_;
};

} // namespace cantovela::wallpaper_agent
