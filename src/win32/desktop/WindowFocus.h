// Internal to Lonekeep, not API: bringing a top-level window to the front
// on Windows, by its exact title.
#pragma once

namespace lk_desktop {

// Finds the top-level window whose title is exactly title, restores it if it
// is minimised and makes it the foreground window. True only when it is the
// foreground window afterwards: Windows refuses the foreground to a process
// that did not get the right from the user's last input or from the
// foreground process (AllowSetForegroundWindow).
bool raise_window_titled(const wchar_t* title);

}  // namespace lk_desktop
