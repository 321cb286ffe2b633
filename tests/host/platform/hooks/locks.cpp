// File locks with the host tests' look (host_hooks.h) at the cache of lock records, whose
// live objects the leak checks count.
#include "fs/locks.cpp"

#include <host_hooks.h>

namespace varnu::host {

const kmem_cache* file_lock_record_cache() { return filelock_cache; }

}  // namespace varnu::host
