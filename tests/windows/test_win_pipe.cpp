// What only the named pipe and Windows' object names have: names mapped to
// what kernel object names allow, a pipe that admits its owner alone and no
// remote client, a secondary that refuses another owner's pipe, and raw
// records written to the pipe behind the library's back. The behaviour every
// transport shares runs over the pipe in the suites of tests/cpp.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <set>

#include "ObjectNames.h"
#include "PipeClient.h"
#include "PipeSecurity.h"
#include "Record.h"
#include "WindowsIPCWatcher.h"
#include "test_helpers.h"

namespace {

using lktest::Child;

std::unique_ptr<Child> holding_peer(const std::string& name) {
    return std::make_unique<Child>(lktest::peer_args(name, {"--hold"}));
}

// Every name maps to an object name of its own that the system accepts.
TEST(WindowsPipe, NamesMapToObjectNamesOfTheirOwn) {
    struct Case {
        std::string name;
        std::wstring expected;  // empty: only checked for length and uniqueness
    };
    const std::string long_name(400, 'x');
    const Case cases[] = {
        {"org.example.notes", L"org.example.notes"},
        {"a\\b", L"a%5Cb"},     // '\' would be a namespace separator
        {"a%5Cb", L"a%255Cb"},  // so '%' is escaped too: no two names meet
        {"two words", L"two%20words"},
        {"caf\xC3\xA9", L"caf%C3%A9"},
        {long_name, L""},
        {long_name + "y", L""},
    };
    std::set<std::wstring> seen;
    for (const Case& c : cases) {
        const std::wstring mapped = lk_win32::escaped_object_name(c.name, 100);
        if (!c.expected.empty()) {
            EXPECT_EQ(mapped, c.expected) << c.name;
        }
        EXPECT_LE(mapped.size(), 100u);
        EXPECT_EQ(mapped.find(L'\\'), std::wstring::npos);
        EXPECT_TRUE(seen.insert(mapped).second) << c.name;
    }
    for (const std::string& name : {std::string("a\\b"), long_name}) {
        const std::wstring mutex = lk_win32::mutex_name(name);
        EXPECT_EQ(mutex.rfind(L"Local\\lonekeep-", 0), 0u);
        HANDLE handle = ::CreateMutexW(nullptr, FALSE, mutex.c_str());
        EXPECT_NE(handle, nullptr) << ::GetLastError();
        if (handle != nullptr) ::CloseHandle(handle);
    }
}

TEST(WindowsPipe, BackslashAndLongNamesElectOnePrimary) {
    for (const std::string& tag : {std::string("back\\slash"), std::string(300, 'n')}) {
        const std::string name = lktest::unique_app_name(tag);
        auto first = holding_peer(name);
        EXPECT_EQ(first->wait_for_line("role "), "role primary");
        auto second = holding_peer(name);
        EXPECT_EQ(second->wait_for_line("role "), "role secondary");
    }
}

// The pipe's security descriptor, read back from a connection to a running
// primary: owned by this user, protected from inherited entries, one entry
// refusing network logons and one admitting this user; nobody else.
TEST(WindowsPipe, PipeAdmitsItsOwnerAlone) {
    const std::string name = lktest::unique_app_name("dacl");
    auto primary = lktest::start_primary(name, {"--hold"});
    const std::wstring pipe = lk_win32::pipe_name(name);
    HANDLE client = ::CreateFileW(pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(client, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::CloseHandle(client);

    PSID me = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(lk_win32::current_user_sid().c_str(), &me));
    PSID network = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-2", &network));
    EXPECT_TRUE(::EqualSid(owner, me));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
    EXPECT_EQ(denied->Header.AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&denied->SidStart), network));
    ASSERT_TRUE(::GetAce(dacl, 1, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), me));
    ::LocalFree(me);
    ::LocalFree(network);
    ::LocalFree(descriptor);
}

TEST(WindowsPipe, RemoteClientsAreRejected) {
    const std::string name = lktest::unique_app_name("remote");
    auto primary = lktest::start_primary(name, {"--hold"});
    const std::wstring local = lk_win32::pipe_name(name);
    const std::wstring pipe_part = local.substr(local.find(L"\\pipe\\"));
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(computer, &size));
    for (const std::wstring& host : {std::wstring(L"\\\\127.0.0.1"), L"\\\\" + std::wstring(computer)}) {
        HANDLE client = ::CreateFileW((host + pipe_part).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(client, INVALID_HANDLE_VALUE);
        if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
    }
}

// Another user who created the pipe's name first: a secondary finds the pipe
// is not its own user's and sends it nothing.
TEST(WindowsPipe, SecondaryRefusesAPipeOfAnotherOwner) {
    const std::string name = lktest::unique_app_name("squat");
    PSECURITY_DESCRIPTOR foreign = nullptr;
    // Owned by LocalSystem, open to everyone: a squatter's pipe.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                       &foreign, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
    const std::wstring pipe = lk_win32::pipe_name(name);
    HANDLE squatter = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                         1, 8192, 8192, 0, &attributes);
    ::LocalFree(foreign);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (lk_win32::is_owned_by_this_user(squatter)) {
        ::CloseHandle(squatter);
        GTEST_SKIP() << "this system gave the pipe to this user anyway";
    }
    WindowsIPCWatcher secondary(name.c_str());
    IPCMsgData request{"open", L"secret"};
    EXPECT_EQ(secondary.send_and_report(request), "the pipe is not this user's");
    ::CloseHandle(squatter);
}

// Raw records written to the pipe behind the library's back: each one that
// is too large, garbled or not UTF-8 goes alone, and the next is served.
TEST(WindowsPipe, OversizedAndGarbledRecordsAreDroppedAlone) {
    const std::string name = lktest::unique_app_name("garbled");
    auto primary = lktest::start_primary(name, {"--listen", "open", "--hold"});
    const std::string valid = lk_record::encode(IPCMsgData{"open", L"good"});
    std::string wrong_size = valid;
    wrong_size[0] = static_cast<char>(wrong_size[0] + 1);  // the size field no longer matches
    std::string not_utf8 = lk_record::encode(IPCMsgData{"open", L"xx"});
    not_utf8[not_utf8.size() - 1] = static_cast<char>(0xFF);
    const std::string records[] = {
        std::string(kMaxRecordSize + 100, 'x'),  // oversized
        wrong_size,
        not_utf8,
        std::string("\x01\x00", 2),  // shorter than any size field
        lk_record::encode(IPCMsgData{"open", L"after"}),
    };
    const std::wstring pipe = lk_win32::pipe_name(name);
    for (const std::string& record : records) {
        auto client = lk_pipe::PipeClient::connect(pipe, std::nullopt);
        ASSERT_TRUE(client) << client.reason();
        EXPECT_EQ((*client)->send(record, std::nullopt), "");
    }
    EXPECT_EQ(primary->wait_for_line("got "), "got open after");
}

}  // namespace
