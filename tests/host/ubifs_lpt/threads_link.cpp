// The kernel-thread fixture, built into this folder's binary as into tests/host/ubifs's (a
// translation unit of its own: its test headers and the models' kernel headers do not mix).
#include "../ubifs/threads_link.cpp"
