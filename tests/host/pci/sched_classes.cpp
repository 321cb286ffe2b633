// The scheduler tests' two FIFO classes, behind this folder's sleeping user accessors.
#include "../sched/sched_fixture.cpp"
