// What the BPF fuzz targets share: the host environment started once (the file core, the
// BPF environment, the anonymous inodes, the id allocator's node reserve filled before
// anything is counted), and the settling of deferred frees between inputs.
#pragma once

#include <host_bpf_env.h>
#include <host_hooks.h>

#include <varnu/anon_inodes.h>
#include <varnu/idr.h>

#include "../host/fs_context/file_caches.h"

namespace bpf_fuzz {

inline bool boot()
{
    if (!varnu::ctx_test::fs_core_ready())
        return false;
    varnu::host::host_bpf_env_once();
    varnu::anon_inode_init();
    // The id allocator keeps its node reserve once filled: fill it before counting.
    varnu::idr_preload(varnu::GFP_KERNEL);
    varnu::idr_preload_end();
    return true;
}

inline void settle()
{
    varnu::ctx_test::settle_files();
    varnu::host::host_bpf_settle();
}

}  // namespace bpf_fuzz
