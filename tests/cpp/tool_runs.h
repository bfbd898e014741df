// Runs the lonekeep tool (LK_TOOL_PATH) to its end, for the tool's tests on
// every platform.
#pragma once

#include <string>
#include <vector>

#include "test_helpers.h"

namespace lktest {

// The tool's exit status and what it wrote, stdout and stderr apart, each
// as the lines it wrote ("\n" after each).
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string text_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

inline ToolResult run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LK_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Spawn apart;
    apart.stderr_to = Spawn::Stderr::apart;
    Child tool(argv, apart);
    ToolResult result;
    result.status = tool.wait_exit(60s);
    result.out = text_of(tool.lines());
    result.err = text_of(tool.error_lines());
    return result;
}

// Whether text is one line, with its newline.
inline bool is_one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

}  // namespace lktest
