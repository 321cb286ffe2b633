// The flash models and the kernel-thread fixture's frames, as the UBIFS tests build them.
#include "../ubifs/models_link.cpp"
#include "../ubifs/threads_link.cpp"
