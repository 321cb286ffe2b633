// Usage advice for ranges of the current address space (mm/madvise.cpp) and the residency
// query (mm/mincore.cpp). The advice values are uapi/varnu/mman.h's MADV_*.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Whether the advice is one madvise knows (any other value is -EINVAL).
[[nodiscard]] bool madvise_behavior_valid(int behavior);
// Whether the advice changes regions and so takes mmap_sem for writing; the others only look
// at pages and take it for reading.
[[nodiscard]] bool madvise_need_mmap_write(int behavior);
// madvise: 0 or -EINVAL, -ENOMEM (a hole in the range, reported after the mapped parts were
// advised), -EINTR, -EAGAIN, -EACCES, or the error of the hole punch.
long sys_madvise(unsigned long start, size_t len, int behavior);

// mincore: one byte per page of [start, start + len) into vec, 1 for a resident page. 0, or
// -EINVAL (start not page aligned), -ENOMEM (outside the address space, or a hole: the vector
// is filled up to it), -EFAULT (vec), -EAGAIN (no buffer page).
long sys_mincore(unsigned long start, size_t len, unsigned char __user* vec);

}  // namespace varnu
