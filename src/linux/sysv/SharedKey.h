// Internal to Lonekeep, not API: names whose queue keys collide. The key has
// 16 bits of the name, so two running applications can meet at one queue.
// Its owner is the primary that created it; the other name's primary waits
// for the queue as before and, meanwhile, listens on a side queue of its
// own. Senders mark each record with a hash of the full name (the record's
// name mark, lk_record::encode's); the owner forwards a record marked for
// another name to that name's side queue instead of running it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lk_shared_key {

// A 32-bit hash of the whole name (FNV-1a over its bytes), independent of
// the queue key's.
uint32_t name_hash(const char* name);

// The side queue where the primary of a name marked with hash listens while
// the name's key belongs to another name's primary: 0x35, the main key's 16
// bits, the hash's low byte, so `lonekeep status` can see who shares a key.
key_t side_queue_key(key_t main_key, uint32_t hash);

// For `lonekeep status`: one sentence on who else uses main_key, from the
// side queues that exist; empty when nobody shares it.
std::string describe_sharing(key_t main_key, uint32_t hash);

}  // namespace lk_shared_key
