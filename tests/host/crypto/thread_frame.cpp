// The kernel-thread tests' frame set-up: the crypto manager's threads run on host contexts.
#include "../kthread/thread_frame.cpp"
