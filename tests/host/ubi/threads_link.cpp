// The kernel-thread fixture's frame set-up and scheduling classes, built into this folder's
// binary too: the background thread of every attached device runs as a real kernel thread.
#include "../kthread/sched_classes.cpp"
#include "../kthread/thread_frame.cpp"
