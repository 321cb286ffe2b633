// Static keys: branch conditions that are switched rarely and tested often.
//
// This system patches no code for them: a key is its enabled count and a test reads it. So a
// key can be switched from any context.
#pragma once

#include <varnu/atomic.h>

namespace varnu {

// Set by the start routine once static keys may be switched; switching one earlier warns.
extern bool static_key_initialized;

struct static_key {
    atomic_t enabled;  // > 0: the guarded branch is taken
};

#define STATIC_KEY_INIT_TRUE {ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {ATOMIC_INIT(0)}
#define DEFINE_STATIC_KEY_TRUE(name) ::varnu::static_key name = STATIC_KEY_INIT_TRUE
#define DEFINE_STATIC_KEY_FALSE(name) ::varnu::static_key name = STATIC_KEY_INIT_FALSE

inline int static_key_count(const static_key* key) { return atomic_read(&key->enabled); }
inline bool static_key_enabled(const static_key* key) { return static_key_count(key) > 0; }
inline bool static_branch_likely(const static_key* key) { return static_key_enabled(key); }
inline bool static_branch_unlikely(const static_key* key) { return static_key_enabled(key); }

}  // namespace varnu
