// The scheduler tests' two FIFO classes, shared with this folder's job tests.
#include "../sched/sched_fixture.cpp"
