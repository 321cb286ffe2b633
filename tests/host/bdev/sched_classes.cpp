// The scheduler tests' two FIFO classes, so that tasks here run in the order they woke.
#include "../sched/sched_fixture.cpp"
