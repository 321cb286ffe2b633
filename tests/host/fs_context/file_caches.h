// The open-file and descriptor-table caches, made once per test binary as start-up makes them
// (each set-up call would make another pair).
#pragma once

#include <varnu/fdtable.h>
#include <varnu/file.h>

namespace varnu::ctx_test {

inline bool file_caches_ready()
{
    static const bool made = [] {
        files_init();
        files_table_cache_init();
        return true;
    }();
    return made;
}

}  // namespace varnu::ctx_test
