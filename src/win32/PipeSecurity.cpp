#include "PipeSecurity.h"

#include <sddl.h>

#include <system_error>
#include <vector>

#include "ObjectNames.h"

namespace lk_win32 {

namespace {

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

std::wstring owner_only_sddl(const std::wstring& user_sid) {
    return L"O:" + user_sid + L"D:P(D;;GA;;;NU)(A;;GA;;;" + user_sid + L")";
}

OwnerOnlySecurity::OwnerOnlySecurity() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(owner_only_sddl(current_user_sid()).c_str(),
                                                                SDDL_REVISION_1, &descriptor, nullptr)) {
        throw_last_error("ConvertStringSecurityDescriptorToSecurityDescriptor");
    }
    descriptor_.reset(descriptor);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor;
    // Children the application starts get no handle to the pipe or the mutex.
    attributes_.bInheritHandle = FALSE;
}

bool is_owned_by_this_user(HANDLE handle) {
    // Room for an owner-only descriptor, so that one call reads it (each
    // send asks, and under Wine a call is a round trip to its server);
    // a larger one is read again at its size.
    std::vector<unsigned char> descriptor(256);
    DWORD needed = 0;
    while (!::GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor.data(),
                                      static_cast<DWORD>(descriptor.size()), &needed)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) return false;
        descriptor.resize(needed);
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted) || owner == nullptr) return false;
    PSID mine = nullptr;
    try {
        if (!::ConvertStringSidToSidW(current_user_sid().c_str(), &mine)) return false;
    } catch (const std::system_error&) {
        return false;
    }
    const UniqueLocal<void> owned_mine(mine);
    return ::EqualSid(owner, mine) != FALSE;
}

}  // namespace lk_win32
