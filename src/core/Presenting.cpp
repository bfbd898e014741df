#include "Presenting.h"

#include <cstring>
#include <string>

#include "Lonekeep.h"
#include "Platform.h"
#include "utf8.h"

namespace lk_present {

namespace {

void raise_window_named(const std::string& utf8_title) {
    std::wstring title;
    if (utf8_title.empty() || lk_utf8::decode(utf8_title, title) != lk_utf8::Step::ok) return;
    lk_platform::raise_window(title.c_str());
}

}  // namespace

int ask_primary(IPCWatcher& sender, const lk_reply::Deadline& deadline, bool raise_named_window) {
    const std::wstring token = lk_platform::launch_token_payload();
    const IPCMsgData request{LK_ACTIVATION_HANDLE, token.c_str()};
    const lk_reply::Answer answer = sender.SendMsgAndWait(request, deadline);
    if (answer.outcome != 1) return answer.outcome;
    // Only a primary that presented its window ends the launch through it;
    // otherwise this process ends its launch feedback on its way out.
    lk_platform::launch_token_handed_over();
    if (raise_named_window && answer.text) raise_window_named(*answer.text);
    return answer.outcome;
}

void end_handled_launch(const wchar_t* token) {
    if (token != nullptr && *token != L'\0') lk_platform::end_handled_launch(token);
}

void after_request_handled(const IPCMsgData& request) {
    if (request.msg_handle != nullptr && std::strcmp(request.msg_handle, LK_ACTIVATION_HANDLE) == 0) {
        end_handled_launch(request.msg_data);
    }
}

}  // namespace lk_present
