// The compositor and tool commands, run against stand-in programs that record
// their arguments: exact arguments for awkward titles, no shell injection, the
// outcome rule, and the dispatcher's choice of strategies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppInstance.h"
#include "LinuxFocusImpl.h"
#include "focus_support.h"

namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<Args>;

class FocusCommands : public ::testing::Test {
protected:
    FocusCommands() {
        env.unset("WAYLAND_DISPLAY");
        env.unset("DISPLAY");
    }

    // Runs all four programs once: every stand-in fails but the last.
    void run_all_four(const std::string& title) {
        tools.clear_calls();
        tools.set_exit_status("swaymsg", 1);
        tools.set_exit_status("wmctrl", 1);
        env.set("DISPLAY", ":0");
        EXPECT_TRUE(LinuxFocusImpl::focus_window_wayland(title));
        EXPECT_TRUE(LinuxFocusImpl::focus_window_generic_tools(title));
    }

    lktest::ScopedEnv env;
    lktest::StandInTools tools;
};

struct TitleCase {
    const char* title;
    const char* sway_escaped;     // between "^" and "$" in swaymsg's criteria
    const char* xdotool_pattern;  // xdotool's name pattern
};

// Each title is what a user may well put in a window title; the escaped forms
// are written out by hand.
const TitleCase kTitles[] = {
    // letters, digits and blanks pass unchanged everywhere
    {"Plain Title 42", "Plain Title 42", "Plain Title 42"},
    // single quote: the one byte single-quoting must handle
    {"it's mine", R"(it\'s mine)", "it's mine"},
    // double quote, dollar, backslash, grave accent: special in double quotes
    {R"(say "hi" $HOME \n `id`)", R"(say \"hi\" \$HOME \\n \`id\`)", R"(say "hi" \$HOME \\n `id`)"},
    // the twelve pattern characters
    {R"(^$.[]*+?()|\)", R"(\^\$\.\[\]\*\+\?\(\)\|\\)", R"(\^\$\.\[\]\*\+\?\(\)\|\\)"},
    // braces are no pattern characters for xdotool
    {"a.b (1) {x}", R"(a\.b \(1\) \{x\})", R"(a\.b \(1\) {x})"},
    // newline and tab
    {"line1\nline2\tend", "line1\\\nline2\\\tend", "line1\nline2\tend"},
    // non-ASCII bytes pass unchanged
    {"\xCE\xA9mega \xE2\x80\x93 \xF0\x9F\x98\x80", "\xCE\xA9mega \xE2\x80\x93 \xF0\x9F\x98\x80",
     "\xCE\xA9mega \xE2\x80\x93 \xF0\x9F\x98\x80"},
    // commands a careless quoting would run
    {"; touch canary", R"(\; touch canary)", "; touch canary"},
    {"$(touch canary)", R"(\$\(touch canary\))", R"(\$\(touch canary\))"},
    {"`touch canary`", R"(\`touch canary\`)", "`touch canary`"},
    {"'; touch canary; '", R"(\'\; touch canary\; \')", "'; touch canary; '"},
    {R"("; touch canary; ")", R"(\"\; touch canary\; \")", R"("; touch canary; ")"},
    {R"(\"; touch canary; \")", R"(\\\"\; touch canary\; \\\")", R"(\\"; touch canary; \\")"},
    {"' \"$(touch canary)\" | touch canary &", R"(\' \"\$\(touch canary\)\" \| touch canary \&)",
     R"x(' "\$\(touch canary\)" \| touch canary &)x"},
};

TEST_F(FocusCommands, EveryProgramReceivesTheTitleByteForByte) {
    for (const auto& c : kTitles) {
        SCOPED_TRACE(c.title);
        const std::string title = c.title;
        run_all_four(title);

        EXPECT_EQ(tools.calls("swaymsg"),
                  (Calls{{"[title=\"^" + std::string(c.sway_escaped) + "$\"] focus"}}));
        EXPECT_EQ(tools.calls("hyprctl"), (Calls{{"dispatch", "focuswindow", "title:" + title}}));
        EXPECT_EQ(tools.calls("wmctrl"), (Calls{{"-a", title}}));
        EXPECT_EQ(tools.calls("xdotool"),
                  (Calls{{"search", "--onlyvisible", "--name", c.xdotool_pattern, "windowactivate",
                          "--sync"}}));
        EXPECT_FALSE(tools.has_file("canary")) << "a command in the title ran";
    }
}

// What one strategy call runs and returns, for chosen exit statuses.
struct OutcomeCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> statuses;  // program, "N" | "signal" | "missing"
    bool expected;
    std::vector<std::string> expected_order;
};

void apply(lktest::StandInTools& tools, const OutcomeCase& c) {
    for (const auto& [program, status] : c.statuses) {
        if (status == "signal") {
            tools.kill_by_signal(program);
        } else if (status == "missing") {
            tools.uninstall(program);
        } else {
            tools.set_exit_status(program, std::stoi(status));
        }
    }
}

TEST_F(FocusCommands, WaylandTriesSwayThenHyprland) {
    const OutcomeCase cases[] = {
        {"sway succeeds", {}, true, {"swaymsg"}},
        {"sway fails", {{"swaymsg", "2"}}, true, {"swaymsg", "hyprctl"}},
        {"sway missing", {{"swaymsg", "missing"}}, true, {"hyprctl"}},
        {"sway killed, hyprctl fails", {{"swaymsg", "signal"}, {"hyprctl", "1"}}, false,
         {"swaymsg", "hyprctl"}},
        {"both missing", {{"swaymsg", "missing"}, {"hyprctl", "missing"}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lktest::StandInTools fresh;
        apply(fresh, c);
        EXPECT_EQ(LinuxFocusImpl::focus_window_wayland("Editor"), c.expected);
        EXPECT_EQ(fresh.call_order(), c.expected_order);
    }
}

TEST_F(FocusCommands, GenericToolsTryWmctrlThenXdotoolOnlyWithADisplay) {
    struct Row {
        OutcomeCase outcome;
        std::optional<std::string> display;
    };
    const Row rows[] = {
        {{"wmctrl succeeds", {}, true, {"wmctrl"}}, ":0"},
        {{"wmctrl fails, no DISPLAY", {{"wmctrl", "1"}}, false, {"wmctrl"}}, std::nullopt},
        {{"wmctrl fails, empty DISPLAY", {{"wmctrl", "1"}}, true, {"wmctrl", "xdotool"}}, ""},
        {{"wmctrl killed", {{"wmctrl", "signal"}}, true, {"wmctrl", "xdotool"}}, ":0"},
        {{"both fail", {{"wmctrl", "1"}, {"xdotool", "255"}}, false, {"wmctrl", "xdotool"}}, ":0"},
        {{"wmctrl missing", {{"wmctrl", "missing"}, {"xdotool", "1"}}, false, {"xdotool"}}, ":0"},
    };
    for (const auto& [c, display] : rows) {
        SCOPED_TRACE(c.what);
        lktest::StandInTools fresh;
        lktest::ScopedEnv scoped;
        if (display) {
            scoped.set("DISPLAY", *display);
        } else {
            scoped.unset("DISPLAY");
        }
        apply(fresh, c);
        EXPECT_EQ(LinuxFocusImpl::focus_window_generic_tools("Editor"), c.expected);
        EXPECT_EQ(fresh.call_order(), c.expected_order);
    }
}

// The environment decides the strategies. DISPLAY names no reachable server
// here, so the X11 request fails and the tools run after it.
TEST_F(FocusCommands, DispatcherFollowsTheEnvironment) {
    const std::optional<std::string> unset;
    struct Row {
        std::optional<std::string> wayland, display;
        std::vector<std::string> order;  // every stand-in fails
    };
    const Row rows[] = {
        {"wayland-1", ":65000", {"swaymsg", "hyprctl", "wmctrl", "xdotool"}},
        {"", unset, {"swaymsg", "hyprctl", "wmctrl"}},
        {"wayland-1", "", {"swaymsg", "hyprctl", "wmctrl", "xdotool"}},
        {unset, ":65000", {"wmctrl", "xdotool"}},
        {unset, "", {"wmctrl", "xdotool"}},
        {unset, unset, {"wmctrl"}},
    };
    LinuxAppInstance instance;
    for (const auto& row : rows) {
        SCOPED_TRACE("WAYLAND_DISPLAY=" + row.wayland.value_or("(unset)") +
                     " DISPLAY=" + row.display.value_or("(unset)"));
        lktest::StandInTools fresh;
        for (const auto& program : lktest::StandInTools::programs()) fresh.set_exit_status(program, 1);
        lktest::ScopedEnv scoped;
        row.wayland ? scoped.set("WAYLAND_DISPLAY", *row.wayland) : scoped.unset("WAYLAND_DISPLAY");
        row.display ? scoped.set("DISPLAY", *row.display) : scoped.unset("DISPLAY");

        instance.FocusWindow(L"Editor");
        EXPECT_EQ(fresh.call_order(), row.order);
    }
}

TEST_F(FocusCommands, DispatcherStopsAtTheFirstSuccess) {
    LinuxAppInstance instance;
    env.set("WAYLAND_DISPLAY", "wayland-1");
    env.set("DISPLAY", ":65000");

    instance.FocusWindow(L"Editor");
    EXPECT_EQ(tools.call_order(), (Args{"swaymsg"}));

    tools.clear_calls();
    tools.set_exit_status("swaymsg", 1);
    tools.set_exit_status("hyprctl", 1);
    instance.FocusWindow(L"Editor");
    EXPECT_EQ(tools.call_order(), (Args{"swaymsg", "hyprctl", "wmctrl"}));
}

TEST_F(FocusCommands, DispatcherConvertsTheTitleToUtf8) {
    LinuxAppInstance instance;
    instance.FocusWindow(L"\u03A9");
    instance.FocusWindow(L"\U0001F600 x");
    EXPECT_EQ(tools.calls("wmctrl"), (Calls{{"-a", "\xCE\xA9"}, {"-a", "\xF0\x9F\x98\x80 x"}}));
}

TEST_F(FocusCommands, DispatcherRunsNothingForNullEmptyOrInvalidTitles) {
    LinuxAppInstance instance;
    const wchar_t invalid[] = {L'a', static_cast<wchar_t>(0x110000), L'b', 0};
    instance.FocusWindow(nullptr);
    instance.FocusWindow(L"");
    instance.FocusWindow(invalid);
    EXPECT_TRUE(tools.call_order().empty());
}

}  // namespace
