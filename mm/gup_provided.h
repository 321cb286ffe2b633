// What the user-page lookup needs from its neighbours: the fault handler, the unmapping
// code's stack-growing lookup and entry rule, and the shared placeholders.
#pragma once

#include <varnu/mm_fault.h>
#include <varnu/mm_unmap.h>

#include <asm/pgtable.h>
#include <varnu/errno.h>
#include <varnu/mm_inline.h>
#include <varnu/mlock.h>
#include <varnu/mm_types.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>
