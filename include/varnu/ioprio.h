// I/O priorities of requests and tasks: the class in the top three bits of the 16-bit value,
// the level (or, for no class, nothing) below.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_NONE = 0;
constexpr int IOPRIO_CLASS_RT = 1;
constexpr int IOPRIO_CLASS_BE = 2;
constexpr int IOPRIO_CLASS_IDLE = 3;
// Levels of the real-time and best-effort classes: 0 (highest) to 7.
constexpr int IOPRIO_LEVELS = 8;
// The value of a task without an I/O context: no class, level 4.
constexpr int IOPRIO_NORM = 4;

// The targets of ioprio_set and ioprio_get.
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_WHO_PGRP = 2;
constexpr int IOPRIO_WHO_USER = 3;

constexpr int ioprio_value(int cls, int data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }
constexpr int ioprio_class(int ioprio) { return ioprio >> IOPRIO_CLASS_SHIFT; }

// Whether a request may carry this explicit priority: 0, -EPERM (real time without
// CAP_SYS_ADMIN) or -EINVAL (a level out of range, data with no class, an unknown class).
int ioprio_validate(int ioprio);

// A task's priority: its context's, or IOPRIO_NORM without one.
int get_task_ioprio(task_struct* p);
// Sets a task's priority: 0, -EPERM, or the security hook's error.
int set_task_ioprio(task_struct* task, int ioprio);

long ioprio_set_syscall(int which, int who, int ioprio);
long ioprio_get_syscall(int which, int who);

}  // namespace varnu
