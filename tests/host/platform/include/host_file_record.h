// An open-file record for tests of code that only compares, counts and hands back file
// pointers (memory regions, reverse maps). Their fixtures build regions without taking the
// references the region code later drops, so the record holds a great many of its own: no
// put by the code under test ever releases it.
#pragma once

#include <varnu/atomic.h>
#include <varnu/file.h>

namespace varnu::host {

struct held_file : filp {
    held_file() { atomic_set(&f_count, 1 << 30); }
};

}  // namespace varnu::host
