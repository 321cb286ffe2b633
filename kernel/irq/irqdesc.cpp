// Interrupt descriptors: made on demand, kept in a radix tree keyed by number (those below
// NR_IRQS also in a table, for the dispatch), with an allocation bitmap; the preallocated
// legacy numbers; event counts; each line's directory under /sys/kernel/irq.
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "internals.h"

namespace varnu {

// Creates, publishes and retires the per-line descriptors. Allocation finds a free run in the
// bitmap, builds each record with its counter and defaults, and shows it through the tree and, for
// low numbers, the table; the bitmap is marked once the whole run exists. Freeing hides a record
// first and drops its reference after an RCU grace period, because lookups take no lock. The
// embedded kobject owns the memory and also carries the sysfs directory. Start-up makes the first
// descriptors before sysfs is ready, and a later initcall gives them their directories.
unsigned nr_irqs = NR_IRQS;
u64 kstat_irqs_sum;
irq_desc* irq_desc_table[NR_IRQS];

namespace {

// Numbers 0..15 exist from start-up on.
constexpr int NR_PREALLOCATED_IRQS = 16;

// Serialises run-time allocation and freeing: the bitmap, the growth of nr_irqs and changes to the
// tree. The start-up step works without it, and so do lookups.
DEFINE_MUTEX(sparse_irq_lock);
DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);
radix_tree_root irq_desc_tree = RADIX_TREE_INIT(GFP_KERNEL);

// ---- /sys/kernel/irq ----

kobject* irq_kobj_base;

irq_desc* kobj_desc(kobject* kobj) { return container_of(kobj, &irq_desc::kobj); }

ssize_t per_cpu_count_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    desc_lock_guard g;
    return sprintf(buf, "%u\n", desc->kstat_irqs ? *desc->kstat_irqs : 0u);
}

ssize_t chip_name_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    desc_lock_guard g;
    irq_chip* chip = desc->irq_data.chip;
    // A line without a chip, or whose chip has no name, reads as an empty file.
    return chip && chip->name ? sprintf(buf, "%s\n", chip->name) : 0;
}

ssize_t hwirq_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    desc_lock_guard g;
    // The hardware number means something only while a domain holds the line, so without one the
    // file is empty and does not show a misleading 0.
    return desc->irq_data.domain ? sprintf(buf, "%d\n", int(desc->irq_data.hwirq)) : 0;
}

ssize_t type_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    desc_lock_guard g;
    return sprintf(buf, "%s\n", (desc->state_use_accessors & IRQST_LEVEL) ? "level" : "edge");
}

ssize_t wakeup_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    desc_lock_guard g;
    return sprintf(buf, "%s\n", (desc->state_use_accessors & IRQST_WAKE_SOURCE) ? "enabled" : "disabled");
}

ssize_t name_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    desc_lock_guard g;
    return desc->name ? sprintf(buf, "%s\n", desc->name) : 0;
}

ssize_t actions_show(kobject* kobj, kobject_attribute*, char* buf)
{
    irq_desc* desc = kobj_desc(kobj);
    // With interrupts off the action list cannot change under the walk.
    desc_lock_guard g;
    int n = 0;
    const char* sep = "";
    for (irq_action* a = desc->action; a; a = a->next) {
        // Two actions named eth0 and eth1 read as "eth0,eth1" and a newline. The separator is
        // empty for the first action only, and n is both the length so far and the offset of the
        // next write.
        n += sysfs_emit_at(buf, n, "%s%s", sep, a->name ? a->name : "");
        sep = ",";
    }
    if (n)
        n += sysfs_emit_at(buf, n, "\n");
    return n;
}

kobject_attribute per_cpu_count_attr = {{"per_cpu_count", 0444}, per_cpu_count_show, nullptr};
kobject_attribute chip_name_attr = {{"chip_name", 0444}, chip_name_show, nullptr};
kobject_attribute hwirq_attr = {{"hwirq", 0444}, hwirq_show, nullptr};
kobject_attribute type_attr = {{"type", 0444}, type_show, nullptr};
kobject_attribute wakeup_attr = {{"wakeup", 0444}, wakeup_show, nullptr};
kobject_attribute name_attr = {{"name", 0444}, name_show, nullptr};
kobject_attribute actions_attr = {{"actions", 0444}, actions_show, nullptr};

attribute* irq_attrs[] = {&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
                          &wakeup_attr.attr, &name_attr.attr, &actions_attr.attr, nullptr};

void free_desc_record(irq_desc* desc)
{
    // Either pointer may be null, which kfree accepts: the per-CPU enable mask is not allocated
    // with the descriptor.
    kfree(desc->percpu_enabled);
    kfree(desc->kstat_irqs);
    kfree(desc);
}

// Runs when the last reference goes, so a descriptor must be given up with kobject_put, not kfree,
// once its kobject is initialised.
void irq_kobj_release(kobject* kobj) { free_desc_record(kobj_desc(kobj)); }

const ktype irq_kobj_type = {
    .release = irq_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = irq_attrs,
};

void irq_sysfs_add(unsigned irq, irq_desc* desc)
{
    // Before the directory exists the start-up step adds every descriptor made so far.
    if (irq_kobj_base && kobject_add(&desc->kobj, irq_kobj_base, "%d", int(irq)))
        pr_warn("Failed to add kobject for irq %d\n", int(irq));
}

void irq_sysfs_del(irq_desc* desc)
{
    // A descriptor whose directory could not be added is skipped here, since there is nothing to
    // remove.
    if (irq_kobj_base && desc->kobj.kobject_state.in_sysfs)
        kobject_del(&desc->kobj);
}

// Brings a descriptor to its unused state: disabled, masked and closed to requests. It writes
// through kstat_irqs, so the counter must be allocated before the call.
void desc_set_defaults(unsigned irq, irq_desc* desc, module* owner)
{
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &none_chip;
    desc->irq_data.chip_data = nullptr;
    desc->irq_data.state_use_accessors = &desc->state_use_accessors;
    desc->state_use_accessors = IRQST_DISABLED | IRQST_MASKED;
    // Settings outside the modifiable mask survive. IRQ_NOREQUEST keeps drivers off the line until
    // it is opened, as irq_domain_associate does once a mapping is complete.
    desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_MODIFIABLE_MASK) | IRQ_NOREQUEST;
    desc->handler_data = nullptr;
    desc->handle_irq = handle_bad_irq;
    // The depth counts nested disables, so it starts at 1 to agree with the disabled state set
    // above.
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->tot_count = 0;
    desc->name = nullptr;
    desc->owner = owner;
    *desc->kstat_irqs = 0;
}

irq_desc* alloc_desc(unsigned irq, module* owner)
{
    auto* desc = static_cast<irq_desc*>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
    if (!desc)
        return nullptr;
    desc->kstat_irqs = static_cast<u32*>(kzalloc(sizeof(u32), GFP_KERNEL));
    if (!desc->kstat_irqs) {
        // The kobject is not initialised yet, so a plain kfree is right here; after kobject_init
        // the record has to go through kobject_put.
        kfree(desc);
        return nullptr;
    }
    mutex_init(&desc->request_mutex);
    init_waitqueue_head(&desc->wait_for_threads);
    kobject_init(&desc->kobj, &irq_kobj_type);
    desc_set_defaults(irq, desc, owner);
    return desc;
}

void delayed_free_desc(rcu_head* rhp) { kobject_put(&container_of(rhp, &irq_desc::rcu)->kobj); }

// The tree holds every descriptor; the table mirrors the numbers below NR_IRQS. A descriptor
// is complete before either shows it (the release store orders its initialisation first).
int insert_desc(unsigned irq, irq_desc* desc)
{
    // The tree comes first and the table follows only on success, so a failed insert leaves
    // neither showing the descriptor.
    int ret = radix_tree_insert(&irq_desc_tree, irq, desc);
    if (!ret && irq < NR_IRQS)
        rcu_assign_pointer(irq_desc_table[irq], desc);
    return ret;
}

// Takes the number out of the table and the tree, then out of /proc and sysfs. The allocation bit
// is left to the caller, which holds sparse_irq_lock.
void free_desc(unsigned irq)
{
    if (irq < NR_IRQS)
        WRITE_ONCE(irq_desc_table[irq], nullptr);
    irq_desc* desc = static_cast<irq_desc*>(radix_tree_delete(&irq_desc_tree, irq));
    if (desc) {
        unregister_irq_proc(irq, desc);
        irq_sysfs_del(desc);
        // Lock-free readers of the tree may still hold the record.
        call_rcu(&desc->rcu, delayed_free_desc);
    }
}

int alloc_descs(unsigned start, unsigned cnt, module* owner)
{
    for (unsigned i = 0; i < cnt; i++) {
        irq_desc* desc = alloc_desc(start + i, owner);
        // Say start is 40 and the third step fails: 42 was never published, so its reference is
        // dropped at once if it exists, while 40 and 41 are withdrawn through free_desc. The
        // bitmap is marked only after the loop, so it needs no undoing.
        if (!desc || insert_desc(start + i, desc)) {
            if (desc)
                kobject_put(&desc->kobj);
            for (unsigned j = 0; j < i; j++)
                free_desc(start + j);
            return -ENOMEM;
        }
        irq_sysfs_add(start + i, desc);
    }
    bitmap_set(allocated_irqs, start, cnt);
    return int(start);
}

}  // namespace

irq_desc* irq_to_desc_tree(unsigned irq)
{
    return static_cast<irq_desc*>(radix_tree_lookup(&irq_desc_tree, irq));
}

// The e500 has no interrupt count of its own to probe: the preallocated descriptors serve.
int arch_probe_nr_irqs()
{
    return NR_PREALLOCATED_IRQS;
}

__init_text int irq_desc_boot_init()
{
    int initcnt = arch_probe_nr_irqs();
    // Both limits are cut to the bitmap's size, since a number beyond it could not be tracked. If
    // more descriptors are preallocated than nr_irqs allows, nr_irqs is raised to cover them.
    if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
        nr_irqs = IRQ_BITMAP_BITS;
    if (WARN_ON(initcnt > int(IRQ_BITMAP_BITS)))
        initcnt = int(IRQ_BITMAP_BITS);
    if (initcnt > int(nr_irqs))
        nr_irqs = unsigned(initcnt);
    pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", int(NR_IRQS), int(nr_irqs), initcnt);
    for (int i = 0; i < initcnt; i++) {
        irq_desc* desc = alloc_desc(unsigned(i), nullptr);
        // Nothing works without them; at start-up there is memory for sixteen records.
        BUG_ON(!desc);
        if (insert_desc(unsigned(i), desc))
            BUG();
        bitmap_set(allocated_irqs, unsigned(i), 1);
    }
    return 0;
}

// Returns the first number of a run of cnt, or a negative error. With irq at 0 or above the run
// must start exactly there; with a negative irq the first free run at or above from is taken.
int __irq_alloc_descs(int irq, unsigned from, unsigned cnt, int node, void* owner)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (unsigned(irq) < from)
            return -EINVAL;
        from = unsigned(irq);
    }
    mutex_lock(&sparse_irq_lock);
    unsigned long start = bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
    int ret = -EEXIST;
    // Asking for 4 numbers at 20 while 21 is in use makes the search return a later start, such as
    // 22; that differs from 20, so the caller gets -EEXIST and not other numbers.
    if (irq >= 0 && start != unsigned(irq))
        goto unlock;
    // nr_irqs is a soft limit that grows on demand: at 512, a run of 4 from 510 raises it to 514.
    // The bitmap size is the hard limit, and a failed search also ends there, because its result
    // lies past the end.
    if (start + cnt > nr_irqs) {
        if (start + cnt > IRQ_BITMAP_BITS) {
            ret = -ENOMEM;
            goto unlock;
        }
        nr_irqs = unsigned(start + cnt);
    }
    ret = alloc_descs(unsigned(start), cnt, static_cast<module*>(owner));
unlock:
    mutex_unlock(&sparse_irq_lock);
    return ret;
}

void irq_free_descs(unsigned from, unsigned cnt)
{
    // Compared by subtraction because from + cnt could wrap: from 10 with cnt 0xffffffff would add
    // up to 9 and pass.
    if (from >= nr_irqs || cnt > nr_irqs - from)
        return;
    mutex_lock(&sparse_irq_lock);
    for (unsigned i = 0; i < cnt; i++)
        free_desc(from + i);
    // Cleared after the descriptors are withdrawn and under the same lock, so a number cannot be
    // handed out while its old entry is still in the tree.
    bitmap_clear(allocated_irqs, from, cnt);
    mutex_unlock(&sparse_irq_lock);
}

// Returns the first allocated number at or after offset, or a value not below nr_irqs when there
// is none, which is how loops over the lines end.
unsigned irq_get_next_irq(unsigned offset)
{
    return unsigned(find_next_bit(allocated_irqs, nr_irqs, offset));
}

unsigned kstat_irqs(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->kstat_irqs)
        return 0;
    if ((irq_settings(desc) & (IRQ_PER_CPU | IRQ_PERCPU_COOKIE)) || (desc->istate & IRQS_NMI_LINE))
        return *desc->kstat_irqs;
    return desc->tot_count;
}

int irq_sysfs_init()
{
    // Held from creating the directory to the end of the walk: a descriptor allocated earlier is
    // met by the walk, and one allocated later sees irq_kobj_base set and adds itself. Without the
    // lock one could be added twice.
    mutex_guard m(&sparse_irq_lock);
    irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
    if (!irq_kobj_base)
        return -ENOMEM;
    for (unsigned irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
        irq_desc* desc = irq_to_desc(irq);
        if (desc)
            irq_sysfs_add(irq, desc);
    }
    return 0;
}
postcore_initcall(irq_sysfs_init);

}  // namespace varnu
