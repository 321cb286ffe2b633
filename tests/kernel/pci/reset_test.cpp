// Saved state, snapshots, Virtual Channel buffers and the link knobs on the e500 itself:
// the configuration space is little-endian whatever the processor, and the saved records are
// kept in the processor's order, so byte order shows here and not in the host tests. The
// function is a small configuration space of the case's own behind a bus's operations.
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {
namespace {

namespace cfg = pcicfg;

constexpr int EXP = 0x40;
constexpr int LTR = 0x100;
constexpr int VC = 0x120;

// One function at devfn 0 of bus 0: 4096 bytes, every bit writable, stored little-endian.
u8 space[4096];

int space_read(pci_bus*, unsigned int devfn, int where, int size, u32* val)
{
    if (devfn || where + size > int(sizeof(space))) {
        *val = ~0u;
        return PCI_STATUS_SUCCESS;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= u32(space[where + i]) << (8 * i);
    *val = v;
    return PCI_STATUS_SUCCESS;
}

int space_write(pci_bus*, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn || where + size > int(sizeof(space)))
        return PCI_STATUS_SUCCESS;
    for (int i = 0; i < size; i++)
        space[where + i] = u8(val >> (8 * i));
    return PCI_STATUS_SUCCESS;
}

pci_config_ops space_ops = {.read = space_read, .write = space_write};

void put16(int where, u16 v)
{
    space[where] = u8(v);
    space[where + 1] = u8(v >> 8);
}

void put32(int where, u32 v)
{
    put16(where, u16(v));
    put16(where + 2, u16(v >> 16));
}

u32 get32(int where) { return space[where] | space[where + 1] << 8 | space[where + 2] << 16 | u32(space[where + 3]) << 24; }

// A PCI Express endpoint with LTR and a one-VC Virtual Channel capability.
struct endpoint {
    pci_bus bus{};
    pci_dev dev{};

    endpoint()
    {
        memset(space, 0, sizeof(space));
        put32(cfg::vendor_id, 0x10f58086);
        put16(cfg::status, cfg::status_cap_list);
        space[cfg::capability_list] = EXP;
        space[EXP] = cfg::cap_id_exp;
        put16(EXP + cfg::exp_flags, 2 | cfg::exp_type_endpoint << 4);
        put32(LTR, cfg::ext_cap_id_ltr | 1 << 16 | u32(VC) << 20);
        put32(VC, cfg::ext_cap_id_vc | 1 << 16);
        list_init(&bus.devices);
        bus.ops = &space_ops;
        list_init(&dev.saved_caps);
        list_init(&dev.bus_link);
        dev.bus = &bus;
        dev.vendor = 0x8086;
        dev.device = 0x10f5;
        dev.config_size = 4096;
        dev.pcie_cap_pos = EXP;
        dev.pcie_caps_reg = u16(2 | cfg::exp_type_endpoint << 4);
        dev.pcie_mps_supported = 2;
        dev.power_state = PCI_D0;
        pci_cap_save_buffers_alloc(&dev);
    }

    ~endpoint() { pci_cap_save_buffers_free(&dev); }
};

void snapshot_round_trip()
{
    endpoint e;
    KTEST_EXPECT(pci_saved_cap_find(&e.dev, cfg::cap_id_exp) != nullptr);
    KTEST_EXPECT(pci_saved_ext_cap_find(&e.dev, cfg::ext_cap_id_ltr) != nullptr);
    KTEST_EXPECT(pci_saved_ext_cap_find(&e.dev, cfg::ext_cap_id_vc) != nullptr);
    put32(cfg::bar0, 0xe0001000);
    put16(EXP + cfg::exp_devctl, 0x2830);
    put32(LTR + cfg::ltr_max_snoop_lat, 0x10031002);
    put32(VC + cfg::vc_res_ctrl, 0x800000ff);
    put16(cfg::command, cfg::cmd_memory | cfg::cmd_master);
    KTEST_EXPECT(pci_save_state(&e.dev) == 0);
    pci_state_snapshot* state = pci_store_saved_state(&e.dev);
    KTEST_EXPECT(state != nullptr);
    if (!state)
        return;
    // The first record (the newest buffer: VC) starts with its id, in the processor's order.
    u16 first_id;
    memcpy(&first_id, reinterpret_cast<u8*>(state) + 64, sizeof(first_id));
    KTEST_EXPECT(first_id == cfg::ext_cap_id_vc);

    // Another state is saved, then the snapshot is put back and written out.
    put32(cfg::bar0, 0);
    put16(EXP + cfg::exp_devctl, 0);
    KTEST_EXPECT(pci_save_state(&e.dev) == 0);
    KTEST_EXPECT(pci_load_and_free_saved_state(&e.dev, &state) == 0);
    KTEST_EXPECT(state == nullptr);
    put32(LTR + cfg::ltr_max_snoop_lat, 0);
    put32(VC + cfg::vc_res_ctrl, 0x80000001);
    put16(cfg::command, 0);
    pci_restore_state(&e.dev);
    KTEST_EXPECT(get32(cfg::bar0) == 0xe0001000);
    KTEST_EXPECT((get32(EXP + cfg::exp_devctl) & 0xffff) == 0x2830);
    KTEST_EXPECT(get32(LTR + cfg::ltr_max_snoop_lat) == 0x10031002);
    KTEST_EXPECT(get32(VC + cfg::vc_res_ctrl) == 0x800000ff);
    KTEST_EXPECT((get32(cfg::command) & 0xffff) == (cfg::cmd_memory | cfg::cmd_master));
    KTEST_EXPECT(!e.dev.config_saved);
}

void knobs_and_specifiers()
{
    endpoint e;
    put16(EXP + cfg::exp_devctl, 1 << 5);  // 256-byte payload
    KTEST_EXPECT(pcie_set_readrq(&e.dev, 3000) == -EINVAL);
    KTEST_EXPECT(pcie_set_readrq(&e.dev, 4096) == 0);
    KTEST_EXPECT(pcie_get_readrq(&e.dev) == 4096);
    KTEST_EXPECT(pcie_get_mps(&e.dev) == 256);
    KTEST_EXPECT(pcie_set_mps(&e.dev, 1024) == -EINVAL);
    put16(EXP + cfg::exp_lnksta, 0x0012);
    pci_dev* limiting = nullptr;
    KTEST_EXPECT(pcie_bandwidth_available(&e.dev, &limiting, nullptr, nullptr) == 4000);
    KTEST_EXPECT(limiting == &e.dev);
    const char* end = nullptr;
    KTEST_EXPECT(pci_dev_spec_match(&e.dev, "pci:8086:10f5;x", &end) == 1);
    KTEST_EXPECT(end && *end == ';');
    KTEST_EXPECT(pci_dev_spec_match(&e.dev, "0000:00:00.0", &end) == 1);
    KTEST_EXPECT(pci_dev_spec_match(&e.dev, "00:01.0", &end) == 0);
    KTEST_EXPECT(pci_dev_spec_match(&e.dev, "00:00.0!", &end) == -EINVAL);
}

}  // namespace

extern const test_case pci_reset_cases[] = {
    {"pci snapshot round trip", snapshot_round_trip},
    {"pci link knobs and specifiers", knobs_and_specifiers},
};
extern const unsigned pci_reset_case_count = ARRAY_SIZE(pci_reset_cases);

}  // namespace varnu::ktest
