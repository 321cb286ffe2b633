// The lock tests' tasks that really sleep (see ../locking/lock_fixture.h), which the writeback
// fixture's sleeping cases build on.
#include "../locking/lock_fixture.cpp"
