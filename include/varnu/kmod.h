// Loading modules on demand.
//
// PLACEHOLDER until the module loader and the user-mode helper exist: the request call with
// the name and result they keep. In the image every request fails (kernel/kmod_placeholder.cpp);
// the host stand-in records the request for tests.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Asks user space to load the module named by the format; 0 when the helper ran.
int request_module(const char* fmt, ...) __printf(1, 2);

}  // namespace varnu
