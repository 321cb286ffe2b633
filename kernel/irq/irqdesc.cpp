// Interrupt descriptors: made on demand, kept in a radix tree keyed by number, with an
// allocation bitmap; the preallocated legacy numbers; event counts.
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/sysfs.h>
#include <varnu/string.h>

#include "internals.h"

namespace varnu {

unsigned nr_irqs = NR_IRQS;
u64 kstat_irqs_sum;

namespace {

// Numbers 0..15 exist from start-up on.
constexpr int NR_PREALLOCATED_IRQS = 16;

DEFINE_MUTEX(sparse_irq_lock);
DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);
radix_tree_root irq_desc_tree = RADIX_TREE_INIT(GFP_KERNEL);

// ---- /sys/kernel/irq: one read-only directory per line ----

// None until the directory exists; lines made before then are added when it is made.
kobject* irq_kobj_base;

irq_desc* desc_of(kobject* kobj) { return container_of(kobj, &irq_desc::kobj); }

ssize_t per_cpu_count_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", *desc_of(kobj)->kstat_irqs);
}

ssize_t chip_name_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    const irq_chip* chip = desc_of(kobj)->irq_data.chip;
    return chip && chip->name ? scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", chip->name) : 0;
}

ssize_t hwirq_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    const irq_data* d = &desc_of(kobj)->irq_data;
    return d->domain ? scnprintf(buf, PAGE_SIZE_SYSFS, "%d\n", int(d->hwirq)) : 0;
}

ssize_t type_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", irqd_has(desc_of(kobj), IRQST_LEVEL) ? "level" : "edge");
}

ssize_t wakeup_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n",
                     irqd_has(desc_of(kobj), IRQST_WAKE_SOURCE) ? "enabled" : "disabled");
}

ssize_t name_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    const char* name = desc_of(kobj)->name;
    return name ? scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", name) : 0;
}

ssize_t actions_show(kobject* kobj, kobject_attribute*, char* buf)
{
    desc_lock_guard lock;
    int len = 0;
    const char* sep = "";
    for (irq_action* action = desc_of(kobj)->action; action; action = action->next) {
        len += scnprintf(buf + len, PAGE_SIZE_SYSFS - size_t(len), "%s%s", sep, action->name);
        sep = ",";
    }
    if (len)
        len += scnprintf(buf + len, PAGE_SIZE_SYSFS - size_t(len), "\n");
    return len;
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
    kfree(desc->kstat_irqs);
    kfree(desc);
}

// The descriptor goes with its kobject's last reference.
void irq_kobj_release(kobject* kobj) { free_desc_record(desc_of(kobj)); }

const ktype irq_kobj_type = {
    .release = irq_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = irq_attrs,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

void irq_sysfs_add(unsigned irq, irq_desc* desc)
{
    // Without its directory the line still works.
    if (irq_kobj_base && kobject_add(&desc->kobj, irq_kobj_base, "%d", int(irq)))
        pr_warn("Failed to add kobject for irq %d\n", int(irq));
}

void irq_sysfs_del(irq_desc* desc)
{
    if (irq_kobj_base)
        kobject_del(&desc->kobj);
}

void desc_set_defaults(unsigned irq, irq_desc* desc, module* owner)
{
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &none_chip;
    desc->irq_data.chip_data = nullptr;
    desc->irq_data.state_use_accessors = &desc->state_use_accessors;
    desc->state_use_accessors = IRQST_DISABLED | IRQST_MASKED;
    desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_MODIFIABLE_MASK) | IRQ_NOREQUEST;
    desc->handler_data = nullptr;
    desc->handle_irq = handle_bad_irq;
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
        kfree(desc);
        return nullptr;
    }
    mutex_init(&desc->request_mutex);
    init_waitqueue_head(&desc->wait_for_threads);
    kobject_init(&desc->kobj, &irq_kobj_type);
    desc_set_defaults(irq, desc, owner);
    return desc;
}

void free_desc(unsigned irq)
{
    irq_desc* desc = static_cast<irq_desc*>(radix_tree_delete(&irq_desc_tree, irq));
    if (desc) {
        unregister_irq_proc(irq, desc);
        irq_sysfs_del(desc);
        kobject_put(&desc->kobj);
    }
}

int alloc_descs(unsigned start, unsigned cnt, module* owner)
{
    for (unsigned i = 0; i < cnt; i++) {
        irq_desc* desc = alloc_desc(start + i, owner);
        if (!desc || radix_tree_insert(&irq_desc_tree, start + i, desc)) {
            if (desc)
                kobject_put(&desc->kobj);
            for (unsigned j = 0; j < i; j++)
                free_desc(start + j);
            return -ENOMEM;
        }
    }
    for (unsigned i = 0; i < cnt; i++)
        irq_sysfs_add(start + i, irq_to_desc(start + i));
    bitmap_set(allocated_irqs, start, cnt);
    return int(start);
}

}  // namespace

irq_desc* irq_to_desc(unsigned irq)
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
        if (radix_tree_insert(&irq_desc_tree, unsigned(i), desc))
            BUG();
        bitmap_set(allocated_irqs, unsigned(i), 1);
    }
    return 0;
}

// The directory of every line made so far; later lines are added as they are made.
static int irq_sysfs_init()
{
    mutex_guard g(&sparse_irq_lock);
    irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
    if (!irq_kobj_base)
        return -ENOMEM;
    for (unsigned irq = 0; irq < nr_irqs; irq++)
        if (irq_desc* desc = irq_to_desc(irq))
            irq_sysfs_add(irq, desc);
    return 0;
}
postcore_initcall(irq_sysfs_init);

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
    if (irq >= 0 && start != unsigned(irq))
        goto unlock;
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
    if (from >= nr_irqs || cnt > nr_irqs - from)
        return;
    mutex_lock(&sparse_irq_lock);
    for (unsigned i = 0; i < cnt; i++)
        free_desc(from + i);
    bitmap_clear(allocated_irqs, from, cnt);
    mutex_unlock(&sparse_irq_lock);
}

unsigned irq_get_next_irq(unsigned offset)
{
    return unsigned(find_next_bit(allocated_irqs, nr_irqs, offset));
}

int generic_handle_irq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->handle_irq(desc);
    return 0;
}

void kstat_incr_irqs_this_cpu(irq_desc* desc)
{
    (*desc->kstat_irqs)++;
    kstat_irqs_sum++;
    desc->tot_count++;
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

}  // namespace varnu
