// Host test hook of the kernel's time zone (kernel/time/time.cpp): back to the boot state,
// zero and never set, so that a test sees the first setting's warp whatever ran before it.
#pragma once

namespace varnu::host {
void time_zone_reset();
}  // namespace varnu::host
