// PLACEHOLDERS for the services the reverse map calls whose owners are not built yet. Each
// name is the one its owner keeps; each does the least that keeps the reverse map honest, and
// goes when its owner provides the real one.
#pragma once

#include <varnu/errno.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>

#include "service_placeholders.h"

namespace varnu {


}  // namespace varnu
