// The credentials cache that access() copies from, made once per test binary as start-up
// makes it.
#pragma once

#include <varnu/cred.h>

namespace varnu::attrs_test {

inline void cred_cache_once()
{
    static const bool made = [] {
        cred_cache_init();
        return true;
    }();
    (void)made;
}

}  // namespace varnu::attrs_test
