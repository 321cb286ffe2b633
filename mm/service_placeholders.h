// PLACEHOLDERS for services of subsystems not built yet that several parts of the memory
// manager call. Each does the least its owner's version does,
// so that the callers' behaviour holds; each goes when its owner provides the real one.
// Memory locking, which they also call, comes with it (varnu/mlock.h).
#pragma once

#include <asm/pgtable.h>
#include <varnu/errno.h>
#include <varnu/mm_inline.h>
#include <varnu/mlock.h>
#include <varnu/mm_types.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>  // set_page_dirty and set_page_dirty_lock, which callers take from here

namespace varnu {

struct mm_struct;
struct task_struct;


}  // namespace varnu
