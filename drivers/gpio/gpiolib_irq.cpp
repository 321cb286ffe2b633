// Interrupts of GPIO lines: the simple domain the core makes over a chip's lines, the wrappers
// around the chip's irq_chip that keep a line's interrupt flags in step, and locking a line as
// an interrupt source so that it cannot be turned into an output underneath its consumer.
//
// The enable and disable wrappers run from the interrupt core with the line's descriptor locked:
// they only flip flag bits (atomic) and call the chip's own hooks; nothing here sleeps there.
#include "gpiolib.h"

#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The consumer label a line gets when only its interrupt uses it.
constexpr const char irq_consumer_label[] = "interrupt";

// Relies on the interrupt's chip data being the gpiochip, which gpiochip_irq_map stores. A driver
// with its own domain operations has to store the same pointer before these wrappers can run.
gpiochip* chip_of_irq(irq_data* d) { return static_cast<gpiochip*>(irq_data_get_irq_chip_data(d)); }

// The hardware number in the domain is the line's offset on the chip, so it goes on unchanged.
int gpiochip_irq_reqres(irq_data* d) { return gpiochip_reqres_irq(chip_of_irq(d), unsigned(irqd_to_hwirq(d))); }
void gpiochip_irq_relres(irq_data* d) { gpiochip_relres_irq(chip_of_irq(d), unsigned(irqd_to_hwirq(d))); }

// The flag is set before the hardware is opened, and gpiochip_irq_disable clears it after the
// hardware is shut, so the flag covers the whole time in which the line can interrupt.
void gpiochip_irq_enable(irq_data* d)
{
    gpiochip* chip = chip_of_irq(d);
    gpiochip_enable_irq(chip, unsigned(irqd_to_hwirq(d)));
    // With irq_enable filled in, the interrupt core no longer falls back to irq_unmask by itself,
    // so the wrapper has to do it for a driver that only had an unmask hook.
    if (chip->irq.irq_enable)
        chip->irq.irq_enable(d);
    else if (chip->irq.chip->irq_unmask)
        chip->irq.chip->irq_unmask(d);
}

void gpiochip_irq_disable(irq_data* d)
{
    gpiochip* chip = chip_of_irq(d);
    if (chip->irq.irq_disable)
        chip->irq.irq_disable(d);
    else if (chip->irq.chip->irq_mask)
        chip->irq.chip->irq_mask(d);
    gpiochip_disable_irq(chip, unsigned(irqd_to_hwirq(d)));
}

void gpiochip_set_irq_hooks(gpiochip* chip)
{
    irq_chip* irqchip = chip->irq.chip;
    // Replaced only as a pair, and only when the driver has neither. If it brings its own, the
    // line is locked as an interrupt only when those hooks do it.
    if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
        irqchip->irq_request_resources = gpiochip_irq_reqres;
        irqchip->irq_release_resources = gpiochip_irq_relres;
    }
    // A second run for the same chip would overwrite the saved hooks, the only copy of the
    // driver's originals.
    if (WARN_ON(chip->irq.hooks_installed))
        return;
    // One irq_chip record behind two GPIO chips: its enable hook is already ours and saving it
    // would make the wrapper call itself.
    if (irqchip->irq_enable == gpiochip_irq_enable) {
        chip_info(chip, "detected irqchip that is shared with multiple gpiochips: please fix the driver.\n");
        // hooks_installed stays false for this chip; gpiochip_irqchip_remove uses that to tell
        // that it saved nothing.
        return;
    }
    chip->irq.irq_enable = irqchip->irq_enable;
    chip->irq.irq_disable = irqchip->irq_disable;
    chip->irq.hooks_installed = true;
    irqchip->irq_enable = gpiochip_irq_enable;
    irqchip->irq_disable = gpiochip_irq_disable;
}

// Triggers come from the tree where there is one: a driver's default would override them.
unsigned checked_default_type(const of_node* np, unsigned type)
{
    // Zero means no default, and gpiochip_irq_map then sets no trigger. So type 2 with a tree node
    // warns and becomes 0, while without a node it stays 2.
    if (np && type) {
        WARN(true, "%pOF: Ignoring %u default trigger\n", np, type);
        return 0;
    }
    return type;
}

}  // namespace

// Used when the driver brings no domain operations of its own. The two-cell translation takes a
// tree specifier as line offset and trigger type.
const domain_ops gpiochip_domain_ops = {
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = irq_domain_xlate_twocell,
};
EXPORT_SYMBOL_GPL(gpiochip_domain_ops);

bool gpiochip_irqchip_irq_valid(const gpiochip* chip, unsigned offset)
{
    if (!gpiochip_line_is_valid(chip, offset))
        return false;
    // No mask means no further limit. Where there is one it holds ngpio bits, so the offset is
    // compared before the bit is read.
    if (!chip->irq.valid_mask)
        return true;
    return offset < chip->ngpio && test_bit(offset, chip->irq.valid_mask);
}
EXPORT_SYMBOL_GPL(gpiochip_irqchip_irq_valid);

// Called when an interrupt's resources are requested or its domain activates it, and undone by
// gpiochip_unlock_as_irq. On an error neither flag nor label has been changed.
int gpiochip_lock_as_irq(gpiochip* chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return -EINVAL;
    gpio_desc* desc = &chip->gpiodev->descs[offset];
    // A sleeping chip may be locked from where sleeping is not allowed: keep the last known
    // direction then.
    if (!chip->can_sleep && chip->get_direction) {
        int dir = gpiod_get_direction(desc);
        // Only a failure matters here; the direction itself is judged from the descriptor's flag
        // bit below.
        if (dir < 0) {
            chip_err(chip, "%s: cannot get GPIO direction\n", "gpiochip_lock_as_irq");
            return dir;
        }
    }
    // An open-drain output passes because it can let go of the line, so others may still pull it
    // and cause edges.
    if (test_bit(GPIOD_IS_OUT, &desc->flags) && !test_bit(GPIOD_OPEN_DRAIN, &desc->flags)) {
        chip_err(chip, "%s: tried to flag a GPIO set as output for IRQ\n", "gpiochip_lock_as_irq");
        return -EIO;
    }
    // Both bits rise together: a locked line counts as enabled until gpiochip_disable_irq says
    // otherwise, which also covers chips whose enable hooks are not wrapped.
    set_bit(GPIOD_USED_AS_IRQ, &desc->flags);
    set_bit(GPIOD_IRQ_IS_ENABLED, &desc->flags);
    // The first look spares the lock when the line already has a label; the second, under the
    // lock, decides, because a request may have set one in between. The text is a constant, so
    // nothing has to be freed when it is taken away.
    if (!desc->label) {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        if (!desc->label)
            desc->label = irq_consumer_label;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_lock_as_irq);

void gpiochip_unlock_as_irq(gpiochip* chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return;
    gpio_desc* desc = &chip->gpiodev->descs[offset];
    clear_bit(GPIOD_USED_AS_IRQ, &desc->flags);
    clear_bit(GPIOD_IRQ_IS_ENABLED, &desc->flags);
    spin_lock_irqsave_guard g(&gpio_global_lock);
    // Only the label put there by the lock is removed. A consumer that requested the line under
    // the very name "interrupt" has GPIOD_REQUESTED set, so its owned string stays.
    if (desc->label && !strcmp(desc->label, irq_consumer_label) && !test_bit(GPIOD_REQUESTED, &desc->flags))
        desc->label = nullptr;
}
EXPORT_SYMBOL_GPL(gpiochip_unlock_as_irq);

int gpiochip_reqres_irq(gpiochip* chip, unsigned offset)
{
    // Holds the chip's driver in memory for as long as the interrupt is in use. The reference is
    // taken before the lock and given back if the lock fails.
    if (!try_module_get(chip->gpiodev->owner))
        return -ENODEV;
    int ret = gpiochip_lock_as_irq(chip, offset);
    if (ret) {
        chip_err(chip, "unable to lock HW IRQ %u for IRQ\n", offset);
        module_put(chip->gpiodev->owner);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_reqres_irq);

void gpiochip_relres_irq(gpiochip* chip, unsigned offset)
{
    // The reverse order of gpiochip_reqres_irq: once the module reference is gone the driver may
    // unload, so the chip is not touched after that.
    gpiochip_unlock_as_irq(chip, offset);
    module_put(chip->gpiodev->owner);
}
EXPORT_SYMBOL_GPL(gpiochip_relres_irq);

void gpiochip_enable_irq(gpiochip* chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return;
    gpio_desc* desc = &chip->gpiodev->descs[offset];
    // A line that was never locked only draws a warning and its flag stays clear. A locked line
    // found to be a plain output also warns, but is still marked as enabled.
    if (!WARN_ON(!test_bit(GPIOD_USED_AS_IRQ, &desc->flags))) {
        WARN_ON(test_bit(GPIOD_IS_OUT, &desc->flags) && !test_bit(GPIOD_OPEN_DRAIN, &desc->flags));
        set_bit(GPIOD_IRQ_IS_ENABLED, &desc->flags);
    }
}
EXPORT_SYMBOL_GPL(gpiochip_enable_irq);

void gpiochip_disable_irq(gpiochip* chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return;
    gpio_desc* desc = &chip->gpiodev->descs[offset];
    if (!WARN_ON(!test_bit(GPIOD_USED_AS_IRQ, &desc->flags)))
        clear_bit(GPIOD_IRQ_IS_ENABLED, &desc->flags);
}
EXPORT_SYMBOL_GPL(gpiochip_disable_irq);

// Ties one interrupt number to one line. The domain calls this when a mapping is made, so the
// chip's interrupt fields must be filled in before the domain exists.
int gpiochip_irq_map(irq_domain* domain, unsigned irq, unsigned long hwirq)
{
    auto* chip = static_cast<gpiochip*>(domain->controller_data);
    if (!gpiochip_irqchip_irq_valid(chip, unsigned(hwirq)))
        return -ENXIO;
    irq_set_chip_data(irq, chip);
    irq_set_chip_and_handler(irq, chip->irq.chip, chip->irq.handler);
    // The parent's handler runs in a thread, so these interrupts are marked as nested: their
    // handlers run in that thread and get no hard handler.
    if (chip->irq.threaded)
        irq_modify_status(irq, 0, IRQ_NESTED);
    irq_set_noprobe(irq);
    // Comes last because setting a type calls the irq_chip's own hook, which needs the chip and
    // its data in place.
    if (chip->irq.default_type)
        irq_set_irq_type(irq, chip->irq.default_type);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_irq_map);

void gpiochip_irq_unmap(irq_domain* domain, unsigned irq)
{
    auto* chip = static_cast<gpiochip*>(domain->controller_data);
    if (chip->irq.threaded)
        irq_modify_status(irq, IRQ_NESTED, 0);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    irq_set_chip_data(irq, nullptr);
}
EXPORT_SYMBOL_GPL(gpiochip_irq_unmap);

// For a driver's own domain operations; the domain's controller_data has to be the gpiochip. A
// refused lock is returned, so the activation fails.
int gpiochip_irq_domain_activate(irq_domain* domain, irq_data* data)
{
    return gpiochip_lock_as_irq(static_cast<gpiochip*>(domain->controller_data), unsigned(data->hwirq));
}
EXPORT_SYMBOL_GPL(gpiochip_irq_domain_activate);

void gpiochip_irq_domain_deactivate(irq_domain* domain, irq_data* data)
{
    gpiochip_unlock_as_irq(static_cast<gpiochip*>(domain->controller_data), unsigned(data->hwirq));
}
EXPORT_SYMBOL_GPL(gpiochip_irq_domain_deactivate);

int gpiochip_to_irq(gpiochip* chip, unsigned offset)
{
    if (!gpiochip_irqchip_irq_valid(chip, offset))
        return -ENXIO;
    // An existing mapping is returned as it is, so asking twice gives the same number. Failure
    // shows as 0 and not as a negative error, so callers have to treat 0 as no interrupt.
    return int(irq_create_mapping(chip->irq.domain, offset));
}
EXPORT_SYMBOL_GPL(gpiochip_to_irq);

int gpiochip_irqchip_init_hw(gpiochip* chip)
{
    return chip->irq.init_hw ? chip->irq.init_hw(chip) : 0;
}

int gpiochip_irqchip_init_valid_mask(gpiochip* chip)
{
    if (!chip->irq.init_valid_mask)
        return 0;
    chip->irq.valid_mask = bitmap_alloc(chip->ngpio, GFP_KERNEL);
    if (!chip->irq.valid_mask)
        return -ENOMEM;
    // Starts with every line allowed, and the driver clears the ones that cannot interrupt: with
    // 20 lines, bits 0 to 19 are set before its hook runs.
    bitmap_fill(chip->irq.valid_mask, chip->ngpio);
    chip->irq.init_valid_mask(chip, chip->irq.valid_mask, chip->ngpio);
    return 0;
}

int gpiochip_add_irqchip(gpiochip* chip, void* lock_key, void* request_key)
{
    // A chip without interrupt support is not an error, so registration can call this for every
    // chip.
    if (!chip->irq.chip)
        return 0;
    // A chained handler runs in hard interrupt context, where access to a sleeping chip is not
    // possible.
    if (chip->irq.parent_handler && chip->can_sleep) {
        chip_err(chip, "you cannot have chained interrupts on a chip that may sleep\n");
        return -EINVAL;
    }
    const of_node* np = chip->gpiodev->dev.of_node;
    chip->irq.default_type = checked_default_type(np, chip->irq.default_type);
    chip->to_irq = gpiochip_to_irq;
    chip->irq.lock_key = lock_key;
    chip->irq.request_key = request_key;
    const domain_ops* ops = chip->irq.domain_ops ? chip->irq.domain_ops : &gpiochip_domain_ops;
    // With a non-zero first number the simple domain maps all lines at once, calling the map
    // operation from here. The handler, default type and valid mask must therefore be settled by
    // now.
    chip->irq.domain = irq_domain_add_simple(const_cast<of_node*>(np), chip->ngpio, chip->irq.first, ops, chip);
    if (!chip->irq.domain)
        return -EINVAL;
    // Connected after the domain exists, because a parent interrupt may fire at once and its
    // handler finds the lines' interrupts through that domain. Without data of its own the handler
    // gets the gpiochip.
    if (chip->irq.parent_handler) {
        void* data = chip->irq.parent_handler_data ? chip->irq.parent_handler_data : chip;
        for (unsigned i = 0; i < chip->irq.num_parents; i++)
            irq_set_chained_handler_and_data(chip->irq.parents[i], chip->irq.parent_handler, data);
    }
    gpiochip_set_irq_hooks(chip);
    return 0;
}

void gpiochip_irqchip_remove(gpiochip* chip)
{
    irq_chip* irqchip = chip->irq.chip;
    // The parents are disconnected first, so that no chained interrupt arrives while the mappings
    // below are taken apart.
    if (irqchip && chip->irq.parent_handler)
        for (unsigned i = 0; i < chip->irq.num_parents; i++)
            irq_set_chained_handler_and_data(chip->irq.parents[i], nullptr, nullptr);
    if (chip->irq.domain) {
        for (unsigned offset = 0; offset < chip->ngpio; offset++) {
            // Lines that gpiochip_irq_map refused have no mapping to drop. This test reads
            // valid_mask, which is why the mask is freed only at the end.
            if (!gpiochip_irqchip_irq_valid(chip, offset))
                continue;
            unsigned irq = irq_find_mapping(chip->irq.domain, offset);
            if (irq)
                irq_dispose_mapping(irq);
        }
        // The domain goes after its mappings, since they still refer to it; clearing the pointer
        // keeps a second removal from repeating this.
        irq_domain_remove(chip->irq.domain);
        chip->irq.domain = nullptr;
    }
    if (irqchip) {
        if (irqchip->irq_request_resources == gpiochip_irq_reqres) {
            irqchip->irq_request_resources = nullptr;
            irqchip->irq_release_resources = nullptr;
        }
        // Only the chip that saved the hooks puts them back: a chip sharing the record saved
        // nothing, and restoring its empty slots would strip the first chip's hooks.
        if (irqchip->irq_enable == gpiochip_irq_enable && chip->irq.hooks_installed) {
            irqchip->irq_enable = chip->irq.irq_enable;
            irqchip->irq_disable = chip->irq.irq_disable;
        }
    }
    // The saved state is wiped so that the chip can be given an irq_chip again: a flag left set
    // would trip the warning in gpiochip_set_irq_hooks.
    chip->irq.hooks_installed = false;
    chip->irq.irq_enable = nullptr;
    chip->irq.irq_disable = nullptr;
    chip->irq.chip = nullptr;
    bitmap_free(chip->irq.valid_mask);
    chip->irq.valid_mask = nullptr;
}

// Adds interrupts through arguments instead of fields filled in beforehand. It leaves the same
// state in chip->irq as gpiochip_add_irqchip does, so gpiochip_irqchip_remove undoes both.
int gpiochip_irqchip_add_key(gpiochip* chip, irq_chip* irqchip, unsigned first_irq, irq_flow_handler_t handler,
                             unsigned type, bool threaded, void* lock_key, void* request_key)
{
    if (!chip || !irqchip)
        return -EINVAL;
    // Checked up front because the parent's tree node is the fallback when the chip has none of
    // its own.
    if (!chip->parent) {
        pr_err("missing gpiochip .dev parent pointer\n");
        return -EINVAL;
    }
    chip->irq.threaded = threaded;
    const of_node* np = chip->of_node ? chip->of_node : chip->parent->of_node;
    type = checked_default_type(np, type);
    // All of this is stored before the domain is made, as a non-zero first_irq makes the domain
    // map its lines, and so read these fields, during the call.
    chip->irq.chip = irqchip;
    chip->irq.handler = handler;
    chip->irq.default_type = type;
    chip->irq.lock_key = lock_key;
    chip->irq.request_key = request_key;
    chip->to_irq = gpiochip_to_irq;
    chip->irq.domain = irq_domain_add_simple(const_cast<of_node*>(np), chip->ngpio, first_irq, &gpiochip_domain_ops,
                                             chip);
    if (!chip->irq.domain) {
        // Cleared again so that a failed call does not leave the chip looking as if it had an
        // interrupt part.
        chip->irq.chip = nullptr;
        return -EINVAL;
    }
    gpiochip_set_irq_hooks(chip);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_irqchip_add_key);

void gpiochip_set_chained_irqchip(gpiochip* chip, irq_chip* irqchip, unsigned parent_irq,
                                  irq_flow_handler_t parent_handler)
{
    (void)irqchip;
    // A threaded chip's interrupts are nested in a parent's thread, which a chained handler in
    // hard interrupt context cannot offer.
    if (chip->irq.threaded) {
        chip_err(chip, "tried to chain a threaded gpiochip\n");
        return;
    }
    if (!chip->irq.domain) {
        chip_err(chip, "called %s before setting up irqchip\n", "gpiochip_set_cascaded_irqchip");
        return;
    }
    if (!parent_handler)
        return;
    if (chip->can_sleep) {
        chip_err(chip, "you cannot have chained interrupts on a chip that may sleep\n");
        return;
    }
    // An array of one, so that gpiochip_irqchip_remove can walk it just like a list of parents
    // given by a driver. It belongs to the chip's device, which must exist by now, and goes away
    // with it.
    auto* parents = static_cast<unsigned*>(devm_kmalloc_array(&chip->gpiodev->dev, 1, sizeof(unsigned), GFP_KERNEL));
    if (!parents) {
        chip_err(chip, "out of memory allocating parent IRQ\n");
        return;
    }
    parents[0] = parent_irq;
    chip->irq.parents = parents;
    chip->irq.num_parents = 1;
    chip->irq.parent_handler = parent_handler;
    // Installed last: the handler may run at once, and by then the chip records its parent, so a
    // removal can disconnect it.
    irq_set_chained_handler_and_data(parent_irq, parent_handler, chip);
}
EXPORT_SYMBOL_GPL(gpiochip_set_chained_irqchip);

void gpiochip_set_nested_irqchip(gpiochip* chip, irq_chip* irqchip, unsigned parent_irq)
{
    (void)irqchip;
    (void)parent_irq;
    if (!chip->irq.domain)
        chip_err(chip, "called %s before setting up irqchip\n", "gpiochip_set_cascaded_irqchip");
}
EXPORT_SYMBOL_GPL(gpiochip_set_nested_irqchip);

}  // namespace varnu
