// Internal to Lonekeep, not API: the names under which instances of one
// application meet on Windows, the mutex and the pipe, both private to the
// user and the session.
#pragma once

#include <string>

namespace lk_win32 {

// The calling process's user as a SID string ("S-1-5-21-..."). Raises
// std::system_error when the process token cannot be read.
std::wstring current_user_sid();

// "Local\lonekeep-<user sid>-<name>": Local\ keeps the mutex in the
// session, the SID keeps another user's name apart.
std::wstring mutex_name(const std::string& app_name);

// "\\.\pipe\lonekeep-<session>-<user sid>-<name>": pipe names are machine-wide,
// so the session and the user are part of the name.
std::wstring pipe_name(const std::string& app_name);

// The application name as a kernel object name allows it: printable ASCII
// stays, '%', '\' and everything else become %XX escapes of the UTF-8 bytes,
// and a name longer than max_length is cut and given a hash of the whole
// name, so that every name maps to a name of its own.
std::wstring escaped_object_name(const std::string& app_name, size_t max_length);

}  // namespace lk_win32
