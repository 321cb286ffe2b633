// The scheduler tests' two FIFO classes, for the crypto manager's threads and the cases' tasks.
#include "../sched/sched_fixture.cpp"
