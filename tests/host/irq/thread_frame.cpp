// The kernel-thread tests' frame set-up, for the handler-thread cases.
#include "../kthread/thread_frame.cpp"
