// PLACEHOLDERS for the subsystems the start routine calls that are not built yet.
//
// Every name here is the one the owning subsystem keeps. Each stand-in is defined in the
// stand-in file of the subsystem it waits for (named after each group below); when that
// subsystem is built it provides the real function (and its own header), and the line here
// and the stand-in go. Until then each one does the least that keeps start-up honest: the
// set-up steps of a subsystem that does not exist do nothing. Only the image's start routine
// and the stand-ins themselves use them.
#pragma once

#include <varnu/types.h>

namespace varnu {

// ---- block buffers (fs/buffer_placeholder.cpp) ----
void buffer_head_cache_init();

}  // namespace varnu
