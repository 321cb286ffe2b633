// The address-space layout values that PR_SET_MM changes, for prctl and its tests.
#pragma once

namespace varnu {

// The eleven layout values, in sub-option order (1..11).
struct prctl_mm_map {
    unsigned long start_code, end_code, start_data, end_data, start_stack;
    unsigned long start_brk, brk, arg_start, arg_end, env_start, env_end;
};

// Whether the eleven values make a layout: each a user address at or above the lowest
// mappable one, the starts not past their ends (code strictly below), and heap plus data
// within a finite data limit. 0 or -EINVAL.
[[nodiscard]] int prctl_mm_map_validate(const prctl_mm_map* map, unsigned long data_limit);

}  // namespace varnu
