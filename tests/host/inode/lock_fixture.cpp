// The lock tests' tasks that really sleep (see ../locking/lock_fixture.h), for the lookups
// that wait for an inode being set up or freed.
#include "../locking/lock_fixture.cpp"
