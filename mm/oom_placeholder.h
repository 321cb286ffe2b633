// PLACEHOLDER for the out-of-memory killer (mm/oom_kill.cpp and <varnu/oom.h> replace this
// file and mm/oom_placeholder.cpp): nothing can be killed yet.
#pragma once

#include <varnu/gfp.h>
#include <varnu/mutex.h>

namespace varnu {

// Held by every caller of out_of_memory. True when the killer made progress.
extern mutex oom_lock;
bool out_of_memory(gfp_t gfp, int order);

}  // namespace varnu
