// The scheduler tests' two FIFO classes, for the handler-thread cases' kernel threads.
#include "../sched/sched_fixture.cpp"
