// Internal to Lonekeep, not API: the strategies that bring a window to the
// front by its title. Stateless; every operation forwards to the file that
// holds the strategy.
#pragma once

#include <string>

#include "FocusCommands.h"
#include "FocusDeadline.h"
#include "FocusTitle.h"
#include "KWinFocus.h"
#include "X11Focus.h"

class LinuxFocusImpl {
public:
    LinuxFocusImpl() = delete;

    // UTF-8 form of the title; "" for null or a value above U+10FFFF.
    static std::string linux_wchar_to_utf8_string_for_focus(const wchar_t* title) {
        return lk_focus::title_utf8(title);
    }

    // Asks the EWMH window manager of DISPLAY; true once the window is active.
    static bool focus_window_x11(const std::string& title,
                                 const lk_focus::Deadline& deadline = lk_focus::whole_request()) {
        return lk_x11::focus_window(title, deadline);
    }

    // Asks sway, then Hyprland. True when either command succeeded.
    static bool focus_window_wayland(const std::string& title,
                                     const lk_focus::Deadline& deadline = lk_focus::whole_request(),
                                     int lock_fd = -1) {
        return lk_focus::focus_with_compositor_tools(title, deadline, lock_fd);
    }

    // Asks KWin's window runner over D-Bus, when KWin runs.
    static bool focus_window_kwin(const std::string& title,
                                  const lk_focus::Deadline& deadline = lk_focus::whole_request()) {
        return lk_kwin::focus_window(title, deadline);
    }

    // Asks wmctrl, then (only when an X display is named) xdotool.
    static bool focus_window_generic_tools(
        const std::string& title, const lk_focus::Deadline& deadline = lk_focus::whole_request(),
        int lock_fd = -1) {
        return lk_focus::focus_with_generic_tools(title, deadline, lock_fd);
    }
};
