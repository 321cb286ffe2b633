// The fixture of the USB hand-off and chipset cases: functions of the configuration-space
// model on a registered "pci" bus, controller register blocks behind their BARs (the model of
// each controller's behaviour attached to its block), a legacy port window of its own, and
// sleeps that pass in virtual time, each noted.
#pragma once

#include "../pcibind/pcibind_fixture.h"

#include <asm/io.h>
#include <host_io.h>
#include <host_usb.h>
#include <host_waits.h>

#include <cstring>
#include <functional>
#include <vector>

#include <varnu/jiffies.h>
#include <varnu/usb/pci_quirks.h>

namespace varnu::test {

// A block of little-endian registers as the bus sees them. The controller's behaviour is two
// optional callbacks: before a load (to put the state into the block) and after a store (to
// act on what was written), each told the offset.
struct reg_block {
    alignas(8) u8 mem[4096]{};
    mmio_window win{};
    std::function<void(unsigned off)> before;
    std::function<void(unsigned off)> after;

    reg_block()
    {
        win = {mem, sizeof(mem), this, load, store};
        host::mmio_watch(&win);
    }
    // A window over the legacy port space at `port` instead of a memory block.
    reg_block(u8* ports, unsigned long port, size_t size)
    {
        win = {ports + port, size, this, load, store};
        host::mmio_watch(&win);
    }
    ~reg_block() { host::mmio_unwatch(&win); }
    reg_block(const reg_block&) = delete;
    reg_block& operator=(const reg_block&) = delete;

    u8* at(unsigned off) const { return const_cast<u8*>(static_cast<const volatile u8*>(win.base)) + off; }
    u32 get32(unsigned off) const
    {
        u32 v;
        memcpy(&v, at(off), 4);
        return v;
    }
    void set32(unsigned off, u32 v) { memcpy(at(off), &v, 4); }
    u16 get16(unsigned off) const
    {
        u16 v;
        memcpy(&v, at(off), 2);
        return v;
    }
    void set16(unsigned off, u16 v) { memcpy(at(off), &v, 2); }

private:
    static void load(void* m, size_t off, unsigned)
    {
        auto* r = static_cast<reg_block*>(m);
        if (r->before)
            r->before(unsigned(off));
    }
    static void store(void* m, size_t off, unsigned)
    {
        auto* r = static_cast<reg_block*>(m);
        if (r->after)
            r->after(unsigned(off));
    }
};

class UsbQuirkTest : public PciBindTest {
protected:
    std::vector<u8> ports = std::vector<u8>(0x10000);
    unsigned long saved_isa_io_base = 0;
    resource mem_window{};
    resource io_window{};
    int next_slot = 1;

    static inline std::vector<std::pair<unsigned long, reg_block*>> maps;
    static inline int unmaps;
    static inline std::vector<long> sleeps;  // each timed sleep, in jiffies

    void SetUp() override
    {
        PciBindTest::SetUp();
        // The cases read the walk's debug message too.
        capture.reset();
        capture.emplace(&test_log, 8);
        saved_isa_io_base = isa_io_base;
        isa_io_base = reinterpret_cast<unsigned long>(ports.data());
        maps.clear();
        unmaps = 0;
        sleeps.clear();
        host::usb_amd_test_reset();
        host::ioremap_hook = [](unsigned long phys, size_t) -> void* {
            for (auto& m : maps)
                if (m.first == phys)
                    return m.second->mem;
            return nullptr;
        };
        host::iounmap_hook = [](volatile void*) { unmaps++; };
        host_schedule_timeout = [](long timeout) -> long {
            sleeps.push_back(timeout);
            jiffies += static_cast<unsigned long>(timeout);
            return 0;
        };
        mem_window.flags = IORESOURCE_MEM;
        io_window.flags = IORESOURCE_IO;
    }
    void TearDown() override
    {
        host::usb_amd_test_reset();
        host_schedule_timeout = nullptr;
        host::ioremap_hook = nullptr;
        host::iounmap_hook = nullptr;
        isa_io_base = saved_isa_io_base;
        PciBindTest::TearDown();
    }

    // A function on the root bus in the next slot.
    pci_dev* function(u16 vendor, u16 device, u32 class_code, u16 subvendor = 0, u16 subdevice = 0)
    {
        return new_dev(root, PCI_DEVFN(next_slot++, 0), vendor, device, class_code, subvendor, subdevice);
    }
    pci_model_fn& fn_of(pci_dev* d) { return *model.find(d->bus->number, u8(d->devfn)); }

    // A controller whose BAR 0 is `regs` at `phys` (claimed, so enabling decodes it).
    pci_dev* controller(u32 class_code, u16 vendor, u16 device, reg_block* regs, unsigned long phys)
    {
        pci_dev* d = function(vendor, device, class_code);
        resource& r = d->resource[0];
        r.start = phys;
        r.end = phys + sizeof(regs->mem) - 1;
        r.flags = IORESOURCE_MEM;
        r.parent = &mem_window;
        maps.push_back({phys, regs});
        return d;
    }
    // A controller whose BAR `bar` is the I/O ports at `port` (32 of them).
    pci_dev* io_controller(u32 class_code, u16 vendor, u16 device, int bar, unsigned long port)
    {
        pci_dev* d = function(vendor, device, class_code);
        resource& r = d->resource[bar];
        r.start = port;
        r.end = port + 31;
        r.flags = IORESOURCE_IO;
        r.parent = &io_window;
        return d;
    }
    static long slept_ms()
    {
        long total = 0;
        for (long t : sleeps)
            total += t;
        return long(jiffies_to_msecs(static_cast<unsigned long>(total)));
    }
    static int count_of(const std::string& s)
    {
        int n = 0;
        for (size_t at = test_log.find(s); at != std::string::npos; at = test_log.find(s, at + 1))
            n++;
        return n;
    }
};

}  // namespace varnu::test
