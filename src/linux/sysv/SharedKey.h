// Internal to Lonekeep, not API: names whose queue keys collide. The key has
// 16 bits of the name, so two running applications can meet at one queue.
// Its owner is the primary that created it; the other name's primary waits
// for the queue as before and, meanwhile, listens on a side queue of its
// own. Senders mark each record with a hash of the full name; the owner
// forwards a record marked for another name to that name's side queue
// instead of running it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lk_shared_key {

// A 32-bit hash of the whole name (FNV-1a over its bytes), independent of
// the queue key's.
uint32_t name_hash(const char* name);

// The side queue where the primary of a name marked with hash listens while
// the name's key belongs to another name's primary: 0x35, the main key's 16
// bits, the hash's low byte, so `lonekeep status` can see who shares a key.
key_t side_queue_key(key_t main_key, uint32_t hash);

// The mark goes after the data, inside the payload: receivers of every build
// read the handle and the data by their lengths and ignore what follows, so
// a marked record still reaches an older primary of the same name. Marks a
// record (lk_record::encode's: size, payload, token) when the mark fits
// within the record's limit; one that fills the record goes unmarked.
void mark_record(std::string& record, uint32_t hash);
// The hash a received record (from its size field on) is marked with; none
// for a record of a build that does not mark, or one too full for it.
std::optional<uint32_t> mark_of_record(const char* record, size_t received);
// The same for a payload alone.
std::optional<uint32_t> mark_of_payload(const char* payload, size_t size);

// For `lonekeep status`: one sentence on who else uses main_key, from the
// side queues that exist; empty when nobody shares it.
std::string describe_sharing(key_t main_key, uint32_t hash);

}  // namespace lk_shared_key
