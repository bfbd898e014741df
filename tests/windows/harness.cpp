/*
 * Lets one test executable serve both as the GoogleTest runner and as the child processes its
 * tests start. helper() launches the same binary with --helper=ROLE, and main() then looks that
 * role up and runs it instead of the tests. Roles must be registered before main() starts, which
 * static HelperRegistration objects do.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace lkwin {

namespace {

std::map<std::string, HelperRole>& helper_roles() {
    // Built on first use, because registrations in other source files run during static
    // initialization, in no fixed order between files.
    static std::map<std::string, HelperRole> roles;
    return roles;
}

// The path of the running test binary, in UTF-8.
std::string self_path() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    std::string out;
    lk_utf8::encode(path, out, lk_utf8::Flawed::replace);
    return out;
}

std::string environment_variable(const char* name) {
    char value[256];
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    // The call returns 0 for an unset variable and the needed size when the buffer is too small,
    // so a value of 256 bytes or more reads as empty too.
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

}  // namespace

std::wstring wide(const std::string& utf8) {
    std::wstring out;
    lk_utf8::decode(utf8, out);
    return out;
}

bool in_ci() { return environment_variable("CI") == "true"; }

bool has_display() { return !environment_variable("DISPLAY").empty(); }

std::unique_ptr<Child> helper(const std::string& role, const std::vector<std::string>& args,
                              const lktest::Spawn& how) {
    std::vector<std::string> argv{self_path(), "--helper=" + role};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, how);
}

// Registering a role again replaces its earlier body.
void register_helper(const std::string& role, HelperRole body) { helper_roles()[role] = std::move(body); }

}  // namespace lkwin

// Runs a helper role when asked to, the tests otherwise.
int main(int argc, char** argv) {
    const std::string prefix = "--helper=";
    if (argc > 1 && std::strncmp(argv[1], prefix.c_str(), prefix.size()) == 0) {
        // Whatever a helper starts (Wine's desktop process, at its first
        // window) must not keep the test's pipes open after the helper ends.
        for (const DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            ::SetHandleInformation(::GetStdHandle(stream), HANDLE_FLAG_INHERIT, 0);
        }
        // Skips the 9 characters of the prefix: "--helper=peer" gives "peer".
        const std::string role = argv[1] + prefix.size();
        const auto& roles = lkwin::helper_roles();
        const auto found = roles.find(role);
        if (found == roles.end()) {
            std::fprintf(stderr, "no helper role '%s'\n", role.c_str());
            return 2;
        }
        // The role sees only what follows its own option, so args[0] is the first argument given
        // to helper().
        return found->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
