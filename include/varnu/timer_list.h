// The dump of the high-resolution timer bases, the tick state and the tick device
// (kernel/time/timer_list.cpp): /proc/timer_list, and the console form below.
#pragma once

namespace varnu {

// Prints the dump on the console (the SysRq timer dump, the panic path's timer report).
void timer_list_dump_all();

}  // namespace varnu
