// Internal to Lonekeep, not API: the record every transport carries, written
// (encode) and read (decode, name_mark) here alone. Other builds of the
// library send and receive it, so its layout never changes:
//   uint32 size (host order; the top bit marks a sender that waits),
//   payload (serialize_for_ipc: handle length, handle, data length, data,
//     then, where a transport asks for it, the name mark),
//   the sender's answer token when it waits,
// all of it at most kMaxPayloadSize bytes after the size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common.h"

// The largest payload (answer token included) sent or accepted.
constexpr size_t kMaxPayloadSize = 7168;
// A size with this bit set marks a request whose sender waits for the
// answer: the payload is followed by the sender's answer token, inside the
// same 7168 bytes. Receivers built before answers existed read the size as
// too large and drop the record whole, so they never run a request whose
// sender waits in vain for its answer.
constexpr uint32_t kAwaitsAnswerFlag = 0x80000000u;

namespace lk_reply {
constexpr size_t kTokenSize = 8;
// Names the secondary's answer route on the transport; random, so that no
// other process can guess it.
using ReplyToken = std::array<unsigned char, kTokenSize>;
}  // namespace lk_reply

constexpr size_t kMaxAwaitedPayloadSize = kMaxPayloadSize - lk_reply::kTokenSize;
// The size field and the largest body after it.
constexpr size_t kMaxRecordSize = 4 + kMaxPayloadSize;

namespace lk_record {

// The record for msg, with token when its sender waits. Raises
// std::length_error when it does not fit (the message says by how much) and
// std::runtime_error when the text is no Unicode.
//
// name_mark, a hash of the application's whole name, is for a transport
// whose channel several names can share (System V keys have 16 bits of the
// name): it goes after the data, inside the payload, where receivers of
// every build, reading the handle and the data by their lengths, ignore it.
// A record too full for the mark goes unmarked rather than refused.
std::string encode(const IPCMsgData& msg, const std::optional<lk_reply::ReplyToken>& token = std::nullopt,
                   const std::optional<uint32_t>& name_mark = std::nullopt);

// The name mark a received record (from its size field on) carries; none
// for a record of a sender that does not mark, or one too full for it.
std::optional<uint32_t> name_mark(const char* bytes, size_t received);

// One received record. request holds newly allocated texts (the caller
// releases them with free_ipc_msg_data); token is set when the sender waits.
struct Decoded {
    IPCMsgData request{nullptr, nullptr};
    std::optional<lk_reply::ReplyToken> token;
};

// Empty for a record that is garbled, too large, or whose size field does
// not match the bytes received; raises std::runtime_error when the data is
// not valid UTF-8.
std::optional<Decoded> decode(const char* bytes, size_t received);

}  // namespace lk_record
