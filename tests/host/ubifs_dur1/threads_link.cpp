// The kernel-thread fixture's frame set-up and scheduling classes, as in tests/host/ubifs.
#include "../ubifs/threads_link.cpp"
