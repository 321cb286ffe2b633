// The kernel-thread tests' frame set-up and the scheduler tests' two FIFO classes, shared
// with this folder's fixture.
#include "../kthread/thread_frame.cpp"
#include "../sched/sched_fixture.cpp"
