// Tree devices as the device model sees them: driver matching by node, the module alias and
// uevent variables, DMA limits from "dma-ranges", and registration.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/of_address.h>
#include <varnu/of_device.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The node's type, or null when it has none or its value is no terminated string.
const char* device_type_of(const of_node* np)
{
    // Set only when the read succeeds, so it is not looked at after a failure.
    const char* type;
    return of_property_read_string(np, "device_type", &type) ? nullptr : type;
}

// DMA offsets are kept in units of 4096 bytes.
constexpr unsigned long DMA_PAGE_SHIFT = 12;

}  // namespace

const of_device_id* of_match_device(const of_device_id* matches, const device* dev)
{
    if (!matches || !dev || !dev->of_node)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

bool of_driver_match_device(device* dev, const driver* drv)
{
    return of_match_device(drv->of_match_table, dev) != nullptr;
}

// Null has two meanings: nothing matched, or the matching entry carries no data.
const void* of_device_get_match_data(const device* dev)
{
    if (!dev || !dev->driver)
        return nullptr;
    const of_device_id* match = of_match_device(dev->driver->of_match_table, dev);
    return match ? match->data : nullptr;
}

// Builds "of:N<name>T<type>" followed by "C<string>" for each compatible string. The result is the
// full length without the terminator, whether or not it fitted, so a null `str` serves to measure.
ssize_t of_device_get_modalias(device* dev, char* str, ssize_t len)
{
    if (!dev || !dev->of_node)
        return -ENODEV;
    of_node* np = dev->of_node;
    if (!str || len < 0)
        len = 0;
    ssize_t csize = snprintf(str, size_t(len), "of:N%pOFn%c%s", np, 'T', device_type_of(np));
    ssize_t tsize = csize;
    // Can go negative when the first part was cut. `str` then stays put, and no compatible string
    // passes the size check below.
    len -= csize;
    if (len > 0)
        str += csize;
    of_property* prop = of_find_property(np, "compatible", nullptr);
    for (const char* compat = of_prop_next_string(prop, nullptr); compat;
         compat = of_prop_next_string(prop, compat)) {
        // The extra 1 is for the leading 'C', not for a terminator: "a,b" adds 4.
        csize = ssize_t(strlen(compat)) + 1;
        tsize += csize;
        // A string that does not fit is counted, not written: the caller learns the length.
        if (csize > len)
            continue;
        csize = snprintf(str, size_t(len), "C%s", compat);
        // Spaces become underscores, one for one, so the length counted above still holds.
        for (char* c = strchr(str, ' '); c; c = strchr(c + 1, ' '))
            *c = '_';
        len -= csize;
        str += csize;
    }
    return tsize;
}

ssize_t of_device_modalias(device* dev, char* str, ssize_t len)
{
    if (len < 2)
        return -ENOMEM;
    // Two bytes are kept back for the newline and the terminator added below.
    ssize_t sl = of_device_get_modalias(dev, str, len - 2);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl++] = '\n';
    str[sl] = 0;
    return sl;
}

int of_device_request_module(device* dev)
{
    // The first pass only measures; the second writes into a buffer of that length plus the
    // terminator.
    ssize_t size = of_device_get_modalias(dev, nullptr, 0);
    if (size < 0)
        return int(size);
    char* str = static_cast<char*>(kmalloc(size_t(size) + 1, GFP_KERNEL));
    if (!str)
        return -ENOMEM;
    (void)of_device_get_modalias(dev, str, size + 1);
    str[size] = 0;
    int ret = request_module("%s", str);
    kfree(str);
    return ret;
}

int of_device_uevent_modalias(device* dev, uevent_env* env)
{
    if (!dev || !dev->of_node)
        return -ENODEV;
    // Must come first: it opens the variable and counts its terminator in `buflen`. From an empty
    // buffer, "MODALIAS=" makes `buflen` 10, the alias starts at index 9, and a 19-character alias
    // brings `buflen` to 29.
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // The alias goes straight behind "MODALIAS=", over its terminator.
    ssize_t room = ssize_t(sizeof(env->buf)) - env->buflen;
    ssize_t sl = of_device_get_modalias(dev, &env->buf[env->buflen - 1], room);
    if (sl < 0)
        return int(sl);
    if (sl >= room)
        return -ENOMEM;
    env->buflen += int(sl);
    return 0;
}

// Results of the adds are ignored, so a full environment drops variables without stopping the
// event.
void of_device_uevent(device* dev, uevent_env* env)
{
    if (!dev || !dev->of_node)
        return;
    of_node* np = dev->of_node;
    (void)add_uevent_var(env, "OF_NAME=%pOFn", np);
    (void)add_uevent_var(env, "OF_FULLNAME=%pOF", np);
    if (const char* type = device_type_of(np))
        (void)add_uevent_var(env, "OF_TYPE=%s", type);
    int seen = 0;
    of_property* prop = of_find_property(np, "compatible", nullptr);
    for (const char* compat = of_prop_next_string(prop, nullptr); compat;
         compat = of_prop_next_string(prop, compat))
        (void)add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen++, compat);
    (void)add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);

    // Alias numbering starts again at 0, and the list is read under its mutex.
    seen = 0;
    mutex_guard g(&of_mutex);
    for (alias_prop* app : list_entries(&aliases_lookup, &alias_prop::link)) {
        if (app->np == np)
            (void)add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, app->alias);
    }
}

int of_dma_configure(device* dev, of_node* np, bool force_dma)
{
    u64 dma_addr = 0, paddr = 0, size = 0;
    unsigned long offset = 0;
    int ret = of_dma_get_range(np, &dma_addr, &paddr, &size);
    if (ret < 0) {
        // Having no range is not an error: the device keeps its masks and 0 is returned. Other
        // failures are passed on. With `force_dma` set, both go on with default values.
        if (!force_dma)
            return ret == -ENODEV ? 0 : ret;
        dma_addr = 0;
        offset = 0;
        size = 0;
    } else {
        // Distance between the CPU and bus views in pages: CPU address 0x80000000 seen at bus
        // address 0 gives 0x80000.
        offset = static_cast<unsigned long>((paddr - dma_addr) >> DMA_PAGE_SHIFT);
        // Sizes in "dma-ranges" are often written as a last address.
        if (size & 1) {
            dev_warn(dev, "Invalid size 0x%llx for dma-range\n", static_cast<unsigned long long>(size));
            size = size + 1;
        }
        // Catches an empty range and also a size of all ones, which the adjustment above wraps to
        // 0.
        if (!size) {
            dev_err(dev, "Adjusted size 0x%llx invalid\n", static_cast<unsigned long long>(size));
            return -EINVAL;
        }
    }
    if (!dev->dma_mask) {
        dev_warn(dev, "DMA mask not set\n");
        // Both masks then share storage, and narrowing it twice with the same value below changes
        // nothing more.
        dev->dma_mask = &dev->coherent_dma_mask;
    }
    // Without a range the size follows from the coherent mask: 0xffffffff gives 0x100000000. A
    // mask of all ones would wrap to 0 and is used as it is; an empty mask gives 4 GiB.
    if (!size && dev->coherent_dma_mask)
        size = dev->coherent_dma_mask + 1 > dev->coherent_dma_mask ? dev->coherent_dma_mask + 1 : dev->coherent_dma_mask;
    else if (!size)
        size = 1ull << 32;

    dev->dma_pfn_offset = offset;
    u64 last = dma_addr + size - 1;
    if (last < dma_addr)
        last = ~0ull;  // the window runs to the top of the address space
    // Sets every bit up to the highest one in `last`: 0x3fffffff stays as it is, and 0xbfffffff
    // becomes 0xffffffff. Zero is handled apart because __builtin_clzll is undefined for it.
    u64 mask = last ? ~0ull >> __builtin_clzll(last) : 0;
    // ANDing can only narrow a mask, so a tighter limit set earlier survives.
    dev->coherent_dma_mask &= mask;
    *dev->dma_mask &= mask;
    // Only a range read from the tree limits the bus; forced defaults leave this field alone.
    if (!ret)
        dev->bus_dma_mask = mask;
    // Every DMA is coherent on this processor: nothing further to set up.
    (void)of_dma_is_coherent(np);
    return 0;
}

int of_device_add(platform_device* ofdev)
{
    // Only tree devices come here; one without a node is refused, not added half-described.
    if (WARN_ON(!ofdev->dev.of_node))
        return -EINVAL;
    // Borrows the device's own name, which must therefore be set before this call.
    ofdev->name = dev_name(&ofdev->dev);
    ofdev->id = PLATFORM_DEVID_NONE;
    return device_add(&ofdev->dev);
}

int of_device_register(platform_device* pdev)
{
    // device_add needs an initialized device. One that is initialized already goes straight to
    // of_device_add.
    device_initialize(&pdev->dev);
    return of_device_add(pdev);
}

void of_device_unregister(platform_device* ofdev) { device_unregister(&ofdev->dev); }

// Takes a reference, which the caller gives back with of_dev_put; both accept null.
platform_device* of_dev_get(platform_device* dev)
{
    if (!dev)
        return nullptr;
    device* tmp = get_device(&dev->dev);
    return tmp ? to_platform_device(tmp) : nullptr;
}

void of_dev_put(platform_device* dev)
{
    if (dev)
        put_device(&dev->dev);
}

}  // namespace varnu
