// Every kworker of the terminal tests gets a host context of its own.
#include "../kthread/thread_frame.cpp"
