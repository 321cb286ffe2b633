// The in-memory files of the read and write tests serve as the regular files that splice
// reads from and writes to.
#include "../rw/memfs.cpp"
