// Operations on a line descriptor: direction, values in logical or raw terms, open-drain and
// open-source outputs (emulated by switching to input where the chip cannot do them), bias,
// debounce, persistence, labels, interrupts, and the array operations that read or drive many
// lines with one chip call per chip.
#include "gpiolib.h"

#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/gpio/consumer.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Turns consumer calls on a line into calls of chip operations, with the flag bits of the
// descriptor as the state shared between them. Single-line reads and writes pass validate_desc
// first; logical writes are then flipped for active-low lines and go to the open-drain or
// open-source helper or straight to set. The direction functions update GPIOD_IS_OUT, and
// gpiod_get_direction relies on it for released open-drain lines. Array calls take a fast path
// through the precomputed masks of gpiod_array_info when it fits, then handle the remaining lines
// one run of equal chips at a time.
constexpr unsigned FASTPATH_LINES = 512;
// 16 words, so the two stack maps in chip_bitmaps take 128 bytes together.
constexpr unsigned FASTPATH_WORDS = FASTPATH_LINES / 32;

// Follows chipdev without a check, so the descriptor must have been validated before; the array
// functions leave this to their caller.
gpiochip* chip_of(const gpio_desc* desc) { return desc->chipdev->chip; }

// Gives -ENOTSUPP when the chip has no set_config. gpiod_direction_output takes a nonzero result
// as the sign to emulate, and gpiod_set_transitory turns -ENOTSUPP into success.
int line_set_config(gpio_desc* desc, u32 param, u32 arg)
{
    gpiochip* chip = chip_of(desc);
    if (!chip->set_config)
        return -ENOTSUPP;
    return chip->set_config(chip, desc_offset(desc), gpio_config_word(param, arg));
}

// Bias is best effort: the result is dropped, so a chip without bias support does not make
// gpiod_direction_input fail. Pull-up wins if both flags are set.
void line_set_bias(gpio_desc* desc)
{
    if (test_bit(GPIOD_PULL_UP, &desc->flags))
        (void)line_set_config(desc, GPIO_CFG_PULL_UP, 1);
    else if (test_bit(GPIOD_PULL_DOWN, &desc->flags))
        (void)line_set_config(desc, GPIO_CFG_PULL_DOWN, 1);
}

// Drives a physical level: the active-low flip and the open-drain handling must already be done.
// direction_output is preferred because it sets direction and level in one call; set alone needs a
// line that is an output already.
int gpiod_direction_output_raw_commit(gpio_desc* desc, int value)
{
    gpiochip* chip = chip_of(desc);
    int val = !!value;
    if (!chip->set && !chip->direction_output) {
        gpiod_line_warn(desc, "%s: missing set() and direction_output() operations\n",
                        "gpiod_direction_output_raw_commit");
        return -EIO;
    }
    unsigned offset = desc_offset(desc);
    int ret = 0;
    if (chip->direction_output) {
        ret = chip->direction_output(chip, offset, val);
    } else {
        // set cannot change the direction, so a chip that reports input, or an error, ends in -EIO
        // here. Without get_direction the line is taken to be an output.
        if (chip->get_direction && chip->get_direction(chip, offset) != 0) {
            gpiod_line_warn(desc, "%s: missing direction_output() operation\n", "gpiod_direction_output_raw_commit");
            return -EIO;
        }
        chip->set(chip, offset, val);
    }
    // Set on success alone, so a failed switch leaves the earlier state of the flag.
    if (!ret)
        set_bit(GPIOD_IS_OUT, &desc->flags);
    return ret;
}

// A missing direction_input counts as success, with no chip call made.
void call_input(gpiochip* chip, unsigned offset, int* ret)
{
    *ret = chip->direction_input ? chip->direction_input(chip, offset) : 0;
}

// Open drain may pull low but must not drive high: a physical 1 releases the line by making it an
// input, a physical 0 drives it low. The release leaves GPIOD_IS_OUT untouched, so the line still
// counts as an output. Errors are logged, as there is no return value to carry them.
void gpio_set_open_drain_value_commit(gpio_desc* desc, int value)
{
    gpiochip* chip = chip_of(desc);
    unsigned offset = desc_offset(desc);
    int ret = 0;
    if (value) {
        call_input(chip, offset, &ret);
    } else if (chip->direction_output) {
        ret = chip->direction_output(chip, offset, 0);
        if (!ret)
            set_bit(GPIOD_IS_OUT, &desc->flags);
    }
    if (ret < 0)
        gpiod_line_err(desc, "%s: Error in set_value for open drain err %d\n", "gpio_set_open_drain_value_commit", ret);
}

// Mirror image of the open-drain helper: a physical 1 is driven, a physical 0 releases the line to
// input.
void gpio_set_open_source_value_commit(gpio_desc* desc, int value)
{
    gpiochip* chip = chip_of(desc);
    unsigned offset = desc_offset(desc);
    int ret = 0;
    if (value) {
        if (chip->direction_output) {
            ret = chip->direction_output(chip, offset, 1);
            if (!ret)
                set_bit(GPIOD_IS_OUT, &desc->flags);
        }
    } else {
        call_input(chip, offset, &ret);
    }
    if (ret < 0)
        gpiod_line_err(desc, "%s: Error in set_value for open source err %d\n", "gpio_set_open_source_value_commit",
                       ret);
}

// Without set the write has no effect and is not reported.
void line_write_raw(gpio_desc* desc, int value)
{
    gpiochip* chip = chip_of(desc);
    if (chip->set)
        chip->set(chip, desc_offset(desc), !!value);
}

// The flip has to come before the choice of helper, because the helpers work on physical levels.
// An active-low open-drain line written 1 becomes 0 and is pulled low; written 0 it becomes 1 and
// is released.
void line_write_logical(gpio_desc* desc, int value)
{
    if (test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
        value = !value;
    if (test_bit(GPIOD_OPEN_DRAIN, &desc->flags))
        gpio_set_open_drain_value_commit(desc, value);
    else if (test_bit(GPIOD_OPEN_SOURCE, &desc->flags))
        gpio_set_open_source_value_commit(desc, value);
    else
        line_write_raw(desc, value);
}

int line_read_raw(const gpio_desc* desc)
{
    gpiochip* chip = chip_of(desc);
    if (!chip->get)
        return -EIO;
    int value = chip->get(chip, desc_offset(desc));
    // Positive results are reduced to 1 so that callers can negate them; negative errors pass
    // through unchanged.
    return value < 0 ? value : !!value;
}

}  // namespace

// Returns 0 for output, 1 for input or a negative error, and brings GPIOD_IS_OUT in line with the
// answer of the chip.
int gpiod_get_direction(gpio_desc* desc)
{
    gpiochip* chip = gpiod_to_chip(desc);
    if (!chip)
        return -ENODEV;
    // A released open-drain line is an input to the chip, which would answer 1. The flag remembers
    // that the consumer made it an output, so the chip is not asked.
    if (test_bit(GPIOD_OPEN_DRAIN, &desc->flags) && test_bit(GPIOD_IS_OUT, &desc->flags))
        return 0;
    if (!chip->get_direction)
        return -ENOTSUPP;
    int ret = chip->get_direction(chip, desc_offset(desc));
    if (ret < 0)
        return ret;
    if (ret > 0) {
        clear_bit(GPIOD_IS_OUT, &desc->flags);
        return 1;
    }
    set_bit(GPIOD_IS_OUT, &desc->flags);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiod_get_direction);

int gpiod_direction_input(gpio_desc* desc)
{
    int ret = validate_desc(desc, "gpiod_direction_input");
    if (ret <= 0)
        return ret;
    gpiochip* chip = chip_of(desc);
    // Refused before the chip is touched: a line that can be switched to input but not read would
    // be of no use as one.
    if (!chip->get && chip->direction_input) {
        gpiod_line_warn(desc, "%s: missing get() but have direction_input()\n", "gpiod_direction_input");
        return -EIO;
    }
    unsigned offset = desc_offset(desc);
    ret = 0;
    // Without direction_input the line must be an input already: get_direction has to answer
    // exactly 1, so 0 or an error gives -EIO. If the chip has neither operation, ret stays 0 and
    // the line is taken to be an input.
    if (chip->direction_input) {
        ret = chip->direction_input(chip, offset);
    } else if (chip->get_direction && chip->get_direction(chip, offset) != 1) {
        gpiod_line_warn(desc, "%s: missing direction_input() operation and line is output\n", "gpiod_direction_input");
        return -EIO;
    }
    if (ret == 0)
        clear_bit(GPIOD_IS_OUT, &desc->flags);
    // Sent after the switch; its outcome does not change ret.
    line_set_bias(desc);
    return ret;
}
EXPORT_SYMBOL_GPL(gpiod_direction_input);

// Takes the physical level and skips the active-low flip, the drive mode configuration and the
// interrupt check of gpiod_direction_output.
int gpiod_direction_output_raw(gpio_desc* desc, int value)
{
    int ret = validate_desc(desc, "gpiod_direction_output_raw");
    if (ret <= 0)
        return ret;
    return gpiod_direction_output_raw_commit(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output_raw);

int gpiod_direction_output(gpio_desc* desc, int value)
{
    int ret = validate_desc(desc, "gpiod_direction_output");
    if (ret <= 0)
        return ret;
    // Both flags are needed for the refusal: a line whose interrupt is currently disabled may
    // still become an output.
    if (test_bit(GPIOD_USED_AS_IRQ, &desc->flags) && test_bit(GPIOD_IRQ_IS_ENABLED, &desc->flags)) {
        gpiod_line_err(desc, "%s: tried to set a GPIO tied to an IRQ as output\n", "gpiod_direction_output");
        return -EIO;
    }
    // Reduced to 0 or 1 because the release tests below compare with exactly these values.
    value = !!value;
    if (test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
        value = !value;
    // Becomes true when the chip refuses the native drive mode and the wanted physical level is
    // the one the line must not drive: 1 for open drain, 0 for open source. If the chip accepts
    // the mode, or the level is the permitted one, the raw commit at the end drives it.
    bool release = false;
    if (test_bit(GPIOD_OPEN_DRAIN, &desc->flags)) {
        if (line_set_config(desc, GPIO_CFG_OPEN_DRAIN, 0) != 0)
            release = value == 1;
    } else if (test_bit(GPIOD_OPEN_SOURCE, &desc->flags)) {
        if (line_set_config(desc, GPIO_CFG_OPEN_SOURCE, 0) != 0)
            release = value == 0;
    } else {
        (void)line_set_config(desc, GPIO_CFG_PUSH_PULL, 0);
    }
    if (release) {
        // The released line stays an output in our eyes, so that later writes drive it.
        ret = gpiod_direction_input(desc);
        // Has to follow gpiod_direction_input, which has just cleared this flag.
        if (!ret)
            set_bit(GPIOD_IS_OUT, &desc->flags);
        return ret;
    }
    return gpiod_direction_output_raw_commit(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output);

namespace {

// Shared body of the four getters. A zero from validate_desc is returned as it is, so the caller
// reads such a line as 0.
int get_value_checked(const gpio_desc* desc, const char* func, bool logical, bool may_sleep)
{
    int ret = validate_desc(desc, func);
    if (ret <= 0)
        return ret;
    // A chip that can sleep must be read through the cansleep variants. The warning does not stop
    // the read.
    if (!may_sleep)
        WARN_ON(chip_of(desc)->can_sleep);
    int value = line_read_raw(desc);
    // Errors leave before the flip; otherwise !value would turn -EIO into a plain 0 on an
    // active-low line.
    if (value < 0 || !logical)
        return value;
    return test_bit(GPIOD_ACTIVE_LOW, &desc->flags) ? !value : value;
}

// Shared body of the four setters. Nothing is returned, so a refused descriptor or a failing chip
// does not show in the caller.
void set_value_checked(gpio_desc* desc, int value, const char* func, bool logical, bool may_sleep)
{
    if (validate_desc(desc, func) <= 0)
        return;
    if (!may_sleep)
        WARN_ON(chip_of(desc)->can_sleep);
    // A raw write bypasses the open-drain and open-source emulation as well as the active-low
    // flip, so it can actively drive a level that the line should only release to.
    if (logical)
        line_write_logical(desc, value);
    else
        line_write_raw(desc, value);
}

}  // namespace

int gpiod_get_raw_value(const gpio_desc* desc) { return get_value_checked(desc, "gpiod_get_raw_value", false, false); }
int gpiod_get_value(const gpio_desc* desc) { return get_value_checked(desc, "gpiod_get_value", true, false); }
int gpiod_get_raw_value_cansleep(const gpio_desc* desc)
{
    return get_value_checked(desc, "gpiod_get_raw_value_cansleep", false, true);
}
int gpiod_get_value_cansleep(const gpio_desc* desc)
{
    return get_value_checked(desc, "gpiod_get_value_cansleep", true, true);
}
void gpiod_set_raw_value(gpio_desc* desc, int value) { set_value_checked(desc, value, "gpiod_set_raw_value", false, false); }
void gpiod_set_value(gpio_desc* desc, int value) { set_value_checked(desc, value, "gpiod_set_value", true, false); }
void gpiod_set_raw_value_cansleep(gpio_desc* desc, int value)
{
    set_value_checked(desc, value, "gpiod_set_raw_value_cansleep", false, true);
}
void gpiod_set_value_cansleep(gpio_desc* desc, int value)
{
    set_value_checked(desc, value, "gpiod_set_value_cansleep", true, true);
}
EXPORT_SYMBOL_GPL(gpiod_get_raw_value);
EXPORT_SYMBOL_GPL(gpiod_get_value);
EXPORT_SYMBOL_GPL(gpiod_get_raw_value_cansleep);
EXPORT_SYMBOL_GPL(gpiod_get_value_cansleep);
EXPORT_SYMBOL_GPL(gpiod_set_raw_value);
EXPORT_SYMBOL_GPL(gpiod_set_value);
EXPORT_SYMBOL_GPL(gpiod_set_raw_value_cansleep);
EXPORT_SYMBOL_GPL(gpiod_set_value_cansleep);

int gpiod_set_debounce(gpio_desc* desc, unsigned debounce)
{
    int ret = validate_desc(desc, "gpiod_set_debounce");
    if (ret <= 0)
        return ret;
    gpiochip* chip = chip_of(desc);
    // A chip without set is turned away even if it has set_config.
    if (!chip->set || !chip->set_config)
        return -ENOTSUPP;
    return line_set_config(desc, GPIO_CFG_DEBOUNCE, debounce);
}
EXPORT_SYMBOL_GPL(gpiod_set_debounce);

int gpiod_set_transitory(gpio_desc* desc, bool transitory)
{
    int ret = validate_desc(desc, "gpiod_set_transitory");
    if (ret <= 0)
        return ret;
    // The flag is stored before the chip is asked and keeps its new value even if the chip then
    // returns an error.
    if (transitory)
        set_bit(GPIOD_TRANSITORY, &desc->flags);
    else
        clear_bit(GPIOD_TRANSITORY, &desc->flags);
    if (!chip_of(desc)->set_config)
        return 0;
    // The chip setting has the opposite sense: transitory true asks for persist 0. A chip that
    // does not know the setting is no failure, so -ENOTSUPP becomes 0.
    ret = line_set_config(desc, GPIO_CFG_PERSIST, transitory ? 0 : 1);
    return ret == -ENOTSUPP ? 0 : ret;
}
EXPORT_SYMBOL_GPL(gpiod_set_transitory);

// Also 0 for a refused descriptor, so an error cannot be told from active high.
int gpiod_is_active_low(const gpio_desc* desc)
{
    if (validate_desc(desc, "gpiod_is_active_low") <= 0)
        return 0;
    return test_bit(GPIOD_ACTIVE_LOW, &desc->flags);
}
EXPORT_SYMBOL_GPL(gpiod_is_active_low);

// Changes how later logical calls read and write the line; the level on the wire stays as it is
// until the next write.
void gpiod_toggle_active_low(gpio_desc* desc)
{
    if (validate_desc(desc, "gpiod_toggle_active_low") <= 0)
        return;
    change_bit(GPIOD_ACTIVE_LOW, &desc->flags);
}
EXPORT_SYMBOL_GPL(gpiod_toggle_active_low);

int gpiod_cansleep(const gpio_desc* desc)
{
    if (validate_desc(desc, "gpiod_cansleep") <= 0)
        return 0;
    return chip_of(desc)->can_sleep;
}
EXPORT_SYMBOL_GPL(gpiod_cansleep);

// Replaces the label shown for the line; a null name leaves it without one.
int gpiod_set_consumer_name(gpio_desc* desc, const char* name)
{
    int ret = validate_desc(desc, "gpiod_set_consumer_name");
    if (ret <= 0)
        return ret;
    const char* copy = nullptr;
    if (name) {
        // Copied before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
        // not. If the copy fails, the old label stays in place.
        copy = kstrdup_const(name, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    const char* old;
    {
        // The lock covers just the exchange of pointers; the old string is freed after it is
        // dropped, when the descriptor no longer refers to it.
        spin_lock_irqsave_guard g(&gpio_global_lock);
        old = desc->label;
        desc->label = copy;
    }
    // Compared by address: gpiod_no_label is not a string this function may free.
    if (old != gpiod_no_label)
        kfree_const(old);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiod_set_consumer_name);

int gpiod_to_irq(const gpio_desc* desc)
{
    // Checks by hand what chip_of needs, so a null or error pointer, or a descriptor whose chip is
    // gone, gives -EINVAL.
    if (!desc || IS_ERR(desc) || !desc->chipdev || !desc->chipdev->chip)
        return -EINVAL;
    gpiochip* chip = chip_of(desc);
    if (!chip->to_irq)
        return -ENXIO;
    int irq = chip->to_irq(chip, desc_offset(desc));
    // Zero is not a usable interrupt number, so it is turned into an error and callers need to
    // test for negative results alone.
    return irq ? irq : -ENXIO;
}
EXPORT_SYMBOL_GPL(gpiod_to_irq);

// ---- arrays ----

namespace {

// Per-chip mask and bits: on the stack up to 512 lines, else allocated.
struct chip_bitmaps {
    u32 stack_mask[FASTPATH_WORDS];
    u32 stack_bits[FASTPATH_WORDS];
    // Both pointers start at the arrays of this same object, which the destructor uses to tell
    // stack from heap. A copied object would still point into the original.
    u32* mask = stack_mask;
    u32* bits = stack_bits;
    // Must succeed before the maps are used: it zeroes them or allocates them zeroed. A chip with
    // 512 lines still fits the stack, one with 513 allocates.
    bool init(unsigned ngpio, bool may_sleep)
    {
        if (ngpio > FASTPATH_LINES) {
            gfp_t gfp = may_sleep ? GFP_KERNEL : GFP_ATOMIC;
            mask = bitmap_zalloc(ngpio, gfp);
            bits = bitmap_zalloc(ngpio, gfp);
            // If one allocation fails, the destructor still frees the other, since it looks at the
            // two pointers separately.
            return mask && bits;
        }
        memset(stack_mask, 0, sizeof(stack_mask));
        memset(stack_bits, 0, sizeof(stack_bits));
        return true;
    }
    ~chip_bitmaps()
    {
        if (mask != stack_mask)
            bitmap_free(mask);
        if (bits != stack_bits)
            bitmap_free(bits);
    }
};

// Reads the lines marked in mask. In the loop, bits outside the mask keep their value, and the
// first error ends the read with the earlier bits already written.
int gpio_chip_get_multiple(gpiochip* chip, u32* mask, u32* bits)
{
    if (chip->get_multiple)
        return chip->get_multiple(chip, mask, bits);
    if (!chip->get)
        return -EIO;
    for (unsigned i = 0; i < chip->ngpio; i++) {
        if (!test_bit(i, mask))
            continue;
        int value = chip->get(chip, i);
        if (value < 0)
            return value;
        if (value)
            set_bit(i, bits);
        else
            clear_bit(i, bits);
    }
    return 0;
}

// Falls back to one set call per marked line, in rising offset order, so the lines then change one
// after the other and not together.
void gpio_chip_set_multiple(gpiochip* chip, u32* mask, u32* bits)
{
    if (chip->set_multiple) {
        chip->set_multiple(chip, mask, bits);
        return;
    }
    if (!chip->set)
        return;
    for (unsigned i = 0; i < chip->ngpio; i++)
        if (test_bit(i, mask))
            chip->set(chip, i, test_bit(i, bits));
}

// The array information fits when it describes this very array and sits right behind it.
bool info_fits(unsigned count, gpio_desc** descs, gpiod_array_info* info)
{
    // A count below size is accepted, as it names the first members of the same array. A copied
    // pointer list or one that starts in the middle fails the address tests and takes the slow
    // path, because the mask bits would not match its indexes.
    return info && info->desc == descs && count <= info->size &&
           reinterpret_cast<void*>(info) == reinterpret_cast<void*>(descs + info->size);
}

// Returns count when the first count bits are all set, which makes the slow loops of the callers
// end at once.
unsigned first_zero(const u32* map, unsigned count)
{
    unsigned i = 0;
    while (i < count && test_bit(i, map))
        i++;
    return i;
}

bool any_bit(const u32* map, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        if (test_bit(i, map))
            return true;
    return false;
}

// Result bit j belongs to descs[j]. Take offsets 0, 1, 5, 3 on one chip: the fast mask holds bits
// 0, 1 and 3, where index equals offset. One call reads these straight into values, first_zero
// gives 2, and the slow loop then reads offset 5 into bit 2 and skips index 3.
int gpiod_get_array_value_complex(bool raw, bool may_sleep, unsigned count, gpio_desc** descs,
                                  gpiod_array_info* info, u32* values)
{
    unsigned i = 0;
    if (info_fits(count, descs, info)) {
        if (!may_sleep)
            WARN_ON(info->chip->can_sleep);
        int ret = gpio_chip_get_multiple(info->chip, info->get_mask, values);
        if (ret)
            return ret;
        // Limited to members read on the fast path; the slow loop below does its own flip from the
        // descriptor flag.
        if (!raw && any_bit(info->invert_mask, count))
            for (unsigned j = 0; j < count; j++)
                if (test_bit(j, info->invert_mask) && test_bit(j, info->get_mask))
                    change_bit(j, values);
        i = first_zero(info->get_mask, count);
    } else {
        // From here on a null info means that no member has been handled yet.
        info = nullptr;
    }
    while (i < count) {
        gpiochip* chip = chip_of(descs[i]);
        if (!may_sleep)
            WARN_ON(chip->can_sleep);
        // Made afresh for each run, so bits of the previous chip cannot leak in, and freed at the
        // end of the pass.
        chip_bitmaps maps;
        if (!maps.init(chip->ngpio, may_sleep))
            return -ENOMEM;
        unsigned first = i;
        // Collects neighbours on the same chip into one call. Chips in the order A, A, B, A make
        // three runs, as the second stretch of A is not joined to the first.
        do {
            if (!info || !test_bit(i, info->get_mask))
                set_bit(desc_offset(descs[i]), maps.mask);
            i++;
        } while (i < count && chip_of(descs[i]) == chip);
        int ret = gpio_chip_get_multiple(chip, maps.mask, maps.bits);
        if (ret)
            return ret;
        // Second walk over the same run, carrying results from chip offsets back to array indexes.
        // Members of the fast mask are skipped, since their bits in values are final.
        for (unsigned j = first; j < i; j++) {
            if (info && test_bit(j, info->get_mask))
                continue;
            const gpio_desc* desc = descs[j];
            int value = test_bit(desc_offset(desc), maps.bits);
            if (!raw && test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
                value = !value;
            if (value)
                set_bit(j, values);
            else
                clear_bit(j, values);
        }
    }
    return 0;
}

// Writes the fast members with one call, then the others run by run. Nothing is rolled back: if a
// later run fails with -ENOMEM, the lines written before it keep their new levels.
int gpiod_set_array_value_complex(bool raw, bool may_sleep, unsigned count, gpio_desc** descs,
                                  gpiod_array_info* info, u32* values)
{
    unsigned i = 0;
    if (info_fits(count, descs, info)) {
        if (!may_sleep)
            WARN_ON(info->chip->can_sleep);
        // The flip is made in the bitmap of the caller, which therefore comes back changed for
        // these members. It also covers members outside set_mask, which the slow loop has to take
        // into account.
        if (!raw && any_bit(info->invert_mask, count))
            for (unsigned j = 0; j < count; j++)
                if (test_bit(j, info->invert_mask))
                    change_bit(j, values);
        gpio_chip_set_multiple(info->chip, info->set_mask, values);
        i = first_zero(info->set_mask, count);
    } else {
        info = nullptr;
    }
    while (i < count) {
        gpiochip* chip = chip_of(descs[i]);
        if (!may_sleep)
            WARN_ON(chip->can_sleep);
        chip_bitmaps maps;
        if (!maps.init(chip->ngpio, may_sleep))
            return -ENOMEM;
        // Tells whether the run put something into the maps; runs made of fast, open-drain or
        // open-source members leave it false.
        bool plain = false;
        do {
            gpio_desc* desc = descs[i];
            // Already written by the fast path. i must move before continue, which jumps to the
            // loop condition.
            if (info && test_bit(i, info->set_mask)) {
                i++;
                continue;
            }
            unsigned line_offset = desc_offset(desc);
            int value = test_bit(i, values);
            // A member in invert_mask was flipped above, and a second flip would undo it. An
            // active-low open-drain line is such a case: logical 1 is already 0 in values, and
            // that 0 must reach the helper to pull the line low.
            if (!raw && !(info && test_bit(i, info->invert_mask)) && test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
                value = !value;
            // Emulated lines are written at once, one by one, and so change before the plain lines
            // of the same run, which wait for the common call.
            if (!raw && test_bit(GPIOD_OPEN_DRAIN, &desc->flags)) {
                gpio_set_open_drain_value_commit(desc, value);
            } else if (!raw && test_bit(GPIOD_OPEN_SOURCE, &desc->flags)) {
                gpio_set_open_source_value_commit(desc, value);
            } else {
                set_bit(line_offset, maps.mask);
                // The map starts zeroed, so a low line needs its mask bit alone.
                if (value)
                    set_bit(line_offset, maps.bits);
                plain = true;
            }
            i++;
        } while (i < count && chip_of(descs[i]) == chip);
        if (plain)
            gpio_chip_set_multiple(chip, maps.mask, maps.bits);
    }
    return 0;
}

}  // namespace

// Defines and exports one public array function. It checks the descriptor list itself; the members
// and values must be valid, as the operations use them unchecked.
#define GPIO_ARRAY_OP(name, op, raw, may_sleep)                                                       \
    int name(unsigned count, gpio_desc** descs, gpiod_array_info* info, u32* values)                  \
    {                                                                                                 \
        if (!descs)                                                                                   \
            return -EINVAL;                                                                           \
        return op(raw, may_sleep, count, descs, info, values);                                        \
    }                                                                                                 \
    EXPORT_SYMBOL_GPL(name)

GPIO_ARRAY_OP(gpiod_get_array_value, gpiod_get_array_value_complex, false, false);
GPIO_ARRAY_OP(gpiod_get_raw_array_value, gpiod_get_array_value_complex, true, false);
GPIO_ARRAY_OP(gpiod_get_array_value_cansleep, gpiod_get_array_value_complex, false, true);
GPIO_ARRAY_OP(gpiod_get_raw_array_value_cansleep, gpiod_get_array_value_complex, true, true);
GPIO_ARRAY_OP(gpiod_set_array_value, gpiod_set_array_value_complex, false, false);
GPIO_ARRAY_OP(gpiod_set_raw_array_value, gpiod_set_array_value_complex, true, false);
GPIO_ARRAY_OP(gpiod_set_array_value_cansleep, gpiod_set_array_value_complex, false, true);
GPIO_ARRAY_OP(gpiod_set_raw_array_value_cansleep, gpiod_set_array_value_complex, true, true);

}  // namespace varnu
