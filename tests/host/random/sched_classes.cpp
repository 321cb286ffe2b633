// The scheduler tests' two FIFO classes, for this folder's sleeping waiters.
#include "../sched/sched_fixture.cpp"
