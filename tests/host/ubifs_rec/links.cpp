// The flash models and the kernel-thread fixture, built into this folder's binary as into
// tests/host/ubifs's.
#include "../ubifs/models_link.cpp"
#include "../ubifs/threads_link.cpp"
