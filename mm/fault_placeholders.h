// PLACEHOLDERS for the services the fault code calls whose owners are not built. Each keeps
// its owner's name and does the least that keeps the fault code honest; each goes when its
// owner provides the real one.
#pragma once

#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/vmstat.h>

#include "service_placeholders.h"

namespace varnu {


}  // namespace varnu
