// The scheduler tests' two FIFO classes, for this folder's sleeping splicers.
#include "../sched/sched_fixture.cpp"
