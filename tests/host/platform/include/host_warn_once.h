// The host's warn-once flags: each message warning keeps its flag at the call site, and on the
// host those flags sit in one named section of each module, so that they can be cleared together.
#pragma once

namespace varnu::host {

// Clears the flags of the kernel library's sites (a program clears those of its own files).
void rearm_library_warn_once();

}  // namespace varnu::host
