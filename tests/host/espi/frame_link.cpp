// The kernel-thread fixture's frame set-up, shared with this folder's fixture.
#include "../kwork/frame.cpp"
