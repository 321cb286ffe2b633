// The loader's two sleeps on module_state_wq, driven from kernel threads of the case: a
// module whose initialisation blocks in a gate of this file stays coming as long as the case
// wants, while a second load sleeps behind it, either for the same name (refused once the
// first is live, loaded once the first's init failed and it is gone) or for a symbol the
// first exports (linked once the exporter is live). A signal ends either sleep early. Every
// wait is bounded only so that a broken loader cannot hang the suite: what the case waits for
// is the other thread's state, never a lapse of time.
#include "../klog.h"
#include "tiny_object.h"

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/export.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/timer.h>
#include <varnu/wait.h>

namespace varnu::ktest {

namespace {

constexpr unsigned long GUARD = 10 * HZ;
// A value that counts as a handler: the signal stays pending, kernel threads never run it.
const __sighandler_t HANDLED = reinterpret_cast<__sighandler_t>(0x1000);

// The first call of the gate signals `entered` and waits for `release`; it returns
// results[0], every later call returns results[1] at once.
struct modwait_gate {
    completion entered;
    completion release;
    int results[2];
    atomic_t calls;
};

modwait_gate* gate_now;

}  // namespace

}  // namespace varnu::ktest

extern "C" [[gnu::noinline]] int ktest_modwait_gate()
{
    using namespace varnu;
    ktest::modwait_gate* g = READ_ONCE(ktest::gate_now);
    if (!g)
        return 0;
    if (atomic_inc_return(&g->calls) > 1)
        return g->results[1];
    complete(&g->entered);
    if (!wait_for_completion_timeout(&g->release, ktest::GUARD))
        return -ETIMEDOUT;
    return g->results[0];
}
EXPORT_SYMBOL(ktest_modwait_gate);

namespace varnu::ktest {

namespace {

// Holder (no export) and exporter: init (0) b gate; exit (4) blr. The exporter's export
// (8): li r3,9; b ktest_modload_target.
constexpr u32 GATED_TEXT[] = {0x48000000, 0x4E800020, 0x38600009, 0x48000000};
// Importer: init (0) b kmw_value; exit (4) blr.
constexpr u32 IMPORTER_TEXT[] = {0x48000000, 0x4E800020};

constexpr tiny::object_desc HOLDER = {"kmwhold", GATED_TEXT, 2, 4, {{0, "ktest_modwait_gate"}}, 1, nullptr, 0};
constexpr tiny::object_desc EXPORTER = {
    "kmwexp", GATED_TEXT, 4, 4, {{0, "ktest_modwait_gate"}, {12, "ktest_modload_target"}}, 2, "kmw_value", 8};
constexpr tiny::object_desc IMPORTER = {"kmwimp", IMPORTER_TEXT, 2, 4, {{0, "kmw_value"}}, 1, nullptr, 0};

// A load in a kernel thread of the case (its own user address space).
struct loader {
    const tiny::image* img;
    bool takes_signal;
    bool finished;
    long result;
    task_struct* task;
    completion done;
};

int loader_main(void* data)
{
    auto* l = static_cast<loader*>(data);
    if (l->takes_signal)
        kernel_sigaction(SIGUSR1, HANDLED);
    long r = tiny::load(*l->img);
    flush_signals(current);
    l->result = r;
    WRITE_ONCE(l->finished, true);
    complete(&l->done);
    return 0;
}

bool start(loader& l, const tiny::image& img, bool takes_signal = false)
{
    l.img = &img;
    l.takes_signal = takes_signal;
    l.finished = false;
    l.result = 1;
    init_completion(&l.done);
    task_struct* t = kthread_create(loader_main, &l, "ktest-modwait");
    if (IS_ERR(t)) {
        l.task = nullptr;
        return false;
    }
    get_task_struct(t);  // the case looks at its state while it runs
    l.task = t;
    wake_up_process(t);
    return true;
}

// Waits for the load to end; false (and the task kept) if it did not within the bound.
bool finish(loader& l)
{
    if (!l.task)
        return true;
    if (!wait_for_completion_timeout(&l.done, GUARD))
        return false;
    put_task_struct(l.task);
    l.task = nullptr;
    return true;
}

// Whether the load goes to sleep on module_state_wq: nothing else in the suite waits there,
// so an active queue and the loader's interruptible state say it is the one waiting.
bool sleeps_on_state_wq(const loader& l)
{
    unsigned long end = jiffies + GUARD;
    while (!(waitqueue_active(&module_state_wq) && READ_ONCE(l.task->state) == TASK_INTERRUPTIBLE)) {
        if (READ_ONCE(l.finished) || time_after(jiffies, end))
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

void arm(modwait_gate& g, int first, int later)
{
    init_completion(&g.entered);
    init_completion(&g.release);
    g.results[0] = first;
    g.results[1] = later;
    atomic_set(&g.calls, 0);
    WRITE_ONCE(gate_now, &g);
}

// Opens the gate, waits for both loads and unloads what they left, importer first.
void wind_up(modwait_gate& g, loader& a, loader& b, const char* const* names, unsigned n)
{
    complete_all(&g.release);
    KTEST_EXPECT(finish(b));
    KTEST_EXPECT(finish(a));
    WRITE_ONCE(gate_now, nullptr);
    for (unsigned i = 0; i < n; i++)
        if (module* m = tiny::listed(names[i]); m && m->state == MODULE_STATE_LIVE)
            KTEST_EXPECT(tiny::unload(names[i]) == 0);
    for (unsigned i = 0; i < n; i++)
        KTEST_EXPECT(tiny::listed(names[i]) == nullptr);
}

// ---- a second load of a name that is still coming --------------------------------------

struct same_name_case {
    const char* name;
    int first_init;      // what the first load's init returns
    bool signal_second;  // a signal ends the second's wait before the first is released
    long first_result;
    long second_result;
    bool live_after;  // a module of that name is live at the end
};

const same_name_case SAME_NAME_CASES[] = {
    {"the first becomes live: the second is refused", 0, false, 0, -EEXIST, true},
    {"the first's init fails: the second loads in its place", -ENODEV, false, -ENODEV, 0, true},
    {"a signal ends the second's wait", 0, true, 0, -ERESTARTSYS, true},
};

void second_load_of_a_coming_name_waits_for_the_first()
{
    static tiny::image img;
    static modwait_gate g;
    static loader first, second;
    static const char* const names[] = {"kmwhold"};
    tiny::build(HOLDER, img);
    for (const same_name_case& c : SAME_NAME_CASES) {
        printk(KERN_INFO "ktest: modwait: %s\n", c.name);
        KTEST_EXPECT(tiny::listed("kmwhold") == nullptr);
        arm(g, c.first_init, 0);
        first.task = second.task = nullptr;
        if (!KTEST_EXPECT(start(first, img)) || !KTEST_EXPECT(wait_for_completion_timeout(&g.entered, GUARD))) {
            wind_up(g, first, second, names, 1);
            return;
        }
        module* held = tiny::listed("kmwhold");
        KTEST_EXPECT(held && held->state == MODULE_STATE_COMING);
        if (!KTEST_EXPECT(start(second, img, c.signal_second)) || !KTEST_EXPECT(sleeps_on_state_wq(second))) {
            wind_up(g, first, second, names, 1);
            return;
        }
        if (c.signal_second) {
            KTEST_EXPECT(send_sig(SIGUSR1, second.task, 1) == 0);
            KTEST_EXPECT(finish(second));
            KTEST_EXPECT(second.result == c.second_result);
            KTEST_EXPECT(tiny::listed("kmwhold") == held);  // the first is untouched, still coming
            KTEST_EXPECT(held->state == MODULE_STATE_COMING);
        }
        complete_all(&g.release);
        KTEST_EXPECT(finish(first));
        KTEST_EXPECT(finish(second));
        KTEST_EXPECT(first.result == c.first_result);
        KTEST_EXPECT(second.result == c.second_result);
        KTEST_EXPECT(atomic_read(&g.calls) == (c.second_result == 0 ? 2 : 1));
        module* after = tiny::listed("kmwhold");
        KTEST_EXPECT((after && after->state == MODULE_STATE_LIVE) == c.live_after);
        wind_up(g, first, second, names, 1);
    }
}

// ---- a symbol whose exporter is still coming ---------------------------------------------

bool uses(const module* user, module* owner)
{
    mutex_guard guard(&module_mutex);
    for (module_use_link* link : list_entries(&owner->users_list, &module_use_link::users_link))
        if (link->user_module == user)
            return true;
    return false;
}

void import_from_a_coming_exporter_links_once_it_is_live()
{
    static tiny::image exp_img, imp_img;
    static modwait_gate g;
    static loader exporter, importer;
    static const char* const names[] = {"kmwimp", "kmwexp"};
    tiny::build(EXPORTER, exp_img);
    tiny::build(IMPORTER, imp_img);
    KTEST_EXPECT(tiny::listed("kmwexp") == nullptr && tiny::listed("kmwimp") == nullptr);
    arm(g, 0, 0);
    exporter.task = importer.task = nullptr;
    if (!KTEST_EXPECT(start(exporter, exp_img)) || !KTEST_EXPECT(wait_for_completion_timeout(&g.entered, GUARD))) {
        wind_up(g, exporter, importer, names, 2);
        return;
    }
    ktest_modload_seen = 0;
    if (!KTEST_EXPECT(start(importer, imp_img)) || !KTEST_EXPECT(sleeps_on_state_wq(importer))) {
        wind_up(g, exporter, importer, names, 2);
        return;
    }
    module* exp = tiny::listed("kmwexp");
    module* imp = tiny::listed("kmwimp");
    KTEST_EXPECT(exp && exp->state == MODULE_STATE_COMING);
    KTEST_EXPECT(imp && imp->state == MODULE_STATE_UNFORMED);  // in the list, not yet linked

    complete_all(&g.release);
    KTEST_EXPECT(finish(exporter));
    KTEST_EXPECT(finish(importer));
    KTEST_EXPECT(exporter.result == 0);
    KTEST_EXPECT(importer.result == 0);
    KTEST_EXPECT(ktest_modload_seen == 9);  // the importer's init reached the exporter's export
    exp = tiny::listed("kmwexp");
    imp = tiny::listed("kmwimp");
    if (KTEST_EXPECT(exp && imp && exp->state == MODULE_STATE_LIVE && imp->state == MODULE_STATE_LIVE)) {
        KTEST_EXPECT(uses(imp, exp));
        unsigned held = module_refcount(exp);
        KTEST_EXPECT(tiny::unload("kmwexp") == -EWOULDBLOCK);  // in use by the importer
        KTEST_EXPECT(tiny::unload("kmwimp") == 0);
        KTEST_EXPECT(module_refcount(exp) == held - 1);  // the link held one reference
        KTEST_EXPECT(!uses(imp, exp) && list_empty(&exp->users_list));
        KTEST_EXPECT(tiny::unload("kmwexp") == 0);
    }
    wind_up(g, exporter, importer, names, 2);
}

void signal_ends_the_wait_for_a_coming_exporter()
{
    static tiny::image exp_img, imp_img;
    static modwait_gate g;
    static loader exporter, importer;
    static const char* const names[] = {"kmwimp", "kmwexp"};
    tiny::build(EXPORTER, exp_img);
    tiny::build(IMPORTER, imp_img);
    arm(g, 0, 0);
    exporter.task = importer.task = nullptr;
    if (!KTEST_EXPECT(start(exporter, exp_img)) || !KTEST_EXPECT(wait_for_completion_timeout(&g.entered, GUARD))) {
        wind_up(g, exporter, importer, names, 2);
        return;
    }
    if (!KTEST_EXPECT(start(importer, imp_img, true)) || !KTEST_EXPECT(sleeps_on_state_wq(importer))) {
        wind_up(g, exporter, importer, names, 2);
        return;
    }
    u64 mark = log_mark();
    KTEST_EXPECT(send_sig(SIGUSR1, importer.task, 1) == 0);
    KTEST_EXPECT(finish(importer));
    KTEST_EXPECT(importer.result == -EBUSY);  // the last answer: the exporter is still coming
    KTEST_EXPECT(logged_since(mark, "kmwimp: gave up waiting for init of module kmwexp."));
    KTEST_EXPECT(logged_since(mark, "kmwimp: Unknown symbol kmw_value (err -16)"));
    KTEST_EXPECT(tiny::listed("kmwimp") == nullptr);
    module* exp = tiny::listed("kmwexp");
    KTEST_EXPECT(exp && exp->state == MODULE_STATE_COMING && list_empty(&exp->users_list));

    complete_all(&g.release);
    KTEST_EXPECT(finish(exporter));
    KTEST_EXPECT(exporter.result == 0);
    wind_up(g, exporter, importer, names, 2);
}

}  // namespace

extern const test_case modwait_cases[] = {
    {"modwait: a second load of a coming name waits for the first", second_load_of_a_coming_name_waits_for_the_first},
    {"modwait: an import from a coming exporter links once it is live",
     import_from_a_coming_exporter_links_once_it_is_live},
    {"modwait: a signal ends the wait for a coming exporter", signal_ends_the_wait_for_a_coming_exporter},
};
extern const unsigned modwait_case_count = ARRAY_SIZE(modwait_cases);

}  // namespace varnu::ktest
