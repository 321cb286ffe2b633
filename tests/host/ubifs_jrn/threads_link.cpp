// The kernel-thread fixture's frame set-up and scheduling classes, built into this folder's
// binary too: every attached device's background thread runs as a real kernel thread.
#include "../kthread/sched_classes.cpp"
#include "../kthread/thread_frame.cpp"
