// The kernel-thread tests' frame set-up: every kworker gets a host context of its own.
#include "../kthread/thread_frame.cpp"
