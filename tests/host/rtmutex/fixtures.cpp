// The scheduler tests' classes and the lock tests' task threads, shared with this folder.
#include "../locking/lock_fixture.cpp"
#include "../sched/sched_fixture.cpp"
