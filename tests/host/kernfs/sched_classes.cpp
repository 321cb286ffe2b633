// The scheduler tests' two FIFO classes, shared with this folder's fixture.
#include "../sched/sched_fixture.cpp"
