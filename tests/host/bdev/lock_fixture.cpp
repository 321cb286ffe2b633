// The lock tests' tasks that really sleep (see ../locking/lock_fixture.h), for claimers that
// wait for a claim in progress on the same disk.
#include "../locking/lock_fixture.cpp"
