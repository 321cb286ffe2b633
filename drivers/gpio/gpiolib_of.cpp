// The device-tree side of the GPIO library: a chip's translation of specifiers, its reserved
// line ranges, line names and "gpio-hog" children; memory-mapped chips registered from their
// node; and consumers' "NAME-gpios" properties resolved into descriptors.
//
// Every property read here comes from the boot tree, outside input: a malformed value ends
// in an error, never in a warning with a stack trace or a read past the value.
#include "gpiolib.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/fwnode.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/machine.h>
#include <varnu/gpio/of.h>
#include <varnu/io.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

// Upper bound on the cells of one specifier, checked against the chip in of_gpiochip_setup and
// again in of_gpio_parse_hog before a count from the tree indexes specifier.args.
constexpr unsigned MAX_GPIO_SPEC_CELLS = 16;

// Default translation: cell 0 is the line offset, cell 1 the flags, and further cells are ignored.
// On a 32-line chip the cells <5 1> return 5 and store 1 in *flags. A null flags pointer is
// allowed.
int of_gpiochip_simple_xlate(gpiochip* chip, const of_phandle_args* specifier, u32* flags)
{
    if (WARN_ON(chip->of_gpio_n_cells < 2))
        return -EINVAL;
    // Both callers in this file compare the count with of_gpio_n_cells first, so this warning
    // points at a kernel caller that skipped the check, not at a bad tree.
    if (WARN_ON(specifier->args_count < int(chip->of_gpio_n_cells)))
        return -EINVAL;
    // The offset is tree data, so a bad one is a plain error without a warning. With 32 lines, 31
    // passes and 32 fails.
    if (specifier->args[0] >= chip->ngpio)
        return -EINVAL;
    if (flags)
        *flags = specifier->args[1];
    return int(specifier->args[0]);
}
EXPORT_SYMBOL_GPL(of_gpiochip_simple_xlate);

// The property is a list of (start, count) pairs, so four cells count as ranges and three do not.
// A missing property gives a negative size and thus false.
bool of_gpio_has_reserved_ranges(gpiochip* chip)
{
    int size = of_property_count_elems_of_size(chip->of_node, "gpio-reserved-ranges", sizeof(u32));
    return size > 0 && size % 2 == 0;
}

namespace {

void of_gpiochip_apply_reserved_ranges(gpiochip* chip)
{
    of_node* np = chip->of_node;
    int size = of_property_count_elems_of_size(np, "gpio-reserved-ranges", sizeof(u32));
    if (size < 0 || size % 2 != 0 || !chip->valid_mask)
        return;
    for (int i = 0; i < size; i += 2) {
        u32 start = 0, count = 0;
        if (of_property_read_u32_index(np, "gpio-reserved-ranges", u32(i), &start) ||
            of_property_read_u32_index(np, "gpio-reserved-ranges", u32(i + 1), &count))
            return;
        // In a wider type: start + count may not wrap past the chip's end.
        if (start >= chip->ngpio || u64(start) + count > chip->ngpio)
            continue;
        // The check above keeps start + count within ngpio, so this u32 sum cannot wrap. A count
        // of 0 clears nothing.
        for (u32 b = start; b < start + count; b++)
            clear_bit(b, chip->valid_mask);
    }
}

// One line of a hog node: its descriptor, name, lookup and request flags.
gpio_desc* of_gpio_parse_hog(gpiochip* chip, of_node* np, unsigned idx, const char** name, unsigned long* lflags,
                             unsigned* init_flags)
{
    // A hog sits below its controller and its "gpios" holds bare cells without a phandle, so the
    // cell count comes from the chip's own node and the specifier is built by hand.
    u32 cells = 0;
    if (of_property_read_u32(chip->of_node, "#gpio-cells", &cells))
        return ERR_PTR<gpio_desc>(-EINVAL);
    if (cells != chip->of_gpio_n_cells || cells > MAX_GPIO_SPEC_CELLS)
        return ERR_PTR<gpio_desc>(-EINVAL);
    of_phandle_args specifier = {};
    specifier.np = chip->of_node;
    specifier.args_count = int(cells);
    // Line idx starts at cell idx * cells: with two cells, idx 1 reads cells 2 and 3. Reading
    // beyond the property fails, which is how of_gpiochip_scan_hogs learns that there are no more
    // lines.
    for (u32 i = 0; i < cells; i++)
        if (of_property_read_u32_index(np, "gpios", u32(idx) * cells + i, &specifier.args[i]))
            return ERR_PTR<gpio_desc>(-EINVAL);
    u32 xlate_flags = 0;
    int offset = chip->of_xlate(chip, &specifier, &xlate_flags);
    if (offset < 0)
        return ERR_PTR<gpio_desc>(offset);
    gpio_desc* desc = gpiochip_get_desc(chip, unsigned(offset));
    if (IS_ERR(desc))
        return desc;
    *lflags = 0;
    if (xlate_flags & DT_GPIO_ACTIVE_LOW)
        *lflags |= GPIO_LOOKUP_ACTIVE_LOW;
    if (xlate_flags & DT_GPIO_TRANSITORY)
        *lflags |= GPIO_LOOKUP_TRANSITORY;
    // The first property found wins, so a node with both "input" and "output-high" becomes an
    // input.
    if (of_property_read_bool(np, "input")) {
        *init_flags = GPIOD_REQ_DIR_SET;
    } else if (of_property_read_bool(np, "output-low")) {
        *init_flags = GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT;
    } else if (of_property_read_bool(np, "output-high")) {
        *init_flags = GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT | GPIOD_REQ_DIR_VAL;
    } else {
        pr_warn("GPIO line %d (%pOFn): no hogging state specified, bailing out\n", desc_to_gpio(desc), np);
        return ERR_PTR<gpio_desc>(-EINVAL);
    }
    if (of_property_read_string(np, "line-name", name))
        *name = np->name;
    return desc;
}

int of_gpiochip_scan_hogs(gpiochip* chip)
{
    of_node* np = chip->of_node;
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        if (!of_property_read_bool(child, "gpio-hog"))
            continue;
        // There is no line count: the loop runs until of_gpio_parse_hog returns an error. Running
        // out of cells and a malformed entry both just end this node, while a failing gpiod_hog is
        // returned to the caller.
        for (unsigned i = 0;; i++) {
            const char* name = nullptr;
            unsigned long lflags = 0;
            unsigned init_flags = 0;
            gpio_desc* desc = of_gpio_parse_hog(chip, child, i, &name, &lflags, &init_flags);
            if (IS_ERR(desc))
                break;
            int ret = gpiod_hog(desc, name, lflags, init_flags);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

}  // namespace

// Names lines in order from offset 0; with fewer names than lines the rest keep what they had. It
// needs chip->gpiodev and its descs in place. Failures only leave lines unnamed, as nothing is
// returned.
void devprop_gpiochip_set_names(gpiochip* chip, const of_node* np)
{
    gpiochip_device* chipdev = chip->gpiodev;
    int count = of_property_count_strings(np, "gpio-line-names");
    if (count < 0)
        return;
    // Keeps the writes to descs in bounds: 40 names on a 32-line chip use the first 32.
    if (count > int(chipdev->ngpio))
        count = chipdev->ngpio;
    if (count == 0)
        return;
    auto** names = static_cast<const char**>(kcalloc(size_t(count), sizeof(char*), GFP_KERNEL));
    if (!names)
        return;
    int ret = of_property_read_string_array(np, "gpio-line-names", names, size_t(count));
    if (ret < 0) {
        dev_warn(&chipdev->dev, "failed to read GPIO line names\n");
        kfree(names);
        return;
    }
    for (int i = 0; i < ret && i < count; i++)
        chipdev->descs[i].name = names[i];
    // Only the temporary pointer array is freed. The descriptors go on pointing at the strings
    // inside the property, so that data must outlive them.
    kfree(names);
}

// The order matters: the translation must be set before the hogs are scanned, because parsing a
// hog calls of_xlate, and the reserved ranges are masked before any hog is requested. Names
// supplied by the driver take precedence over the tree's.
int of_gpiochip_setup(gpiochip* chip)
{
    if (!chip->of_node)
        return 0;
    // The cell count is set together with the default translation, which reads two cells; a count
    // the driver left without its own of_xlate is overwritten.
    if (!chip->of_xlate) {
        chip->of_gpio_n_cells = 2;
        chip->of_xlate = of_gpiochip_simple_xlate;
    }
    if (chip->of_gpio_n_cells > MAX_GPIO_SPEC_CELLS)
        return -EINVAL;
    of_gpiochip_apply_reserved_ranges(chip);
    if (!chip->names)
        devprop_gpiochip_set_names(chip, chip->of_node);
    return of_gpiochip_scan_hogs(chip);
}

// The hogs go with the chip's other own lines; nothing else was taken.
void of_chip_remove(gpiochip* chip) { (void)chip; }

// Builds the label, maps the registers, runs save_regs and only then registers, so the hook sees
// mapped registers before the chip is in use. A failure unwinds in reverse and leaves label and
// regs null wherever they had been set; mm_gc itself stays with the caller.
int of_mm_gpiochip_add_data(of_node* np, of_mm_gpiochip* mm_gc, void* data)
{
    gpiochip* gc = &mm_gc->gc;
    // Covers both early exits, so a failed mapping is reported as -ENOMEM too.
    int ret = -ENOMEM;
    char* label = kasprintf(GFP_KERNEL, "%pOF", np);
    gc->label = label;
    if (!label)
        goto err;
    mm_gc->regs = of_iomap(np, 0);
    if (!mm_gc->regs)
        goto err_label;
    gc->base = -1;
    if (mm_gc->save_regs)
        mm_gc->save_regs(mm_gc);
    gc->of_node = np;
    ret = gpiochip_register(gc, data);
    if (ret)
        goto err_unmap;
    return 0;
err_unmap:
    iounmap(mm_gc->regs);
    mm_gc->regs = nullptr;
err_label:
    kfree(label);
    gc->label = nullptr;
err:
    pr_err("%pOF: GPIO chip registration failed with status %d\n", np, ret);
    return ret;
}
EXPORT_SYMBOL_GPL(of_mm_gpiochip_add_data);

void of_mm_gpiochip_remove(of_mm_gpiochip* mm_gc)
{
    if (!mm_gc)
        return;
    // Unregistering comes first, while the registers are still mapped and the label still exists
    // for the library to use.
    gpiochip_remove(&mm_gc->gc);
    iounmap(mm_gc->regs);
    kfree(const_cast<char*>(mm_gc->gc.label));
}
EXPORT_SYMBOL_GPL(of_mm_gpiochip_remove);

// ---- consumers ----

namespace {

struct specifier_match {
    const of_phandle_args* specifier;
    bool node_seen;  // a chip of the specifier's node exists
    // Read only when no chip accepted the specifier, to choose the error in of_gpio_lookup_named.
    bool cells_wrong;
};

// A chip of the specifier's node that accepts it. The cell count is checked before the
// chip's translation sees the specifier: the count comes from the tree, and too few cells
// are the tree's fault, not the chip's.
bool chip_accepts(gpiochip* chip, void* data)
{
    auto* m = static_cast<specifier_match*>(data);
    if (chip->gpiodev->dev.of_node != m->specifier->np || !chip->of_xlate)
        return false;
    m->node_seen = true;
    if (m->specifier->args_count != int(chip->of_gpio_n_cells)) {
        m->cells_wrong = true;
        return false;
    }
    // Several chips may share one node, so a trial translation picks the one that takes this
    // specifier. It passes null flags, which every of_xlate must therefore tolerate.
    return chip->of_xlate(chip, m->specifier, nullptr) >= 0;
}

void of_gpio_flag_quirks(const of_node* np, const char* propname, u32* flags, int index)
{
    // "cd-inverted" toggles the polarity instead of setting it: an active-low specifier becomes
    // active high, and the reverse.
    if (!strcmp(propname, "cd-gpios")) {
        if (of_property_read_bool(np, "cd-inverted"))
            *flags ^= DT_GPIO_ACTIVE_LOW;
        return;
    }
    if (strcmp(propname, "cs-gpios") || !of_property_read_bool(np, "cs-gpios"))
        return;
    // The child whose "reg" equals the index decides the polarity, whatever the specifier says.
    // For index 1, a child with reg 1 and no "spi-cs-high" forces active low. Without a matching
    // child the flags stay as they were.
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        u32 cs = 0;
        if (of_property_read_u32(child, "reg", &cs) || cs != u32(index))
            continue;
        if (of_property_read_bool(child, "spi-cs-high")) {
            if (*flags & DT_GPIO_ACTIVE_LOW)
                pr_warn("%s GPIO handle specifies active low - ignored\n", child->full_name);
            *flags &= ~DT_GPIO_ACTIVE_LOW;
        } else {
            if (!(*flags & DT_GPIO_ACTIVE_LOW))
                pr_info("%s enforce active low on chipselect handle\n", child->full_name);
            *flags |= DT_GPIO_ACTIVE_LOW;
        }
        return;
    }
}

unsigned long lookup_flags_of(u32 of_flags)
{
    unsigned long lflags = 0;
    if (of_flags & DT_GPIO_ACTIVE_LOW)
        lflags |= GPIO_LOOKUP_ACTIVE_LOW;
    // The open-drain bit counts only together with single-ended; single-ended alone means open
    // source.
    if (of_flags & DT_GPIO_SINGLE_ENDED)
        lflags |= (of_flags & DT_GPIO_OPEN_DRAIN) ? GPIO_LOOKUP_OPEN_DRAIN : GPIO_LOOKUP_OPEN_SOURCE;
    if (of_flags & DT_GPIO_TRANSITORY)
        lflags |= GPIO_LOOKUP_TRANSITORY;
    if (of_flags & DT_GPIO_PULL_UP)
        lflags |= GPIO_LOOKUP_PULL_UP;
    if (of_flags & DT_GPIO_PULL_DOWN)
        lflags |= GPIO_LOOKUP_PULL_DOWN;
    return lflags;
}

bool is_spi_cs_controller(const of_node* np)
{
    return of_device_is_compatible(np, "fsl,spi") > 0 || of_device_is_compatible(np, "aeroflexgaisler,spictrl") > 0;
}

}  // namespace

// Parses the specifier, finds the chip that accepts it and translates again, this time for the
// flags. The line is not requested. *flags is written only on success, so callers set it
// beforehand.
gpio_desc* of_gpio_lookup_named(const of_node* np, const char* propname, int index, u32* flags)
{
    of_phandle_args specifier = {};
    int ret = of_parse_phandle_with_args_map(np, propname, "gpio", index, &specifier);
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    specifier_match m = {&specifier, false, false};
    gpiochip* chip = gpiochip_find(&m, chip_accepts);
    if (!chip) {
        of_node_put(specifier.np);
        // A wrong cell count will not cure itself and is final; otherwise the chip may still be to
        // come, so the consumer is told to try again later.
        return ERR_PTR<gpio_desc>(m.cells_wrong ? -EINVAL : -EPROBE_DEFER);
    }
    u32 of_flags = 0;
    ret = chip->of_xlate(chip, &specifier, &of_flags);
    // Drops the node reference taken by the parse, once the translation no longer needs the
    // specifier.
    of_node_put(specifier.np);
    if (ret < 0)
        return ERR_PTR<gpio_desc>(ret);
    gpio_desc* desc = gpiochip_get_desc(chip, unsigned(ret));
    if (IS_ERR(desc))
        return desc;
    if (flags) {
        of_gpio_flag_quirks(np, propname, &of_flags, index);
        *flags = of_flags;
    }
    return desc;
}
EXPORT_SYMBOL_GPL(of_gpio_lookup_named);

int of_get_named_gpio_flags(const of_node* np, const char* propname, int index, u32* flags)
{
    gpio_desc* desc = of_gpio_lookup_named(np, propname, index, flags);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    return desc_to_gpio(desc);
}
EXPORT_SYMBOL_GPL(of_get_named_gpio_flags);

gpio_desc* gpiod_get_from_of_node(of_node* node, const char* propname, int index, gpio_init flags,
                                  const char* label)
{
    u32 of_flags = 0;
    gpio_desc* desc = of_gpio_lookup_named(node, propname, index, &of_flags);
    if (!desc || IS_ERR(desc))
        return desc;
    int ret = gpiod_request(desc, label);
    // The line already has a holder and the caller agreed to share: it gets the descriptor
    // unconfigured, so the holder's settings stand.
    if (ret == -EBUSY && (req_bits(flags) & GPIOD_REQ_NONEXCLUSIVE))
        return desc;
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    // Pull-up and pull-down bits are masked out on this path, whereas of_gpio_find_for_consumer
    // passes them on.
    unsigned long lflags = lookup_flags_of(of_flags & (DT_GPIO_ACTIVE_LOW | DT_GPIO_SINGLE_ENDED |
                                                       DT_GPIO_OPEN_DRAIN | DT_GPIO_TRANSITORY));
    ret = gpiod_configure_flags(desc, propname, lflags, req_bits(flags));
    if (ret < 0) {
        // The request above succeeded, so a failed configuration must give the line back.
        gpiod_put(desc);
        return ERR_PTR<gpio_desc>(ret);
    }
    return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_from_of_node);

gpio_desc* fwnode_get_named_gpiod(fwnode* node, const char* propname, int index, gpio_init flags, const char* label)
{
    if (!node)
        return ERR_PTR<gpio_desc>(-EINVAL);
    if (is_of_node(node))
        return gpiod_get_from_of_node(to_of_node(node), propname, index, flags, label);
    return ERR_PTR<gpio_desc>(-ENODEV);
}
EXPORT_SYMBOL_GPL(fwnode_get_named_gpiod);

namespace {

// Tried in this order, so "gpios" wins when a node has both spellings.
constexpr const char* property_suffixes[] = {"gpios", "gpio"};

// "reset" gives "reset-gpios" and then "reset-gpio"; a null con_id gives the bare suffix. A name
// too long for the buffer is cut short.
void prop_name(char* buf, size_t size, const char* con_id, const char* suffix)
{
    if (con_id)
        (void)snprintf(buf, size, "%s-%s", con_id, suffix);
    else
        (void)snprintf(buf, size, "%s", suffix);
}

}  // namespace

gpio_desc* of_gpio_find_for_consumer(device* dev, const char* con_id, unsigned idx, unsigned long* lflags)
{
    of_node* np = dev->of_node;
    char propname[32];
    u32 of_flags = 0;
    gpio_desc* desc = ERR_PTR<gpio_desc>(-ENOENT);
    for (const char* suffix : property_suffixes) {
        prop_name(propname, sizeof(propname), con_id, suffix);
        desc = of_gpio_lookup_named(np, propname, int(idx), &of_flags);
        // Only a missing entry moves on to the next suffix. A found line ends the search, and so
        // does any other error, such as -EPROBE_DEFER, which must reach the caller.
        if (PTR_ERR(desc) != -ENOENT)
            break;
    }
    // These nodes put the words the other way round: "sck" is looked up as "gpio-sck", at index 0
    // whatever idx says.
    if (PTR_ERR(desc) == -ENOENT && con_id && of_device_is_compatible(np, "spi-gpio") > 0) {
        (void)snprintf(propname, sizeof(propname), "%s-%s", "gpio", con_id);
        desc = of_gpio_lookup_named(np, propname, 0, &of_flags);
    }
    // Retries with the bare "gpios" and "gpio". The null con_id fails this same test, so the
    // recursion goes one level deep.
    if (PTR_ERR(desc) == -ENOENT && con_id && !strcmp(con_id, "cs") && is_spi_cs_controller(np))
        return of_gpio_find_for_consumer(dev, nullptr, idx, lflags);
    if (IS_ERR(desc))
        return desc;
    *lflags |= lookup_flags_of(of_flags);
    return desc;
}

namespace {

// The old SPI controllers name their chip-select lines "gpios", not "cs-gpios".
int of_gpio_spi_cs_count(of_node* np) { return of_count_phandle_with_args(np, "gpios", "#gpio-cells"); }

}  // namespace

int of_gpio_count_for_consumer(device* dev, const char* con_id)
{
    of_node* np = dev->of_node;
    if (con_id && !strcmp(con_id, "cs") && is_spi_cs_controller(np)) {
        int n = of_gpio_spi_cs_count(np);
        if (n > 0)
            return n;
    }
    char propname[32];
    int count = 0;
    for (const char* suffix : property_suffixes) {
        prop_name(propname, sizeof(propname), con_id, suffix);
        count = of_count_phandle_with_args(np, propname, "#gpio-cells");
        if (count > 0)
            break;
    }
    // Zero entries are reported as -ENOENT. A negative count is the error of the last suffix
    // tried, "gpio", as it overwrites the earlier one.
    return count == 0 ? -ENOENT : count;
}

}  // namespace varnu
