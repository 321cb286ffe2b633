// The task states, apart from the task record so that wait queues can name them without
// the running-task machinery.
#pragma once

namespace varnu {

// Task states. The scheduler only ever tests bits of `state`.
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 0x1;
constexpr long TASK_UNINTERRUPTIBLE = 0x2;
constexpr long __TASK_STOPPED = 0x4;
constexpr long __TASK_TRACED = 0x8;
constexpr long EXIT_DEAD = 0x10;
constexpr long EXIT_ZOMBIE = 0x20;
// A zombie held for its tracer, which reaps it before the real parent hears of it.
constexpr long EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;
constexpr long TASK_PARKED = 0x40;
constexpr long TASK_DEAD = 0x80;
constexpr long TASK_WAKEKILL = 0x100;
constexpr long TASK_NOLOAD = 0x400;
constexpr long TASK_NEW = 0x800;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_IDLE = TASK_NOLOAD | TASK_UNINTERRUPTIBLE;

}  // namespace varnu
