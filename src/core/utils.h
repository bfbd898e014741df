// Internal to Lonekeep, not API: the request wire format, text conversions
// and the id generator. The functions are exported for programs and tests
// that link the library directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common.h"

// An encoded request payload: H, handle bytes, D, UTF-8 data bytes, with the
// two lengths as host-order uint32. Owned by whoever holds it.
struct SerializedIPCBuffer {
    char* data = nullptr;
    uint64_t size = 0;
};

// Encodes msg. Never returns a null data; raises std::runtime_error when the
// payload holds a value that is not a Unicode code point.
LK_EXPORT SerializedIPCBuffer serialize_for_ipc(const IPCMsgData& msg);

// Decodes one payload. Both pointers are null when the lengths do not fit the
// bytes; raises std::runtime_error when the data is not valid UTF-8. The
// caller owns both arrays and releases them with free_ipc_msg_data.
LK_EXPORT IPCMsgData deserialize_from_ipc(const char* bytes, size_t size);

LK_EXPORT void free_serialized_ipc_buffer(SerializedIPCBuffer& buf);

// Releases both arrays of a decoded request and nulls the pointers; safe on a
// partly filled or already released record.
LK_EXPORT void free_ipc_msg_data(IPCMsgData& msg);

// UTF-8 <-> UTF-16-in-wchar_t helpers for callers. They never fail on bad
// input: ill-formed text falls back to a per-element mapping.
LK_EXPORT std::wstring string_to_wstring(const std::string& text);
LK_EXPORT std::string wstring_to_string(const std::wstring& text);

// UTF-8 form of a NUL-terminated wide text (one code point per element), as
// the wire format writes it. Null gives "". Raises std::runtime_error on a
// value above U+10FFFF.
LK_EXPORT std::string public_platform_wchar_to_utf8_string(const wchar_t* text);

// A uniformly drawn int in [min, max], both included. Thread-safe.
LK_EXPORT int random_number(int min, int max);
