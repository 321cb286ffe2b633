// Busy polling: how long select, poll and epoll may spin on sockets that support it before
// they sleep. The setting ("busy_poll", microseconds; 0 turns it off) belongs to the network core.
#pragma once

#include <varnu/sched_clock.h>
#include <varnu/types.h>

namespace varnu {

extern unsigned sysctl_net_busy_poll;

inline bool net_busy_loop_on() { return sysctl_net_busy_poll != 0; }

// The clock of a busy loop: the scheduler clock in units of 1024 ns (about microseconds).
inline unsigned long busy_loop_current_time() { return static_cast<unsigned long>(sched_clock() >> 10); }

// Whether a loop begun at `start` has spun for longer than the setting.
inline bool busy_loop_timeout(unsigned long start, unsigned long now)
{
    return now - start > sysctl_net_busy_poll;
}

struct filp;

// The busy-poll queue (NAPI id, 2 or more) the socket of a file last received on; 0 for a
// socket without one and for any other file.
[[nodiscard]] u32 sock_file_napi_id(const filp* file);

}  // namespace varnu
