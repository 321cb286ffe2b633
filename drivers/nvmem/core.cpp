// The NVMEM core: providers registered with read and write callbacks, published on the bus
// "nvmem", their cells from the configuration, board tables and the device tree, and the
// consumers' references, cell reads and writes with the bit arithmetic applied.
//
// Locks: nvmem_lookup_mutex (the lookup entries) is taken before nvmem_mutex (the bus search
// and every provider's cell list); nvmem_cell_mutex guards the board tables and is taken
// alone. The notifier chain sleeps, so registration, unregistration and cell changes do too.
//
// A provider's reference count holds the registration and one reference per consumer; the
// last put destroys it (events 2 and 4, the device deleted). A consumer's cell stays valid
// while it holds it, since holding a cell is holding its provider.
#include "nvmem.h"

#include <varnu/byteorder.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

DEFINE_MUTEX(nvmem_mutex);
DEFINE_MUTEX(nvmem_cell_mutex);
DEFINE_MUTEX(nvmem_lookup_mutex);
constinit list_head nvmem_cell_tables = list_head_init(nvmem_cell_tables);  // nvmem_cell_mutex
constinit list_head nvmem_lookup_list = list_head_init(nvmem_lookup_list);  // nvmem_lookup_mutex
ida nvmem_ida = IDA_INIT;
BLOCKING_NOTIFIER_HEAD(nvmem_notifier);

bus_type nvmem_bus_type = {.name = "nvmem"};

namespace {

constexpr const char* nvmem_type_str[] = {"Unknown", "EEPROM", "OTP", "Battery backed"};

nvmem_device* attr_nvmem(kobject* kobj, bin_attribute* attr)
{
    // The "eeprom" copy sits on another device and names its provider itself.
    if (attr->private_)
        return static_cast<nvmem_device*>(attr->private_);
    return to_nvmem_device(kobj_to_dev(kobj));
}

// The count clipped to the provider and rounded down to whole words, or -EINVAL for less
// than a word.
ssize_t clip_to_words(const nvmem_device* nvmem, s64 pos, size_t count)
{
    if (count < size_t(nvmem->word_size))
        return -EINVAL;
    if (pos + s64(count) > nvmem->size)
        count = size_t(nvmem->size - pos);
    return ssize_t(count - count % size_t(nvmem->word_size));
}

ssize_t bin_attr_nvmem_read(filp*, kobject* kobj, bin_attribute* attr, char* buf, s64 pos, size_t count)
{
    nvmem_device* nvmem = attr_nvmem(kobj, attr);
    if (pos >= nvmem->size)
        return 0;
    ssize_t n = clip_to_words(nvmem, pos, count);
    if (n < 0)
        return n;
    if (!nvmem->reg_read)
        return -EPERM;
    int rc = nvmem->reg_read(nvmem->priv, unsigned(pos), buf, size_t(n));
    return rc ? rc : n;
}

ssize_t bin_attr_nvmem_write(filp*, kobject* kobj, bin_attribute* attr, char* buf, s64 pos, size_t count)
{
    nvmem_device* nvmem = attr_nvmem(kobj, attr);
    if (pos >= nvmem->size)
        return -EFBIG;
    ssize_t n = clip_to_words(nvmem, pos, count);
    if (n < 0)
        return n;
    if (!nvmem->reg_write)
        return -EPERM;
    int rc = nvmem->reg_write(nvmem->priv, unsigned(pos), buf, size_t(n));
    return rc ? rc : n;
}

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    nvmem_device* nvmem = to_nvmem_device(dev);
    unsigned type = unsigned(nvmem->type);
    if (type >= sizeof(nvmem_type_str) / sizeof(nvmem_type_str[0]))
        type = NVMEM_TYPE_UNKNOWN;
    return sysfs_emit(buf, "%s\n", nvmem_type_str[type]);
}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
attribute* nvmem_attrs[] = {&dev_attr_type.attr, nullptr};

// One "nvmem" file per access mode: read-write, read-only, and both for root alone.
bin_attribute bin_attr_rw_nvmem = {{"nvmem", 0644}, 0, nullptr, bin_attr_nvmem_read, bin_attr_nvmem_write, nullptr};
bin_attribute bin_attr_ro_nvmem = {{"nvmem", 0444}, 0, nullptr, bin_attr_nvmem_read, nullptr, nullptr};
bin_attribute bin_attr_rw_root_nvmem = {{"nvmem", 0600}, 0, nullptr, bin_attr_nvmem_read, bin_attr_nvmem_write, nullptr};
bin_attribute bin_attr_ro_root_nvmem = {{"nvmem", 0400}, 0, nullptr, bin_attr_nvmem_read, nullptr, nullptr};

bin_attribute* nvmem_bin_rw_attributes[] = {&bin_attr_rw_nvmem, nullptr};
bin_attribute* nvmem_bin_ro_attributes[] = {&bin_attr_ro_nvmem, nullptr};
bin_attribute* nvmem_bin_rw_root_attributes[] = {&bin_attr_rw_root_nvmem, nullptr};
bin_attribute* nvmem_bin_ro_root_attributes[] = {&bin_attr_ro_root_nvmem, nullptr};

const attribute_group nvmem_bin_rw_group = {.attrs = nvmem_attrs, .bin_attr_list = nvmem_bin_rw_attributes};
const attribute_group nvmem_bin_ro_group = {.attrs = nvmem_attrs, .bin_attr_list = nvmem_bin_ro_attributes};
const attribute_group nvmem_bin_rw_root_group = {.attrs = nvmem_attrs,
                                                 .bin_attr_list = nvmem_bin_rw_root_attributes};
const attribute_group nvmem_bin_ro_root_group = {.attrs = nvmem_attrs,
                                                 .bin_attr_list = nvmem_bin_ro_root_attributes};

const attribute_group* nvmem_rw_dev_groups[] = {&nvmem_bin_rw_group, nullptr};
const attribute_group* nvmem_ro_dev_groups[] = {&nvmem_bin_ro_group, nullptr};
const attribute_group* nvmem_rw_root_dev_groups[] = {&nvmem_bin_rw_root_group, nullptr};
const attribute_group* nvmem_ro_root_dev_groups[] = {&nvmem_bin_ro_root_group, nullptr};

void nvmem_release(device* dev)
{
    nvmem_device* nvmem = to_nvmem_device(dev);
    ida_free(&nvmem_ida, unsigned(nvmem->id));
    kfree(nvmem);
}

const device_kind nvmem_provider_type = {.release = nvmem_release};

int nvmem_reg_read(nvmem_device* nvmem, unsigned offset, void* val, size_t bytes)
{
    if (!nvmem->reg_read)
        return -EINVAL;
    return nvmem->reg_read(nvmem->priv, offset, val, bytes);
}

int nvmem_reg_write(nvmem_device* nvmem, unsigned offset, void* val, size_t bytes)
{
    if (!nvmem->reg_write)
        return -EINVAL;
    return nvmem->reg_write(nvmem->priv, offset, val, bytes);
}

// ---- cells ----

void nvmem_cell_drop(nvmem_cell* cell)
{
    (void)blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
    {
        mutex_guard m(&nvmem_mutex);
        list_unlink(&cell->node);
    }
    of_node_put(cell->np);
    kfree(cell->name);
    kfree(cell);
}

void nvmem_device_remove_all_cells(nvmem_device* nvmem)
{
    for (nvmem_cell* cell : list_entries_safe(&nvmem->cells, &nvmem_cell::node))
        nvmem_cell_drop(cell);
}

void nvmem_cell_add(nvmem_cell* cell)
{
    {
        mutex_guard m(&nvmem_mutex);
        list_push_back(&cell->node, &cell->nvmem->cells);
    }
    (void)blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
}

// The byte count from the bits, then the checks every cell passes whatever described it: a
// bit offset within the first byte (the shifts below take 8 - bit_offset), something to
// hold, the stride, and the whole range inside the provider.
int nvmem_cell_check(nvmem_device* nvmem, nvmem_cell* cell, const char* name)
{
    if (!name)
        name = "<unknown>";
    if (cell->nbits)
        cell->bytes = div_round_up(cell->bit_offset + cell->nbits, 8u);
    if (cell->bit_offset >= 8) {
        dev_err(&nvmem->dev, "cell %s bit offset %u beyond the first byte\n", name, cell->bit_offset);
        return -EINVAL;
    }
    if (!cell->bytes) {
        dev_err(&nvmem->dev, "cell %s holds no bytes\n", name);
        return -EINVAL;
    }
    if (cell->offset % unsigned(nvmem->stride)) {
        dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", name, nvmem->stride);
        return -EINVAL;
    }
    if (u64(cell->offset) + cell->bytes > u64(u32(nvmem->size))) {
        dev_err(&nvmem->dev, "cell %s (%u bytes at %#x) beyond the %d bytes of the provider\n", name,
                cell->bytes, cell->offset, nvmem->size);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int nvmem_cell_from_info(nvmem_device* nvmem, const nvmem_cell_info* info, nvmem_cell* cell)
{
    cell->nvmem = nvmem;
    cell->offset = info->offset;
    cell->bytes = info->bytes;
    cell->name = info->name;
    cell->bit_offset = info->bit_offset;
    cell->nbits = info->nbits;
    return nvmem_cell_check(nvmem, cell, info->name);
}

namespace {

int nvmem_add_cells(nvmem_device* nvmem, const nvmem_cell_info* info, size_t ncells)
{
    for (size_t i = 0; i < ncells; i++) {
        auto* cell = static_cast<nvmem_cell*>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
        if (!cell)
            return -ENOMEM;
        int rval = nvmem_cell_from_info(nvmem, &info[i], cell);
        // The cell keeps a copy of the name, not the caller's string.
        cell->name = nullptr;
        if (!rval && info[i].name) {
            cell->name = kstrdup(info[i].name, GFP_KERNEL);
            if (!cell->name)
                rval = -ENOMEM;
        }
        if (rval) {
            kfree(cell);
            return rval;
        }
        nvmem_cell_add(cell);
    }
    return 0;
}

int nvmem_add_cells_from_table(nvmem_device* nvmem)
{
    mutex_guard m(&nvmem_cell_mutex);
    for (nvmem_cell_table* table : list_entries(&nvmem_cell_tables, &nvmem_cell_table::node)) {
        if (strcmp(nvmem_dev_name(nvmem), table->nvmem_name))
            continue;
        int rval = nvmem_add_cells(nvmem, table->cells, table->ncells);
        if (rval)
            return rval;
    }
    return 0;
}

int nvmem_add_cells_from_of(nvmem_device* nvmem)
{
    device* dev = &nvmem->dev;
    const of_node* parent = dev->of_node;
    for (of_node* child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child)) {
        int len;
        auto* reg = static_cast<const u32*>(of_get_property(child, "reg", &len));
        if (!reg || len < int(2 * sizeof(u32))) {
            dev_err(dev, "nvmem: invalid reg on %pOF\n", child);
            of_node_put(child);
            return -EINVAL;
        }
        auto* cell = static_cast<nvmem_cell*>(kzalloc(sizeof(nvmem_cell), GFP_KERNEL));
        if (!cell) {
            of_node_put(child);
            return -ENOMEM;
        }
        cell->nvmem = nvmem;
        cell->np = of_node_get(child);
        cell->offset = be32_to_cpu(reg[0]);
        cell->bytes = be32_to_cpu(reg[1]);
        cell->name = kasprintf(GFP_KERNEL, "%pOFn", child);
        auto* bits = static_cast<const u32*>(of_get_property(child, "bits", &len));
        if (bits && len == int(2 * sizeof(u32))) {
            cell->bit_offset = be32_to_cpu(bits[0]);
            cell->nbits = be32_to_cpu(bits[1]);
        }
        int rval = cell->name ? nvmem_cell_check(nvmem, cell, cell->name) : -ENOMEM;
        if (rval) {
            of_node_put(cell->np);
            kfree(cell->name);
            kfree(cell);
            of_node_put(child);
            return rval;
        }
        nvmem_cell_add(cell);
    }
    return 0;
}

// ---- provider references ----

nvmem_device* __nvmem_device_get(const void* data, int (*match)(device* dev, const void* data))
{
    nvmem_device* nvmem = nullptr;
    {
        mutex_guard m(&nvmem_mutex);
        if (device* dev = bus_find_device(&nvmem_bus_type, nullptr, data, match))
            nvmem = to_nvmem_device(dev);
    }
    if (!nvmem)
        return ERR_PTR<nvmem_device>(-EPROBE_DEFER);
    if (!try_module_get(nvmem->owner)) {
        dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", nvmem_dev_name(nvmem));
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_device>(-EINVAL);
    }
    atomic_inc(&nvmem->refcnt);
    return nvmem;
}

void nvmem_device_destroy(nvmem_device* nvmem)
{
    (void)blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
    if (nvmem->flags & FLAG_COMPAT)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
    nvmem_device_remove_all_cells(nvmem);
    device_del(&nvmem->dev);
    put_device(&nvmem->dev);
}

void nvmem_device_drop(nvmem_device* nvmem)
{
    if (atomic_dec_and_test(&nvmem->refcnt))
        nvmem_device_destroy(nvmem);
}

void __nvmem_device_put(nvmem_device* nvmem)
{
    put_device(&nvmem->dev);
    module_put(nvmem->owner);
    nvmem_device_drop(nvmem);
}

nvmem_cell* nvmem_find_cell(nvmem_device* nvmem, const of_node* np, const char* name)
{
    mutex_guard m(&nvmem_mutex);
    for (nvmem_cell* cell : list_entries(&nvmem->cells, &nvmem_cell::node)) {
        if (np ? cell->np == np : cell->name && !strcmp(cell->name, name))
            return cell;
    }
    return nullptr;
}

nvmem_cell* nvmem_cell_get_from_lookup(device* dev, const char* con_id)
{
    const char* dev_id = dev_name(dev);
    mutex_guard m(&nvmem_lookup_mutex);
    for (nvmem_cell_lookup* lookup : list_entries(&nvmem_lookup_list, &nvmem_cell_lookup::node)) {
        if (strcmp(lookup->dev_id, dev_id) || strcmp(lookup->con_id, con_id))
            continue;
        nvmem_device* nvmem = __nvmem_device_get(lookup->nvmem_name, device_match_name);
        if (IS_ERR(nvmem))
            return ERR_PTR<nvmem_cell>(PTR_ERR(nvmem));
        nvmem_cell* cell = nvmem_find_cell(nvmem, nullptr, lookup->cell_name);
        if (!cell) {
            __nvmem_device_put(nvmem);
            return ERR_PTR<nvmem_cell>(-ENOENT);
        }
        return cell;
    }
    return ERR_PTR<nvmem_cell>(-ENOENT);
}

// ---- bit arithmetic ----

// The stored bytes of a cell become its value: shifted down by the bit offset, the bytes
// above the value cleared and the top value byte masked to the bits that belong to it.
void nvmem_shift_read_buffer_in_place(const nvmem_cell* cell, u8* buf)
{
    unsigned b = cell->bit_offset;
    if (b) {
        buf[0] >>= b;
        for (unsigned i = 1; i < cell->bytes; i++) {
            buf[i - 1] |= u8(buf[i] << (8 - b));
            buf[i] >>= b;
        }
    }
    unsigned value_bytes = div_round_up(cell->nbits, 8u);
    for (unsigned i = value_bytes; i < cell->bytes; i++)
        buf[i] = 0;
    if (cell->nbits % 8)
        buf[value_bytes - 1] &= u8((1u << (cell->nbits % 8)) - 1);
}

int __nvmem_cell_read(nvmem_device* nvmem, const nvmem_cell* cell, void* buf, size_t* len)
{
    int rc = nvmem_reg_read(nvmem, cell->offset, buf, cell->bytes);
    if (rc)
        return rc;
    if (cell->bit_offset || cell->nbits)
        nvmem_shift_read_buffer_in_place(cell, static_cast<u8*>(buf));
    if (len)
        *len = cell->bytes;
    return 0;
}

// The value shifted into place over the bits of the first and last stored bytes that lie
// outside the cell: a working copy of the cell's bytes, or an error.
u8* nvmem_cell_prepare_write_buffer(const nvmem_cell* cell, const void* src, size_t len)
{
    nvmem_device* nvmem = cell->nvmem;
    unsigned b = cell->bit_offset;
    unsigned n = cell->nbits;
    auto* buf = static_cast<u8*>(kzalloc(cell->bytes, GFP_KERNEL));
    if (!buf)
        return ERR_PTR<u8>(-ENOMEM);
    memcpy(buf, src, len);
    u8 v;
    if (b) {
        u8 prev = buf[0];
        int rc = nvmem_reg_read(nvmem, cell->offset, &v, 1);
        if (rc) {
            kfree(buf);
            return ERR_PTR<u8>(rc);
        }
        buf[0] = u8((buf[0] << b) | (v & ((1u << b) - 1)));
        for (unsigned i = 1; i < cell->bytes; i++) {
            u8 carry = u8(prev >> (8 - b));
            prev = buf[i];
            buf[i] = u8((buf[i] << b) | carry);
        }
    }
    if ((n + b) % 8) {
        int rc = nvmem_reg_read(nvmem, cell->offset + cell->bytes - 1, &v, 1);
        if (rc) {
            kfree(buf);
            return ERR_PTR<u8>(rc);
        }
        buf[cell->bytes - 1] |= u8(v & ~((1u << ((n + b) % 8)) - 1));
    }
    return buf;
}

// ---- managed records ----

int devm_nvmem_match(device*, void* res, void* data)
{
    return *static_cast<void**>(res) == data;
}

void devm_nvmem_release(device*, void* res) { nvmem_unregister(*static_cast<nvmem_device**>(res)); }
void devm_nvmem_cell_release(device*, void* res) { nvmem_cell_put(*static_cast<nvmem_cell**>(res)); }
void devm_nvmem_device_release(device*, void* res) { nvmem_device_put(*static_cast<nvmem_device**>(res)); }

template <typename T, typename Get>
T* devm_keep(device* dev, dr_release_t release, Get get)
{
    auto** ptr = static_cast<T**>(devres_alloc(release, sizeof(T*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<T>(-ENOMEM);
    T* obj = get();
    if (IS_ERR(obj)) {
        devres_free(ptr);
        return obj;
    }
    *ptr = obj;
    devres_add(dev, ptr);
    return obj;
}

template <typename T>
int nvmem_cell_read_value(device* dev, const char* cell_id, T* val)
{
    nvmem_cell* cell = nvmem_cell_get(dev, cell_id);
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    size_t len;
    void* buf = nvmem_cell_read(cell, &len);
    if (IS_ERR(buf)) {
        nvmem_cell_put(cell);
        return int(PTR_ERR(buf));
    }
    int rc = 0;
    if (len == sizeof(*val))
        memcpy(val, buf, sizeof(*val));
    else
        rc = -EINVAL;
    kfree(buf);
    nvmem_cell_put(cell);
    return rc;
}

}  // namespace

// ---- provider side ----

nvmem_device* nvmem_register(const nvmem_config* config)
{
    if (!config->dev)
        return ERR_PTR<nvmem_device>(-EINVAL);
    auto* nvmem = static_cast<nvmem_device*>(kzalloc(sizeof(nvmem_device), GFP_KERNEL));
    if (!nvmem)
        return ERR_PTR<nvmem_device>(-ENOMEM);
    int rval = ida_alloc(&nvmem_ida, GFP_KERNEL);
    if (rval < 0) {
        kfree(nvmem);
        return ERR_PTR<nvmem_device>(rval);
    }
    nvmem->id = rval;
    atomic_set(&nvmem->refcnt, 1);
    list_init(&nvmem->cells);
    nvmem->owner = config->owner;
    if (!nvmem->owner && config->dev->driver)
        nvmem->owner = config->dev->driver->owner;
    nvmem->stride = config->stride ? config->stride : 1;
    nvmem->word_size = config->word_size ? config->word_size : 1;
    nvmem->size = config->size;
    nvmem->type = config->type;
    nvmem->reg_read = config->reg_read;
    nvmem->reg_write = config->reg_write;
    nvmem->priv = config->priv;
    nvmem->dev.type = &nvmem_provider_type;
    nvmem->dev.bus = &nvmem_bus_type;
    nvmem->dev.parent = config->dev;
    if (!config->no_of_node)
        nvmem->dev.of_node = config->dev->of_node;
    device_initialize(&nvmem->dev);
    // From here the device's release frees the id and the record.

    if (config->id == -1 && config->name)
        rval = dev_set_name(&nvmem->dev, "%s", config->name);
    else
        rval = dev_set_name(&nvmem->dev, "%s%d", config->name ? config->name : "nvmem",
                            config->name ? config->id : nvmem->id);
    if (rval) {
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_device>(rval);
    }

    nvmem->read_only = device_property_present(config->dev, "read-only") || config->read_only ||
                       !config->reg_write;
    if (config->root_only)
        nvmem->dev.groups = nvmem->read_only ? nvmem_ro_root_dev_groups : nvmem_rw_root_dev_groups;
    else
        nvmem->dev.groups = nvmem->read_only ? nvmem_ro_dev_groups : nvmem_rw_dev_groups;

    rval = device_add(&nvmem->dev);
    if (rval) {
        put_device(&nvmem->dev);
        return ERR_PTR<nvmem_device>(rval);
    }

    if (config->compat) {
        if (!config->base_dev) {
            rval = -EINVAL;
            goto err_device_del;
        }
        const bin_attribute* source = nvmem->read_only
                                          ? (config->root_only ? &bin_attr_ro_root_nvmem : &bin_attr_ro_nvmem)
                                          : (config->root_only ? &bin_attr_rw_root_nvmem : &bin_attr_rw_nvmem);
        nvmem->eeprom = *source;
        nvmem->eeprom.attribute.name = "eeprom";
        nvmem->eeprom.size = size_t(nvmem->size);
        nvmem->eeprom.private_ = nvmem;
        nvmem->base_dev = config->base_dev;
        rval = device_create_bin_file(nvmem->base_dev, &nvmem->eeprom);
        if (rval) {
            dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", rval);
            goto err_device_del;
        }
        nvmem->flags |= FLAG_COMPAT;
    }

    if (config->cells) {
        rval = nvmem_add_cells(nvmem, config->cells, size_t(config->ncells));
        if (rval)
            goto err_teardown;
    }
    rval = nvmem_add_cells_from_table(nvmem);
    if (rval)
        goto err_teardown;
    rval = nvmem_add_cells_from_of(nvmem);
    if (rval)
        goto err_teardown;

    (void)blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
    return nvmem;

err_teardown:
    nvmem_device_remove_all_cells(nvmem);
    if (nvmem->flags & FLAG_COMPAT)
        device_remove_bin_file(nvmem->base_dev, &nvmem->eeprom);
err_device_del:
    device_del(&nvmem->dev);
    put_device(&nvmem->dev);
    return ERR_PTR<nvmem_device>(rval);
}
EXPORT_SYMBOL_GPL(nvmem_register);

void nvmem_unregister(nvmem_device* nvmem) { nvmem_device_drop(nvmem); }
EXPORT_SYMBOL_GPL(nvmem_unregister);

nvmem_device* devm_nvmem_register(device* dev, const nvmem_config* config)
{
    return devm_keep<nvmem_device>(dev, devm_nvmem_release, [config] { return nvmem_register(config); });
}
EXPORT_SYMBOL_GPL(devm_nvmem_register);

int devm_nvmem_unregister(device* dev, nvmem_device* nvmem)
{
    return devres_release(dev, devm_nvmem_release, devm_nvmem_match, nvmem);
}
EXPORT_SYMBOL_GPL(devm_nvmem_unregister);

void nvmem_add_cell_table(nvmem_cell_table* table)
{
    mutex_guard m(&nvmem_cell_mutex);
    list_push_back(&table->node, &nvmem_cell_tables);
}
EXPORT_SYMBOL_GPL(nvmem_add_cell_table);

void nvmem_del_cell_table(nvmem_cell_table* table)
{
    mutex_guard m(&nvmem_cell_mutex);
    list_unlink(&table->node);
}
EXPORT_SYMBOL_GPL(nvmem_del_cell_table);

void nvmem_add_cell_lookups(nvmem_cell_lookup* entries, size_t nentries)
{
    mutex_guard m(&nvmem_lookup_mutex);
    for (size_t i = 0; i < nentries; i++)
        list_push_back(&entries[i].node, &nvmem_lookup_list);
}
EXPORT_SYMBOL_GPL(nvmem_add_cell_lookups);

void nvmem_del_cell_lookups(nvmem_cell_lookup* entries, size_t nentries)
{
    mutex_guard m(&nvmem_lookup_mutex);
    for (size_t i = 0; i < nentries; i++)
        list_unlink(&entries[i].node);
}
EXPORT_SYMBOL_GPL(nvmem_del_cell_lookups);

int nvmem_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&nvmem_notifier, nb); }
EXPORT_SYMBOL_GPL(nvmem_register_notifier);

int nvmem_unregister_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&nvmem_notifier, nb); }
EXPORT_SYMBOL_GPL(nvmem_unregister_notifier);

const char* nvmem_dev_name(nvmem_device* nvmem) { return dev_name(&nvmem->dev); }
EXPORT_SYMBOL_GPL(nvmem_dev_name);

// ---- consumer side: whole providers ----

nvmem_device* of_nvmem_device_get(of_node* np, const char* id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-names", id);
    of_node* nvmem_np = of_parse_phandle(np, "nvmem", index);
    if (!nvmem_np)
        return ERR_PTR<nvmem_device>(-ENOENT);
    nvmem_device* nvmem = __nvmem_device_get(nvmem_np, device_match_of_node);
    of_node_put(nvmem_np);
    return nvmem;
}
EXPORT_SYMBOL_GPL(of_nvmem_device_get);

nvmem_device* nvmem_device_get(device* dev, const char* name)
{
    if (dev->of_node) {
        nvmem_device* nvmem = of_nvmem_device_get(dev->of_node, name);
        if (!IS_ERR(nvmem) || PTR_ERR(nvmem) == -EPROBE_DEFER)
            return nvmem;
    }
    return __nvmem_device_get(name, device_match_name);
}
EXPORT_SYMBOL_GPL(nvmem_device_get);

nvmem_device* devm_nvmem_device_get(device* dev, const char* name)
{
    return devm_keep<nvmem_device>(dev, devm_nvmem_device_release, [dev, name] { return nvmem_device_get(dev, name); });
}
EXPORT_SYMBOL_GPL(devm_nvmem_device_get);

void nvmem_device_put(nvmem_device* nvmem) { __nvmem_device_put(nvmem); }
EXPORT_SYMBOL_GPL(nvmem_device_put);

void devm_nvmem_device_put(device* dev, nvmem_device* nvmem)
{
    int ret = devres_release(dev, devm_nvmem_device_release, devm_nvmem_match, nvmem);
    WARN_ON(ret);
}
EXPORT_SYMBOL_GPL(devm_nvmem_device_put);

int nvmem_device_read(nvmem_device* nvmem, unsigned offset, size_t bytes, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    int rc = nvmem_reg_read(nvmem, offset, buf, bytes);
    return rc ? rc : int(bytes);
}
EXPORT_SYMBOL_GPL(nvmem_device_read);

int nvmem_device_write(nvmem_device* nvmem, unsigned offset, size_t bytes, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    int rc = nvmem_reg_write(nvmem, offset, buf, bytes);
    return rc ? rc : int(bytes);
}
EXPORT_SYMBOL_GPL(nvmem_device_write);

ssize_t nvmem_device_cell_read(nvmem_device* nvmem, const nvmem_cell_info* info, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell cell = {};
    int rc = nvmem_cell_from_info(nvmem, info, &cell);
    if (rc)
        return rc;
    size_t len;
    rc = __nvmem_cell_read(nvmem, &cell, buf, &len);
    return rc ? rc : ssize_t(len);
}
EXPORT_SYMBOL_GPL(nvmem_device_cell_read);

int nvmem_device_cell_write(nvmem_device* nvmem, const nvmem_cell_info* info, void* buf)
{
    if (!nvmem)
        return -EINVAL;
    nvmem_cell cell = {};
    int rc = nvmem_cell_from_info(nvmem, info, &cell);
    if (rc)
        return rc;
    return nvmem_cell_write(&cell, buf, cell.bytes);
}
EXPORT_SYMBOL_GPL(nvmem_device_cell_write);

// ---- consumer side: cells ----

nvmem_cell* of_nvmem_cell_get(of_node* np, const char* id)
{
    int index = 0;
    if (id)
        index = of_property_match_string(np, "nvmem-cell-names", id);
    of_node* cell_np = of_parse_phandle(np, "nvmem-cells", index);
    if (!cell_np)
        return ERR_PTR<nvmem_cell>(-ENOENT);
    of_node* nvmem_np = of_get_parent(cell_np);
    if (!nvmem_np) {
        of_node_put(cell_np);
        return ERR_PTR<nvmem_cell>(-EINVAL);
    }
    nvmem_device* nvmem = __nvmem_device_get(nvmem_np, device_match_of_node);
    of_node_put(nvmem_np);
    if (IS_ERR(nvmem)) {
        of_node_put(cell_np);
        return ERR_PTR<nvmem_cell>(PTR_ERR(nvmem));
    }
    nvmem_cell* cell = nvmem_find_cell(nvmem, cell_np, nullptr);
    of_node_put(cell_np);
    if (!cell) {
        __nvmem_device_put(nvmem);
        return ERR_PTR<nvmem_cell>(-ENOENT);
    }
    return cell;
}
EXPORT_SYMBOL_GPL(of_nvmem_cell_get);

nvmem_cell* nvmem_cell_get(device* dev, const char* id)
{
    if (dev->of_node) {
        nvmem_cell* cell = of_nvmem_cell_get(dev->of_node, id);
        if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER)
            return cell;
    }
    // Lookup entries are keyed by connection id: without one there is nothing to match.
    if (!id)
        return ERR_PTR<nvmem_cell>(-EINVAL);
    return nvmem_cell_get_from_lookup(dev, id);
}
EXPORT_SYMBOL_GPL(nvmem_cell_get);

nvmem_cell* devm_nvmem_cell_get(device* dev, const char* id)
{
    return devm_keep<nvmem_cell>(dev, devm_nvmem_cell_release, [dev, id] { return nvmem_cell_get(dev, id); });
}
EXPORT_SYMBOL_GPL(devm_nvmem_cell_get);

void nvmem_cell_put(nvmem_cell* cell) { __nvmem_device_put(cell->nvmem); }
EXPORT_SYMBOL_GPL(nvmem_cell_put);

void devm_nvmem_cell_put(device* dev, nvmem_cell* cell)
{
    int ret = devres_release(dev, devm_nvmem_cell_release, devm_nvmem_match, cell);
    WARN_ON(ret);
}
EXPORT_SYMBOL_GPL(devm_nvmem_cell_put);

void* nvmem_cell_read(nvmem_cell* cell, size_t* len)
{
    nvmem_device* nvmem = cell->nvmem;
    if (!nvmem)
        return ERR_PTR<void>(-EINVAL);
    void* buf = kzalloc(cell->bytes, GFP_KERNEL);
    if (!buf)
        return ERR_PTR<void>(-ENOMEM);
    int rc = __nvmem_cell_read(nvmem, cell, buf, len);
    if (rc) {
        kfree(buf);
        return ERR_PTR<void>(rc);
    }
    return buf;
}
EXPORT_SYMBOL_GPL(nvmem_cell_read);

int nvmem_cell_write(nvmem_cell* cell, void* buf, size_t len)
{
    nvmem_device* nvmem = cell->nvmem;
    if (!nvmem || nvmem->read_only || (!cell->bit_offset && len != cell->bytes) || len > cell->bytes)
        return -EINVAL;
    u8* data = static_cast<u8*>(buf);
    if (cell->bit_offset || cell->nbits) {
        data = nvmem_cell_prepare_write_buffer(cell, buf, len);
        if (IS_ERR(data))
            return int(PTR_ERR(data));
    }
    int rc = nvmem_reg_write(nvmem, cell->offset, data, cell->bytes);
    if (data != buf)
        kfree(data);
    return rc ? rc : int(len);
}
EXPORT_SYMBOL_GPL(nvmem_cell_write);

int nvmem_cell_read_u16(device* dev, const char* cell_id, u16* val)
{
    return nvmem_cell_read_value(dev, cell_id, val);
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u16);

int nvmem_cell_read_u32(device* dev, const char* cell_id, u32* val)
{
    return nvmem_cell_read_value(dev, cell_id, val);
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u32);

namespace {

// The bus exists before the first provider: flash devices register theirs when they appear.
int nvmem_init() { return bus_register(&nvmem_bus_type); }
subsys_initcall(nvmem_init);

}  // namespace

}  // namespace varnu
