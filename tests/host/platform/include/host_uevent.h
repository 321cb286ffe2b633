// Host tap on the uevent helper (lib/kobject_uevent.cpp, asm/test_taps.h, taps.cpp): when set,
// it sees the helper's arguments and environment just before the helper request is set up.
#pragma once

namespace varnu::host {
extern void (*uevent_helper_tap)(char* const argv[], char* const envp[]);
}  // namespace varnu::host
