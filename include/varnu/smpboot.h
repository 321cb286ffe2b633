// Per-CPU threads driven from a descriptor: one thread per CPU, created parked, which calls
// `run` whenever `should_run` says there is work, with set-up, park and clean-up callbacks
// around it: one for each CPU online when the descriptor is registered.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct percpu_thread_desc {
    task_struct** slot;  // NR_CPUS entries: each CPU's thread, null where there is none
    list_head list;      // registered descriptors
    int (*should_run)(unsigned cpu);
    void (*run)(unsigned cpu);
    void (*create)(unsigned cpu);
    void (*setup)(unsigned cpu);
    void (*cleanup)(unsigned cpu, bool online);
    void (*park)(unsigned cpu);
    void (*unpark)(unsigned cpu);
    bool parks_itself;
    const char* name_format;  // takes the CPU number
};

// 0, or the error of a thread's creation (the threads made so far are destroyed).
[[nodiscard]] int smpboot_register_percpu_thread(percpu_thread_desc* desc);
void smpboot_unregister_percpu_thread(percpu_thread_desc* desc);

}  // namespace varnu
