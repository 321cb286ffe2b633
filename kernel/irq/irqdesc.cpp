// Interrupt descriptors: made on demand, kept in a radix tree keyed by number, with an
// allocation bitmap; the preallocated legacy numbers; event counts.
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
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
    // The sysfs object of the line is added with the interrupt sysfs files, not built yet.
    desc_set_defaults(irq, desc, owner);
    return desc;
}

void free_desc_record(irq_desc* desc)
{
    kfree(desc->kstat_irqs);
    kfree(desc);
}

void free_desc(unsigned irq)
{
    irq_desc* desc = static_cast<irq_desc*>(radix_tree_delete(&irq_desc_tree, irq));
    if (desc) {
        unregister_irq_proc(irq, desc);
        free_desc_record(desc);
    }
}

int alloc_descs(unsigned start, unsigned cnt, module* owner)
{
    for (unsigned i = 0; i < cnt; i++) {
        irq_desc* desc = alloc_desc(start + i, owner);
        if (!desc || radix_tree_insert(&irq_desc_tree, start + i, desc)) {
            if (desc)
                free_desc_record(desc);
            for (unsigned j = 0; j < i; j++)
                free_desc(start + j);
            return -ENOMEM;
        }
    }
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
