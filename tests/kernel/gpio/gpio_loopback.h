// The test image's loop-back GPIO chips (test image only): two 32-line generic memory-mapped
// chips over words of RAM. "gpio-loopback.0" takes the first allocated base (480),
// "gpio-loopback.1" sits at the fixed base 32.
//
// Wiring: line 16+n drives line n (n < 16). While line n is an input, its level follows what
// line 16+n is driven to, and an armed interrupt of line n fires for the matching edge in the
// writer's own call, before the write returns.
#pragma once

namespace varnu {

constexpr unsigned GPIO_LOOPBACK_CHIPS = 2;
constexpr unsigned GPIO_LOOPBACK_PAIRS = 16;

struct gpiochip;

// The chip `idx` (0 or 1), or null before it registered.
gpiochip* gpio_loopback_chip(unsigned idx);
// Drives the source of input line `line` (< 16) of chip `idx` to `level`, as if line 16+line
// were set: 0, or -EINVAL for a chip or line that does not exist.
int gpio_loopback_inject(unsigned idx, unsigned line, int level);

}  // namespace varnu
