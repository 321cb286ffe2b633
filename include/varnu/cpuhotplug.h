// Processor hotplug states and the "mitigations" switch.
//
// Subsystems register start-up and tear-down callbacks for a numbered state. The one
// processor is online (state CPUHP_ONLINE) from early boot and never changes state after, so
// registering a state with `invoke` runs its start-up callback at once and removing it runs
// its tear-down; nothing else ever calls them.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

constexpr int CPUHP_OFFLINE = 0;
constexpr int CPUHP_SLUB_DEAD = 11;     // "slub:dead"
constexpr int CPUHP_BLOCK_SOFTIRQ_DEAD = 20;  // "block/softirq:dead"
constexpr int CPUHP_BLK_MQ_DEAD = 23;          // "block/mq:dead"
constexpr int CPUHP_PRINTK_DEAD = 25;   // "printk:dead"
constexpr int CPUHP_RADIX_DEAD = 28;    // "lib/radix:dead"
constexpr int CPUHP_SOFTIRQ_DEAD = 29;  // "softirq:dead"
constexpr int CPUHP_BP_PREPARE_DYN = 65;  // first of the dynamic preparation states
constexpr int CPUHP_BP_PREPARE_DYN_END = 85;
constexpr int CPUHP_AP_ONLINE_DYN = 173;  // first of the dynamic online states
constexpr int CPUHP_AP_ONLINE_DYN_END = 203;
constexpr int CPUHP_ONLINE = 207;

using cpuhp_single_fn = int (*)(unsigned cpu);
using cpuhp_multi_fn = int (*)(unsigned cpu, hlist_link* node);

struct cpuhp_step {
    const char* name;  // null while the state is free
    union {
        cpuhp_single_fn single;
        cpuhp_multi_fn multi;
    } startup;
    union {
        cpuhp_single_fn single;
        cpuhp_multi_fn multi;
    } teardown;
    hlist_head instances;  // multi-instance states: the nodes added
    bool cant_stop;
    bool multi_instance;
};

// The boot processor's hotplug record.
struct cpuhp_cpu_state {
    int state;
    int target;
    int fail;  // a state whose next callback fails with -EAGAIN (-1: none)
};

// The callbacks are cast to the form the state's kind calls: (cpu) for a single-instance
// state, (cpu, node) for a multi-instance one.
// 0, the state allocated for a dynamic request (CPUHP_BP_PREPARE_DYN, CPUHP_AP_ONLINE_DYN),
// -EINVAL (state out of range, no name), -EBUSY (fixed state taken), -ENOSPC (no dynamic state
// left) or the start-up callback's error.
int __cpuhp_setup_state(int state, const char* name, bool invoke, void* startup, void* teardown,
                        bool multi_instance);
int __cpuhp_setup_state_cpuslocked(int state, const char* name, bool invoke, void* startup,
                                   void* teardown, bool multi_instance);
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
int __cpuhp_state_add_instance(int state, hlist_link* node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(int state, hlist_link* node, bool invoke);
int __cpuhp_state_remove_instance(int state, hlist_link* node, bool invoke);

inline int cpuhp_setup_state(int state, const char* name, cpuhp_single_fn startup,
                             cpuhp_single_fn teardown)
{
    return __cpuhp_setup_state(state, name, true, reinterpret_cast<void*>(startup),
                               reinterpret_cast<void*>(teardown), false);
}
inline int cpuhp_setup_state_multi(int state, const char* name, cpuhp_multi_fn startup,
                                   cpuhp_multi_fn teardown)
{
    return __cpuhp_setup_state(state, name, false, reinterpret_cast<void*>(startup),
                               reinterpret_cast<void*>(teardown), true);
}
inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }

// Sets or clears the processor's online bit; the online count follows only a real change.
void cpu_mark_online(unsigned cpu, bool online);
// Processor 0 online, active, present and possible.
void boot_cpu_mark_online();
// The start routine's step, with interrupts disabled: the boot processor reaches
// CPUHP_ONLINE.
void hotplug_boot_cpu_setup();

// 0 off, 1 auto (the default), 2 auto without SMT.
extern int mitigations_mode;
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();
// The early option "mitigations=": always 0.
int mitigations_option(char* text);

}  // namespace varnu
