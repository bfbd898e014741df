// Focus on a real headless sway with two foot windows whose titles hold
// blanks, quotes, brackets and dollar signs. sway refuses to run as root, so
// sway, foot and the focusing process all run as an unprivileged user.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "focus_support.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::copy_executable;
using lktest::tail_of;

constexpr uid_t kUser = 65534;  // nobody

// Just enough JSON to walk sway's tree: collects the app_id of every node and
// of the focused one.
class TreeReader {
public:
    explicit TreeReader(const std::string& json) : s_(json) { value(); }
    std::vector<std::string> app_ids;
    std::optional<std::string> focused_app_id;

private:
    void skip_blanks() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    std::string string() {
        std::string out;
        for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
                ++i_;
                if (s_[i_] == 'u') {
                    out += '?';  // app_ids here are ASCII; other escapes need no decoding
                    i_ += 4;
                    continue;
                }
                const char c = s_[i_];
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                continue;
            }
            out += s_[i_];
        }
        ++i_;
        return out;
    }
    // Parses one value; returns its text for strings and literals.
    std::string value() {
        skip_blanks();
        if (i_ >= s_.size()) return "";
        const char c = s_[i_];
        if (c == '{') return object();
        if (c == '[') {
            for (++i_; skip_blanks(), i_ < s_.size() && s_[i_] != ']';) {
                value();
                skip_blanks();
                if (i_ < s_.size() && s_[i_] == ',') ++i_;
            }
            ++i_;
            return "";
        }
        if (c == '"') return string();
        const size_t start = i_;
        while (i_ < s_.size() && std::string(",}] \n\t\r").find(s_[i_]) == std::string::npos) ++i_;
        return s_.substr(start, i_ - start);
    }
    std::string object() {
        bool focused = false;
        std::optional<std::string> app_id;
        for (++i_; skip_blanks(), i_ < s_.size() && s_[i_] != '}';) {
            const std::string key = string();
            skip_blanks();
            ++i_;  // ':'
            const bool is_string = (skip_blanks(), i_ < s_.size() && s_[i_] == '"');
            const std::string v = value();
            if (key == "focused") focused = v == "true";
            if (key == "app_id" && is_string) app_id = v;
            skip_blanks();
            if (i_ < s_.size() && s_[i_] == ',') ++i_;
        }
        ++i_;
        if (app_id) app_ids.push_back(*app_id);
        if (focused) focused_app_id = app_id.value_or("");
        return "";
    }

    const std::string& s_;
    size_t i_ = 0;
};

std::optional<std::string> file_in(const std::string& dir, const std::string& prefix,
                                   const std::string& not_suffix = "") {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return std::nullopt;
    while (const dirent* entry = ::readdir(d.get())) {
        const std::string name = entry->d_name;
        const bool excluded = !not_suffix.empty() && name.size() >= not_suffix.size() &&
                              name.compare(name.size() - not_suffix.size(), not_suffix.size(),
                                           not_suffix) == 0;
        if (name.rfind(prefix, 0) == 0 && !excluded) return name;
    }
    return std::nullopt;
}

class FocusSway : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"sway", "swaymsg", "foot"}) {
            LK_REQUIRE_DESKTOP(lktest::find_program(program),
                               "sway cannot start here: " << program << " is not installed");
        }
        // sway and its clients want a private runtime directory of their user.
        ASSERT_EQ(::chown(runtime.path().c_str(), kUser, kUser), 0);
        const std::string config = runtime.file("config");
        std::ofstream(config) << "xwayland disable\n";
        // The build tree may not be readable by that user; a copy is.
        focus_tool = runtime.file("lk_focus");
        ASSERT_TRUE(copy_executable(LK_FOCUS_PATH, focus_tool));

        lktest::BackgroundProcess::Options options;
        options.clean_env = true;
        options.user = kUser;
        options.log_path = runtime.file("sway.log");
        options.env = base_env();
        options.env.insert(options.env.end(), {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                               "WLR_RENDERER=pixman"});
        sway = std::make_unique<lktest::BackgroundProcess>(
            std::vector<std::string>{*lktest::find_program("sway"), "-c", config}, options);

        std::optional<std::string> socket, display;
        lktest::eventually(
            [&] {
                socket = file_in(runtime.path(), "sway-ipc.", "");
                display = file_in(runtime.path(), "wayland-", ".lock");
                return (socket && display) || !sway->running();
            },
            30s);
        LK_REQUIRE_DESKTOP(socket && display,
                           "sway cannot start here: " << tail_of(runtime.file("sway.log")));
        wayland_env = {"WAYLAND_DISPLAY=" + *display, "SWAYSOCK=" + runtime.file(*socket)};
        env.set("WAYLAND_DISPLAY", *display);
        env.set("SWAYSOCK", runtime.file(*socket));
        env.set("XDG_RUNTIME_DIR", runtime.path());
        env.unset("DISPLAY");
    }

    std::vector<std::string> base_env() const {
        return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + runtime.path(),
                "XDG_RUNTIME_DIR=" + runtime.path()};
    }

    void start_foot(const std::string& app_id, const std::string& title) {
        lktest::BackgroundProcess::Options options;
        options.clean_env = true;
        options.user = kUser;
        options.log_path = runtime.file(app_id + ".log");
        options.env = base_env();
        options.env.insert(options.env.end(), wayland_env.begin(), wayland_env.end());
        // nobody's login shell refuses to run, so foot runs sleep instead.
        windows.push_back(std::make_unique<lktest::BackgroundProcess>(
            std::vector<std::string>{*lktest::find_program("foot"), "--app-id", app_id, "--title",
                                     title, "sleep", "600"},
            options));
        // One at a time, so the tree holds them in the order they were started.
        ASSERT_TRUE(lktest::eventually(
            [&] {
                const auto t = tree();
                return t && std::count(t->app_ids.begin(), t->app_ids.end(), app_id) == 1;
            },
            30s))
            << app_id << " never appeared: " << tail_of(runtime.file(app_id + ".log"));
    }

    std::optional<TreeReader> tree() {
        const auto json = lktest::run_and_capture(
            {*lktest::find_program("swaymsg"), "-t", "get_tree"}, kUser);
        if (!json) return std::nullopt;
        return TreeReader(*json);
    }

    lktest::ScopedEnv env;
    lktest::TempDir runtime{"sway-run"};
    std::string focus_tool;
    std::vector<std::string> wayland_env;
    std::unique_ptr<lktest::BackgroundProcess> sway;
    std::vector<std::unique_ptr<lktest::BackgroundProcess>> windows;

    void TearDown() override {
        windows.clear();  // the clients go before their compositor
        sway.reset();
    }
};

TEST_F(FocusSway, FocusWindowFocusesTheFootWindowWithThatTitle) {
    const std::string first = "Notes [draft] \"v2\" $HOME";
    const std::string second = "Budget 'Q3' (final) {x}; a|b & c.d* $(id)";
    start_foot("lk-first", first);
    // Matched too by a pattern that is not anchored at both ends. sway
    // focuses every match in tree order, so the later one would win.
    start_foot("lk-longer", first + " - copy");
    start_foot("lk-second", second);

    const std::string name = lktest::unique_app_name("focus-sway");
    lktest::AppCleanup cleanup(name);
    // Whichever was focused at the start, the focus moves at least once.
    for (const auto& [title, app_id] :
         {std::pair{first, "lk-first"}, std::pair{second, "lk-second"}, std::pair{first, "lk-first"}}) {
        SCOPED_TRACE(title);
        // LK_FOCUS_COST_RUNS=N: N calls, and the median cost of one printed.
        std::vector<std::string> argv = {focus_tool, name, title};
        if (const char* runs = std::getenv("LK_FOCUS_COST_RUNS")) argv.push_back(runs);
        const auto output = lktest::run_and_capture(argv, kUser);
        ASSERT_TRUE(output && output->find("focused") != std::string::npos);
        if (output->rfind("median_us ", 0) == 0) {
            std::printf("[ cost     ] sway: one LK_focus_window, %s\n",
                        output->substr(0, output->find('\n')).c_str());
        }
        std::optional<std::string> focused;
        EXPECT_TRUE(lktest::eventually(
            [&] {
                const auto t = tree();
                focused = t ? t->focused_app_id : std::nullopt;
                return focused == std::optional<std::string>(app_id);
            },
            10s))
            << "focused: " << focused.value_or("(nothing)");
    }
}

}  // namespace
