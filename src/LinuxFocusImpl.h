// Internal to Lonekeep, not API: the strategies that bring a window to the
// front by its title. Stateless; every operation is a static inline function.
#pragma once

#include <cstdint>
#include <string>

class LinuxFocusImpl {
public:
    LinuxFocusImpl() = delete;

    // UTF-8 form of the title; "" for null or a value above U+10FFFF.
    static std::string linux_wchar_to_utf8_string_for_focus(const wchar_t* title) {
        std::string out;
        if (title == nullptr) return out;
        for (const wchar_t* p = title; *p != L'\0'; ++p) {
            const uint32_t cp = static_cast<uint32_t>(*p);
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp <= 0x10FFFF) {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                return std::string();
            }
        }
        return out;
    }

    // The window strategies land with window focus support.
    static bool focus_window_x11(const std::string&) { return false; }
    static bool focus_window_wayland(const std::string&) { return false; }
    static bool focus_window_generic_tools(const std::string&) { return false; }
};
