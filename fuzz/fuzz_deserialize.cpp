// The payload decoder: any process of the user can put any bytes into the
// queue, and the primary decodes them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "utils.h"
#include "wire_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IPCMsgData msg{};
    try {
        msg = deserialize_from_ipc(reinterpret_cast<const char*>(data), size);
    } catch (const std::runtime_error&) {
        return 0;  // data bytes that are not UTF-8: refused by design
    }
    if (msg.msg_handle == nullptr) {
        if (msg.msg_data != nullptr) std::abort();  // a failure holds nothing
        return 0;
    }
    if (msg.msg_data == nullptr) std::abort();

    // What decoded must encode back to the bytes it came from. Texts with a
    // NUL inside cannot: the record hands both on as C strings.
    const uint32_t handle_size = fuzzwire::read_u32(data);
    const uint32_t data_size = fuzzwire::read_u32(data + 4 + handle_size);
    const bool has_nul = std::memchr(data + 4, '\0', handle_size) != nullptr ||
                         std::memchr(data + 8 + handle_size, '\0', data_size) != nullptr;
    if (!has_nul) {
        SerializedIPCBuffer again = serialize_for_ipc(msg);
        const size_t used = 8 + static_cast<size_t>(handle_size) + data_size;
        if (again.size != used || std::memcmp(again.data, data, used) != 0) std::abort();
        free_serialized_ipc_buffer(again);
    }
    free_ipc_msg_data(msg);
    return 0;
}
