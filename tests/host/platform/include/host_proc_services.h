// Host stand-ins for what the address-space lifecycle needs of the e500 MMU and of the file
// subsystem: page directories and MMU contexts that are only counted, and open-file
// reference counts kept beside the file records.
#pragma once

namespace varnu {
struct filp;
}

namespace varnu::host {

// Page directories handed out by pgd_alloc and not yet freed.
long pgds_live();
// MMU contexts set up by mmu_context_init_new and not yet destroyed.
extern long mmu_contexts_live;
// When true, mmu_context_init_new fails with -ENOMEM.
extern bool mmu_context_fail;

// The reference count of an open file (0: never counted, or released).
long file_refs(filp* f);
void file_set_refs(filp* f, long refs);
// Forgets every counted file.
void file_refs_reset();

}  // namespace varnu::host
