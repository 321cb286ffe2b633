// The lock tests' tasks that really sleep (see ../locking/lock_fixture.h), for the page-lock
// and page-bit waits and the truncation that waits for writeback.
#include "../locking/lock_fixture.cpp"
