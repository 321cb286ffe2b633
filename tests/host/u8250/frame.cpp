// The kernel-thread frame set-up and the scheduler classes the workqueue fixture needs (the
// receive path pushes its characters through a real kworker).
#include "../kthread/thread_frame.cpp"
#include "../sched/sched_fixture.cpp"
