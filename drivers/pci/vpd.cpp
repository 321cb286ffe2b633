// Vital Product Data: the word-at-a-time access protocol of the VPD capability, the size a
// function really holds (found by walking its resource tags), the tag and keyword lookups, the
// "vpd" file and the fixup hooks of devices whose VPD is broken or unusual.
//
// Lock rule: every access sequence on a function runs under its `vpd->lock`, taken killably
// (a device that never completes must not leave an unkillable task behind). Functions that
// share function 0's VPD forward to it and so take function 0's lock: all of them serialise
// there. `busy` stays set across calls when a wait gave up, so the next access first waits
// for the device again instead of racing the access still in flight.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sysfs.h>
#include <varnu/timer.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

// The device answers an access within 125 ms; sleeps between polls grow from 16 µs to 1 ms.
constexpr unsigned int vpd_timeout_ms = 125;
constexpr u32 vpd_first_sleep_us = 16;
constexpr u32 vpd_max_sleep_us = 1024;

// Item names of the resource tags.
constexpr u8 item_id_string = 0x02;
constexpr u8 item_ro_data = 0x10;
constexpr u8 item_rw_data = 0x11;
constexpr u8 item_end = 0x0f;

bool sized_item(u8 item) { return item == item_id_string || item == item_ro_data || item == item_rw_data; }

int pci_vpd_wait_done(pci_dev* dev)
{
    pci_vpd_state* vpd = dev->vpd;
    if (!vpd->busy)
        return 0;
    unsigned long deadline = jiffies + __msecs_to_jiffies(vpd_timeout_ms);
    u32 bound = vpd_first_sleep_us;
    for (;;) {
        u16 status = 0;
        int ret = pci_user_read_config_word(dev, vpd->cap + cfg::vpd_addr, &status);
        if (ret < 0)
            return ret;
        if ((status & cfg::vpd_addr_f) == vpd->flag) {
            vpd->busy = false;
            return 0;
        }
        if (fatal_signal_pending(current))
            return -EINTR;
        if (time_after(jiffies, deadline)) {
            dev_warn(&dev->dev, "VPD access failed.  This is likely a firmware bug on this device.  Contact the "
                                "card vendor for a firmware update\n");
            return -ETIMEDOUT;
        }
        usleep_range(10, bound);
        if (bound < vpd_max_sleep_us)
            bound *= 2;
    }
}

// The bytes up to and including the end tag, or 0 when the structure cannot be parsed within
// `old_size` bytes.
size_t pci_vpd_compute_size(pci_dev* dev, size_t old_size)
{
    size_t off = 0;
    u8 header[3];
    while (off < old_size && pci_read_vpd(dev, s64(off), 1, header) == 1) {
        size_t at = off;
        u8 item;
        bool large = header[0] & PCI_VPD_LRDT;
        if (large) {
            item = header[0] & 0x7f;
            if (sized_item(item)) {
                if (pci_read_vpd(dev, s64(off + 1), 2, &header[1]) != 2) {
                    dev_warn(&dev->dev, "invalid large VPD tag %02x size at offset %zu\n", item, off + 1);
                    return 0;
                }
                off += 3 + size_t(header[1] | header[2] << 8);
            }
        } else {
            item = (header[0] >> 3) & 0x0f;
            off += 1 + size_t(header[0] & 0x07);
        }
        if (item == item_end)
            return off;
        if (!sized_item(item)) {
            dev_warn(&dev->dev, "invalid %s VPD tag %02x at offset %zu\n", large ? "large" : "short", item, at);
            return 0;
        }
    }
    return 0;
}

// Settles the size at the first access: 0 when usable, -EIO when the function has none.
int pci_vpd_settle(pci_dev* dev)
{
    pci_vpd_state* vpd = dev->vpd;
    if (!vpd->valid) {
        vpd->valid = true;
        vpd->len = u32(pci_vpd_compute_size(dev, vpd->len));
    }
    return vpd->len ? 0 : -EIO;
}

ssize_t pci_vpd_std_read(pci_dev* dev, s64 pos, size_t count, void* arg)
{
    pci_vpd_state* vpd = dev->vpd;
    if (pos < 0)
        return -EINVAL;
    if (int err = pci_vpd_settle(dev))
        return err;
    if (pos > s64(vpd->len))
        return 0;
    if (u64(pos) + count > vpd->len)
        count = size_t(vpd->len - u64(pos));
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    u8* buf = static_cast<u8*>(arg);
    u64 end = u64(pos) + count;
    int ret = pci_vpd_wait_done(dev);
    for (u64 at = u64(pos); ret >= 0 && at < end;) {
        unsigned int skip = at & 3;
        ret = pci_user_write_config_word(dev, vpd->cap + cfg::vpd_addr, u16(at & ~u64(3)));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = cfg::vpd_addr_f;
        ret = pci_vpd_wait_done(dev);
        if (ret < 0)
            break;
        u32 val = 0;
        ret = pci_user_read_config_dword(dev, vpd->cap + cfg::vpd_data, &val);
        if (ret < 0)
            break;
        // The device puts the byte at the address in the low bits.
        for (unsigned int i = skip; i < 4 && at < end; i++, at++)
            *buf++ = u8(val >> (8 * i));
    }
    mutex_unlock(&vpd->lock);
    return ret < 0 ? ret : ssize_t(count);
}

ssize_t pci_vpd_std_write(pci_dev* dev, s64 pos, size_t count, const void* arg)
{
    pci_vpd_state* vpd = dev->vpd;
    if (pos < 0 || (pos & 3) || (count & 3))
        return -EINVAL;
    if (int err = pci_vpd_settle(dev))
        return err;
    u64 end = u64(pos) + count;
    if (end > vpd->len)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    const u8* buf = static_cast<const u8*>(arg);
    int ret = pci_vpd_wait_done(dev);
    for (u64 at = u64(pos); ret >= 0 && at < end; at += 4, buf += 4) {
        u32 val = u32(buf[0]) | u32(buf[1]) << 8 | u32(buf[2]) << 16 | u32(buf[3]) << 24;
        ret = pci_user_write_config_dword(dev, vpd->cap + cfg::vpd_data, val);
        if (ret < 0)
            break;
        ret = pci_user_write_config_word(dev, vpd->cap + cfg::vpd_addr, u16(at | cfg::vpd_addr_f));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = 0;
        ret = pci_vpd_wait_done(dev);
    }
    mutex_unlock(&vpd->lock);
    return ret < 0 ? ret : ssize_t(count);
}

int pci_vpd_std_set_size(pci_dev* dev, size_t len)
{
    if (len == 0 || len > PCI_VPD_MAX_SIZE)
        return -EIO;
    dev->vpd->valid = true;
    dev->vpd->len = u32(len);
    return 0;
}

const pci_vpd_access_ops pci_vpd_std_ops = {
    .read = pci_vpd_std_read,
    .write = pci_vpd_std_write,
    .set_size = pci_vpd_std_set_size,
};

// Function 0 of the slot, with a reference, or null.
pci_dev* slot_func0(pci_dev* dev) { return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0)); }

// Runs `call` on function 0 of the slot, holding a reference on it meanwhile.
template <typename Call>
auto on_func0(pci_dev* dev, Call call) -> decltype(call(dev))
{
    pci_dev* f0 = slot_func0(dev);
    if (!f0)
        return -ENODEV;
    auto ret = call(f0);
    pci_dev_put(f0);
    return ret;
}

ssize_t pci_vpd_func0_read(pci_dev* dev, s64 pos, size_t count, void* buf)
{
    return on_func0(dev, [&](pci_dev* f0) { return pci_read_vpd(f0, pos, count, buf); });
}

ssize_t pci_vpd_func0_write(pci_dev* dev, s64 pos, size_t count, const void* buf)
{
    return on_func0(dev, [&](pci_dev* f0) { return pci_write_vpd(f0, pos, count, buf); });
}

int pci_vpd_func0_set_size(pci_dev* dev, size_t len)
{
    return on_func0(dev, [&](pci_dev* f0) { return pci_set_vpd_size(f0, len); });
}

const pci_vpd_access_ops pci_vpd_func0_ops = {
    .read = pci_vpd_func0_read,
    .write = pci_vpd_func0_write,
    .set_size = pci_vpd_func0_set_size,
};

// ---- the "vpd" file ----

pci_dev* file_dev(kobject* kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

// A bounded attribute clips the request to its size; "vpd" itself is unbounded.
size_t clip_to_file(const bin_attribute* attr, s64 off, size_t count)
{
    if (!attr->size)
        return count;
    if (off >= s64(attr->size))
        return 0;
    return u64(off) + count > attr->size ? size_t(attr->size - u64(off)) : count;
}

ssize_t read_vpd_attr(filp*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count)
{
    return pci_read_vpd(file_dev(kobj), off, clip_to_file(attr, off, count), buf);
}

ssize_t write_vpd_attr(filp*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count)
{
    return pci_write_vpd(file_dev(kobj), off, clip_to_file(attr, off, count), buf);
}

}  // namespace

ssize_t pci_read_vpd(pci_dev* dev, s64 pos, size_t count, void* buf)
{
    if (!dev->vpd || !dev->vpd->ops->read)
        return -ENODEV;
    return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(pci_dev* dev, s64 pos, size_t count, const void* buf)
{
    if (!dev->vpd || !dev->vpd->ops->write)
        return -ENODEV;
    return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_set_vpd_size(pci_dev* dev, size_t len)
{
    if (!dev->vpd || !dev->vpd->ops->set_size)
        return -ENODEV;
    return dev->vpd->ops->set_size(dev, len);
}

int pci_vpd_find_tag(const u8* buf, unsigned int off, unsigned int len, u8 rdt)
{
    // Wider than the arguments: a tag's length near the end must not wrap the cursor.
    u64 i = off;
    while (i < len) {
        u8 val = buf[i];
        if (val & PCI_VPD_LRDT) {
            if (i + 3 > len)
                break;
            if (val == rdt)
                return int(i);
            i += 3 + u64(buf[i + 1] | buf[i + 2] << 8);
        } else {
            u8 tag = val & ~0x07;
            if (tag == rdt)
                return int(i);
            if (tag == PCI_VPD_SRDT_END)
                break;
            i += 1 + u64(val & 0x07);
        }
    }
    return -ENOENT;
}

int pci_vpd_find_info_keyword(const u8* buf, unsigned int off, unsigned int len, const char* kw)
{
    u64 end = u64(off) + len;
    for (u64 i = off; i + 3 <= end; i += 3 + u64(buf[i + 2])) {
        if (buf[i] == u8(kw[0]) && buf[i + 1] == u8(kw[1]))
            return int(i);
    }
    return -ENOENT;
}

int pci_vpd_init(pci_dev* dev)
{
    u8 cap = pci_find_capability(dev, cfg::cap_id_vpd);
    if (!cap)
        return -ENODEV;
    void* mem = kzalloc(sizeof(pci_vpd_state), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    pci_vpd_state* vpd = new (mem) pci_vpd_state;
    vpd->len = PCI_VPD_MAX_SIZE;
    vpd->ops = (dev->quirk_flags & PCI_QUIRK_VPD_FROM_F0) ? &pci_vpd_func0_ops : &pci_vpd_std_ops;
    __mutex_init(&vpd->lock, "&vpd->lock", nullptr);
    vpd->cap = cap;
    vpd->busy = false;
    vpd->valid = false;
    dev->vpd = vpd;
    return 0;
}

void pci_vpd_release(pci_dev* dev)
{
    kfree(dev->vpd);
    dev->vpd = nullptr;
}

void pci_vpd_sysfs_create(pci_dev* dev)
{
    if (!dev->vpd)
        return;
    void* mem = kzalloc(sizeof(bin_attribute), GFP_KERNEL);
    if (!mem)
        return;
    bin_attribute* attr = new (mem) bin_attribute;
    attr->attribute.name = "vpd";
    attr->attribute.mode = 0600;
    attr->size = 0;
    attr->read = read_vpd_attr;
    attr->write = write_vpd_attr;
    if (device_create_bin_file(&dev->dev, attr)) {
        kfree(attr);
        return;
    }
    dev->vpd->file = attr;
}

void pci_vpd_sysfs_remove(pci_dev* dev)
{
    if (!dev->vpd || !dev->vpd->file)
        return;
    device_remove_bin_file(&dev->dev, dev->vpd->file);
    kfree(dev->vpd->file);
    dev->vpd->file = nullptr;
}

// ---- fixup hooks ----

// Multi-function network functions that carry no VPD of their own but answer with function
// 0's: the same device in every function of the slot.
void pci_vpd_link_func0_quirk(pci_dev* dev)
{
    if (PCI_FUNC(dev->devfn) == 0)
        return;
    pci_dev* f0 = slot_func0(dev);
    if (!f0)
        return;
    if (f0->vpd && dev->class_code == f0->class_code && dev->vendor == f0->vendor && dev->device == f0->device)
        dev->quirk_flags |= PCI_QUIRK_VPD_FROM_F0;
    pci_dev_put(f0);
}

// These chips hang when VPD is read past 128 bytes.
void pci_vpd_limit_128_quirk(pci_dev* dev)
{
    int chip = dev->device;
    bool limited = chip == 0x164a || chip == 0x164c || chip == 0x16aa || chip == 0x16ac ||
                   (chip == 0x1639 && dev->revision < 0x10);
    if (limited && dev->vpd)
        dev->vpd->len = 128;
}

// VPD in a format of the vendor's own: its size cannot be found, and reading past it hangs.
void pci_vpd_disable_quirk(pci_dev* dev)
{
    if (!dev->vpd)
        return;
    dev->vpd->len = 0;
    dev_warn(&dev->dev, "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)\n");
}

// These adapters keep more VPD than the tag walk finds (a second image behind the first end tag).
void pci_vpd_extend_quirk(pci_dev* dev)
{
    int chip = (dev->device & 0xf000) >> 12;
    int func = (dev->device & 0x0f00) >> 8;
    int prod = dev->device & 0x00ff;
    if (chip == 0 && prod >= 0x20)
        (void)pci_set_vpd_size(dev, 8192);
    else if (chip >= 4 && func < 8)
        (void)pci_set_vpd_size(dev, 2048);
}

namespace {

PCI_FIXUP_RECORD(early, vpd_f0_intel, 0x8086, PCI_FIXUP_ANY_ID, 0x0200, 8, pci_vpd_link_func0_quirk);

PCI_FIXUP_RECORD(final, vpd_128_164a, 0x14e4, 0x164a, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_limit_128_quirk);
PCI_FIXUP_RECORD(final, vpd_128_164c, 0x14e4, 0x164c, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_limit_128_quirk);
PCI_FIXUP_RECORD(final, vpd_128_16aa, 0x14e4, 0x16aa, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_limit_128_quirk);
PCI_FIXUP_RECORD(final, vpd_128_16ac, 0x14e4, 0x16ac, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_limit_128_quirk);
PCI_FIXUP_RECORD(final, vpd_128_1639, 0x14e4, 0x1639, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_limit_128_quirk);
PCI_FIXUP_RECORD(final, vpd_128_163a, 0x14e4, 0x163a, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_limit_128_quirk);

PCI_FIXUP_RECORD(final, vpd_off_005f, 0x1000, 0x005f, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_005d, 0x1000, 0x005d, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_002f, 0x1000, 0x002f, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_005b, 0x1000, 0x005b, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_0071, 0x1000, 0x0071, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_0073, 0x1000, 0x0073, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_0079, 0x1000, 0x0079, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_0078, 0x1000, 0x0078, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_0413, 0x1000, 0x0413, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_007c, 0x1000, 0x007c, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_0060, 0x1000, 0x0060, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_1969, 0x1969, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_disable_quirk);
PCI_FIXUP_RECORD(final, vpd_off_1c36, 0x1c36, 0x0031, 0x0604, 8, pci_vpd_disable_quirk);

PCI_FIXUP_RECORD(final, vpd_extend_1425, 0x1425, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 0, pci_vpd_extend_quirk);

}  // namespace

}  // namespace varnu
