// The lock-debugging switch and the oops-in-progress count.
//
// Lock debugging stops after the first problem it reports: what follows a detected locking
// fault would only be noise, so the first reporter turns the switch off and is the only one
// told to print.
#pragma once

#include <varnu/atomic.h>

namespace varnu {

// Non-zero while lock debugging is active (initially 1).
extern int debug_locks;
// Non-zero: problems turn debugging off without any console effect (initially 0).
extern int debug_locks_silent;

// Turns lock debugging off; true only for the call that turned it off, and only when the
// report should be shown (not silent), in which case every message now reaches the console.
bool debug_locks_off();

// The bare switch: true for the call that turned it off, with no console effect.
inline bool __debug_locks_off()
{
    return xchg(&debug_locks, 0) != 0;
}

// Brackets the printing of an oops: non-zero counts one more report in progress; zero
// unblanks the consoles and counts one down.
void oops_in_progress_adjust(int flag);

}  // namespace varnu
