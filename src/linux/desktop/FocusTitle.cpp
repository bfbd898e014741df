/*
 * Encodes a wide title as UTF-8, dropping partial output on failure, so callers get the whole
 * title or "".
 */
#include "FocusTitle.h"

#include "utf8.h"

namespace lk_focus {

std::string title_utf8(const wchar_t* title) {
    std::string out;
    if (title == nullptr) return out;
    const lk_utf8::Step step = lk_utf8::encode(title, out, lk_utf8::Flawed::keep_surrogates);
    return step == lk_utf8::Step::ok ? out : std::string();
}

}  // namespace lk_focus
