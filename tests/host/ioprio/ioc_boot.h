// What the I/O-context cases need booted once per program: the process cases' caches (the
// radix tree's among them) and the context cache.
#pragma once

#include "../procsvc/proc_tree.h"

#include <varnu/iocontext.h>

namespace varnu::ioprio_test {

inline void ioc_boot()
{
    procsvc_test::proc_tree::SetUpTestSuite();
    static bool booted = (block_ioc_cache_init(), true);
    (void)booted;
}

}  // namespace varnu::ioprio_test
