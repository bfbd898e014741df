// Internal to Lonekeep, not API: the window title a focus request looks for,
// as the bytes window names and helper programs are compared with.
#pragma once

#include <string>

namespace lk_focus {

// UTF-8 form of the title; "" for null or a value above U+10FFFF. A lone
// surrogate is written as it is, in three bytes: a title is only compared
// with window names as bytes, and KWin's strategy refuses it anyway.
std::string title_utf8(const wchar_t* title);

}  // namespace lk_focus
