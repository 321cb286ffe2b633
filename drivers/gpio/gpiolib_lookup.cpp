// How drivers obtain their lines: by device and function name, from the device tree first
// and then from board lookup tables; requested under a label and configured from lookup and
// request flags; all lines of a function as an array with fast-path information; managed
// variants released when the driver unbinds; and the interface on global numbers.
#include "gpiolib.h"

#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/fwnode.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/legacy.h>
#include <varnu/gpio/machine.h>
#include <varnu/lock_guard.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Finds lines for drivers, requests and configures them, and gives them back. gpiod_get_index is
// the centre: it asks the device tree, falls back to gpiod_find on the board tables, then calls
// gpiod_request and gpiod_configure_flags and undoes the request if configuration fails. The
// optional variants turn -ENOENT alone into null, so a deferral still reaches the driver.
// gpiod_get_array builds the masks the array operations use, and managed variants tie a release
// record to the device. Functions on global numbers translate to a descriptor first.
// lookup_tables_lock guards the table list.
DEFINE_MUTEX(lookup_tables_lock);
constinit list_head gpio_lookup_list = list_head_init(gpio_lookup_list);

// Two nulls are equal, while a null and a string are not. A table without dev_id therefore serves
// lookups made without a device.
bool names_equal(const char* a, const char* b) { return (!a && !b) || (a && b && !strcmp(a, b)); }

// Called with lookup_tables_lock held.
gpiod_lookup_table* gpiod_find_lookup_table(device* dev)
{
    // The first match in list order wins, so a second table registered for the same device is not
    // consulted.
    const char* dev_id = dev ? dev_name(dev) : nullptr;
    for (gpiod_lookup_table* table : list_entries(&gpio_lookup_list, &gpiod_lookup_table::list))
        if (names_equal(table->dev_id, dev_id))
            return table;
    return nullptr;
}

// Callback for gpiochip_find; a chip without a label does not match.
bool chip_label_is(gpiochip* chip, void* label)
{
    return chip->label && !strcmp(chip->label, static_cast<const char*>(label));
}

// Returns a descriptor that is not yet requested. *flags is written once the chip and line number
// have passed their checks, and is left alone on the errors before that.
gpio_desc* gpiod_find(device* dev, const char* con_id, unsigned idx, unsigned long* flags)
{
    mutex_guard m(&lookup_tables_lock);
    gpiod_lookup_table* table = gpiod_find_lookup_table(dev);
    if (!table)
        return ERR_PTR<gpio_desc>(-ENOENT);
    // The entries have no count: the walk stops at the first one without chip_label, so a table
    // has to end with such an entry.
    for (gpiod_lookup_entry* p = table->table; p->chip_label; p++) {
        if (p->idx != idx)
            continue;
        // An entry without con_id matches whatever name is asked for, but an entry with a name
        // does not match a request without one.
        if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
            continue;
        gpiochip* chip = gpiochip_find(const_cast<char*>(p->chip_label), chip_label_is);
        // The table names a chip that is not registered at this moment. -EPROBE_DEFER makes the
        // driver core try the probe again later, when the chip may be there.
        if (!chip) {
            dev_warn(dev, "cannot find GPIO chip %s, deferring\n", p->chip_label);
            return ERR_PTR<gpio_desc>(-EPROBE_DEFER);
        }
        // Valid numbers run from 0 to ngpio - 1: on a chip with 8 lines, 8 is refused and the
        // message shows [0..7].
        if (p->chip_hwnum >= chip->ngpio) {
            dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx, unsigned(p->chip_hwnum),
                    unsigned(chip->ngpio) - 1, chip->label);
            return ERR_PTR<gpio_desc>(-EINVAL);
        }
        *flags = p->flags;
        return gpiochip_get_desc(chip, p->chip_hwnum);
    }
    return ERR_PTR<gpio_desc>(-ENOENT);
}

}  // namespace

// The table is linked into the list and not copied, so it must stay in memory until
// gpiod_remove_lookup_table.
void gpiod_add_lookup_table(gpiod_lookup_table* table)
{
    mutex_guard m(&lookup_tables_lock);
    list_push_back(&table->list, &gpio_lookup_list);
}
EXPORT_SYMBOL_GPL(gpiod_add_lookup_table);

void gpiod_remove_lookup_table(gpiod_lookup_table* table)
{
    mutex_guard m(&lookup_tables_lock);
    list_unlink(&table->list);
}
EXPORT_SYMBOL_GPL(gpiod_remove_lookup_table);

// Stores the flags first and sets the direction last, because the direction functions read them
// for polarity, drive mode and bias. The line must have been requested; on an error the caller has
// to put it back, as gpiod_get_index does.
int gpiod_configure_flags(gpio_desc* desc, const char* con_id, unsigned long lflags, unsigned init_flags)
{
    (void)con_id;
    if (lflags & GPIO_LOOKUP_ACTIVE_LOW)
        set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
    if (lflags & GPIO_LOOKUP_OPEN_DRAIN) {
        set_bit(GPIOD_OPEN_DRAIN, &desc->flags);
    } else if (init_flags & GPIOD_REQ_OPEN_DRAIN) {
        // Open drain asked for by the driver alone is honoured, but logged, since the hardware
        // description should carry it.
        set_bit(GPIOD_OPEN_DRAIN, &desc->flags);
        gpiod_line_warn(desc, "enforced open drain please flag it properly in DT/ACPI DSDT/board file\n");
    }
    if (lflags & GPIO_LOOKUP_OPEN_SOURCE)
        set_bit(GPIOD_OPEN_SOURCE, &desc->flags);
    // Checked before either pull flag is stored; line_set_bias would otherwise quietly choose
    // pull-up.
    if ((lflags & GPIO_LOOKUP_PULL_UP) && (lflags & GPIO_LOOKUP_PULL_DOWN)) {
        gpiod_line_err(desc, "both pull-up and pull-down enabled, invalid configuration\n");
        return -EINVAL;
    }
    if (lflags & GPIO_LOOKUP_PULL_UP)
        set_bit(GPIOD_PULL_UP, &desc->flags);
    else if (lflags & GPIO_LOOKUP_PULL_DOWN)
        set_bit(GPIOD_PULL_DOWN, &desc->flags);
    int ret = gpiod_set_transitory(desc, lflags & GPIO_LOOKUP_TRANSITORY);
    if (ret < 0)
        return ret;
    // With no direction asked for, the line stays as it is. Pull flags are then merely stored, and
    // reach the chip when the line is made an input.
    if (!(init_flags & GPIOD_REQ_DIR_SET))
        return 0;
    // The initial value is logical: an active-low line requested with GPIOD_REQ_DIR_VAL starts at
    // physical 0.
    if (init_flags & GPIOD_REQ_DIR_OUT)
        return gpiod_direction_output(desc, (init_flags & GPIOD_REQ_DIR_VAL) ? 1 : 0);
    return gpiod_direction_input(desc);
}

int gpiod_count(device* dev, const char* con_id)
{
    // Starting from -ENOENT sends a device without a tree node straight to the tables.
    int count = -ENOENT;
    if (dev && dev->of_node)
        count = of_gpio_count_for_consumer(dev, con_id);
    if (count >= 0)
        return count;
    mutex_guard m(&lookup_tables_lock);
    gpiod_lookup_table* table = gpiod_find_lookup_table(dev);
    if (!table)
        return -ENOENT;
    count = 0;
    // Stricter than the match in gpiod_find: an entry without con_id is counted only if the caller
    // gave no name either.
    for (gpiod_lookup_entry* p = table->table; p->chip_label; p++)
        if (names_equal(p->con_id, con_id))
            count++;
    // A table with no entry for this name gives -ENOENT and not 0, which gpiod_get_array_optional
    // relies on.
    return count ? count : -ENOENT;
}
EXPORT_SYMBOL_GPL(gpiod_count);

gpio_desc* gpiod_get_index(device* dev, const char* con_id, unsigned idx, gpio_init flags)
{
    unsigned long lookupflags = 0;
    gpio_desc* desc = nullptr;
    if (dev && dev->of_node)
        desc = of_gpio_find_for_consumer(dev, con_id, idx, &lookupflags);
    // Only a missing tree entry leads to the tables. Other errors, among them -EPROBE_DEFER, are
    // kept, so a broken or late entry is not replaced by a board table.
    if (!desc || PTR_ERR(desc) == -ENOENT)
        desc = gpiod_find(dev, con_id, idx, &lookupflags);
    if (IS_ERR(desc))
        return desc;
    // The function name labels the line, then the device name; with neither the label is null.
    const char* label = con_id ? con_id : dev ? dev_name(dev) : nullptr;
    int ret = gpiod_request(desc, label);
    // The line already belongs to somebody and the caller agreed to share it. It is returned
    // without configuration, so the flags and direction of the first user stay in force.
    if (ret == -EBUSY && (req_bits(flags) & GPIOD_REQ_NONEXCLUSIVE)) {
        dev_info(dev, "nonexclusive access to GPIO for %s\n", label ? label : "?");
        return desc;
    }
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    ret = gpiod_configure_flags(desc, con_id, lookupflags, req_bits(flags));
    if (ret < 0) {
        // The line has been requested by now, so it must be given back before the error is
        // returned.
        gpiod_put(desc);
        return ERR_PTR<gpio_desc>(ret);
    }
    return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index);

gpio_desc* gpiod_get(device* dev, const char* con_id, gpio_init flags) { return gpiod_get_index(dev, con_id, 0, flags); }
EXPORT_SYMBOL_GPL(gpiod_get);

// PTR_ERR of a valid descriptor is not -ENOENT, so descriptors and other errors pass unchanged and
// a missing line becomes null.
gpio_desc* gpiod_get_index_optional(device* dev, const char* con_id, unsigned idx, gpio_init flags)
{
    gpio_desc* desc = gpiod_get_index(dev, con_id, idx, flags);
    return PTR_ERR(desc) == -ENOENT ? nullptr : desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index_optional);

gpio_desc* gpiod_get_optional(device* dev, const char* con_id, gpio_init flags)
{
    return gpiod_get_index_optional(dev, con_id, 0, flags);
}
EXPORT_SYMBOL_GPL(gpiod_get_optional);

// Accepts null and error pointers, so results of the get functions, optional ones included, can be
// passed in without a test.
void gpiod_put(gpio_desc* desc)
{
    if (desc && !IS_ERR(desc))
        gpiod_free(desc);
}
EXPORT_SYMBOL_GPL(gpiod_put);

// ---- arrays ----

gpiod_descs* gpiod_get_array(device* dev, const char* con_id, gpio_init flags)
{
    // Fixes the size of the block before a line is requested; a negative count is returned as the
    // error.
    int count = gpiod_count(dev, con_id);
    if (count < 0)
        return ERR_PTR<gpiod_descs>(count);
    // One block holds the header and count pointers; the fast-path information may be added behind
    // them later.
    size_t head = sizeof(gpiod_descs) + sizeof(gpio_desc*) * size_t(count);
    auto* descs = static_cast<gpiod_descs*>(kzalloc(head, GFP_KERNEL));
    if (!descs)
        return ERR_PTR<gpiod_descs>(-ENOMEM);
    gpiod_array_info* info = nullptr;
    u32 words = 0;
    for (unsigned i = 0; i < unsigned(count); i++) {
        gpio_desc* desc = gpiod_get_index(dev, con_id, i, flags);
        if (IS_ERR(desc)) {
            // desc_count covers the lines obtained so far, so this releases exactly those and the
            // block.
            gpiod_put_array(descs);
            return ERR_PTR<gpiod_descs>(PTR_ERR(desc));
        }
        descs->desc[i] = desc;
        // Raised right after the pointer is stored, which keeps the array fit for gpiod_put_array
        // if a later step fails.
        descs->desc_count = i + 1;
        gpiochip* chip = gpiod_to_chip(desc);
        unsigned line_offset = desc_offset(desc);
        if (i == 0 && line_offset == 0 && chip) {
            // The info sits right behind the pointers: the array operations check that.
            words = BITS_TO_U32(count > int(chip->ngpio) ? unsigned(count) : unsigned(chip->ngpio));
            size_t full = head + sizeof(gpiod_array_info) + 3 * words * sizeof(u32);
            // krealloc may move the block, so pointers into it are taken afterwards. If it fails,
            // the old block is still valid and is released with its one line.
            auto* grown = static_cast<gpiod_descs*>(krealloc(descs, full, GFP_KERNEL));
            if (!grown) {
                gpiod_put_array(descs);
                return ERR_PTR<gpiod_descs>(-ENOMEM);
            }
            descs = grown;
            // krealloc does not clear the added part, and the maps, above all invert_mask, have to
            // start at zero.
            memset(reinterpret_cast<char*>(descs) + head, 0, full - head);
            info = reinterpret_cast<gpiod_array_info*>(reinterpret_cast<char*>(descs) + head);
            // Together with size this lets the array operations recognise the list; it has to be
            // the address after the move.
            info->desc = descs->desc;
            info->size = unsigned(count);
            info->chip = chip;
            // The three maps lie one behind the other in the order invert, get, set, each of them
            // words long.
            info->get_mask = info->invert_mask + words;
            info->set_mask = info->get_mask + words;
            // Members start as fast, and the checks below take out those that do not qualify as
            // they are fetched.
            for (unsigned b = i; b < unsigned(count); b++) {
                set_bit(b, info->get_mask);
                set_bit(b, info->set_mask);
            }
            descs->info = info;
        }
        if (!info)
            continue;
        // A different chip cannot be served by the single call on info->chip, so the member leaves
        // both masks.
        if (chip != info->chip) {
            clear_bit(i, info->get_mask);
            clear_bit(i, info->set_mask);
        } else if (line_offset != i) {
            // Out of hardware order: driven and read alone, the members before it keep the
            // fast path.
            clear_bit(i, info->get_mask);
            clear_bit(i, info->set_mask);
        } else {
            // The chip call for many lines would drive both levels, so such members are written
            // singly. They stay in get_mask, as reading them needs no special care.
            if (test_bit(GPIOD_OPEN_DRAIN, &desc->flags) || test_bit(GPIOD_OPEN_SOURCE, &desc->flags))
                clear_bit(i, info->set_mask);
            // Set also for open-drain and open-source members, so the set operation flips them in
            // advance and must not do so again in its slow loop.
            if (test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
                set_bit(i, info->invert_mask);
        }
    }
    return descs;
}
EXPORT_SYMBOL_GPL(gpiod_get_array);

gpiod_descs* gpiod_get_array_optional(device* dev, const char* con_id, gpio_init flags)
{
    gpiod_descs* descs = gpiod_get_array(dev, con_id, flags);
    return PTR_ERR(descs) == -ENOENT ? nullptr : descs;
}
EXPORT_SYMBOL_GPL(gpiod_get_array_optional);

// Needs a valid array and not null or an error pointer. The fast-path information lies in the same
// block, so kfree takes it along.
void gpiod_put_array(gpiod_descs* descs)
{
    for (unsigned i = 0; i < descs->desc_count; i++)
        gpiod_put(descs->desc[i]);
    kfree(descs);
}
EXPORT_SYMBOL_GPL(gpiod_put_array);

// ---- managed ----

namespace {

// devres hands over the record, which holds the pointer to the line, hence the extra dereference
// here and in the functions below.
void managed_desc_release(device*, void* res) { gpiod_put(*static_cast<gpio_desc**>(res)); }
void managed_array_release(device*, void* res) { gpiod_put_array(*static_cast<gpiod_descs**>(res)); }
void managed_number_release(device*, void* res) { gpio_free(*static_cast<unsigned*>(res)); }

int managed_desc_matches(device*, void* res, void* data) { return *static_cast<gpio_desc**>(res) == data; }
int managed_array_matches(device*, void* res, void* data) { return *static_cast<gpiod_descs**>(res) == data; }
// Unlike the two matches above, data points to the number and is not the stored value itself.
int managed_number_matches(device*, void* res, void* data) { return *static_cast<unsigned*>(res) == *static_cast<unsigned*>(data); }

// Ties an acquired line to the device. Errors pass straight through, so calls of the get functions
// can be nested in it.
gpio_desc* devm_attach(device* dev, gpio_desc* desc, gpio_init flags)
{
    if (IS_ERR(desc))
        return desc;
    // A shared line may be fetched more than once by the same device. One record is enough; a
    // second would put the line twice on unbind.
    if ((req_bits(flags) & GPIOD_REQ_NONEXCLUSIVE) && devres_find(dev, managed_desc_release, managed_desc_matches, desc))
        return desc;
    auto** dr = static_cast<gpio_desc**>(devres_alloc(managed_desc_release, sizeof(gpio_desc*), GFP_KERNEL));
    // Without a record the line would not be released on unbind, so it is given back now.
    if (!dr) {
        gpiod_put(desc);
        return ERR_PTR<gpio_desc>(-ENOMEM);
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}

}  // namespace

gpio_desc* devm_gpiod_get_index(device* dev, const char* con_id, unsigned idx, gpio_init flags)
{
    return devm_attach(dev, gpiod_get_index(dev, con_id, idx, flags), flags);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_index);

gpio_desc* devm_gpiod_get(device* dev, const char* con_id, gpio_init flags)
{
    return devm_gpiod_get_index(dev, con_id, 0, flags);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get);

gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned idx, gpio_init flags)
{
    gpio_desc* desc = devm_gpiod_get_index(dev, con_id, idx, flags);
    return PTR_ERR(desc) == -ENOENT ? nullptr : desc;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_index_optional);

gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpio_init flags)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_optional);

gpio_desc* devm_gpiod_get_from_of_node(device* dev, of_node* node, const char* propname, int index, gpio_init flags,
                                       const char* label)
{
    return devm_attach(dev, gpiod_get_from_of_node(node, propname, index, flags, label), flags);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_from_of_node);

gpiod_descs* devm_gpiod_get_array(device* dev, const char* con_id, gpio_init flags)
{
    // The record is allocated before the lines are requested, so running out of memory here leaves
    // no line to undo.
    auto** dr = static_cast<gpiod_descs**>(devres_alloc(managed_array_release, sizeof(gpiod_descs*), GFP_KERNEL));
    if (!dr)
        return ERR_PTR<gpiod_descs>(-ENOMEM);
    gpiod_descs* descs = gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs)) {
        devres_free(dr);
        return descs;
    }
    *dr = descs;
    devres_add(dev, dr);
    return descs;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_array);

gpiod_descs* devm_gpiod_get_array_optional(device* dev, const char* con_id, gpio_init flags)
{
    gpiod_descs* descs = devm_gpiod_get_array(dev, con_id, flags);
    return PTR_ERR(descs) == -ENOENT ? nullptr : descs;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_array_optional);

// Looks the line up in a child node but ties its lifetime to dev, so it is released when dev
// unbinds.
gpio_desc* devm_fwnode_get_index_gpiod_from_child(device* dev, const char* con_id, int index, fwnode* child,
                                                  gpio_init flags, const char* label)
{
    auto** dr = static_cast<gpio_desc**>(devres_alloc(managed_desc_release, sizeof(gpio_desc*), GFP_KERNEL));
    if (!dr)
        return ERR_PTR<gpio_desc>(-ENOMEM);
    static constexpr const char* suffixes[] = {"gpios", "gpio"};
    gpio_desc* desc = ERR_PTR<gpio_desc>(-ENOENT);
    // With con_id "reset" the properties tried are "reset-gpios" and then "reset-gpio"; without a
    // name they are "gpios" and "gpio". Names beyond 31 characters are cut by snprintf.
    for (const char* suffix : suffixes) {
        char prop[32];
        if (con_id)
            (void)snprintf(prop, sizeof(prop), "%s-%s", con_id, suffix);
        else
            (void)snprintf(prop, sizeof(prop), "%s", suffix);
        desc = fwnode_get_named_gpiod(child, prop, index, flags, label);
        // Success and errors other than -ENOENT both end the search; only a missing property leads
        // to the second spelling.
        if (PTR_ERR(desc) != -ENOENT)
            break;
    }
    if (IS_ERR(desc)) {
        devres_free(dr);
        return desc;
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}
EXPORT_SYMBOL_GPL(devm_fwnode_get_index_gpiod_from_child);

// Releases the line now through its record, so unbinding will not do it again. Warns if the device
// holds no record for this line.
void devm_gpiod_put(device* dev, gpio_desc* desc)
{
    WARN_ON(devres_release(dev, managed_desc_release, managed_desc_matches, desc));
}
EXPORT_SYMBOL_GPL(devm_gpiod_put);

void devm_gpiod_put_array(device* dev, gpiod_descs* descs)
{
    WARN_ON(devres_release(dev, managed_array_release, managed_array_matches, descs));
}
EXPORT_SYMBOL_GPL(devm_gpiod_put_array);

// Drops the record without running its release function: the line stays requested, and from now on
// the caller must put it.
void devm_gpiod_unhinge(device* dev, gpio_desc* desc)
{
    if (!desc || IS_ERR(desc))
        return;
    int ret = devres_destroy(dev, managed_desc_release, managed_desc_matches, desc);
    // A shared line has one record even when fetched several times, so a second call finding none
    // is normal and stays silent.
    if (ret == -ENOENT)
        return;
    WARN_ON(ret);
}
EXPORT_SYMBOL_GPL(devm_gpiod_unhinge);

// ---- global numbers ----

namespace {

// The descriptor of a legacy number, or the error of one that no chip covers.
gpio_desc* legacy_desc(unsigned gpio)
{
    gpio_desc* desc = gpio_to_desc(gpio);
    if (desc)
        return desc;
    // A number inside the number space may get its chip later, hence the deferral; one outside it
    // cannot, hence -EINVAL.
    return ERR_PTR<gpio_desc>(gpio < unsigned(GPIO_NUMBER_SPACE) ? -EPROBE_DEFER : -EINVAL);
}

}  // namespace

int gpio_request(unsigned gpio, const char* label)
{
    gpio_desc* desc = legacy_desc(gpio);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    return gpiod_request(desc, label);
}
EXPORT_SYMBOL_GPL(gpio_request);

// Requests, flags, sets the direction and optionally exports a line in one go. A failure after the
// request frees the line, so the caller gets a ready line or nothing.
int gpio_request_one(unsigned gpio, unsigned long flags, const char* label)
{
    gpio_desc* desc = legacy_desc(gpio);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    int err = gpiod_request(desc, label);
    if (err)
        return err;
    // The flags go in before the direction call, which reads the drive mode, bias and polarity
    // bits where it needs them.
    if (flags & GPIO_REQ_OPEN_DRAIN)
        set_bit(GPIOD_OPEN_DRAIN, &desc->flags);
    if (flags & GPIO_REQ_OPEN_SOURCE)
        set_bit(GPIOD_OPEN_SOURCE, &desc->flags);
    if (flags & GPIO_REQ_ACTIVE_LOW)
        set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
    // The initial level is physical: GPIO_REQ_INIT_HIGH drives high even on a line marked active
    // low, unlike the logical value in gpiod_configure_flags.
    if (flags & GPIO_REQ_IN)
        err = gpiod_direction_input(desc);
    else
        err = gpiod_direction_output_raw(desc, (flags & GPIO_REQ_INIT_HIGH) ? 1 : 0);
    if (!err && (flags & GPIO_REQ_EXPORT))
        err = gpiod_export(desc, flags & GPIO_REQ_EXPORT_CHANGEABLE);
    if (err) {
        gpiod_free(desc);
        return err;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(gpio_request_one);

// All or nothing: if one entry fails, the lines taken before it are freed again.
int gpio_request_array(const gpio_request_entry* array, size_t num)
{
    for (size_t i = 0; i < num; i++) {
        int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
        if (err) {
            // Starts below the failed entry, which gpio_request_one has already cleaned up. A
            // failure at index 2 frees 1 and then 0; at index 0 nothing is freed.
            while (i--)
                gpio_free(array[i].gpio);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(gpio_request_array);

void gpio_free(unsigned gpio) { gpiod_free(gpio_to_desc(gpio)); }
EXPORT_SYMBOL_GPL(gpio_free);

void gpio_free_array(const gpio_request_entry* array, size_t num)
{
    for (size_t i = 0; i < num; i++)
        gpio_free(array[i].gpio);
}
EXPORT_SYMBOL_GPL(gpio_free_array);

namespace {

// Common body of the managed requests by number. The record comes first, so once the request has
// succeeded nothing can fail and leave the line without an owner.
int devm_legacy(device* dev, unsigned gpio, int (*request)(unsigned, unsigned long, const char*), unsigned long flags,
                const char* label)
{
    auto* dr = static_cast<unsigned*>(devres_alloc(managed_number_release, sizeof(unsigned), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = request(gpio, flags, label);
    if (rc) {
        // The record was not yet added to the device, so it is freed without its release function
        // and the number is not freed in error.
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

// Gives gpio_request the signature devm_legacy expects; the flags are ignored.
int request_plain(unsigned gpio, unsigned long, const char* label) { return gpio_request(gpio, label); }

}  // namespace

int devm_gpio_request(device* dev, unsigned gpio, const char* label)
{
    return devm_legacy(dev, gpio, request_plain, 0, label);
}
EXPORT_SYMBOL_GPL(devm_gpio_request);

int devm_gpio_request_one(device* dev, unsigned gpio, unsigned long flags, const char* label)
{
    return devm_legacy(dev, gpio, gpio_request_one, flags, label);
}
EXPORT_SYMBOL_GPL(devm_gpio_request_one);

void devm_gpio_free(device* dev, unsigned gpio)
{
    // The address is passed because managed_number_matches compares the numbers behind the
    // pointers. Warns if the device has no record for this number.
    WARN_ON(devres_release(dev, managed_number_release, managed_number_matches, &gpio));
}
EXPORT_SYMBOL_GPL(devm_gpio_free);

}  // namespace varnu
