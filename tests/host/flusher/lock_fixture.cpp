// The lock tests' tasks that really sleep (see ../locking/lock_fixture.h), for the callers of
// sync that wait for the flusher and for pages under writeback.
#include "../locking/lock_fixture.cpp"
