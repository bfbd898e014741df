#include "LaunchForward.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "Platform.h"

namespace lk_launch {

namespace {

bool send_launch(Conversation& conversation, const std::string& encoded) {
    constexpr size_t kPart = kMaxMessageSize - 1;
    for (size_t at = 0; at < encoded.size(); at += kPart) {
        if (!conversation.send(message(Kind::body, encoded.substr(at, kPart)))) return false;
    }
    return conversation.send(message(Kind::body_end));
}

// Each part is flushed as it comes, so that stdout and stderr keep the
// order the primary wrote them in.
void write_part(std::FILE* stream, const std::string& message) {
    std::fwrite(message.data() + 1, 1, message.size() - 1, stream);
    std::fflush(stream);
}

int relay_output(Conversation& conversation) {
    for (;;) {
        const std::optional<std::string> next = conversation.receive(std::nullopt);
        if (!next || next->empty()) return kNotTaken;
        switch (static_cast<Kind>((*next)[0])) {
        case Kind::out:
            write_part(stdout, *next);
            break;
        case Kind::err:
            write_part(stderr, *next);
            break;
        case Kind::exit:
            if (next->size() != 2) return kNotTaken;
            // The primary handled the launch: its window ends the launch
            // feedback when the token was the kind it can end.
            lk_platform::launch_token_handed_over();
            return static_cast<unsigned char>((*next)[1]);
        default:
            break;  // a later kind this build does not know
        }
    }
}

int converse(Conversation& conversation, const std::string& encoded, const lk_reply::Deadline& deadline) {
    const std::optional<std::string> first = conversation.receive(deadline);
    if (!first || first->empty()) return kNotTaken;
    if (static_cast<Kind>((*first)[0]) != Kind::ready) {
        // An answer: the primary has no launch handler, or is older.
        const lk_reply::Answer answer =
            lk_reply::decode_answer(reinterpret_cast<const unsigned char*>(first->data()), first->size());
        return answer.outcome == 0 ? kNoHandler : kNotTaken;
    }
    if (!send_launch(conversation, encoded)) return kNotTaken;
    return relay_output(conversation);
}

}  // namespace

LaunchData this_process_launch(std::vector<std::string> argv) {
    LaunchData launch;
    launch.argv = std::move(argv);
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (!error) launch.cwd = cwd.u8string();
    launch.environment = lk_platform::environment_entries();
    return launch;
}

int forward(IPCWatcher& sender, const LaunchData& launch, const lk_reply::Deadline& deadline) {
    try {
        const std::string encoded = encode_launch(launch);
        const IPCMsgData request{kLaunchHandle, L""};
        const std::unique_ptr<Conversation> conversation = sender.open_conversation(request, deadline);
        if (!conversation) return kNotTaken;
        return converse(*conversation, encoded, deadline);
    } catch (const std::exception&) {
        return kNotTaken;
    }
}

}  // namespace lk_launch
