// A module's life after linking: its initialisation, the references that keep it, the
// notifier chain, unloading (system call 129) and the teardown.
//
// The reference count has a base of 1 while the module exists; holders add to it with
// atomic operations and no lock. An unload removes the base only when it was the last
// reference and never waits for holders.
#include <uapi/varnu/capability.h>
#include <varnu/async.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/export.h>
#include <varnu/extable.h>
#include <varnu/kobject.h>
#include <varnu/llist.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include "internal.h"

namespace varnu {

namespace {

// Takes a linked module that holds two references, the base and the loader's, and either makes it
// live and drops the loader's or tears it down. Unloading removes the base under module_mutex,
// then runs the exit function and the notifiers without that lock. A failed initialisation and an
// unload both end in module_free and then wake module_state_wq, where loaders wait for a name or a
// symbol.
BLOCKING_NOTIFIER_HEAD(module_notify_list);

// An init area waiting for the grace period after which no reader can stand in it.
struct init_area_release {
    llist_link link;
    void* base;
};

llist_anchor init_release_list;

void init_release_work_fn(work_item*)
{
    // Taking the whole list lets one grace period serve all areas queued so far. An area pushed
    // later finds the list empty and schedules the work again.
    llist_link* first = llist_take_all(&init_release_list);
    synchronize_rcu();
    for (init_area_release* r : llist_entries_safe(first, &init_area_release::link)) {
        module_area_free(r->base);
        kfree(r);
    }
}

work_item init_release_work = WORK_INITIALIZER(init_release_work, init_release_work_fn);

bool in_init_area(const module* mod, const exception_table_entry* e)
{
    unsigned long base = reinterpret_cast<unsigned long>(mod->init_area.base);
    unsigned long insn = ex_insn_addr(e);
    // Subtracting avoids an overflowing base + size: with base 0x1000 and size 0x200, 0x11ff is
    // inside and 0x1200 is not.
    return base && insn >= base && insn - base < mod->init_area.size;
}

// The sorted table keeps only the entries outside the init area, which lie at either end.
void module_init_extable_trim(module* mod)
{
    while (mod->num_exception_entries && in_init_area(mod, mod->exception_table)) {
        mod->exception_table++;
        mod->num_exception_entries--;
    }
    while (mod->num_exception_entries &&
           in_init_area(mod, mod->exception_table + mod->num_exception_entries - 1))
        mod->num_exception_entries--;
}

void set_state(module* mod, module_state state)
{
    mutex_guard g(&module_mutex);
    WRITE_ONCE(mod->state, state);
}

// Removes the base reference when nothing else holds the module (module_mutex held).
int try_stop_module(module* mod)
{
    // With count 1 the drop gives 0 and the unload goes on. With 2 it gives 1, the restore makes
    // it 2 again and the caller gets -EWOULDBLOCK, unless that holder left in between.
    if (module_base_ref_drop(mod) != 0 && module_base_ref_restore(mod))
        return -EWOULDBLOCK;
    WRITE_ONCE(mod->state, MODULE_STATE_GOING);
    return 0;
}

}  // namespace

// ---- references --------------------------------------------------------------------------

int module_base_ref_drop(module* mod)
{
    int left = atomic_sub_return(1, &mod->refcnt);
    BUG_ON(left < 0);
    return left;
}

bool module_base_ref_restore(module* mod)
{
    // A holder that dropped its reference meanwhile left 0: then the unload goes on.
    return atomic_fetch_add_unless(&mod->refcnt, 1, 0) != 0;
}

// Leaves out the base reference, so a live module that nobody uses reports 0.
unsigned int module_refcount(module* mod) { return unsigned(atomic_read(&mod->refcnt) - 1); }
EXPORT_SYMBOL(module_refcount);

void __module_get(module* mod)
{
    // Tests neither the state nor the count, so the caller must know that the module cannot be
    // going away; try_module_get makes both tests.
    if (mod)
        atomic_inc(&mod->refcnt);
}
EXPORT_SYMBOL(__module_get);

bool try_module_get(module* mod)
{
    if (!mod)
        return true;
    // The count alone would not do: a module whose initialisation failed is going while its count
    // is still above 0.
    if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
        return false;
    return atomic_inc_not_zero(&mod->refcnt);
}
EXPORT_SYMBOL(try_module_get);

void module_put(module* mod)
{
    if (!mod)
        return;
    int c = atomic_read(&mod->refcnt);
    // A failed exchange reloads c, so the test against 0 is repeated for the new value and the
    // count never drops below 0 here.
    do {
        if (WARN_ON(c <= 0))
            return;
    } while (!atomic_try_cmpxchg(&mod->refcnt, &c, c - 1));
}
EXPORT_SYMBOL(module_put);

void __module_put_and_exit(module* mod, long code)
{
    // do_exit does not return, so control does not come back to module code after the reference
    // that kept it is gone.
    module_put(mod);
    do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

int register_module_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&module_notify_list, nb); }
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

int module_notify(unsigned long event, module* mod)
{
    return blocking_notifier_call_chain(&module_notify_list, event, mod);
}

// ---- initialisation ----------------------------------------------------------------------

int do_init_module(module* mod)
{
    int ret = 0;
    // Allocated before the init function runs, so that handing over the init area cannot fail for
    // lack of memory once the module is live.
    init_area_release* release = static_cast<init_area_release*>(kmalloc(sizeof(*release), GFP_KERNEL));
    if (!release) {
        ret = -ENOMEM;
        goto fail;
    }
    release->base = mod->init_area.base;

    if (mod->init_fn)
        ret = run_initcall(mod->init_fn);
    if (ret < 0) {
        kfree(release);
        goto fail;
    }
    if (ret > 0) {
        pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                "%s: loading module anyway...\n",
                "do_init_module", mod->name, ret, "do_init_module");
        dump_stack();
    }

    set_state(mod, MODULE_STATE_LIVE);
    module_notify(MODULE_EVENT_LIVE, mod);
    kobject_uevent(&mod->sysfs_node.kobj, UEVENT_ADD);
    if (!mod->async_probe)
        async_synchronize_full();

    {
        mutex_guard g(&module_mutex);
        module_put(mod);  // the loader's
        // Must come before the base and size are cleared, because in_init_area needs them to
        // recognise the entries.
        module_init_extable_trim(mod);
        mod->init_area.base = nullptr;
        mod->init_area.size = 0;
        mod->init_area.text_end = 0;
        mod->init_area.ro_end = 0;
        mod->init_area.ro_after_init_end = 0;
        // The push returns true only when the list was empty; otherwise the work is already due.
        if (llist_push(&release->link, &init_release_list))
            schedule_work(&init_release_work);
    }

    wake_up_all(&module_state_wq);
    return 0;

fail:
    // The going state makes try_module_get refuse new holders, and the grace period lets readers
    // that saw the old state finish before the teardown.
    set_state(mod, MODULE_STATE_GOING);
    synchronize_rcu();
    module_put(mod);
    module_notify(MODULE_EVENT_GOING, mod);
    module_free(mod);
    wake_up_all(&module_state_wq);
    return ret;
}

// ---- teardown ----------------------------------------------------------------------------

void module_free(module* mod)
{
    module_sysfs_teardown(mod);
    set_state(mod, MODULE_STATE_UNFORMED);
    // Takes module_mutex itself, as set_state does, so neither call may move into the locked block
    // below.
    module_unuse_all(mod);
    param_table_free(mod->params, mod->num_params);

    {
        mutex_guard g(&module_mutex);
        list_unlink_rcu(&mod->list_link);
        module_bug_list_remove(mod);
        synchronize_rcu();
    }

    // The record lives in the core area: everything is read from it first.
    void* core = mod->core_area.base;
    module_area_free(mod->init_area.base);
    kfree(mod->args);
    module_area_free(core);
}

long module_syscall_delete(const char __user* name_user, unsigned int flags)
{
    if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
        return -EPERM;
    char name[MODULE_NAME_LEN];
    if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
        return -EFAULT;
    name[MODULE_NAME_LEN - 1] = '\0';

    if (mutex_lock_interruptible(&module_mutex))
        return -EINTR;
    module* mod = find_module(name);
    int ret = 0;
    if (!mod)
        ret = -ENOENT;
    else if (!list_empty(&mod->users_list))
        ret = -EWOULDBLOCK;
    else if (mod->state != MODULE_STATE_LIVE || (mod->init_fn && !mod->exit_fn))
        ret = -EBUSY;
    else
        ret = try_stop_module(mod);
    // After a successful try_stop_module, mod stays valid without the mutex: it is going and its
    // base is removed, so a second unload gets -EBUSY and only this call frees it.
    mutex_unlock(&module_mutex);
    if (ret)
        return ret;

    if (mod->exit_fn)
        mod->exit_fn();
    module_notify(MODULE_EVENT_GOING, mod);
    async_synchronize_full();
    // Copied while the record still exists; module_free releases the memory it lives in.
    memcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
    last_unloaded_module[MODULE_NAME_LEN - 1] = '\0';
    module_free(mod);
    wake_up_all(&module_state_wq);
    return 0;
}

}  // namespace varnu
