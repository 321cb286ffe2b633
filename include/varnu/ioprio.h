// I/O priorities of requests: the class in the top three bits of the 16-bit value, the level
// (or, for no class, nothing) below.
#pragma once

namespace varnu {

constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_NONE = 0;
constexpr int IOPRIO_CLASS_RT = 1;
constexpr int IOPRIO_CLASS_BE = 2;
constexpr int IOPRIO_CLASS_IDLE = 3;
// Levels of the real-time and best-effort classes: 0 (highest) to 7.
constexpr int IOPRIO_LEVELS = 8;

// Whether a request may carry this explicit priority: 0, -EPERM (real time without
// CAP_SYS_ADMIN) or -EINVAL (a level out of range, data with no class, an unknown class).
int ioprio_validate(int ioprio);

}  // namespace varnu
