// The kernel-thread tests' frame set-up (the workqueue fixture's kworkers get host contexts
// of their own) and the scheduler tests' two FIFO classes, shared with this folder's fixtures.
#include "../kthread/thread_frame.cpp"
#include "../sched/sched_fixture.cpp"
