#include "ObjectNames.h"

// windows.h first: sddl.h builds on its types.
#include <windows.h>

#include <sddl.h>

#include <memory>
#include <system_error>
#include <vector>

#include "NameMapping.h"
#include "UniqueHandle.h"

namespace lk_win32 {

namespace {

constexpr wchar_t kMutexPrefix[] = L"Local\\lonekeep-";
constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\lonekeep-";
// A pipe's whole name, "\\.\pipe\" included, holds at most 256 characters;
// a mutex name MAX_PATH. The pipe's limit serves both.
constexpr size_t kMaxObjectName = 256;

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

bool kept_as_it_is(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%' && c != '\\'; }

// ASCII alone, so that it widens as it is.
std::string escape(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (kept_as_it_is(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::wstring widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::wstring session_id() {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) throw_last_error("ProcessIdToSessionId");
    return std::to_wstring(session);
}

std::wstring with_escaped_name(std::wstring prefix, const std::string& app_name) {
    const size_t room = kMaxObjectName > prefix.size() ? kMaxObjectName - prefix.size() : 0;
    return prefix + escaped_object_name(app_name, room);
}

std::wstring look_up_user_sid() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) throw_last_error("OpenProcessToken");
    const UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        throw_last_error("GetTokenInformation");
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        throw_last_error("ConvertSidToStringSid");
    }
    const UniqueLocal<wchar_t> owned(text);
    return text;
}

}  // namespace

// Looked up once: a process's user does not change, and every send checks
// the pipe's owner against it. A lookup that fails is tried again next time.
std::wstring current_user_sid() {
    static const std::wstring sid = look_up_user_sid();
    return sid;
}

std::wstring escaped_object_name(const std::string& app_name, size_t max_length) {
    const std::string escaped = escape(app_name);
    if (escaped.size() <= max_length) return widened(escaped);
    // The hash of the whole name keeps apart names that the cut alone
    // would bring together.
    const size_t room = max_length > lk_names::kHashLength + 1 ? max_length - lk_names::kHashLength - 1 : 0;
    return widened(lk_names::cut_outside_escapes(escaped, room) + "." + lk_names::stable_hash(app_name));
}

std::wstring mutex_name(const std::string& app_name) {
    return with_escaped_name(kMutexPrefix + current_user_sid() + L"-", app_name);
}

std::wstring pipe_name(const std::string& app_name) {
    return with_escaped_name(kPipePrefix + session_id() + L"-" + current_user_sid() + L"-", app_name);
}

}  // namespace lk_win32
