// The kernel-thread fixture's frames and scheduling classes, as the UBIFS tests build them.
#include "../ubifs/threads_link.cpp"
