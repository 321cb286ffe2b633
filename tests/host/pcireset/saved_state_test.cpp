// Saving a function's configuration, writing it back after the function lost it, and the
// snapshot blocks drivers hand around.
#include <algorithm>

#include "reset_fixture.h"

namespace varnu::test {
namespace {

// These cases save a modelled function's configuration, wipe it with reset_state() and check what
// a restore writes back and in which order. The usual path is endpoint(), a record from dev_on(),
// save buffers, program() and pci_save_state(), which saved_endpoint() bundles. The config_saved
// flag ties the calls together: a save or a successful snapshot load sets it, a restore uses it
// up, and a refused load clears it. The snapshot cases read the block as raw bytes, a 64-byte
// header followed by capability records and a terminator, so they depend on that layout.
constexpr u8 DEVFN = PCI_DEVFN(2, 0);
constexpr int EXP = 0x40;
constexpr int LTR = 0x100;

struct SavedStateTest : pci_topology {
    // Set-up writes land here too, so a test that looks at a restore clears the list first.
    std::vector<int> written;  // offsets of every write that reached the function, in order

    // With `pcie` false the function has neither capabilities nor extended space, which leaves the
    // plain header to be saved and restored.
    pci_model_fn& endpoint(bool pcie = true)
    {
        pci_model_fn& fn = model.add(0, DEVFN, 0x1234, 0x5678, 0x020000, cfg::header_type_normal,
                                     pcie ? pci_ext_space::full : pci_ext_space::none);
        model.bar(fn, 0, pci_bar_type::mem32, 0x1000);
        model.bar(fn, 1, pci_bar_type::io, 0x20);
        if (pcie) {
            model.pcie_cap(fn, EXP, cfg::exp_type_endpoint, 2);
            int ltr = model.ext_cap(fn, LTR, cfg::ext_cap_id_ltr, 1, 8);
            // Makes the latency dword writable; otherwise the value from program() would not stick
            // and the restore check would prove nothing.
            fn.set_wmask(ltr + cfg::ltr_max_snoop_lat, 4, 0xffffffff);
        }
        // What the function holds after a reset.
        fn.snapshot();
        fn.on_write([this](pci_model_fn&, int where, int, u32, u32) { written.push_back(where); });
        return fn;
    }

    // Programs what a driver would have set up.
    static void program(pci_dev* dev)
    {
        pci_write_config_dword(dev, cfg::bar0, 0xe0001000);
        // I/O address 0x1000 with bit 0 set, the bit that marks an I/O BAR and reads back as 1.
        pci_write_config_dword(dev, cfg::bar0 + 4, 0x1001);
        pci_write_config_byte(dev, cfg::cache_line_size, 0x08);
        pcie_capability_write_word(dev, cfg::exp_devctl, 0x2830);
        pcie_capability_write_word(dev, cfg::exp_lnkctl, 0x0040);
        pcie_capability_write_word(dev, cfg::exp_devctl2, 0x0400);
        pci_write_config_dword(dev, LTR + cfg::ltr_max_snoop_lat, 0x10031003);
        // Decoding and mastering go on last, when both BARs already hold their addresses.
        pci_write_config_word(dev, cfg::command, cfg::cmd_memory | cfg::cmd_io | cfg::cmd_master);
    }

    // The function as a driver set it up, saved.
    pci_dev* saved_endpoint(bool pcie = true)
    {
        endpoint(pcie);
        pci_dev* dev = dev_on(&root.bus, DEVFN);
        // Must come before the save, which fails with -ENOMEM if the PCI Express capability has no
        // buffer.
        pci_cap_save_buffers_alloc(dev);
        program(dev);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
        // has to return the record.
        EXPECT_EQ(pci_save_state(dev), 0);
        return dev;
    }

    pci_model_fn& fn() { return *model.find(0, DEVFN); }

    // Position in `written` of the first write that starts at this offset, or -1 if there was
    // none. With writes at 0x10, 0x14 and 0x04, asking for 0x04 gives 2.
    int first_write(int where) const
    {
        auto it = std::find(written.begin(), written.end(), where);
        return it == written.end() ? -1 : int(it - written.begin());
    }
};

TEST_F(SavedStateTest, RestoreBringsBackHeaderAndCapabilityRegistersAfterAReset)
{
    pci_dev* dev = saved_endpoint();
    pci_model_fn& fn = this->fn();
    EXPECT_TRUE(dev->config_saved);
    fn.reset_state();
    // Drops the offsets written by program(); with those left in, the order checks would look at
    // the set-up instead of the restore.
    written.clear();

    pci_restore_state(dev);
    EXPECT_FALSE(dev->config_saved);
    EXPECT_EQ(fn.get32(cfg::bar0), 0xe0001000u);
    EXPECT_EQ(fn.get32(cfg::bar0 + 4), 0x1001u);
    EXPECT_EQ(fn.get8(cfg::cache_line_size), 0x08);
    EXPECT_EQ(fn.get16(cfg::command), cfg::cmd_memory | cfg::cmd_io | cfg::cmd_master);
    EXPECT_EQ(fn.get16(EXP + cfg::exp_devctl), 0x2830);
    EXPECT_EQ(fn.get16(EXP + cfg::exp_lnkctl), 0x0040);
    EXPECT_EQ(fn.get16(EXP + cfg::exp_devctl2), 0x0400);
    EXPECT_EQ(fn.get32(LTR + cfg::ltr_max_snoop_lat), 0x10031003u);

    // The latencies before LTR can be enabled (Device Control 2), the BARs before decoding
    // is switched on (Command).
    const std::pair<int, int> before[] = {
        {LTR + cfg::ltr_max_snoop_lat, EXP + cfg::exp_devctl2},
        {cfg::bar0, cfg::command},
        {cfg::bar0 + 4, cfg::command},
        {EXP + cfg::exp_devctl, cfg::command},
    };
    // The two assertions come first because a missing write gives -1, which would pass the
    // comparison as the earliest of all.
    for (auto [earlier, later] : before) {
        ASSERT_GE(first_write(earlier), 0) << std::hex << earlier;
        ASSERT_GE(first_write(later), 0) << std::hex << later;
        EXPECT_LT(first_write(earlier), first_write(later)) << std::hex << earlier << " before " << later;
    }
}

TEST_F(SavedStateTest, ASecondRestoreWritesNothing)
{
    pci_dev* dev = saved_endpoint();
    pci_model_fn& fn = this->fn();
    fn.reset_state();
    pci_restore_state(dev);
    // The first restore cleared config_saved, so the second has nothing to work from and the count
    // must stay the same.
    int writes = fn.writes;
    pci_restore_state(dev);
    EXPECT_EQ(fn.writes, writes);
}

TEST_F(SavedStateTest, UnchangedHeaderDwordsAreNotRewritten)
{
    pci_dev* dev = saved_endpoint(false);
    // The function still holds what was saved. The restore compares before it writes, so the list
    // has to stay empty.
    written.clear();
    pci_restore_state(dev);
    EXPECT_TRUE(written.empty());
}

TEST_F(SavedStateTest, ABarThatDoesNotTakeItsValueIsWrittenElevenTimes)
{
    pci_model_fn& fn = endpoint(false);
    // No save buffers are made here: without capabilities the header is all there is to save, and
    // the save still returns 0.
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    program(dev);
    ASSERT_EQ(pci_save_state(dev), 0);
    fn.reset_state();
    // The saved value is 0xe0001000 but the register keeps reading 0, so every comparison fails
    // until the retries run out.
    fn.set_wmask(cfg::bar0, 4, 0);  // stuck at 0 from now on
    written.clear();
    pci_restore_state(dev);
    // The first write plus ten retries. The limit keeps a dead register from holding the restore
    // up forever.
    EXPECT_EQ(std::count(written.begin(), written.end(), cfg::bar0), 11);
    // The retries do not hold up the rest: BAR 1 and Command are restored after it.
    EXPECT_EQ(fn.get32(cfg::bar0 + 4), 0x1001u);
    EXPECT_EQ(fn.get16(cfg::command), cfg::cmd_memory | cfg::cmd_io | cfg::cmd_master);
}

TEST_F(SavedStateTest, ABridgeGetsItsBusNumbersAndWindowsWrittenEvenWhenUnchanged)
{
    pci_model_fn& fn = model.add_bridge(0, DEVFN);
    // This function does not come from endpoint(), so it needs its own hook to fill the list.
    fn.on_write([this](pci_model_fn&, int where, int, u32, u32) { written.push_back(where); });
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    ASSERT_EQ(pci_save_state(dev), 0);
    pci_restore_state(dev);
    // Sorted because the case checks which registers are written, not in what order.
    std::sort(written.begin(), written.end());
    // The list is not cleared after the save, so this also shows that saving writes nothing. A
    // repeated write to one of the three offsets would fail the comparison too.
    EXPECT_EQ(written, (std::vector<int>{cfg::pref_memory_base, cfg::pref_base_upper32, cfg::pref_limit_upper32}));
}

TEST_F(SavedStateTest, AMissingBufferFailsTheSaveOrIsOnlyReported)
{
    struct Case {
        u8 missing_cap;
        bool extended;
        int result;
        const char* message;
    };
    // Losing the PCI Express or PCI-X buffer fails the whole save, while losing the LTR buffer
    // produces a message and the save still returns 0.
    const Case cases[] = {
        {cfg::cap_id_exp, false, -ENOMEM, "buffer not found in pci_save_pcie_state"},
        {cfg::cap_id_pcix, false, -ENOMEM, "buffer not found in pci_save_pcix_state"},
        {u8(cfg::ext_cap_id_ltr), true, 0, "no suspend buffer for LTR; ASPM issues possible after resume"},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b(m, 0);
        pci_model_fn& fn = m.add(0, DEVFN, 1, 2, 0x020000, cfg::header_type_normal, pci_ext_space::full);
        m.pcie_cap(fn, EXP, cfg::exp_type_endpoint);
        m.cap(fn, 0x80, cfg::cap_id_pcix, 8);
        m.ext_cap(fn, LTR, cfg::ext_cap_id_ltr);
        auto dev = pci_model_dev(m, &b.bus, DEVFN);
        pci_cap_save_buffers_alloc(dev.get());
        // Standard and extended capability ids are looked up separately, so the row has to say
        // which kind its id belongs to.
        pci_saved_cap_record* rec = c.extended ? pci_saved_ext_cap_find(dev.get(), c.missing_cap)
                                               : pci_saved_cap_find(dev.get(), c.missing_cap);
        ASSERT_NE(rec, nullptr);
        // Unlinked before it is freed, or the save and the final cleanup would walk into freed
        // memory.
        list_unlink(&rec->link);
        kfree(rec);
        log.clear();
        EXPECT_EQ(pci_save_state(dev.get()), c.result) << c.message;
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // This record is not in the fixture's list, so the destructor will not free its buffers.
        pci_cap_save_buffers_free(dev.get());
    }
}

TEST_F(SavedStateTest, BuffersAreMadeOnlyForCapabilitiesTheFunctionHas)
{
    endpoint();
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    pci_cap_save_buffers_alloc(dev);
    pci_saved_cap_record* exp = pci_saved_cap_find(dev, cfg::cap_id_exp);
    pci_saved_cap_record* ltr = pci_saved_ext_cap_find(dev, cfg::ext_cap_id_ltr);
    ASSERT_NE(exp, nullptr);
    ASSERT_NE(ltr, nullptr);
    EXPECT_EQ(exp->size, 14u);
    // Four bytes are the one dword at ltr_max_snoop_lat that program() sets up.
    EXPECT_EQ(ltr->size, 4u);
    EXPECT_EQ(pci_saved_cap_find(dev, cfg::cap_id_pcix), nullptr);
    // The LTR id as a standard capability is another record.
    EXPECT_EQ(pci_saved_cap_find(dev, cfg::ext_cap_id_ltr), nullptr);
}

TEST_F(SavedStateTest, ResizableBarSizesComeBackFromTheResources)
{
    pci_model_fn& fn = model.add(0, DEVFN, 1, 2, 0x030000, cfg::header_type_normal, pci_ext_space::full);
    // The capability takes 0x14 bytes: a 4-byte header and two entries of 8 bytes, which is why
    // the second entry's registers are found at +8.
    int rebar = model.ext_cap(fn, 0x100, cfg::ext_cap_id_rebar, 1, 0x14);
    // Entry 0 for BAR 0, entry 1 for BAR 2; both sizes reset to 1 MB (code 0).
    fn.set32(rebar + cfg::rebar_ctrl, 2 << 5 | 0);
    fn.set32(rebar + 8 + cfg::rebar_ctrl, 2);
    // Just the size field accepts writes, so the BAR index and the entry count cannot be disturbed
    // by the restore.
    fn.set_wmask(rebar + cfg::rebar_ctrl, 4, cfg::rebar_ctrl_bar_size);
    fn.set_wmask(rebar + 8 + cfg::rebar_ctrl, 4, cfg::rebar_ctrl_bar_size);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    dev->resource[0].start = 0x80000000;
    // The end is inclusive: 0x8fffffff - 0x80000000 + 1 = 0x10000000, which is 1 MB shifted left
    // by 8.
    dev->resource[0].end = 0x8fffffff;  // 256 MB: code 8
    dev->resource[0].flags = IORESOURCE_MEM;
    // BAR 2 was never sized: its size code is left as the function has it.
    ASSERT_EQ(pci_save_state(dev), 0);
    pci_restore_state(dev);
    // The size code comes from the resource and not from the saved register, which held 0: 2 << 5
    // is 0x40, 8 << 8 is 0x800, together 0x840.
    EXPECT_EQ(fn.get32(rebar + cfg::rebar_ctrl), 2u << 5 | 8u << 8);
    EXPECT_EQ(fn.get32(rebar + 8 + cfg::rebar_ctrl), 2u);
}

// ---- snapshots ----

TEST_F(SavedStateTest, ASnapshotWithoutCapabilityBuffersIsTheHeaderAndTheTerminator)
{
    endpoint(false);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    EXPECT_EQ(pci_store_saved_state(dev), nullptr);  // nothing saved yet
    program(dev);
    ASSERT_EQ(pci_save_state(dev), 0);
    pci_state_snapshot* state = pci_store_saved_state(dev);
    ASSERT_NE(state, nullptr);
    // 64 bytes of header and 8 of terminator. The allocator may round the block up, so the check
    // is a lower bound.
    EXPECT_EQ(ksize(state) >= 72, true);
    const u8* bytes = reinterpret_cast<const u8*>(state);
    EXPECT_EQ(memcmp(bytes, dev->saved_config, 64), 0);
    EXPECT_TRUE(std::all_of(bytes + 64, bytes + 72, [](u8 b) { return b == 0; }));
    // Takes the address of the pointer, so that it can free the block and leave null behind for
    // the caller.
    EXPECT_EQ(pci_load_and_free_saved_state(dev, &state), 0);
    EXPECT_EQ(state, nullptr);
    EXPECT_TRUE(dev->config_saved);
}

TEST_F(SavedStateTest, ALoadedSnapshotIsWhatTheNextRestoreWrites)
{
    pci_dev* dev = saved_endpoint();
    pci_model_fn& fn = this->fn();
    pci_state_snapshot* state = pci_store_saved_state(dev);
    ASSERT_NE(state, nullptr);
    // Skips the 64-byte header. A record starts with a 16-bit little-endian id, then a byte that
    // is 1 for an extended capability, so the sum below has bit 16 set for LTR.
    const u8* rec = reinterpret_cast<const u8*>(state) + 64;
    // Records in list order (newest first): LTR, then PCI Express, then the terminator.
    EXPECT_EQ(rec[0] | rec[1] << 8 | rec[2] << 16, cfg::ext_cap_id_ltr | 1 << 16);

    // The driver changes its mind, saves again, then puts the first state back.
    pcie_capability_write_word(dev, cfg::exp_devctl, 0x0000);
    pci_write_config_dword(dev, cfg::bar0, 0xe0008000);
    // Overwrites the saved header and the capability buffers, so the first values survive in the
    // snapshot alone.
    ASSERT_EQ(pci_save_state(dev), 0);
    ASSERT_EQ(pci_load_and_free_saved_state(dev, &state), 0);
    // Wiped after the load, so the values checked below must have been written by the restore.
    fn.reset_state();
    pci_restore_state(dev);
    EXPECT_EQ(fn.get32(cfg::bar0), 0xe0001000u);
    EXPECT_EQ(fn.get16(EXP + cfg::exp_devctl), 0x2830);
}

TEST_F(SavedStateTest, ASnapshotThatDoesNotMatchTheFunctionIsRefused)
{
    pci_dev* dev = saved_endpoint();
    pci_state_snapshot* state = pci_store_saved_state(dev);
    ASSERT_NE(state, nullptr);

    // Another function without the LTR buffer, and one whose PCI Express record is larger.
    model.add(0, DEVFN + 1, 1, 2, 0x020000, cfg::header_type_normal, pci_ext_space::full);
    model.pcie_cap(*model.find(0, DEVFN + 1), EXP, cfg::exp_type_endpoint);
    pci_dev* other = dev_on(&root.bus, DEVFN + 1);
    pci_cap_save_buffers_alloc(other);
    // Set by hand so that the refused load can be seen to clear it; a later restore then does not
    // write half-loaded state.
    other->config_saved = true;
    EXPECT_EQ(pci_load_saved_state(other, state), -EINVAL);
    EXPECT_FALSE(other->config_saved);

    pci_saved_cap_record* exp = pci_saved_cap_find(dev, cfg::cap_id_exp);
    ASSERT_NE(exp, nullptr);
    // The snapshot's record was made with 14 bytes. A buffer of another size is refused, which
    // keeps the copy from running past it.
    exp->size = 12;
    EXPECT_EQ(pci_load_saved_state(dev, state), -EINVAL);
    EXPECT_FALSE(dev->config_saved);
    exp->size = 14;
    // The same block loads once the size matches again, so the refusals above did not alter it.
    EXPECT_EQ(pci_load_saved_state(dev, state), 0);
    EXPECT_TRUE(dev->config_saved);
    // A plain load leaves the block with the caller, unlike pci_load_and_free_saved_state().
    kfree(state);
}

TEST_F(SavedStateTest, LoadingNoSnapshotForgetsTheSavedState)
{
    endpoint(false);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    ASSERT_EQ(pci_save_state(dev), 0);
    // A null snapshot is valid input: the call returns 0 and clears the flag, so a restore after
    // it would write nothing.
    EXPECT_EQ(pci_load_saved_state(dev, nullptr), 0);
    EXPECT_FALSE(dev->config_saved);
}

}  // namespace
}  // namespace varnu::test
