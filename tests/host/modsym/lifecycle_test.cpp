// References, the notifier chain, initialisation with the background release of the init
// area, and unloading through system call 129.
#include "modsym_fixture.h"

#include <host_alloc.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>
#include <varnu/extable.h>
#include <varnu/notifier.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

namespace modsym {
namespace {

// What the module notifier chain was told: event and module name, in order.
std::vector<std::pair<unsigned long, std::string>> notified;

// The name is copied into a std::string because the module itself may be freed by the unload
// before a test looks at the record. The event order is kept, so a test can check both which
// events came and how many.
int record_event(notifier_block*, unsigned long event, void* data)
{
    notified.emplace_back(event, static_cast<module*>(data)->name);
    return NOTIFY_DONE;
}

// Runs each test with the recorder on the module notifier chain. The chain refers to the fixture's
// own notifier block, so the block has to come off the chain before the fixture object goes away.
class LifecycleTest : public ModsymTest {
protected:
    notifier_block nb{};

    void SetUp() override
    {
        ModsymTest::SetUp();
        // A function-local static runs its initialiser once per process, so the workqueues are set
        // up by the first test and shared by the later ones.
        static bool wq_ready = [] {
            workqueue_host_setup();
            return true;
        }();
        (void)wq_ready;
        notified.clear();
        nb.notifier_call = record_event;
        ASSERT_EQ(register_module_notifier(&nb), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(unregister_module_notifier(&nb), 0);
        // This is a global switch: left at 1 by a test, it would make later unloads fail with
        // -EPERM.
        modules_disabled = 0;
        ModsymTest::TearDown();
    }

    // A module as the loader hands it to initialisation: coming, with its directory and the
    // loader's reference.
    module* loaded(const char* name, int (*init)(), unsigned init_size = 0x200)
    {
        module* mod = make(name, 0x1000, 0x800, init_size, init_size / 2);
        mod->state = MODULE_STATE_COMING;
        mod->init_fn = init;
        // The raw count is the base reference plus the loader's. module_refcount() leaves the base
        // out, so it reads 1 here and 0 once do_init_module() has dropped the loader's.
        atomic_set(&mod->refcnt, 2);
        object_info none({});
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this
        // function has to return the module.
        EXPECT_EQ(module_sysfs_setup(mod, &none.info), 0);
        return mod;
    }
};

// Raw count and reported count differ by the base reference: a new module has refcnt 1 and reports
// 0, and after the two gets below it has 3 and reports 2.
TEST_F(LifecycleTest, ReferenceRules)
{
    EXPECT_TRUE(try_module_get(nullptr)) << "built-in code needs no reference";
    __module_get(nullptr);
    module_put(nullptr);

    module* mod = make("refs");
    EXPECT_EQ(module_refcount(mod), 0u);
    EXPECT_TRUE(try_module_get(mod));
    __module_get(mod);
    EXPECT_EQ(module_refcount(mod), 2u);
    module_put(mod);
    module_put(mod);
    EXPECT_EQ(module_refcount(mod), 0u);

    mod->state = MODULE_STATE_GOING;
    EXPECT_FALSE(try_module_get(mod)) << "going, although the count is above 0";
    EXPECT_EQ(atomic_read(&mod->refcnt), 1);

    mod->state = MODULE_STATE_LIVE;
    // A raw count of 0 means that even the base reference is gone. A get must fail then, although
    // the state is live, or it would revive a module whose unload has already won.
    atomic_set(&mod->refcnt, 0);
    EXPECT_FALSE(try_module_get(mod)) << "no reference is made from nothing";
    EXPECT_EQ(atomic_read(&mod->refcnt), 0);
    module_put(mod);
    EXPECT_EQ(atomic_read(&mod->refcnt), 0) << "never below 0";
    EXPECT_TRUE(logged("WARNING")) << test_log;
    // Gives back the base reference, so that the module is an ordinary idle one again when the
    // fixture tears down.
    atomic_set(&mod->refcnt, 1);
}

// Each row puts one obstacle in the way of an otherwise removable module and names the error
// expected for it. A refusal must leave no trace: same list entry, state and count, no notifier
// event, no recorded unload. The name "targe" shows that a prefix does not match.
TEST_F(LifecycleTest, UnloadRefusals)
{
    static const kernel_symbol base_a[] = {{0x2000, "base_fn", nullptr}};
    struct {
        const char* what;
        std::function<void(module* target)> arrange;
        const char* name;
        long expect;
    } cases[] = {
        {"unprivileged", nullptr, "target", -EPERM},
        {"modules disabled", [](module*) { modules_disabled = 1; }, "target", -EPERM},
        {"name unreadable", nullptr, nullptr, -EFAULT},
        {"no such module", nullptr, "targe", -ENOENT},
        {"still unformed", [](module* t) { t->state = MODULE_STATE_UNFORMED; }, "target", -ENOENT},
        {"used by another module", nullptr, "target", -EWOULDBLOCK},
        {"still coming", [](module* t) { t->state = MODULE_STATE_COMING; }, "target", -EBUSY},
        {"already going", [](module* t) { t->state = MODULE_STATE_GOING; }, "target", -EBUSY},
        {"init without exit", [](module* t) { t->exit_fn = nullptr; }, "target", -EBUSY},
        {"a holder keeps it", [](module* t) { __module_get(t); }, "target", -EWOULDBLOCK},
    };
    // Holds the name of a module that does exist, so -EFAULT can only come from the failed read
    // and not from a lookup that found nothing.
    static const char unreadable[] = "target";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        module* target = make("target");
        target->exports = base_a;
        target->num_exports = 1;
        target->init_fn = [] { return 0; };
        target->exit_fn = [] {};
        module* user = nullptr;
        // This case needs a second module and a link, which an arrange function that gets only the
        // target does not supply, so it is picked out by its label.
        if (!varnu::strcmp(c.what, "used by another module")) {
            user = make("user");
            link_use(user, target, "base_fn");
        }
        if (c.arrange)
            c.arrange(target);
        // Taken after the arrangement, so the comparison is with what the case set up: for the
        // extra holder that is a raw count of 2, not 1.
        const module_state state = target->state;
        const int count = atomic_read(&target->refcnt);
        long ret;
        {
            host::cred_scope creds;
            if (!varnu::strcmp(c.what, "unprivileged"))
                creds.unprivileged();
            if (c.name) {
                ret = module_syscall_delete(c.name, 0);
            } else {
                host::fault_window fault(unreadable, sizeof(unreadable));
                ret = module_syscall_delete(unreadable, 0);
            }
        }
        EXPECT_EQ(ret, c.expect);
        EXPECT_TRUE(listed(target));
        EXPECT_EQ(target->state, state);
        EXPECT_EQ(atomic_read(&target->refcnt), count) << "the count is as it was";
        EXPECT_TRUE(notified.empty());
        EXPECT_EQ(last_unloaded_module[0], '\0');
        modules_disabled = 0;
        // The user goes before the target, because its link still holds a reference on the target.
        if (user)
            discard(user);
        // Undoes whatever the case arranged, such as a going state or an extra reference, so that
        // discard() gets a live module with just its base reference.
        atomic_set(&target->refcnt, 1);
        target->state = MODULE_STATE_LIVE;
        discard(target);
    }
}

int exit_calls;
// exit_fn is a plain function pointer, which a capturing lambda cannot convert to, so the count
// lives in a global.
void count_exit() { exit_calls++; }

TEST_F(LifecycleTest, UnloadRunsTheExitNotifiesAndFreesEverything)
{
    static const kernel_symbol base_a[] = {{0x2000, "base_fn", nullptr}};
    object_info none({});
    module* base = make("base");
    base->exports = base_a;
    base->num_exports = 1;
    ASSERT_EQ(module_sysfs_setup(base, &none.info), 0);
    // Read after base exists and before victim does, so the difference is the victim's areas alone
    // and a return to this value shows that both were freed.
    const unsigned long pages_before = vmalloc_pages_total();
    module* victim = make("victim", 0x2000, 0x800, 0x100, 0x80);
    victim->init_fn = [] { return 0; };
    victim->exit_fn = count_exit;
    link_use(victim, base, "base_fn");
    ASSERT_EQ(module_sysfs_setup(victim, &none.info), 0);
    ASSERT_NE(node("module/base/holders/victim"), nullptr);
    ASSERT_EQ(module_refcount(base), 1u);

    exit_calls = 0;
    // No discard() follows for the victim: a successful unload takes the module away itself.
    ASSERT_EQ(module_syscall_delete("victim", 0), 0);
    EXPECT_EQ(exit_calls, 1);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], std::make_pair((unsigned long)MODULE_EVENT_GOING, std::string("victim")));
    EXPECT_STREQ(last_unloaded_module, "victim");
    EXPECT_FALSE(listed(victim));
    EXPECT_EQ(node("module/victim"), nullptr);
    EXPECT_EQ(node("module/base/holders/victim"), nullptr);
    EXPECT_EQ(module_refcount(base), 0u) << "the link's reference went with it";
    EXPECT_TRUE(list_empty(&base->users_list));
    EXPECT_EQ(vmalloc_pages_total(), pages_before) << "both areas freed";

    // Neither an initialisation nor an exit function: nothing stands in the way.
    ASSERT_EQ(module_sysfs_setup(make("bare"), &none.info), 0);
    EXPECT_EQ(module_syscall_delete("bare", 0), 0);
    EXPECT_STREQ(last_unloaded_module, "bare");
}

TEST_F(LifecycleTest, UnloadNameIsCutTo59Characters)
{
    // The name passed in is 59 + 14 = 73 characters long. Only when it is cut to the first 59 does
    // it equal the module's name; uncut, the lookup would end in -ENOENT.
    const std::string name(59, 'n');
    module* mod = make(name.c_str());
    object_info none({});
    ASSERT_EQ(module_sysfs_setup(mod, &none.info), 0);
    EXPECT_EQ(module_syscall_delete((name + "-and-more-text").c_str(), 0), 0);
    EXPECT_FALSE(listed(mod));
    EXPECT_EQ(std::string(last_unloaded_module), name);
}

// The unload gives up the base reference first and looks at what is left. With a raw count of 1
// the drop leaves 0 and the unload proceeds; with 2 it leaves 1, and the restore adds the base
// back unless the last holder has let go in the meantime.
TEST_F(LifecycleTest, BaseReferenceDropAndRestore)
{
    module* mod = make("race");
    EXPECT_EQ(module_base_ref_drop(mod), 0) << "no holder: the unload goes on";

    atomic_set(&mod->refcnt, 2);  // base and one holder
    EXPECT_EQ(module_base_ref_drop(mod), 1);
    EXPECT_TRUE(module_base_ref_restore(mod));
    EXPECT_EQ(atomic_read(&mod->refcnt), 2) << "the holder still has it: the base comes back";

    EXPECT_EQ(module_base_ref_drop(mod), 1);
    module_put(mod);  // the holder lets go between the two halves
    EXPECT_FALSE(module_base_ref_restore(mod));
    EXPECT_EQ(atomic_read(&mod->refcnt), 0) << "nothing added back: the unload goes on";

    // The count is 0 here, so there is no base reference to drop. The death test runs the
    // statement in a child process, which leaves this process's count untouched.
    EXPECT_DEATH(module_base_ref_drop(mod), "");
    atomic_set(&mod->refcnt, 1);
}

int init_result;
int init_calls;
// Result and call count are globals because init_fn takes no argument and cannot carry state.
int init_fn_under_test()
{
    init_calls++;
    return init_result;
}

TEST_F(LifecycleTest, InitialisationMakesTheModuleLiveAndReleasesTheInitArea)
{
    // 0 is the regular success. A positive result such as 1 also loads the module but is logged as
    // suspicious, so both passes share all checks except the one on the log.
    for (int result : {0, 1}) {
        SCOPED_TRACE(result);
        init_result = result;
        init_calls = 0;
        notified.clear();
        test_log.clear();
        const unsigned long pages_before = vmalloc_pages_total();
        module* mod = loaded("starter", init_fn_under_test, 0x1000);
        const unsigned long pages_init = vmalloc_pages_total();
        // Entries of the sorted table: one in the core's text, two in the init area's.
        auto* table = reinterpret_cast<exception_table_entry*>(addr(mod->core_area, 0x900));
        const unsigned long insns[] = {addr(mod->core_area, 0x10), addr(mod->init_area, 0x10),
                                       addr(mod->init_area, 0x20)};
        for (int i = 0; i < 3; i++) {
            // Entries hold the distance from the insn field to the instruction, not an address: a
            // field at core + 0x900 for an instruction at core + 0x10 stores -0x8f0. The value is
            // therefore only right for the slot it was computed in, and both areas must be within
            // 32-bit signed reach of the table.
            table[i].insn = s32(insns[i] - reinterpret_cast<unsigned long>(&table[i].insn));
            table[i].fixup = 0;
        }
        // The init area may lie below or above the core, so the order of the three addresses is
        // not known beforehand.
        exception_table_sort(table, table + 3);
        mod->exception_table = table;
        mod->num_exception_entries = 3;
        // Drops the events of the sysfs setup, so that the last event checked below comes from
        // do_init_module().
        events.clear();

        ASSERT_EQ(do_init_module(mod), 0);
        EXPECT_EQ(init_calls, 1);
        EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
        EXPECT_EQ(module_refcount(mod), 0u) << "the loader's reference is gone";
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0].first, MODULE_EVENT_LIVE);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().header, "add@/module/starter");
        EXPECT_EQ(mod->init_area.base, nullptr);
        EXPECT_EQ(mod->init_area.size, 0u);
        EXPECT_EQ(mod->init_area.text_end, 0u);
        // The two init entries must go along with their code, or a lookup could match addresses
        // that are later reused. The one left must still resolve to the core instruction.
        ASSERT_EQ(mod->num_exception_entries, 1u);
        EXPECT_EQ(ex_insn_addr(mod->exception_table), insns[0]);
        EXPECT_EQ(read("module/starter/initstate"), "live\n");
        EXPECT_EQ(read("module/starter/initsize"), "0\n");
        EXPECT_EQ(logged("do_init_module: 'starter'->init suspiciously returned 1, it should follow 0/-E "
                         "convention\ndo_init_module: loading module anyway..."),
                  result == 1)
            << test_log;

        EXPECT_EQ(vmalloc_pages_total(), pages_init) << "the init area waits for the work item";
        // The module forgets its init area at once, but the pages go back only when the queued
        // work runs. The core area stays until discard().
        workqueue_host_run_pending();
        EXPECT_LT(vmalloc_pages_total(), pages_init) << "the init area was released";
        discard(mod);
        EXPECT_EQ(vmalloc_pages_total(), pages_before);
    }
}

TEST_F(LifecycleTest, FailedInitialisationUnloadsTheModuleCompletely)
{
    // A fail_after of -1 turns the allocation failure off, and 0 makes the first allocation fail.
    // In the second case the init function is never called, so its result of 0 plays no part.
    struct {
        const char* what;
        int result;
        long fail_after;
        int calls;
    } cases[] = {
        {"negative result", -EIO, -1, 1},
        {"no memory for the release record", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        init_result = c.result;
        init_calls = 0;
        notified.clear();
        const unsigned long pages_before = vmalloc_pages_total();
        module* mod = loaded("failing", init_fn_under_test);
        // Set only once the module is built and reset right after the call, so that
        // do_init_module() alone meets the failure.
        host::alloc_fail_after = c.fail_after;
        int ret = do_init_module(mod);
        host::alloc_fail_after = -1;
        EXPECT_EQ(ret, c.fail_after < 0 ? c.result : -ENOMEM);
        EXPECT_EQ(init_calls, c.calls);
        EXPECT_FALSE(listed(mod));
        // One event, and it is GOING: a module whose initialisation failed is never announced as
        // live.
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0], std::make_pair((unsigned long)MODULE_EVENT_GOING, std::string("failing")));
        EXPECT_EQ(node("module/failing"), nullptr);
        // No pending work is run before this check, so on failure the init area has to be freed
        // directly and not through the queue.
        EXPECT_EQ(vmalloc_pages_total(), pages_before);
    }
}

}  // namespace
}  // namespace modsym
