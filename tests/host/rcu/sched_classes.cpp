// The scheduler fixture's two test classes, for this binary.
#include "../sched/sched_fixture.cpp"
