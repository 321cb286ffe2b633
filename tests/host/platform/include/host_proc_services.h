// Host stand-ins for what the address-space lifecycle needs of the e500 MMU: page
// directories and MMU contexts that are only counted.
#pragma once

namespace varnu::host {

// Page directories handed out by pgd_alloc and not yet freed.
long pgds_live();
// MMU contexts set up by mmu_context_init_new and not yet destroyed.
extern long mmu_contexts_live;
// When true, mmu_context_init_new fails with -ENOMEM.
extern bool mmu_context_fail;

}  // namespace varnu::host
