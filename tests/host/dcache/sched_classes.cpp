// The scheduling classes of the sleeping-task fixture, for the parallel-lookup case.
#include "../sched/sched_fixture.cpp"
