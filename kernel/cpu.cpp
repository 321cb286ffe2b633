// Processor hotplug states, the processor masks and the "mitigations" switch.
//
// The one processor is brought to CPUHP_ONLINE by the start routine and stays there, so the
// only callbacks ever run are those a registration or removal invokes itself. The state
// table and the boot processor's record are changed only under hotplug_state_mutex.
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

unsigned long __cpu_possible_mask;
unsigned long __cpu_present_mask;
unsigned long __cpu_online_mask;
unsigned long __cpu_active_mask;
unsigned int __num_online_cpus;

int mitigations_mode = 1;

namespace {

constexpr int CPUHP_STATE_COUNT = CPUHP_ONLINE + 1;

const char* initial_name(int state)
{
    if (state == CPUHP_OFFLINE)
        return "offline";
    if (state == CPUHP_ONLINE)
        return "online";
    return nullptr;
}

cpuhp_step states[CPUHP_STATE_COUNT];
bool states_named;  // the two fixed names are filled in on first use
cpuhp_cpu_state boot_cpu = {CPUHP_OFFLINE, CPUHP_OFFLINE, -1};
DEFINE_MUTEX(hotplug_state_mutex);

// A state callers may claim or change: strictly between offline and online.
bool state_in_range(int state) { return state > CPUHP_OFFLINE && state < CPUHP_ONLINE; }

cpuhp_step* step_of(int state)
{
    if (!states_named) {
        states[CPUHP_OFFLINE].name = initial_name(CPUHP_OFFLINE);
        states[CPUHP_ONLINE].name = initial_name(CPUHP_ONLINE);
        states_named = true;
    }
    return &states[state];
}

// The multi-instance step of `state`, or none (a state out of range or of a single callback).
cpuhp_step* multi_instance_step(int state)
{
    if (!state_in_range(state))
        return nullptr;
    cpuhp_step* step = step_of(state);
    return step->multi_instance ? step : nullptr;
}

// Runs the state's start-up (bringup) or tear-down callback for the processor: for one node
// of a multi-instance state, or for all of its nodes when `node` is null. A start-up that
// fails on one node is undone on the nodes that had succeeded.
int invoke_callback(unsigned cpu, int state, bool bringup, hlist_link* node)
{
    cpuhp_step* step = step_of(state);
    void* cb = bringup ? reinterpret_cast<void*>(step->startup.single)
                       : reinterpret_cast<void*>(step->teardown.single);
    if (!cb)
        return 0;
    if (boot_cpu.fail == state) {
        boot_cpu.fail = -1;
        return -EAGAIN;
    }
    if (!step->multi_instance)
        return (bringup ? step->startup.single : step->teardown.single)(cpu);

    cpuhp_multi_fn fn = bringup ? step->startup.multi : step->teardown.multi;
    if (node)
        return fn(cpu, node);
    for (hlist_link* n = step->instances.first; n; n = n->next) {
        int ret = fn(cpu, n);
        if (!ret)
            continue;
        if (!bringup)
            return ret;
        // Undo the nodes before the failing one; a tear-down has no way to fail safely.
        for (hlist_link* done = step->instances.first; done != n; done = done->next)
            BUG_ON(step->teardown.multi && step->teardown.multi(cpu, done));
        return ret;
    }
    return 0;
}

bool cpu_past(int state) { return boot_cpu.state >= state; }

int reserve_state(int state)
{
    int first = 0, last = -1;
    if (state == CPUHP_BP_PREPARE_DYN) {
        first = CPUHP_BP_PREPARE_DYN;
        last = CPUHP_BP_PREPARE_DYN_END;
    } else if (state == CPUHP_AP_ONLINE_DYN) {
        first = CPUHP_AP_ONLINE_DYN;
        last = CPUHP_AP_ONLINE_DYN_END;
    } else {
        return step_of(state)->name ? -EBUSY : state;
    }
    for (int s = first; s <= last; s++)
        if (!step_of(s)->name)
            return s;
    WARN(1, "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

void clear_step(cpuhp_step* step)
{
    memset(step, 0, sizeof(*step));
}

}  // namespace

int __cpuhp_setup_state_cpuslocked(int state, const char* name, bool invoke, void* startup,
                                   void* teardown, bool multi_instance)
{
    if (!state_in_range(state) || !name)
        return -EINVAL;

    mutex_guard m(&hotplug_state_mutex);
    int chosen = reserve_state(state);
    if (chosen < 0)
        return chosen;
    bool dynamic = state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN;

    cpuhp_step* step = step_of(chosen);
    step->name = name;
    step->startup.single = reinterpret_cast<cpuhp_single_fn>(startup);
    step->teardown.single = reinterpret_cast<cpuhp_single_fn>(teardown);
    step->multi_instance = multi_instance;
    hlist_init(&step->instances);

    if (invoke && startup && cpu_past(chosen)) {
        int ret = invoke_callback(0, chosen, true, nullptr);
        if (ret) {
            clear_step(step);
            return ret;
        }
    }
    return dynamic ? chosen : 0;
}

int __cpuhp_setup_state(int state, const char* name, bool invoke, void* startup, void* teardown,
                        bool multi_instance)
{
    // The processor lock has nothing to exclude: no processor ever comes or goes.
    return __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown,
                                          multi_instance);
}

void __cpuhp_remove_state_cpuslocked(int state, bool invoke)
{
    BUG_ON(!state_in_range(state));

    mutex_guard m(&hotplug_state_mutex);
    cpuhp_step* step = step_of(state);
    if (step->multi_instance && !hlist_is_empty(&step->instances)) {
        WARN(1, "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && step->teardown.single && cpu_past(state)) {
        BUG_ON(invoke_callback(0, state, false, nullptr));
    }
    clear_step(step);
}

void __cpuhp_remove_state(int state, bool invoke)
{
    __cpuhp_remove_state_cpuslocked(state, invoke);
}

int __cpuhp_state_add_instance_cpuslocked(int state, hlist_link* node, bool invoke)
{
    mutex_guard m(&hotplug_state_mutex);
    cpuhp_step* step = multi_instance_step(state);
    if (!step)
        return -EINVAL;
    if (invoke && step->startup.multi && cpu_past(state)) {
        int ret = invoke_callback(0, state, true, node);
        if (ret)
            return ret;
    }
    hlist_push_front(node, &step->instances);
    return 0;
}

int __cpuhp_state_add_instance(int state, hlist_link* node, bool invoke)
{
    return __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
}

int __cpuhp_state_remove_instance(int state, hlist_link* node, bool invoke)
{
    mutex_guard m(&hotplug_state_mutex);
    cpuhp_step* step = multi_instance_step(state);
    if (!step)
        return -EINVAL;
    if (invoke && step->teardown.multi && cpu_past(state))
        BUG_ON(invoke_callback(0, state, false, node));
    hlist_unlink(node);
    return 0;
}

void cpu_mark_online(unsigned cpu, bool online)
{
    if (cpu >= NR_CPUS)
        return;
    unsigned long bit = 1ul << cpu;
    unsigned long old;
    if (online)
        old = word_fetch_or(&__cpu_online_mask, bit);
    else
        old = word_fetch_and(&__cpu_online_mask, ~bit);
    if (online && !(old & bit))
        word_fetch_add(&__num_online_cpus, 1);
    else if (!online && (old & bit))
        word_fetch_sub(&__num_online_cpus, 1);
}

__init_text void boot_cpu_mark_online()
{
    cpu_mark_online(0, true);
    __cpu_active_mask |= 1;
    __cpu_present_mask |= 1;
    __cpu_possible_mask |= 1;
}

__init_text void hotplug_boot_cpu_setup()
{
    // Called with interrupts disabled, before any state can be registered.
    boot_cpu.state = CPUHP_ONLINE;
    boot_cpu.target = CPUHP_ONLINE;
}

bool cpu_mitigations_off() { return mitigations_mode == 0; }
bool cpu_mitigations_auto_nosmt() { return mitigations_mode == 2; }

int mitigations_option(char* text)
{
    if (!text) {
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", "");
        return 0;
    }
    if (strcmp(text, "off") == 0)
        mitigations_mode = 0;
    else if (strcmp(text, "auto") == 0)
        mitigations_mode = 1;
    else if (strcmp(text, "auto,nosmt") == 0)
        mitigations_mode = 2;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", text);
    return 0;
}

}  // namespace varnu
