// The socket transport's own rules: which sandbox a process is in, the
// meeting folder it trusts, the socket's name, and a receiver that drops a
// bad record alone and hears only its own user. What every transport
// promises runs over it in the behaviour tests; the real sandboxes are in
// tests/python/test_sandbox.py.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "MeetingPlace.h"
#include "Record.h"
#include "SocketChannel.h"
#include "SocketIPCWatcher.h"
#include "posix_extras.h"

namespace {

namespace fs = std::filesystem;
using lk_meeting::SandboxKind;

// Sets variables (or unsets those given as nullopt) for one scope.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder of the test's own, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "lk-socket-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Where this user's launches meet outside a sandbox.
std::string own_folder_of_this_user() {
    const std::string uid = std::to_string(::geteuid());
    struct stat st {};
    const std::string runtime = "/run/user/" + uid;
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0077) == 0) {
        return runtime + "/lonekeep";
    }
    return "/tmp/lonekeep-" + uid;
}

// Flatpak needs /.flatpak-info and Snap an AppArmor label, which a test
// cannot give itself: the real sandboxes cover them.
TEST(SocketTransport, SandboxAndMeetingFolderFollowTheEnvironment) {
    const std::optional<std::string> unset;
    struct Case {
        std::optional<std::string> snap_instance, snap_name, flatpak_id, runtime;
        SandboxKind kind;
        std::string folder;
    } cases[] = {
        // SNAP_* without the snap's AppArmor label: a classic snap, or a
        // terminal started from one; it meets where the desktop's launches do
        {"app_2", "app", unset, "/run/user/7/snap.app_2", SandboxKind::none, own_folder_of_this_user()},
        {unset, "app", unset, "/run/user/7", SandboxKind::none, own_folder_of_this_user()},
        // FLATPAK_ID without /.flatpak-info: not a Flatpak sandbox
        {unset, unset, "org.example.App", "/run/user/7", SandboxKind::none, own_folder_of_this_user()},
        // no sandbox: a folder of this user's, whatever XDG_RUNTIME_DIR says
        {unset, unset, unset, "/run/user/7", SandboxKind::none, own_folder_of_this_user()},
        {unset, unset, unset, unset, SandboxKind::none, own_folder_of_this_user()},
    };
    for (const Case& c : cases) {
        const ScopedEnvironment environment({{"SNAP_INSTANCE_NAME", c.snap_instance},
                                             {"SNAP_NAME", c.snap_name},
                                             {"FLATPAK_ID", c.flatpak_id},
                                             {"XDG_RUNTIME_DIR", c.runtime}});
        const lk_meeting::Sandbox sandbox = lk_meeting::detect_sandbox();
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(sandbox.kind, c.kind);
        EXPECT_EQ(lk_meeting::meeting_folder(sandbox), c.folder);
    }
    const lk_meeting::Sandbox flatpak{SandboxKind::flatpak, "org.example.App"};
    const ScopedEnvironment environment({{"XDG_RUNTIME_DIR", std::optional<std::string>("/run/user/7")}});
    EXPECT_EQ(lk_meeting::meeting_folder(flatpak), "/run/user/7/app/org.example.App");
    EXPECT_EQ(lk_meeting::meeting_folder({SandboxKind::snap, "app"}), "/run/user/7");
    EXPECT_EQ(lk_meeting::meeting_folder({SandboxKind::flatpak, "../../x"}), "") << "an id is never a path";
    const ScopedEnvironment no_runtime({{"XDG_RUNTIME_DIR", std::optional<std::string>()}});
    EXPECT_EQ(lk_meeting::meeting_folder({SandboxKind::snap, "app"}), "") << "a snap without a runtime folder";
}

TEST(SocketTransport, SnapCountsOnlyWhenItsAppArmorProfileConfines) {
    struct Case {
        const char* label;
        const char* instance;
        bool confined;
    } cases[] = {
        {"snap.notes.notes (enforce)", "notes", true},
        {"snap.notes_2.notes (enforce)", "notes_2", true},
        {"snap.notes.hook.configure (complain)", "notes", true},
        {"unconfined", "notes", false},
        {"", "notes", false},
        {"snap.notes_2.notes (enforce)", "notes", false},
        {"snap.notesx.notes (enforce)", "notes", false},
        {"snap.notes.notes (enforce)", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lk_meeting::is_snap_confined(c.label, c.instance), c.confined) << c.label << " / " << c.instance;
    }
}

TEST(SocketTransport, MeetingFolderIsCreatedPrivateAndNeverTakenFromALinkOrAnotherUser) {
    const TempFolder temp;
    const std::string created = temp.path() + "/app/org.example.App";
    ASSERT_TRUE(lk_meeting::prepare_private_folder(created));
    EXPECT_EQ(mode_of(temp.path() + "/app"), 0700u);
    EXPECT_EQ(mode_of(created), 0700u);
    EXPECT_TRUE(lk_meeting::prepare_private_folder(created)) << "an existing private folder serves again";

    const std::string open_to_others = temp.path() + "/open";
    ASSERT_EQ(::mkdir(open_to_others.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open_to_others.c_str(), 0755), 0);
    EXPECT_FALSE(lk_meeting::prepare_private_folder(open_to_others));

    // Flatpak 1.14: $XDG_RUNTIME_DIR/app -> ../../flatpak/app, the app's
    // folder mounted below it. A link on the way is followed; the folder
    // itself is never a link.
    const std::string mounted = temp.path() + "/flatpak/app";
    ASSERT_TRUE(lk_meeting::prepare_private_folder(mounted + "/org.example.Linked"));
    ASSERT_EQ(::mkdir((temp.path() + "/user").c_str(), 0700), 0);
    const std::string link = temp.path() + "/user/app";
    ASSERT_EQ(::symlink("../flatpak/app", link.c_str()), 0);
    EXPECT_TRUE(lk_meeting::prepare_private_folder(link + "/org.example.Linked"));
    EXPECT_TRUE(lk_meeting::prepare_private_folder(link + "/org.example.New"));
    EXPECT_EQ(mode_of(mounted + "/org.example.New"), 0700u) << "created where the link leads";
    const std::string last = temp.path() + "/last";
    ASSERT_EQ(::symlink(created.c_str(), last.c_str()), 0);
    EXPECT_FALSE(lk_meeting::prepare_private_folder(last)) << "the folder itself is never taken from a link";

    if (::geteuid() == 0) {
        const std::string others = temp.path() + "/others";
        ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(lk_meeting::prepare_private_folder(others));
        const std::string foreign_link = temp.path() + "/user/foreign";
        ASSERT_EQ(::symlink("../flatpak/app", foreign_link.c_str()), 0);
        ASSERT_EQ(::lchown(foreign_link.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(lk_meeting::prepare_private_folder(foreign_link + "/org.example.Linked"))
            << "another user's link is not followed";
    }
}

TEST(SocketTransport, SocketPathFitsAnAddressOrTheNameIsHashed) {
    const std::string folder = "/run/user/1000/app/org.example.App";
    // "notes" => folder/notes.socket
    EXPECT_EQ(lk_meeting::socket_path_in(folder, "notes"), folder + "/notes.socket");
    // names that do not fit, or hold '/', => folder/lonekeep-<16 hex>.socket
    for (const std::string& name : {std::string(200, 'n'), std::string("a/b")}) {
        const std::string path = lk_meeting::socket_path_in(folder, name);
        EXPECT_EQ(path.rfind(folder + "/lonekeep-", 0), 0u) << path;
        EXPECT_LT(path.size(), sizeof(sockaddr_un{}.sun_path));
    }
    EXPECT_NE(lk_meeting::socket_path_in(folder, "a/b"), lk_meeting::socket_path_in(folder, "a%2Fb"));
    EXPECT_TRUE(lk_meeting::fits_every_socket_path(folder));
    EXPECT_FALSE(lk_meeting::fits_every_socket_path("/" + std::string(90, 'f')));
    EXPECT_EQ(lk_meeting::socket_path_in("/" + std::string(90, 'f'), std::string(200, 'n')), "");
}

// A primary's receiver over the socket transport, in this process.
class SocketReceiverTest : public testing::Test {
protected:
    void SetUp() override {
        lktest::request_log().clear();
        watcher_.start();
        msg_ = IPCMsg{0, "open", lktest::log_request};
        watcher_.RegisterIPCMsg(msg_);
    }

    // One raw record on a connection of its own; empty when it went out.
    std::string send_raw(const std::string& bytes) {
        lk_core::Outcome<UniqueFd> connection = lk_socket::connect_to_primary(path_, std::nullopt);
        if (!connection) return connection.reason();
        return lk_socket::send_record(connection->get(), bytes);
    }

    TempFolder folder_;
    const std::string path_ = folder_.path() + "/receiver.socket";
    SocketIPCWatcher watcher_{"lk-socket-receiver", path_};
    IPCMsg msg_{};
};

TEST_F(SocketReceiverTest, OversizedOrGarbledRecordIsDroppedAlone) {
    const std::string good = lk_record::encode(IPCMsgData{"open", L"after"});
    const std::string oversized = lktest::record_body(std::string(kMaxPayloadSize + 1, 'x'));
    const std::string garbled = lktest::u32(12) + "not a payload";
    const std::string not_utf8 = lktest::record_body(lktest::payload("open", "\xff\xfe"));
    // All on one connection: the bad ones must not end it either.
    lk_core::Outcome<UniqueFd> connection = lk_socket::connect_to_primary(path_, std::nullopt);
    ASSERT_TRUE(connection) << connection.reason();
    for (const std::string& record : {oversized, garbled, not_utf8, good}) {
        ASSERT_EQ(lk_socket::send_record(connection->get(), record), "");
    }
    ASSERT_TRUE(lktest::request_log().wait_for_count(1));
    EXPECT_EQ(lktest::request_log().snapshot(), std::vector<std::string>{"open after"});
}

TEST_F(SocketReceiverTest, AnotherUsersConnectionIsNotHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    // Open to everybody here, to reach the receiver's own check: the
    // meeting folder (0700) and the socket (0600) keep others out before it.
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    const std::string record = lk_record::encode(IPCMsgData{"open", L"from nobody"});
    const int sent = lktest::run_in_child_as(65534, [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        const UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
        // The receiver may have hung up already: then the send fails.
        ::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL);
        return 0;
    });
    ASSERT_EQ(sent, 0) << "the other user reached the socket";
    ASSERT_EQ(send_raw(lk_record::encode(IPCMsgData{"open", L"from me"})), "");
    ASSERT_TRUE(lktest::request_log().wait_for_count(1));
    EXPECT_EQ(lktest::request_log().snapshot(), std::vector<std::string>{"open from me"});
}

TEST_F(SocketReceiverTest, ReleaseRemovesOnlyItsOwnSocketFile) {
    EXPECT_EQ(mode_of(path_) & 0777, 0600u);

    // The next primary replaces the file of one that was killed; should the
    // old one still release after that, the new file stays.
    SocketIPCWatcher next("lk-socket-receiver-next", path_);
    next.start();
    watcher_.stop();
    ASSERT_TRUE(lktest::file_exists(path_));
    EXPECT_EQ(send_raw(lk_record::encode(IPCMsgData{"open", L"to the next"})), "");

    next.stop();
    EXPECT_FALSE(lktest::file_exists(path_));
    EXPECT_FALSE(lk_socket::connect_to_primary(path_, lk_reply::Clock::now()));
}

}  // namespace
