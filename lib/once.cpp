// Run-once call sites and the deferred switching-off of their keys.
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/module.h>
#include <varnu/once.h>
#include <varnu/slab.h>
#include <varnu/jump_label.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {
// The deferred key-disable record.
struct once_work {
    work_item work;
    static_key* key;
    module* mod;
};
IMAGE_LAYOUT_ASSERT(sizeof(once_work) == 24);

void once_key_disable(static_key* key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
         "static_key_disable", key);
    int v = atomic_cmpxchg(&key->enabled, 1, 0);
    // A key that someone else enabled as well stays on; that is their business to undo.
    WARN_ON_ONCE(v != 1 && v != 0);
}

void once_deferred(work_item* w)
{
    once_work* work = container_of(w, &once_work::work);
    BUG_ON(!static_key_enabled(work->key));
    once_key_disable(work->key);
    module_put(work->mod);
    kfree(work);
}
}  // namespace

bool __do_once_start(bool* done, unsigned long* flags)
{
    // The once lock: interrupts off, which is all a lock needs on one processor.
    *flags = local_irq_save();
    if (*done) {
        local_irq_restore(*flags);
        return false;
    }
    return true;
}

void __do_once_done(bool* done, static_key* once_key, unsigned long* flags, module* mod)
{
    *done = true;
    local_irq_restore(*flags);

    // Without memory the key stays on; the done flag still keeps the code from running again.
    auto* w = static_cast<once_work*>(kmalloc(sizeof(once_work), GFP_ATOMIC));
    if (!w)
        return;
    if (!try_module_get(mod)) {
        kfree(w);
        return;
    }
    w->key = once_key;
    w->mod = mod;
    INIT_WORK(&w->work, once_deferred);
    schedule_work(&w->work);
}

}  // namespace varnu
