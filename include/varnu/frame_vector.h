// Frame vectors (mm/frame_vector.cpp): the memory behind a user buffer pinned for a device,
// as referenced pages for ordinary memory or as bare frame numbers for I/O and raw-frame
// mappings. Frame numbers are not protected: they stay valid only while the mapping does.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;

struct frame_vector {
    u32 nr_allocated;  // capacity in frames
    u32 nr_frames;     // frames held
    u8 got_ref;        // the entries are pages holding a reference each
    u8 is_pfns;        // the entries are frame numbers, not page descriptors
    void* ptrs[];      // nr_allocated entries
};

// The entries seen as pages (is_pfns clear) or as frame numbers (is_pfns set).
inline page** frame_vector_pages(frame_vector* vec) { return reinterpret_cast<page**>(vec->ptrs); }
inline unsigned long* frame_vector_pfns(frame_vector* vec) { return reinterpret_cast<unsigned long*>(vec->ptrs); }
inline u32 frame_vector_count(const frame_vector* vec) { return vec->nr_frames; }

// Room for nr_frames entries; none (with a one-time warning) for 0 or more than 0x0fffffff,
// or when memory is short.
[[nodiscard]] frame_vector* frame_vector_create(u32 nr_frames);
// The vector must have been emptied by put_vaddr_frames.
void frame_vector_destroy(frame_vector* vec);
// Frames of the current address space from start: the number obtained, or -EFAULT (nothing
// mapped there) or the error of the first frame. gup_flags are FOLL_* (varnu/gup.h).
[[nodiscard]] long get_vaddr_frames(unsigned long start, u32 nr_frames, unsigned gup_flags, frame_vector* vec);
// Drops the references the vector holds and empties it.
void put_vaddr_frames(frame_vector* vec);
// Frame numbers to pages: 0, or -EINVAL (vector unchanged) when a frame has no descriptor.
[[nodiscard]] int frame_vector_to_pages(frame_vector* vec);
void frame_vector_to_pfns(frame_vector* vec);

}  // namespace varnu
