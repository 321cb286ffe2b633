// Creating memory regions: validating a mapping request (do_mmap), choosing its address
// (get_unmapped_area and the two layout choosers over the gap-augmented region tree) and
// building the region (mmap_region). mm/mmap_create.cpp.
#pragma once

#include <varnu/mm_region.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct list_head;
struct sysctl_table;

// User space ends here; the bottom-up layout starts at TASK_UNMAPPED_BASE.
constexpr unsigned long TASK_SIZE = 0xc0000000ul;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x48000000ul;

// Every flag the old shared-mapping type accepted; MAP_SHARED silently drops the rest.
constexpr unsigned long LEGACY_MAP_MASK = 0x7c0799f3ul;
// The largest mappable size of regular files, sockets and block devices.
constexpr u64 MAX_LFS_FILESIZE = 0x00000ffffffff000ull;

// "legacy_va_layout": new programs get the bottom-up layout. "mmap_rnd_bits": random page
// bits of a randomised layout's mmap base (11 to 17). Their /proc/sys/vm table.
extern int sysctl_legacy_va_layout;
extern int mmap_rnd_bits;
constexpr int MMAP_RND_BITS_MIN = 11;
constexpr int MMAP_RND_BITS_MAX = 17;
constexpr int MMAP_RND_BITS_DEFAULT = 11;
extern sysctl_table vm_mmap_table[];
// The random part of a randomised layout's base: "mmap_rnd_bits" random bits of pages.
unsigned long mmap_random_offset();

// A search for a free range: flags 0 (bottom-up) or VM_UNMAPPED_AREA_TOPDOWN.
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};

// The caller holds mmap_sem for writing. *populate receives the length to fault in after
// the lock is released (0: none). vm_flags are extra region flags of kernel callers.
unsigned long do_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
                      unsigned long* populate, list_head* uf);
unsigned long do_mmap_pgoff(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long* populate,
                            list_head* uf);
unsigned long mmap_region(filp* file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head* uf);

unsigned long get_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long arch_get_unmapped_area(filp* file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(filp* file, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
unsigned long vm_unmapped_area(const vm_unmapped_area_info* info);
unsigned long unmapped_area(const vm_unmapped_area_info* info);
unsigned long unmapped_area_topdown(const vm_unmapped_area_info* info);

// The kernel's own mappings (program loading, shared memory): takes mmap_sem for writing
// (killable) and populates the range when asked. vm_mmap takes a byte offset.
unsigned long vm_mmap_pages(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset);

// The mmap system calls' common body: a descriptor and a page offset.
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff);

}  // namespace varnu
