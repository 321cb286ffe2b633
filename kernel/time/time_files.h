// The texts of the time subsystem's diagnostic files, for the files' set-up and the tests.
#pragma once

#include <varnu/ktime.h>
#include <varnu/seq_file.h>

namespace varnu {

// /proc/timer_list: the iterator keeps a timer_list_iter in the file's private state.
struct timer_list_iter {
    int cpu;           // -1 before the first CPU
    bool second_pass;  // the tick devices
    ktime_t now;       // taken at the first record, shared by all of one read
};
extern const seq_operations timer_list_sops;

// The debug file "sleep_time" (a single-record file).
int sleep_time_show(seq_file* m, void* v);

}  // namespace varnu
