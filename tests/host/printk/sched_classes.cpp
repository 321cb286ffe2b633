// The scheduler tests' two FIFO classes, for this folder's sleeping readers.
#include "../sched/sched_fixture.cpp"
