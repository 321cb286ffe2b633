// Host twin of the busy waits: the register models of the tests answer at once and the host
// has no time base to wait on, so a pause waits for nothing. It is counted, though: a model
// that changes state with time (a clock's update cycle) reads host::delayed_us as its clock,
// and a test sees how long the code under it would have waited.
#pragma once

namespace varnu {

namespace host {
inline unsigned long long delayed_us;
}  // namespace host

inline void udelay(unsigned long us) { host::delayed_us += us; }
inline void mdelay(unsigned long ms) { host::delayed_us += 1000ull * ms; }

}  // namespace varnu
