// Register sets: the architecture's views of a task's registers, shared by the register-set
// requests of process tracing and by the notes of core dumps. A view is a table of sets; each
// set is an array of `n` elements of `size` bytes with its ELF note type and its accessors.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct user_regset;

// The number of elements the set holds for `target` now (0: nothing worth writing, a core
// dump leaves its note out). Without this operation the set is always whole.
using user_regset_active_fn = int (*)(task_struct* target, const user_regset* regset);
// Copies `count` bytes from byte `pos` of the set: into `kbuf` when it is not null, else to
// the user buffer `ubuf`. 0, -EFAULT, or -EIO for a task without user registers.
using user_regset_get_fn = int (*)(task_struct* target, const user_regset* regset, unsigned pos,
                                   unsigned count, void* kbuf, void __user* ubuf);
// Stores `count` bytes at byte `pos` of the set, from `kbuf` when it is not null, else from
// `ubuf`. The results are those of the getter.
using user_regset_set_fn = int (*)(task_struct* target, const user_regset* regset, unsigned pos,
                                   unsigned count, const void* kbuf, const void __user* ubuf);

struct user_regset {
    user_regset_get_fn get;
    user_regset_set_fn set;
    user_regset_active_fn active;  // null: the set is always present in full
    unsigned n;                    // elements
    unsigned size;                 // bytes per element
    unsigned align;                // alignment of the set in a note
    unsigned core_note_type;       // ELF note type (NT_*)
};

struct user_regset_view {
    const char* name;
    const user_regset* regsets;
    unsigned n;
    u16 e_machine;  // EM_* of core files written through the view
    u8 ei_osabi;
};

// The view of `task`'s registers (every task of this machine has the same one).
const user_regset_view* task_user_regset_view(task_struct* task);

// The set of `view` with note type `note_type`, or null.
const user_regset* find_regset(const user_regset_view* view, unsigned note_type);

// Copies the whole set into `data` (`size` bytes at most) for a core dump: the bytes copied
// or a negative error.
int copy_regset_to_kernel(task_struct* target, const user_regset_view* view, unsigned setno,
                          void* data, unsigned size);

}  // namespace varnu
