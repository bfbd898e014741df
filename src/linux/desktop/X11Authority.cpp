#include "X11Authority.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace lk_x11 {

namespace {

// The one kind of cookie the library offers: a shared secret, sent as is.
// (XDM-AUTHORIZATION-1 needs DES, which nothing else here needs.)
char kCookieName[] = "MIT-MAGIC-COOKIE-1";

// How the server's address is filed: family and address bytes.
struct FiledAddress {
    unsigned short family = FamilyLocal;
    std::string address;
};

bool is_loopback_v4(const void* bytes) {
    in_addr address;
    std::memcpy(&address, bytes, sizeof address);
    return ntohl(address.s_addr) == INADDR_LOOPBACK;
}

std::optional<FiledAddress> filed_address(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
    FiledAddress filed;
    if (peer.ss_family == AF_INET) {
        const in_addr& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        if (!is_loopback_v4(&address)) {
            filed.family = XCB_FAMILY_INTERNET;
            filed.address.assign(reinterpret_cast<const char*>(&address), sizeof address);
        }
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        const char* const bytes = reinterpret_cast<const char*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            if (!is_loopback_v4(bytes + 12)) {
                filed.family = XCB_FAMILY_INTERNET;
                filed.address.assign(bytes + 12, 4);
            }
        } else if (!IN6_IS_ADDR_LOOPBACK(&address)) {
            filed.family = XCB_FAMILY_INTERNET_6;
            filed.address.assign(bytes, sizeof address);
        }
    } else if (peer.ss_family != AF_UNIX) {
        return std::nullopt;
    }
    if (filed.family == FamilyLocal) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
        filed.address = host;
    }
    return filed;
}

}  // namespace

X11Cookie::X11Cookie(int fd, int number) {
    const auto filed = filed_address(fd);
    if (!filed) return;
    const std::string display = std::to_string(number);
    char* names[] = {kCookieName};
    const int name_lengths[] = {static_cast<int>(sizeof kCookieName - 1)};
    // libXau keeps the file's name in a buffer of its own, unlocked: two
    // lookups of the library's at once must not share it.
    static std::mutex lookup;
    const std::lock_guard<std::mutex> one_at_a_time(lookup);
    entry_ = x11()->get_best_auth_by_addr(
        filed->family, static_cast<unsigned short>(filed->address.size()), filed->address.data(),
        static_cast<unsigned short>(display.size()), display.data(), 1, names, name_lengths);
    if (entry_ == nullptr) return;
    info_.name = entry_->name;
    info_.namelen = entry_->name_length;
    info_.data = entry_->data;
    info_.datalen = entry_->data_length;
}

X11Cookie::~X11Cookie() {
    if (entry_ != nullptr) x11()->dispose_auth(entry_);
}

}  // namespace lk_x11
