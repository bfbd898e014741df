// What only the Windows tests need beside the shared fixtures
// (test_helpers.h): this test binary started again in a helper role, libuv
// style, and the display Wine's windows need.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace lkwin {

using lktest::Child;
using namespace std::chrono_literals;

// UTF-8 (the tests' own texts) as UTF-16.
std::wstring wide(const std::string& utf8);

// A test that needs a display (Wine's windows go to an X server): under
// CI=true, where the scripts start one, its absence fails the test.
#define LKWIN_REQUIRE_DISPLAY()                                              \
    do {                                                                     \
        if (!::lkwin::has_display()) {                                       \
            if (::lkwin::in_ci()) FAIL() << "no DISPLAY for Wine's windows"; \
            GTEST_SKIP() << "no DISPLAY for Wine's windows";                 \
        }                                                                    \
    } while (false)
bool in_ci();
bool has_display();

// This test binary in the role --helper=role, with args after it.
std::unique_ptr<Child> helper(const std::string& role, const std::vector<std::string>& args,
                              const lktest::Spawn& how = {});

// The helper roles of a test binary: main() runs the one named by
// --helper=ROLE with the arguments after it and exits with its status.
using HelperRole = std::function<int(const std::vector<std::string>& args)>;
void register_helper(const std::string& role, HelperRole body);
struct HelperRegistration {
    HelperRegistration(const std::string& role, HelperRole body) { register_helper(role, std::move(body)); }
};

}  // namespace lkwin
