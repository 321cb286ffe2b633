// Host tap on the signals that SIGIO owners are sent (fs/fcntl.cpp, asm/test_taps.h, taps.cpp):
// each request is noted here for the tests.
#pragma once

#include <varnu/signal_types.h>
#include <varnu/types.h>

namespace varnu {
struct task_struct;
}

namespace varnu::host {

struct sigio_request {
    task_struct* task;
    int sig;
    bool queued;          // sent with a payload (info), else with the privileged marker
    kernel_siginfo info;  // the payload of a queued signal
    s32 type;             // the pid type the signal was sent with
};

constexpr int SIGIO_LOG_SIZE = 16;
// The requests since the count was last set to 0, oldest first (at most SIGIO_LOG_SIZE).
extern sigio_request sigio_sent[SIGIO_LOG_SIZE];
extern int sigio_sent_count;
// When true, a signal with a payload cannot be queued (as when the real-time queue is full).
extern bool sigio_queue_fails;

}  // namespace varnu::host
