// The scheduler tests' fixture classes and boot set-up, shared with this folder's cases.
#include "../sched/sched_fixture.cpp"
