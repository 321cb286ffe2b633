// The configuration-space model of the PCI tests (see pci_model.h).
#include "pci_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnu::test {

namespace {

// The live models, so that a bus's operations find theirs; each case owns its models.
std::vector<pci_model*>& live_models()
{
    static std::vector<pci_model*> models;
    return models;
}

u32 width_mask(int size) { return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

int op_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    return pci_model::of(bus)->read(bus->number, devfn, where, size, val);
}

int op_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
    return pci_model::of(bus)->write(bus->number, devfn, where, size, val);
}

void __iomem* op_map(pci_bus* bus, unsigned devfn, int where)
{
    return pci_model::of(bus)->map(bus->number, devfn, where);
}

int cap_pointer_offset(const pci_model_fn& fn)
{
    u8 type = fn.get8(pcicfg::header_type) & pcicfg::header_type_mask;
    return type == pcicfg::header_type_cardbus ? pcicfg::cb_capability_list : pcicfg::capability_list;
}

}  // namespace

void pci_model_fn::snapshot() { std::memcpy(reset_cfg, cfg, sizeof(cfg)); }

void pci_model_fn::reset_state() { std::memcpy(cfg, reset_cfg, sizeof(cfg)); }

pci_model::pci_model()
{
    ops.read = op_read;
    ops.write = op_write;
    mapped_ops.map_bus = op_map;
    mapped_ops.read = pci_generic_config_read;
    mapped_ops.write = pci_generic_config_write;
    live_models().push_back(this);
}

pci_model::~pci_model()
{
    auto& models = live_models();
    models.erase(std::remove(models.begin(), models.end(), this), models.end());
}

pci_model* pci_model::of(const pci_bus* bus)
{
    for (pci_model* m : live_models())
        if (bus->ops == &m->ops || bus->ops == &m->mapped_ops)
            return m;
    return nullptr;
}

pci_model_fn& pci_model::add(u8 bus, u8 devfn, u16 vendor, u16 device, u32 class_code, u8 header_type,
                             pci_ext_space ext)
{
    auto fn = std::make_unique<pci_model_fn>();
    pci_model_fn& f = *fn;
    f.bus = bus;
    f.devfn = devfn;
    f.ext = ext;
    f.set16(pcicfg::vendor_id, vendor);
    f.set16(pcicfg::device_id, device);
    f.set32(pcicfg::class_revision, class_code << 8);
    f.set8(pcicfg::header_type, header_type);
    f.set_wmask(pcicfg::command, 2,
                pcicfg::cmd_io | pcicfg::cmd_memory | pcicfg::cmd_master | pcicfg::cmd_parity |
                    pcicfg::cmd_serr | pcicfg::cmd_intx_disable);
    f.set_w1c(pcicfg::status, 2, 0xf900);
    f.set_wmask(pcicfg::cache_line_size, 1, 0xff);
    f.set_wmask(pcicfg::latency_timer, 1, 0xff);
    f.set_wmask(pcicfg::interrupt_line, 1, 0xff);
    if (header_type == pcicfg::header_type_bridge || header_type == pcicfg::header_type_cardbus) {
        f.set_wmask(pcicfg::primary_bus, 4, 0xffffffff);  // primary, secondary, subordinate, latency
        f.set_wmask(pcicfg::bridge_control, 2, 0x00ff);
    }
    if (header_type == pcicfg::header_type_bridge) {
        f.set_w1c(pcicfg::sec_status, 2, 0xf900);
        f.set_wmask(pcicfg::memory_base, 4, 0xfff0fff0);
    }
    auto key = std::make_pair(bus, devfn);
    if (fns_.count(key)) {
        // A case holds references to its functions: replacing one would leave them dangling.
        std::fprintf(stderr, "pci_model: function %02x:%02x.%d added twice\n", bus, devfn >> 3, devfn & 7);
        std::abort();
    }
    fns_[key] = std::move(fn);
    if (header_type == pcicfg::header_type_bridge) {
        bridge_io(f, true);
        bridge_pref(f, true);
    }
    return f;
}

pci_model_fn& pci_model::add_bridge(u8 bus, u8 devfn, u16 vendor, u16 device, pci_ext_space ext)
{
    return add(bus, devfn, vendor, device, 0x060400, pcicfg::header_type_bridge, ext);
}

pci_model_fn* pci_model::find(u8 bus, u8 devfn)
{
    auto it = fns_.find(std::make_pair(bus, devfn));
    return it == fns_.end() ? nullptr : it->second.get();
}

void pci_model::remove(u8 bus, u8 devfn) { fns_.erase(std::make_pair(bus, devfn)); }

void pci_model::bar(pci_model_fn& fn, int index, pci_bar_type type, u64 size, bool prefetch, u64 addr)
{
    int where = pcicfg::bar0 + 4 * index;
    u64 mask = ~(size - 1);
    switch (type) {
    case pci_bar_type::io:
        fn.set_wmask(where, 4, u32(mask) & pcicfg::bar_io_mask);
        fn.set32(where, (u32(addr) & u32(mask) & pcicfg::bar_io_mask) | pcicfg::bar_space_io);
        return;
    case pci_bar_type::mem32:
    case pci_bar_type::mem1m: {
        u32 kind = type == pci_bar_type::mem1m ? pcicfg::bar_mem_type_1m : pcicfg::bar_mem_type_32;
        fn.set_wmask(where, 4, u32(mask) & pcicfg::bar_mem_mask);
        fn.set32(where, (u32(addr) & u32(mask) & pcicfg::bar_mem_mask) | kind |
                            (prefetch ? pcicfg::bar_mem_prefetch : 0));
        return;
    }
    case pci_bar_type::mem64:
        fn.set_wmask(where, 4, u32(mask) & pcicfg::bar_mem_mask);
        fn.set_wmask(where + 4, 4, u32(mask >> 32));
        fn.set32(where, (u32(addr) & u32(mask) & pcicfg::bar_mem_mask) | pcicfg::bar_mem_type_64 |
                            (prefetch ? pcicfg::bar_mem_prefetch : 0));
        fn.set32(where + 4, u32((addr & mask) >> 32));
        return;
    }
}

void pci_model::rom(pci_model_fn& fn, u32 size, u32 addr)
{
    u8 type = fn.get8(pcicfg::header_type) & pcicfg::header_type_mask;
    int where = type == pcicfg::header_type_bridge ? pcicfg::rom_address1 : pcicfg::rom_address;
    u32 mask = ~(size - 1) & pcicfg::rom_address_mask;
    fn.set_wmask(where, 4, mask | pcicfg::rom_enable);
    fn.set32(where, addr & mask);
}

void pci_model::bridge_io(pci_model_fn& fn, bool present, bool io32)
{
    u8 type = present ? (io32 ? pcicfg::io_range_type_32 : pcicfg::io_range_type_16) : 0;
    fn.set8(pcicfg::io_base, type);
    fn.set8(pcicfg::io_limit, type);
    fn.set_wmask(pcicfg::io_base, 2, present ? 0xf0f0 : 0);
    fn.set32(pcicfg::io_base_upper16, 0);
    fn.set_wmask(pcicfg::io_base_upper16, 4, present && io32 ? 0xffffffff : 0);
}

void pci_model::bridge_pref(pci_model_fn& fn, bool present, bool pref64)
{
    u16 type = present && pref64 ? pcicfg::pref_range_type_64 : 0;
    fn.set16(pcicfg::pref_memory_base, type);
    fn.set16(pcicfg::pref_memory_limit, type);
    fn.set_wmask(pcicfg::pref_memory_base, 4, present ? 0xfff0fff0 : 0);
    fn.set32(pcicfg::pref_base_upper32, 0);
    fn.set32(pcicfg::pref_limit_upper32, 0);
    fn.set_wmask(pcicfg::pref_base_upper32, 4, present && pref64 ? 0xffffffff : 0);
    fn.set_wmask(pcicfg::pref_limit_upper32, 4, present && pref64 ? 0xffffffff : 0);
}

int pci_model::cap(pci_model_fn& fn, int pos, u8 id, int len)
{
    std::memset(fn.cfg + pos, 0, size_t(len));
    fn.set8(pos + pcicfg::cap_list_id, id);
    fn.set8(pos + pcicfg::cap_list_next, 0);
    if (fn.last_cap)
        fn.set8(fn.last_cap + pcicfg::cap_list_next, u8(pos));
    else
        fn.set8(cap_pointer_offset(fn), u8(pos));
    fn.set16(pcicfg::status, fn.get16(pcicfg::status) | pcicfg::status_cap_list);
    fn.last_cap = pos;
    fn.caps[id] = pos;
    return pos;
}

int pci_model::ext_cap(pci_model_fn& fn, int pos, u16 id, u8 ver, int len)
{
    std::memset(fn.cfg + pos, 0, size_t(len));
    fn.set32(pos, u32(id) | u32(ver & 0xf) << 16);
    if (fn.last_ext_cap)
        link_ext_cap(fn, fn.last_ext_cap, pos);
    else if (pos != pcicfg::ext_cap_start)
        fn.set32(pcicfg::ext_cap_start, u32(pos) << 20);  // an empty header leading to the first
    fn.last_ext_cap = pos;
    fn.ext_caps[id] = pos;
    return pos;
}

void pci_model::link_ext_cap(pci_model_fn& fn, int from, int to)
{
    fn.set32(from, (fn.get32(from) & 0x000fffff) | u32(to) << 20);
}

int pci_model::pcie_cap(pci_model_fn& fn, int pos, int type, int version, bool slot, u32 devcap, u32 lnkcap)
{
    cap(fn, pos, pcicfg::cap_id_exp, version >= 2 ? pcicfg::exp_cap_sizeof : 0x24);
    fn.set16(pos + pcicfg::exp_flags, u16((version & 0xf) | (type & 0xf) << 4 | (slot ? pcicfg::exp_flags_slot : 0)));
    fn.set32(pos + pcicfg::exp_devcap, devcap);
    fn.set_wmask(pos + pcicfg::exp_devctl, 2, 0x7fff);  // bit 15 starts a reset: it reads 0
    fn.set_w1c(pos + pcicfg::exp_devsta, 2, 0x000f);
    bool link = type <= pcicfg::exp_type_pcie_bridge && type != 2 && type != 3;
    bool has_slot = slot && (type == pcicfg::exp_type_root_port || type == pcicfg::exp_type_downstream ||
                             type == pcicfg::exp_type_pcie_bridge);
    bool root = type == pcicfg::exp_type_root_port || type == pcicfg::exp_type_rc_ec;
    if (link) {
        fn.set32(pos + pcicfg::exp_lnkcap, lnkcap);
        fn.set_wmask(pos + pcicfg::exp_lnkctl, 2, 0x0fdf);  // bit 5 starts retraining: it reads 0
        fn.set_w1c(pos + pcicfg::exp_lnksta, 2, 0xc000);
    }
    if (has_slot) {
        fn.set_wmask(pos + pcicfg::exp_sltctl, 2, 0x1fff);
        fn.set_w1c(pos + pcicfg::exp_sltsta, 2, 0x011f);
    }
    if (root) {
        fn.set_wmask(pos + pcicfg::exp_rtctl, 2, 0x001f);
        fn.set_w1c(pos + pcicfg::exp_rtsta, 4, 0x00010000);
    }
    if (version >= 2) {
        fn.set_wmask(pos + pcicfg::exp_devctl2, 2, 0xffff);
        if (link)
            fn.set_wmask(pos + pcicfg::exp_lnkctl2, 2, 0xffff);
    }
    return pos;
}

int pci_model::pm_cap(pci_model_fn& fn, int pos, u16 pmc)
{
    cap(fn, pos, pcicfg::cap_id_pm, 8);
    fn.set16(pos + 2, pmc);
    fn.set_wmask(pos + 4, 2, 0x0103);
    fn.set_w1c(pos + 4, 2, 0x8000);
    return pos;
}

namespace {

// The offset a function serves for `where`, or -1 when it answers all-ones (beyond a
// conventional function's 256 bytes).
int effective_offset(const pci_model_fn& fn, int where)
{
    if (where < 256)
        return where;
    switch (fn.ext) {
    case pci_ext_space::full:
        return where;
    case pci_ext_space::none:
        return -1;
    case pci_ext_space::alias:
        return where & 0xff;
    }
    return -1;
}

}  // namespace

int pci_model::read(u8 bus, unsigned devfn, int where, int size, u32* val)
{
    if (where < 0 || where + size > 4096)
        return PCI_STATUS_BAD_REGISTER;
    pci_model_fn* fn = find(bus, u8(devfn));
    if (!fn) {
        *val = width_mask(size);
        return PCI_STATUS_SUCCESS;
    }
    fn->reads++;
    if (fn->status)
        return fn->status;
    int at = effective_offset(*fn, where);
    if (at < 0) {
        *val = width_mask(size);
        return PCI_STATUS_SUCCESS;
    }
    for (auto& hook : fn->read_hooks)
        hook(*fn, at, size);
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= u32(fn->cfg[at + i]) << (8 * i);
    *val = v;
    return PCI_STATUS_SUCCESS;
}

int pci_model::write(u8 bus, unsigned devfn, int where, int size, u32 val)
{
    if (where < 0 || where + size > 4096)
        return PCI_STATUS_BAD_REGISTER;
    pci_model_fn* fn = find(bus, u8(devfn));
    if (!fn)
        return PCI_STATUS_SUCCESS;
    fn->writes++;
    if (fn->status)
        return fn->status;
    int at = effective_offset(*fn, where);
    if (at < 0)
        return PCI_STATUS_SUCCESS;
    u32 old = 0;
    for (int i = 0; i < size; i++) {
        u8 b = u8(val >> (8 * i));
        u8& cur = fn->cfg[at + i];
        old |= u32(cur) << (8 * i);
        u8 wm = fn->wmask[at + i];
        cur = u8((cur & ~wm & ~(fn->w1c[at + i] & b)) | (b & wm));
    }
    for (auto& hook : fn->write_hooks)
        hook(*fn, at, size, old, val & width_mask(size));
    return PCI_STATUS_SUCCESS;
}

void __iomem* pci_model::map(u8 bus, unsigned devfn, int where)
{
    pci_model_fn* fn = find(bus, u8(devfn));
    if (!fn || where < 0 || where >= (fn->ext == pci_ext_space::full ? 4096 : 256))
        return nullptr;
    return fn->cfg + where;
}

pci_model_bus::pci_model_bus(pci_model& m, u8 number, bool mapped)
{
    list_init(&bus.node);
    list_init(&bus.children);
    list_init(&bus.devices);
    list_init(&bus.slots);
    list_init(&bus.resources);
    bus.number = number;
    bus.primary = number;
    bus.busn_res.start = number;
    bus.busn_res.end = 0xff;
    bus.busn_res.flags = IORESOURCE_BUS;
    bus.ops = mapped ? &m.mapped_ops : &m.ops;
}

std::unique_ptr<pci_dev> pci_model_dev(pci_model& m, pci_bus* bus, u8 devfn)
{
    auto dev = std::make_unique<pci_dev>();
    list_init(&dev->bus_link);
    list_init(&dev->saved_caps);
    dev->bus = bus;
    dev->devfn = devfn;
    dev->channel_state = PCI_CHANNEL_NORMAL;
    dev->dma_mask = 0xffffffff;
    pci_model_fn* fn = m.find(bus->number, devfn);
    if (!fn)
        return dev;
    dev->vendor = fn->get16(pcicfg::vendor_id);
    dev->device = fn->get16(pcicfg::device_id);
    dev->class_code = fn->get32(pcicfg::class_revision) >> 8;
    dev->revision = fn->get8(pcicfg::revision_id);
    u8 type = fn->get8(pcicfg::header_type);
    dev->header_type = type & pcicfg::header_type_mask;
    dev->multifunction = type & pcicfg::header_type_mfd;
    dev->pin = fn->get8(pcicfg::interrupt_pin);
    dev->config_size = fn->ext == pci_ext_space::full ? 4096 : 256;
    dev->rom_bar_offset = dev->header_type == pcicfg::header_type_bridge ? pcicfg::rom_address1 : pcicfg::rom_address;
    if (dev->header_type == pcicfg::header_type_normal) {
        dev->subsystem_vendor = fn->get16(pcicfg::subsystem_vendor_id);
        dev->subsystem_device = fn->get16(pcicfg::subsystem_id);
    }
    if (auto it = fn->caps.find(pcicfg::cap_id_exp); it != fn->caps.end()) {
        dev->pcie_cap_pos = u8(it->second);
        dev->pcie_caps_reg = fn->get16(it->second + pcicfg::exp_flags);
    }
    if (auto it = fn->caps.find(pcicfg::cap_id_pm); it != fn->caps.end())
        dev->pm_cap_pos = u8(it->second);
    return dev;
}

}  // namespace varnu::test
