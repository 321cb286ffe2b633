// Host tap on the uevent helper (lib/kobject_uevent.cpp, asm/test_taps.h, taps.cpp): when set,
// it sees the helper's arguments and environment just before the helper request is set up.
#pragma once

#include <varnu/types.h>

namespace varnu::host {
extern void (*uevent_helper_tap)(char* const argv[], char* const envp[]);
// When set, it sees every uevent datagram ("action@path", NUL, the variables) before the
// datagram goes to the uevent sockets.
extern void (*uevent_broadcast_tap)(const char* datagram, size_t len);
}  // namespace varnu::host
