// Single-resource operations: address translation through the host bridge's windows,
// allocation in a bus's windows, claims, assignment, BAR and bridge-window programming and
// decoding, over the configuration-space model.
#include <gtest/gtest.h>

#include <host_console.h>

#include <new>
#include <vector>

#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "pci_model.h"

namespace varnu {
namespace {

using test::pci_bar_type;
using test::pci_ext_space;
using test::pci_model;
using test::pci_model_bus;
using test::pci_model_dev;
using test::pci_model_fn;

// The memory window that the CPU sees at 0xc0000000 sits at 0x40000000 on the bus, so BAR and
// bridge registers below hold 0x4... values where the resources hold 0xc... ones.
constexpr resource_size_t MEM_OFFSET = 0x80000000;  // CPU address minus bus address

// `end` is inclusive, so 0xc0000000 to 0xcfffffff is 0x10000000 bytes. The record starts zeroed
// and so has no parent or child: assigning a fresh window over a resource also drops whatever
// flags it had, IORESOURCE_UNSET included.
resource window(resource_size_t start, resource_size_t end, unsigned long flags, const char* name)
{
    resource r{};
    r.start = start;
    r.end = end;
    r.flags = flags;
    r.name = name;
    return r;
}

// The range 0 to size - 1 carries nothing but the length: 0x4000 gives 0 to 0x3fff.
// IORESOURCE_UNSET marks that start as not being an address, and IORESOURCE_SIZEALIGN makes the
// size the alignment that assignment must honour.
resource bar_res(resource_size_t size, unsigned long flags)
{
    return window(0, size - 1, flags | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET, "bar");
}

// A host bridge with an I/O window (offset 0) and a memory window seen by the bus 0x80000000
// lower, its root bus 0, and a bridge on it to bus 1 with windows of its own.
struct ResourceTest : ::testing::Test {
    // Declared before `root` because members are initialised in declaration order and `root` is
    // built over the model.
    pci_model model;
    pci_host_bridge* host = nullptr;
    pci_model_bus root{model, 0};
    resource io_win = window(0x0000, 0xffff, IORESOURCE_IO, "PCI IO");
    resource mem_win = window(0xc0000000, 0xcfffffff, IORESOURCE_MEM, "PCI mem");
    host::console_capture log;

    void SetUp() override
    {
        // The storage comes from an aligned operator new and the object is constructed in place,
        // so TearDown has to call the destructor itself and free with the same 64-byte alignment.
        // A plain delete would not match this allocation.
        host = new (::operator new(sizeof(pci_host_bridge), std::align_val_t(64))) pci_host_bridge{};
        // The list heads must be initialised before the first pci_add_resource call links an entry
        // into them.
        list_init(&host->windows);
        list_init(&host->dma_ranges);
        pci_add_resource(&host->windows, &io_win);
        pci_add_resource_offset(&host->windows, &mem_win, MEM_OFFSET);
        // This link is how the code under test gets from the root bus to the host bridge's windows
        // and their offsets. The same two resource objects then go into the bus's slots: the
        // host's list serves address translation, the slots serve allocation and claims.
        root.bus.bridge = &host->dev;
        root.bus.resource[0] = &io_win;
        root.bus.resource[1] = &mem_win;
    }

    void TearDown() override
    {
        // The list head lives inside the host bridge, so its entries have to go before the bridge
        // is destroyed. The windows themselves are fixture members and outlive the list.
        pci_free_resource_list(&host->windows);
        host->~pci_host_bridge();
        ::operator delete(host, std::align_val_t(64));
    }

    // Builds both sides of a device: the function in the model with a sized BAR 0, and the kernel
    // record with a matching unassigned resource. The two are separate, so a test that edits
    // `resource[0]` changes no register until the code under test writes it.
    std::unique_ptr<pci_dev> endpoint(pci_bus* bus, u8 devfn, pci_bar_type type, u64 size, bool prefetch = false)
    {
        pci_model_fn& f = model.add(bus->number, devfn, 0x1af4, 0x1000, 0x020000);
        model.bar(f, 0, type, size, prefetch);
        // The record is filled from configuration space, so the function has to be in the model
        // first.
        auto d = pci_model_dev(model, bus, devfn);
        // The flags carry two sets of bits: the IORESOURCE ones that choose a window, and the
        // BAR's own low bits (64-bit type, prefetch) as the register presents them.
        unsigned long flags = type == pci_bar_type::io ? IORESOURCE_IO : IORESOURCE_MEM;
        if (prefetch)
            flags |= IORESOURCE_PREFETCH;
        if (type == pci_bar_type::mem64)
            flags |= IORESOURCE_MEM_64 | pcicfg::bar_mem_type_64;
        if (prefetch)
            flags |= pcicfg::bar_mem_prefetch;
        d->resource[0] = bar_res(resource_size_t(size), flags);
        return d;
    }
};

// Going to the bus subtracts the offset, 0xc0001000 - 0x80000000 = 0x40001000, and coming back
// adds it again. The round trip must give the original range.
TEST_F(ResourceTest, TranslationUsesTheOffsetOfTheContainingWindow)
{
    pci_bus_addr_range region;
    resource r = window(0xc0001000, 0xc0001fff, IORESOURCE_MEM, "r");
    pcibios_resource_to_bus(&root.bus, &region, &r);
    EXPECT_EQ(region.start, 0x40001000u);
    EXPECT_EQ(region.end, 0x40001fffu);
    // Only the type flag of the target matters on the way in: it selects which windows are
    // considered. The same bus range therefore converts differently for the IORESOURCE_IO target
    // further down.
    resource back = window(0, 0, IORESOURCE_MEM, "back");
    pcibios_bus_to_resource(&root.bus, &back, &region);
    EXPECT_EQ(back.start, 0xc0001000u);
    EXPECT_EQ(back.end, 0xc0001fffu);

    resource port = window(0x1000, 0x10ff, IORESOURCE_IO, "port");
    pcibios_resource_to_bus(&root.bus, &region, &port);
    EXPECT_EQ(region.start, 0x1000u);  // the I/O window has no offset
    resource outside = window(0xe0000000, 0xe0000fff, IORESOURCE_MEM, "outside");
    pcibios_resource_to_bus(&root.bus, &region, &outside);
    EXPECT_EQ(region.start, 0xe0000000u);  // no window: no offset
    pci_bus_addr_range ioreg{0x40001000, 0x40001fff};
    resource io_back = window(0, 0, IORESOURCE_IO, "io");
    pcibios_bus_to_resource(&root.bus, &io_back, &ioreg);
    EXPECT_EQ(io_back.start, 0x40001000u);  // the memory window's offset is not the I/O one's

    pci_model_bus child{model, 1};
    // The child has no host bridge link of its own; the parent pointer is the whole path to the
    // root.
    child.bus.parent = &root.bus;
    pcibios_resource_to_bus(&child.bus, &region, &r);
    EXPECT_EQ(region.start, 0x40001000u);  // a child bus goes through its root's host bridge
}

// The requests land in ioport_resource and iomem_resource, which are global to the process, while
// the resources are locals of this test. They must be out of those trees before the test returns.
TEST_F(ResourceTest, HostBridgeWindowsAreRequestedWithTheDeviceAndReleasedWithIt)
{
    device owner{};
    device_initialize(&owner);
    // The device is on the stack, so its release callback has nothing to free when put_device
    // drops the last reference.
    owner.release = [](device*) {};
    ASSERT_EQ(dev_set_name(&owner, "hostbridge0"), 0);
    resource io = window(0x7000, 0x7fff, IORESOURCE_IO, "host io");
    resource mem = window(0x9f000000, 0x9fffffff, IORESOURCE_MEM, "host mem");
    resource bus = window(0, 0xff, IORESOURCE_BUS, "host bus");
    list_head list;
    list_init(&list);
    pci_add_resource(&list, &bus);  // not a tree's: left alone
    pci_add_resource(&list, &io);
    pci_add_resource_offset(&list, &mem, MEM_OFFSET);
    ASSERT_EQ(devm_request_pci_bus_resources(&owner, &list), 0);
    EXPECT_EQ(io.parent, &ioport_resource);
    EXPECT_EQ(mem.parent, &iomem_resource);
    EXPECT_EQ(bus.parent, nullptr);

    // Straddles the end of the claimed window: 0x9f800000 to 0x9fffffff is taken and the rest is
    // free. A partial overlap can neither nest inside the window nor sit beside it, hence -EBUSY.
    resource clash = window(0x9f800000, 0xa07fffff, IORESOURCE_MEM, "clash");
    list_head second;
    list_init(&second);
    pci_add_resource(&second, &clash);
    EXPECT_EQ(devm_request_pci_bus_resources(&owner, &second), -EBUSY);
    pci_free_resource_list(&second);

    // Releasing the device's managed resources is what takes the windows out of the trees. Freeing
    // the list afterwards disposes of the list entries.
    devres_release_device(&owner);
    EXPECT_EQ(io.parent, nullptr);
    EXPECT_EQ(mem.parent, nullptr);
    pci_free_resource_list(&list);
    EXPECT_TRUE(list_empty(&list));
    put_device(&owner);
}

// The list continues the numbering after the fixed slots, so its first entry is index 4. An unused
// fixed slot and an index past the end both give null, which means a null result does not mark the
// end of the windows.
TEST_F(ResourceTest, BusWindowsAreTheFixedOnesThenTheList)
{
    resource extra = window(0xd0000000, 0xd0ffffff, IORESOURCE_MEM, "extra");
    pci_bus_resource entry{};
    entry.res = &extra;
    list_push_back(&entry.list, &root.bus.resources);
    EXPECT_EQ(pci_bus_resource_n(&root.bus, 0), &io_win);
    EXPECT_EQ(pci_bus_resource_n(&root.bus, 2), nullptr);
    EXPECT_EQ(pci_bus_resource_n(&root.bus, 4), &extra);
    EXPECT_EQ(pci_bus_resource_n(&root.bus, 5), nullptr);
}

// The first fit in the empty memory window is its start, 0xc0000000, and the register receives
// that minus the offset, 0x40000000. The log prints the CPU address, not the bus one. For the I/O
// BAR, bit 0 reads as 1 because it marks I/O space.
TEST_F(ResourceTest, AssignPlacesAndWritesTheBusAddress)
{
    auto io = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::io, 0x100);
    auto mem = endpoint(&root.bus, PCI_DEVFN(2, 0), pci_bar_type::mem32, 0x4000);
    ASSERT_EQ(pci_assign_resource(io.get(), 0), 0);
    ASSERT_EQ(pci_assign_resource(mem.get(), 0), 0);
    EXPECT_GE(io->resource[0].start, PCI_IO_ASSIGN_FLOOR);  // the window starts at 0: the floor
    EXPECT_EQ(io->resource[0].start % 0x100, 0u);
    EXPECT_EQ(io->resource[0].parent, &io_win);
    EXPECT_EQ(mem->resource[0].parent, &mem_win);
    EXPECT_EQ(mem->resource[0].start, 0xc0000000u);
    EXPECT_FALSE(mem->resource[0].flags & IORESOURCE_UNSET);
    EXPECT_EQ(model.find(0, PCI_DEVFN(2, 0))->get32(pcicfg::bar0), 0x40000000u);
    EXPECT_EQ(model.find(0, PCI_DEVFN(1, 0))->get32(pcicfg::bar0), io->resource[0].start | 1);
    EXPECT_TRUE(log.has("BAR 0: assigned [mem 0xc0000000-0xc0003fff]")) << log.text();
}

// No 64-bit window exists here, so the BAR goes into the 32-bit prefetchable one. 0xc8000000
// becomes 0x48000000 on the bus, and 0xc adds the 64-bit type (0x4) and prefetch (0x8) bits.
TEST_F(ResourceTest, Assign64BitPrefetchableFallsBackToA32BitPrefetchableWindow)
{
    // This range also lies numerically inside `mem_win`, so the address alone would not tell which
    // window was used. The tests compare the parent pointer instead.
    resource pref32 = window(0xc8000000, 0xcbffffff, IORESOURCE_MEM | IORESOURCE_PREFETCH, "pref");
    root.bus.resource[2] = &pref32;
    auto d = endpoint(&root.bus, PCI_DEVFN(3, 0), pci_bar_type::mem64, 0x100000, true);
    pci_model_fn& f = *model.find(0, PCI_DEVFN(3, 0));
    f.set32(pcicfg::bar0 + 4, 0);
    // The upper half is made fully writable, so the zero expected below is the upper half of a bus
    // address under 4 GB and not the effect of a read-only register.
    f.set_wmask(pcicfg::bar0 + 4, 4, 0xffffffff);
    ASSERT_EQ(pci_assign_resource(d.get(), 0), 0);
    EXPECT_EQ(d->resource[0].parent, &pref32);
    EXPECT_EQ(f.get32(pcicfg::bar0), 0x48000000u | 0xc);
    EXPECT_EQ(f.get32(pcicfg::bar0 + 4), 0u);

    auto plain = endpoint(&root.bus, PCI_DEVFN(4, 0), pci_bar_type::mem32, 0x1000);
    ASSERT_EQ(pci_assign_resource(plain.get(), 0), 0);
    EXPECT_EQ(plain->resource[0].parent, &mem_win);  // never in a prefetchable window
}

TEST_F(ResourceTest, AssignFailures)
{
    // 0x20000000 bytes is twice the size of the 0x10000000-byte memory window, so no placement can
    // succeed whatever else is allocated.
    auto huge = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem32, 0x20000000);
    EXPECT_EQ(pci_assign_resource(huge.get(), 0), -ENOMEM);
    EXPECT_TRUE(huge->resource[0].flags & IORESOURCE_UNSET);
    EXPECT_TRUE(log.has("BAR 0: no space for")) << log.text();
    EXPECT_TRUE(log.has("BAR 0: failed to assign")) << log.text();

    auto odd = endpoint(&root.bus, PCI_DEVFN(2, 0), pci_bar_type::mem32, 0x1000);
    // Size alignment was the one alignment rule bar_res set, so without it the resource has no
    // usable alignment and is refused before any window is searched for space.
    odd->resource[0].flags &= ~IORESOURCE_SIZEALIGN;
    EXPECT_EQ(pci_assign_resource(odd.get(), 0), -EINVAL);
    EXPECT_TRUE(log.has("(bogus alignment)")) << log.text();

    auto fixed = endpoint(&root.bus, PCI_DEVFN(3, 0), pci_bar_type::mem32, 0x1000);
    // The plain assignment also drops IORESOURCE_UNSET. A fixed resource is left as it is and the
    // call still returns 0, so success alone does not prove that a resource has a parent.
    fixed->resource[0].flags = IORESOURCE_MEM | IORESOURCE_PCI_FIXED;
    EXPECT_EQ(pci_assign_resource(fixed.get(), 0), 0);
    EXPECT_EQ(fixed->resource[0].parent, nullptr);
    EXPECT_EQ(fixed->resource[0].flags, IORESOURCE_MEM | IORESOURCE_PCI_FIXED);
}

// The child bus has no windows of its own. The first attempt stops there; once the bridge is
// transparent, the search continues into the root bus's windows. A failed attempt leaves the
// resource unset, so the same record can be tried again.
TEST_F(ResourceTest, AssignClimbsThroughTransparentBridgesOnly)
{
    model.add_bridge(0, PCI_DEVFN(5, 0));
    auto bridge = pci_model_dev(model, &root.bus, PCI_DEVFN(5, 0));
    pci_model_bus child{model, 1};
    child.bus.parent = &root.bus;
    child.bus.leading_bridge = bridge.get();
    auto d = endpoint(&child.bus, 0, pci_bar_type::mem32, 0x1000);
    EXPECT_EQ(pci_assign_resource(d.get(), 0), -ENOMEM);  // a bridge with no windows
    bridge->transparent = true;
    EXPECT_EQ(pci_assign_resource(d.get(), 0), 0);
    EXPECT_EQ(d->resource[0].parent, &mem_win);
}

// A claim keeps the address a resource already has and only looks for its place in the tree,
// unlike an assignment, which chooses one. The steps fail in turn for no address, no window
// containing the range, and a range already taken.
TEST_F(ResourceTest, ClaimFailuresLeaveTheResourceUnset)
{
    auto d = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem32, 0x1000);
    EXPECT_EQ(pci_claim_resource(d.get(), 0), -EINVAL);
    EXPECT_TRUE(log.has("can't claim BAR 0 [mem")) << log.text();
    EXPECT_TRUE(log.has("no address assigned")) << log.text();

    d->resource[0] = window(0xe0000000, 0xe0000fff, IORESOURCE_MEM, "bar");
    EXPECT_EQ(pci_claim_resource(d.get(), 0), -EINVAL);
    EXPECT_TRUE(log.has("no compatible bridge window")) << log.text();
    // The window assigned above did not carry this flag, so it is the failed claim that set it. A
    // later assignment can then pick a new address.
    EXPECT_TRUE(d->resource[0].flags & IORESOURCE_UNSET);

    auto other = endpoint(&root.bus, PCI_DEVFN(2, 0), pci_bar_type::mem32, 0x1000);
    other->resource[0] = window(0xc0000000, 0xc0000fff, IORESOURCE_MEM, "first");
    ASSERT_EQ(pci_claim_resource(other.get(), 0), 0);
    // The last 0x800 bytes of "first" are shared, 0xc0000800 to 0xc0000fff. The message names the
    // resource already in the tree, not the one being claimed.
    d->resource[0] = window(0xc0000800, 0xc00017ff, IORESOURCE_MEM, "second");
    EXPECT_EQ(pci_claim_resource(d.get(), 0), -EBUSY);
    EXPECT_TRUE(log.has("address conflict with first [mem 0xc0000000-0xc0000fff]")) << log.text();
    EXPECT_TRUE(d->resource[0].flags & IORESOURCE_UNSET);

    // A shadowed ROM is a copy in low memory, outside the host bridge's windows. The claim
    // succeeds without inserting it anywhere, so its parent stays null.
    d->resource[PCI_ROM_RESOURCE] = window(0x000c0000, 0x000dffff, IORESOURCE_MEM | IORESOURCE_ROM_SHADOW, "shadow");
    EXPECT_EQ(pci_claim_resource(d.get(), PCI_ROM_RESOURCE), 0);
    EXPECT_EQ(d->resource[PCI_ROM_RESOURCE].parent, nullptr);
}

// The 2 MB window runs 1 MB past the parent's end at 0xcfffffff, and clipping keeps the first
// megabyte. On the bus that is 0x4ff00000 to 0x4fffffff; base and limit each keep the top 12
// address bits, giving 0x4ff0 twice in one dword.
TEST_F(ResourceTest, ABridgeWindowPastItsParentIsClippedReprogrammedAndClaimed)
{
    pci_model_fn& bf = model.add_bridge(0, PCI_DEVFN(5, 0));
    auto bridge = pci_model_dev(model, &root.bus, PCI_DEVFN(5, 0));
    bridge->resource[8] = window(0xcff00000, 0xd00fffff, IORESOURCE_MEM, "win");
    EXPECT_EQ(pci_claim_bridge_window(bridge.get(), 8), 0);
    EXPECT_EQ(bridge->resource[8].end, 0xcfffffffu);
    EXPECT_EQ(bridge->resource[8].parent, &mem_win);
    EXPECT_EQ(bf.get32(pcicfg::memory_base), 0x4ff04ff0u);
    EXPECT_TRUE(log.has("clipped to [mem 0xcff00000-0xcfffffff]")) << log.text();

    // Entirely outside: nothing to clip to.
    bridge->resource[9] = window(0xe0000000, 0xe00fffff, IORESOURCE_MEM | IORESOURCE_PREFETCH, "pref");
    EXPECT_EQ(pci_claim_bridge_window(bridge.get(), 9), -EINVAL);
    // Index 3 is not a bridge window slot; these tests use 7 for I/O, 8 for memory and 9 for
    // prefetchable memory.
    EXPECT_EQ(pci_claim_bridge_window(bridge.get(), 3), -EINVAL);
}

// Between the two halves of a 64-bit update the BAR holds a mix of old and new address. Memory
// decoding is therefore turned off first and the command register restored afterwards.
TEST_F(ResourceTest, WriteBarTurnsDecodingOffAroundA64BitUpdateAndReportsMismatches)
{
    auto d = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem64, 0x1000);
    pci_model_fn& f = *model.find(0, PCI_DEVFN(1, 0));
    f.set16(pcicfg::command, pcicfg::cmd_memory);
    std::vector<u16> cmd_at_bar_write;
    // The hook runs at each write to either half and samples the command register at that moment,
    // which a check after the call could not show. It refers to a local vector, so these registers
    // must not be written once the test body has ended.
    f.on_write([&](pci_model_fn& fn, int where, int, u32, u32) {
        if (where == pcicfg::bar0 || where == pcicfg::bar0 + 4)
            cmd_at_bar_write.push_back(fn.get16(pcicfg::command));
    });
    d->resource[0].start = 0xc0010000;
    d->resource[0].end = 0xc0010fff;
    d->resource[0].flags &= ~IORESOURCE_UNSET;
    pci_write_bar(d.get(), 0);
    EXPECT_EQ(cmd_at_bar_write, (std::vector<u16>{0, 0}));
    EXPECT_EQ(f.get16(pcicfg::command), pcicfg::cmd_memory);
    EXPECT_EQ(f.get32(pcicfg::bar0), 0x40010004u);
    EXPECT_FALSE(log.has("error updating")) << log.text();

    // For such a device the command register is left alone, so both samples show memory decoding
    // still on. The vector is cleared first because the hook keeps appending to it.
    d->decode_always_on = true;
    cmd_at_bar_write.clear();
    pci_write_bar(d.get(), 0);
    EXPECT_EQ(cmd_at_bar_write, (std::vector<u16>{pcicfg::cmd_memory, pcicfg::cmd_memory}));

    // A BAR that keeps fewer bits than the address has.
    f.set32(pcicfg::bar0, 0x4);
    // The low 20 bits no longer accept writes. Writing 0x40010004 keeps 0x40000000 of it plus the
    // 0x4 already stored, so the read-back is 0x40000004 and the mismatch is reported.
    f.set_wmask(pcicfg::bar0, 4, 0xfff00000);
    pci_write_bar(d.get(), 0);
    EXPECT_TRUE(log.has("BAR 0: error updating (0x40010004 != 0x40000004)")) << log.text();
    f.set32(pcicfg::bar0 + 4, 0x1);  // an upper half stuck at a value
    f.set_wmask(pcicfg::bar0 + 4, 4, 0);
    pci_write_bar(d.get(), 0);
    EXPECT_TRUE(log.has("BAR 0: error updating (high 0x000000 != 0x000001)")) << log.text();
}

// Each skipped case comes before a single check of the write counter, so one stray write from any
// of them fails it. Once the ROM is enabled, the register gets 0x40100000 with the enable bit, bit
// 0, set.
TEST_F(ResourceTest, WriteBarSkipsUnsetFixedAndDisabledRoms)
{
    auto d = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem32, 0x1000);
    pci_model_fn& f = *model.find(0, PCI_DEVFN(1, 0));
    pci_write_bar(d.get(), 0);  // unset
    d->resource[0] = window(0xc0000000, 0xc0000fff, IORESOURCE_MEM | IORESOURCE_PCI_FIXED, "fixed");
    pci_write_bar(d.get(), 0);
    // The ROM register is made writable before the disabled case.
    model.rom(f, 0x10000);
    d->resource[PCI_ROM_RESOURCE] = window(0xc0100000, 0xc010ffff, IORESOURCE_MEM, "rom");
    pci_write_bar(d.get(), PCI_ROM_RESOURCE);
    EXPECT_EQ(f.writes, 0);
    d->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_ENABLE;
    pci_write_bar(d.get(), PCI_ROM_RESOURCE);
    EXPECT_EQ(f.get32(pcicfg::rom_address), 0x40100001u);
}

// The second argument is a mask of resources: 0x1 checks BAR 0 alone, 0x3 checks BARs 0 and 1.
// Each one must have an address and also a parent in the tree, so the calls fail first as "not
// assigned" and then as "not claimed". The command bits follow the types present: 1 for I/O plus 2
// for memory gives 3.
TEST_F(ResourceTest, EnableDecodingNeedsAssignedClaimedResources)
{
    auto d = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem32, 0x1000);
    d->resource[1] = bar_res(0x100, IORESOURCE_IO);
    pci_model_fn& f = *model.find(0, PCI_DEVFN(1, 0));
    model.bar(f, 1, pci_bar_type::io, 0x100);
    EXPECT_EQ(pci_enable_bar_decoding(d.get(), 0x1), -EINVAL);
    EXPECT_TRUE(log.has("can't enable device: BAR 0 [mem")) << log.text();
    EXPECT_TRUE(log.has("not assigned")) << log.text();
    d->resource[0] = window(0xc0000000, 0xc0000fff, IORESOURCE_MEM, "bar");
    EXPECT_EQ(pci_enable_bar_decoding(d.get(), 0x1), -EINVAL);
    EXPECT_TRUE(log.has("not claimed")) << log.text();
    ASSERT_EQ(pci_claim_resource(d.get(), 0), 0);
    ASSERT_EQ(pci_assign_resource(d.get(), 1), 0);
    EXPECT_EQ(pci_enable_bar_decoding(d.get(), 0x3), 0);
    EXPECT_EQ(f.get16(pcicfg::command), pcicfg::cmd_io | pcicfg::cmd_memory);
    EXPECT_TRUE(log.has("enabling device (0000 -> 0003)")) << log.text();
    // The earlier call already logged the message, so the log is emptied for its absence to mean
    // anything.
    log.clear();
    EXPECT_EQ(pci_enable_bar_decoding(d.get(), 0x3), 0);
    EXPECT_FALSE(log.has("enabling device")) << log.text();  // nothing changed, nothing written
}

// The third argument is added to the size and the fourth is the minimum alignment: 0x1000 + 0x1000
// = 0x2000 bytes on a 0x2000 boundary. Adding 0x40000000 exceeds the whole window, and the
// resource must then be back in its old state, still claimed.
TEST_F(ResourceTest, ReleaseAndExpand)
{
    auto d = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem32, 0x1000);
    EXPECT_EQ(pci_expand_resource(d.get(), 0, 0x1000, 0x2000), -EINVAL);
    EXPECT_TRUE(log.has("can't reassign an unassigned resource")) << log.text();
    ASSERT_EQ(pci_assign_resource(d.get(), 0), 0);
    ASSERT_EQ(pci_expand_resource(d.get(), 0, 0x1000, 0x2000), 0);
    EXPECT_EQ(resource_size(&d->resource[0]), 0x2000u);
    EXPECT_EQ(d->resource[0].start % 0x2000, 0u);
    EXPECT_TRUE(log.has("(expanded by 0x1000)")) << log.text();
    EXPECT_EQ(pci_expand_resource(d.get(), 0, 0x40000000, 0x2000), -ENOMEM);
    EXPECT_EQ(resource_size(&d->resource[0]), 0x2000u);  // the old range kept
    EXPECT_EQ(d->resource[0].parent, &mem_win);
    EXPECT_TRUE(log.has("(failed to expand by 0x40000000)")) << log.text();

    pci_release_resource(d.get(), 0);
    EXPECT_EQ(d->resource[0].parent, nullptr);
    EXPECT_EQ(d->resource[0].start, 0u);
    // Release forgets the address but keeps the expanded size, so the resource can be assigned
    // again.
    EXPECT_EQ(d->resource[0].end, 0x1fffu);
    EXPECT_TRUE(d->resource[0].flags & IORESOURCE_UNSET);
    EXPECT_EQ(mem_win.child, nullptr);
}

// Each step removes the reason for the previous refusal to reach the next one: firmware setup
// kept, resource still assigned, memory decoding on, no capability. The first and last return the
// same code, so the -EBUSY results between them show that the checks moved on.
TEST_F(ResourceTest, ResizeRefusals)
{
    auto d = endpoint(&root.bus, PCI_DEVFN(1, 0), pci_bar_type::mem32, 0x100000);
    host->keep_firmware_setup = true;
    EXPECT_EQ(pci_resize_resource(d.get(), 0, 1), -ENOTSUPP);
    host->keep_firmware_setup = false;
    ASSERT_EQ(pci_assign_resource(d.get(), 0), 0);
    EXPECT_EQ(pci_resize_resource(d.get(), 0, 1), -EBUSY);
    pci_release_resource(d.get(), 0);
    model.find(0, PCI_DEVFN(1, 0))->set16(pcicfg::command, pcicfg::cmd_memory);
    EXPECT_EQ(pci_resize_resource(d.get(), 0, 1), -EBUSY);
    model.find(0, PCI_DEVFN(1, 0))->set16(pcicfg::command, 0);
    EXPECT_EQ(pci_resize_resource(d.get(), 0, 1), -ENOTSUPP);  // no Resizable BAR capability
}

// ---- bridge windows ----

struct BridgeWindowTest : ResourceTest {
    pci_model_fn* bf = nullptr;
    std::unique_ptr<pci_dev> bridge;
    pci_model_bus child{model, 1};
    // Offset and value of each write to the bridge, in order, so a test can check the sequence as
    // well as the final register contents.
    std::vector<std::pair<int, u32>> writes;

    // The base SetUp has to run first: the child bus hangs off the root bus and host bridge it
    // prepares.
    void SetUp() override
    {
        ResourceTest::SetUp();
        bf = &model.add_bridge(0, PCI_DEVFN(5, 0));
        model.bridge_io(*bf, true, true);
        // Base and limit are one byte each. 0xfc lets bits 7 to 2 change, which are address bits
        // 15 to 10, while the two low type bits keep their value.
        bf->set_wmask(pcicfg::io_base, 2, 0xfcfc);  // 1 KB granular
        bridge = pci_model_dev(model, &root.bus, PCI_DEVFN(5, 0));
        child.bus.parent = &root.bus;
        child.bus.leading_bridge = bridge.get();
        child.bus.busn_res = window(1, 1, IORESOURCE_BUS, "bus");
        child.bus.bridge_control_saved = pcicfg::bridge_ctl_serr;
        // Attached last, so the record begins with what the test itself causes.
        bf->on_write([this](pci_model_fn&, int where, int, u32, u32 val) { writes.push_back({where, val}); });
    }
};

// For I/O 0x2000 to 0x2fff, base and limit both keep 0x20 and the type bit makes them 0x21. Memory
// 0xc4000000 is 0x44000000 on the bus, so base and limit are both 0x4400. The prefetchable window
// has no resource and is closed. Type 0 selects all the windows.
TEST_F(BridgeWindowTest, ProgramsEachWindowOrClosesIt)
{
    bridge->resource[7] = window(0x2000, 0x2fff, IORESOURCE_IO, "io");
    bridge->resource[8] = window(0xc4000000, 0xc40fffff, IORESOURCE_MEM, "mem");
    pci_program_bridge_windows(&child.bus, 0);
    EXPECT_EQ(bf->get16(pcicfg::io_base), 0x2121);  // base 0x20, limit 0x20, 32-bit type bits
    EXPECT_EQ(bf->get32(pcicfg::io_base_upper16), 0u);
    EXPECT_EQ(bf->get32(pcicfg::memory_base), 0x44004400u);
    EXPECT_EQ(bf->get16(pcicfg::pref_memory_base), 0xfff0);  // closed: base above limit
    EXPECT_EQ(bf->get16(pcicfg::pref_memory_limit), 0x0000);
    EXPECT_EQ(bf->get16(pcicfg::bridge_control), pcicfg::bridge_ctl_serr);
    EXPECT_TRUE(log.has("PCI bridge to [bus 01]")) << log.text();
    EXPECT_EQ(log.count("  bridge window "), 2) << log.text();
    // The upper I/O halves go to an empty range before the low word changes.
    ASSERT_GE(writes.size(), 3u);
    // The low half is the base's upper 16 bits, 0xffff, and the high half is the limit's, 0. Base
    // stays above limit, so the bridge forwards no half-updated I/O range.
    EXPECT_EQ(writes[0], (std::pair<int, u32>{pcicfg::io_base_upper16, 0x0000ffff}));
    EXPECT_EQ(writes[1].first, pcicfg::io_base);
    EXPECT_EQ(writes[2].first, pcicfg::io_base_upper16);
}

// 0x1400 to 0x17ff is a single 1 KB step: the limit byte 0x17 masked with 0xfc is 0x14, and the
// type bit makes both bytes 0x15. With 4 KB steps the same range would round to 0x10.
TEST_F(BridgeWindowTest, OneKilobyteGranularityAndTypeSelection)
{
    bridge->io_1k_granular = true;
    bridge->resource[7] = window(0x1400, 0x17ff, IORESOURCE_IO, "io");
    bridge->resource[9] = window(0xc8000000, 0xc8ffffff, IORESOURCE_MEM | IORESOURCE_PREFETCH, "pref");
    pci_program_bridge_windows(&child.bus, IORESOURCE_IO);
    EXPECT_EQ(bf->get16(pcicfg::io_base), 0x1515);  // base 0x14, limit 0x14
    EXPECT_EQ(bf->get32(pcicfg::pref_memory_base), 0u);  // not asked for: untouched
    pci_program_bridge_windows(&child.bus, IORESOURCE_PREFETCH);
    // The limit 0xc8ffffff is 0x48ffffff on the bus, kept as 0x48f0 in the high half, with the
    // base 0x4800 in the low half.
    EXPECT_EQ(bf->get32(pcicfg::pref_memory_base), 0x48f04800u);
}

TEST_F(BridgeWindowTest, CloseWindows)
{
    pci_close_bridge_windows(bridge.get());
    EXPECT_EQ(bf->get32(pcicfg::memory_base), 0x0000fff0u);
    EXPECT_EQ(bf->get32(pcicfg::pref_memory_base), 0x0000fff0u);
    // The limit's upper half is cleared before the low dword changes and the base's upper half is
    // raised last, leaving the base far above the limit. The hook sees the values written, not
    // those stored, so the upper halves appear although this bridge's prefetchable window is
    // 32-bit. The I/O window is not touched.
    EXPECT_EQ(writes, (std::vector<std::pair<int, u32>>{{pcicfg::memory_base, 0x0000fff0},
                                                         {pcicfg::pref_limit_upper32, 0},
                                                         {pcicfg::pref_memory_base, 0x0000fff0},
                                                         {pcicfg::pref_base_upper32, 0xffffffff}}));
}

// The order matters: the bridge's window must be in the tree before a device below can be claimed
// inside it.
TEST_F(BridgeWindowTest, ClaimResourcesTakesWindowsThenTheFunctionsBelow)
{
    // The walk needs all of these links: the bridge in the root's device list, the child in its
    // list of buses, and the bridge's pointer to the bus below.
    bridge->subordinate = &child.bus;
    list_push_back(&bridge->bus_link, &root.bus.devices);
    list_push_back(&child.bus.node, &root.bus.children);
    bridge->resource[8] = window(0xc4000000, 0xc40fffff, IORESOURCE_MEM, "mem");
    // The child bus's slot points at the bridge's own resource object, which is why that object
    // becomes the device's parent.
    child.bus.resource[1] = &bridge->resource[8];
    pci_program_bridge_windows(&child.bus, 0);
    auto d = endpoint(&child.bus, 0, pci_bar_type::mem32, 0x1000);
    d->resource[0] = window(0xc4000000, 0xc4000fff, IORESOURCE_MEM, "bar");
    list_push_back(&d->bus_link, &child.bus.devices);
    pci_bus_claim_resources(&root.bus);
    EXPECT_EQ(bridge->resource[8].parent, &mem_win);
    EXPECT_EQ(d->resource[0].parent, &bridge->resource[8]);
    // Released from the inside out, so the window is no longer holding the device's range when it
    // leaves the tree.
    release_resource(&d->resource[0]);
    release_resource(&bridge->resource[8]);
}

// CardBus windows use whole dwords for base and limit, with no packed fields. Resource 7 goes to
// the pair at 0x2c and 0x30, and resource 10 to the pair at 0x24 and 0x28. The memory pair is
// translated, 0xc5000000 to 0x45000000, while I/O has no offset.
TEST_F(BridgeWindowTest, CardBusWindowsGoToTheirRegisters)
{
    pci_model_fn& cb = model.add(0, PCI_DEVFN(6, 0), 0x104c, 0xac50, 0x060700, pcicfg::header_type_cardbus);
    for (int at = 0x1c; at < 0x3c; at += 4)
        cb.set_wmask(at, 4, 0xffffffff);  // memory 0 and 1, I/O 0 and 1
    auto cbdev = pci_model_dev(model, &root.bus, PCI_DEVFN(6, 0));
    pci_model_bus card{model, 2};
    card.bus.parent = &root.bus;
    card.bus.leading_bridge = cbdev.get();
    cbdev->resource[7] = window(0x3000, 0x30ff, IORESOURCE_IO, "io0");
    cbdev->resource[10] = window(0xc5000000, 0xc5ffffff, IORESOURCE_MEM, "mem1");
    pci_setup_cardbus(&card.bus);
    EXPECT_EQ(cb.get32(0x2c), 0x3000u);
    EXPECT_EQ(cb.get32(0x30), 0x30ffu);
    EXPECT_EQ(cb.get32(0x24), 0x45000000u);
    EXPECT_EQ(cb.get32(0x28), 0x45ffffffu);
    // The second I/O window's base: no resource was given for it, so the register keeps its zero.
    EXPECT_EQ(cb.get32(0x34), 0u);
    EXPECT_TRUE(log.has("CardBus bridge to")) << log.text();
}

}  // namespace
}  // namespace varnu
