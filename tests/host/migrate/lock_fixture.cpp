// Tasks that really sleep (see ../locking/lock_fixture.h): a fault waiting on a migration
// entry, a migration waiting for a page lock.
#include "../locking/lock_fixture.cpp"
