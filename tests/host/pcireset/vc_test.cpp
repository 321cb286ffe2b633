// Virtual Channel state: the buffer each capability needs, and restoring arbitration and
// resource controls without disturbing a VC the port still has enabled.
#include "reset_fixture.h"

namespace varnu::test {
namespace {

constexpr u8 PORT = PCI_DEVFN(1, 0);
constexpr int EXP = 0x40;
constexpr int VC = 0x100;

struct VcTest : pci_topology {
    // A root port with a VC capability: `evcc` extended VCs, `lpevcc` low-priority ones,
    // port arbitration entries of `entry_bits` (1, 2, 4 or 8) bits.
    pci_model_fn& port(int evcc, int lpevcc = 0, int entry_bits = 1)
    {
        pci_model_fn& fn = model.add(0, PORT, 0x8086, 0x1234, 0x060400, cfg::header_type_bridge, pci_ext_space::full);
        model.pcie_cap(fn, EXP, cfg::exp_type_root_port);
        model.ext_cap(fn, VC, cfg::ext_cap_id_vc, 1, 0x100);
        int code = entry_bits == 8 ? 3 : entry_bits == 4 ? 2 : entry_bits == 2 ? 1 : 0;
        fn.set32(VC + cfg::vc_port_cap1, u32(evcc | lpevcc << 4 | code << 10));
        fn.set_wmask(VC + cfg::vc_port_ctrl, 2, 0x000e);
        for (int i = 0; i <= evcc; i++)
            fn.set_wmask(VC + cfg::vc_res_ctrl + 12 * i, 4, 0x870e00ff);  // enable, id, arbitration select, TC map
        return fn;
    }

    pci_dev* port_dev()
    {
        pci_dev* dev = dev_on(&root.bus, PORT);
        pci_cap_save_buffers_alloc(dev);
        return dev;
    }
};

TEST_F(VcTest, BufferSizesFollowTheVcsAndTheirTables)
{
    struct Case {
        const char* name;
        int evcc, lpevcc, entry_bits;
        u32 cap2;       // Port VC Capability 2
        u32 res_cap0;   // VC0's resource capability
        int length;
    };
    const Case cases[] = {
        // Port VC Control and VC0's resource control.
        {"one VC, no tables", 0, 0, 1, 0, 0, 8},
        {"two VCs", 1, 0, 1, 0, 0, 12},
        // A VC arbitration table of (1 + 1) x 32 phases x 4 bits.
        {"low-priority VC with a 32-phase table", 1, 1, 1, 0x04000000 | cfg::vc_cap2_32_phase, 0, 12 + 32},
        // Low-priority VCs but no table offset: no table.
        {"low-priority VC without a table", 1, 1, 1, cfg::vc_cap2_32_phase, 0, 12},
        // VC0's port arbitration table: 4-bit entries x 64 phases.
        {"port arbitration table", 0, 0, 4, 0, 0x08000000 | cfg::vc_res_cap_64_phase, 8 + 32},
        {"256 phases of 8 bits", 0, 0, 8, 0, 0x08000000 | cfg::vc_res_cap_256_phase, 8 + 256},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b(m, 0);
        pci_model_fn& fn = m.add(0, PORT, 1, 2, 0x060400, cfg::header_type_bridge, pci_ext_space::full);
        m.ext_cap(fn, VC, cfg::ext_cap_id_vc, 1, 0x100);
        int code = c.entry_bits == 8 ? 3 : c.entry_bits == 4 ? 2 : 0;
        fn.set32(VC + cfg::vc_port_cap1, u32(c.evcc | c.lpevcc << 4 | code << 10));
        fn.set32(VC + cfg::vc_port_cap2, c.cap2);
        fn.set32(VC + cfg::vc_res_cap, c.res_cap0);
        auto dev = pci_model_dev(m, &b.bus, PORT);
        EXPECT_EQ(pci_vc_transfer(dev.get(), VC, nullptr, false), c.length) << c.name;
    }
}

TEST_F(VcTest, BuffersAreMadeAtSetUpAndABufferOfAnotherSizeIsRefused)
{
    port(1);
    pci_dev* dev = port_dev();
    pci_saved_cap_record* buf = pci_saved_ext_cap_find(dev, cfg::ext_cap_id_vc);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->size, 12u);
    EXPECT_EQ(pci_saved_ext_cap_find(dev, cfg::ext_cap_id_mfvc), nullptr);

    buf->size = 8;
    EXPECT_EQ(pci_save_state(dev), -ENOMEM);
    EXPECT_TRUE(log.has("VC save buffer size does not match @0x100"));
    EXPECT_TRUE(log.has("VC save unsuccessful pci_save_vc_state"));
    buf->size = 12;
}

TEST_F(VcTest, AVcThatIsStillEnabledKeepsItsEnableBitAndGetsTheOtherBitsBack)
{
    pci_model_fn& fn = port(0);
    const int ctrl0 = VC + cfg::vc_res_ctrl;
    fn.set32(ctrl0, cfg::vc_res_ctrl_enable | 0xff);
    pci_dev* dev = port_dev();
    ASSERT_EQ(pci_save_state(dev), 0);

    // The reset left VC0 enabled with only TC0 mapped.
    fn.set32(ctrl0, cfg::vc_res_ctrl_enable | 0x01);
    bool enable_dropped = false;
    fn.on_write([&](pci_model_fn& f, int where, int, u32, u32) {
        if (where == ctrl0 && !(f.get32(ctrl0) & cfg::vc_res_ctrl_enable))
            enable_dropped = true;
    });
    pci_restore_state(dev);
    EXPECT_EQ(fn.get32(ctrl0), cfg::vc_res_ctrl_enable | 0xff);
    EXPECT_FALSE(enable_dropped);
}

TEST_F(VcTest, AVcThatWasEnabledIsEnabledAgainWithItsPartnerAbove)
{
    // A root port, and a downstream port behind it whose VC1 (id 1) was enabled.
    pci_model_fn& up = port(1);
    const int up_ctrl1 = VC + cfg::vc_res_ctrl + 12;
    up.set32(up_ctrl1, 1u << 24 | cfg::vc_res_ctrl_enable);
    pci_dev* rp = port_dev();
    pci_bus* bus1 = bus_behind(rp, 1);

    pci_model_fn& down = model.add(1, 0, 0x8086, 0x5678, 0x060400, cfg::header_type_bridge, pci_ext_space::full);
    model.pcie_cap(down, EXP, cfg::exp_type_downstream);
    model.ext_cap(down, VC, cfg::ext_cap_id_vc, 1, 0x100);
    down.set32(VC + cfg::vc_port_cap1, 1);
    const int ctrl1 = VC + cfg::vc_res_ctrl + 12;
    down.set_wmask(ctrl1, 4, 0x870e00ff);
    down.set32(ctrl1, 1u << 24 | cfg::vc_res_ctrl_enable | 0x02);
    // Negotiation never finishes on this port.
    down.set16(VC + cfg::vc_res_status + 12, cfg::vc_res_status_negotiating);
    pci_dev* dp = dev_on(bus1, 0);
    pci_cap_save_buffers_alloc(dp);
    ASSERT_EQ(pci_save_state(dp), 0);

    down.set32(ctrl1, 1u << 24);  // the reset disabled VC1
    std::vector<u32> partner;
    up.on_write([&](pci_model_fn& f, int where, int, u32, u32) {
        if (where == up_ctrl1)
            partner.push_back(f.get32(up_ctrl1) & cfg::vc_res_ctrl_enable);
    });
    pci_restore_state(dp);
    EXPECT_EQ(down.get32(ctrl1), 1u << 24 | cfg::vc_res_ctrl_enable | 0x02);
    // The partner is switched off and on again so the link renegotiates the VC.
    EXPECT_EQ(partner, (std::vector<u32>{0, cfg::vc_res_ctrl_enable}));
    EXPECT_TRUE(log.has("VC1 negotiation stuck pending"));
}

TEST_F(VcTest, ArbitrationTablesAreWrittenBackAndLoaded)
{
    pci_model_fn& fn = port(1, 1);
    fn.set32(VC + cfg::vc_port_cap2, 0x04000000 | cfg::vc_cap2_32_phase);  // table at VC + 0x40
    const int table = VC + 0x40;
    fn.set_wmask(table, 4, 0xffffffff);
    fn.set32(table, 0x12345678);
    fn.set32(VC + cfg::vc_res_ctrl, 1u << 17 | 0xff);  // VC0 uses an arbitration table
    int port_loads = 0, vc_loads = 0;
    fn.on_write([&](pci_model_fn& f, int where, int size, u32, u32 val) {
        if (where == VC + cfg::vc_port_ctrl && size == 2 && (val & cfg::vc_port_ctrl_load_table))
            port_loads++;
        if (where == VC + cfg::vc_res_ctrl && (val & cfg::vc_res_ctrl_load_table))
            vc_loads++;
        (void)f;
    });
    // The VC arbitration table never reports itself loaded.
    fn.set16(VC + cfg::vc_port_status, cfg::vc_port_status_table);
    pci_dev* dev = port_dev();
    ASSERT_EQ(pci_save_state(dev), 0);
    fn.set32(table, 0);
    pci_restore_state(dev);
    EXPECT_EQ(fn.get32(table), 0x12345678u);
    EXPECT_EQ(port_loads, 1);
    EXPECT_EQ(vc_loads, 1);
    EXPECT_TRUE(log.has("VC arbitration table failed to load"));
    EXPECT_FALSE(log.has("port arbitration table failed to load"));
}

}  // namespace
}  // namespace varnu::test
