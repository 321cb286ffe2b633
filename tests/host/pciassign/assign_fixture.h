// A small PCI tree built by hand for the sizing and assignment passes: a root bus with its
// windows, bridges with the windows scan would have read (empty), functions with BARs sized
// as header reading leaves them (start 0, end size - 1, size-aligned, unset), and a word-wide
// configuration space per function for the registers the passes touch.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include <host_console.h>

namespace varnu::test {

// Builds a hand-made PCI hierarchy and answers its configuration accesses from a byte map, so code
// under test runs without hardware. SetUp creates the root bus and its windows; a test then adds
// bridges and functions, gives functions BARs, and reads results back through the resources, the
// register bytes and the captured console text. Each bus shares one ops table whose static
// callbacks reach the running fixture through a static pointer, so only one instance may be live
// at a time. The fixture owns all objects, and list links and names point into them until it is
// destroyed.
class PciTree : public ::testing::Test {
protected:
    static constexpr unsigned long MEM = IORESOURCE_MEM;
    // Includes the plain memory bit, so a test for IORESOURCE_MEM also matches prefetchable
    // resources.
    static constexpr unsigned long PREF = IORESOURCE_MEM | IORESOURCE_PREFETCH;
    static constexpr unsigned long PREF64 = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
    static constexpr unsigned long IO = IORESOURCE_IO;

    void SetUp() override
    {
        saved_realloc_ = pci_realloc_mode;
        root_ = new_bus(nullptr, 0);
        io_win_ = window("root io", 0x1000, 0xffff, IO);
        mem_win_ = window("root mem", 0x80000000, 0x9fffffff, MEM);
        // The bus points at the fixture's own members, so a test can shrink or move a root window
        // by editing them directly.
        root_->resource[0] = &io_win_;
        root_->resource[1] = &mem_win_;
        // The root bus hangs from a host bridge without windows of its own: CPU and bus
        // addresses are the same.
        host_bridge_ = static_cast<pci_host_bridge*>(calloc(1, sizeof(pci_host_bridge)));
        list_init(&host_bridge_->windows);
        list_init(&host_bridge_->dma_ranges);
        host_bridge_->bus = root_;
        host_bridge_->ops = &ops_;
        root_->bridge = &host_bridge_->dev;
        // Makes the tree reachable from the global root list; TearDown must undo this.
        list_push_back(&root_->node, &pci_root_buses);
    }

    void TearDown() override
    {
        // Must happen before the members are destroyed, or the global list would keep a link into
        // a freed bus.
        list_unlink(&root_->node);
        free(host_bridge_);
        pci_realloc_mode = saved_realloc_;
    }

    static resource window(const char* name, resource_size_t start, resource_size_t end, unsigned long flags)
    {
        resource r = {};
        r.name = name;
        r.start = start;
        r.end = end;
        r.flags = flags;
        return r;
    }

    // A null parent makes a root, which joins no children list here. The bus number range covers
    // just the bus itself and is not widened when bridges are added below it.
    pci_bus* new_bus(pci_bus* parent, u8 number)
    {
        auto& b = buses_.emplace_back(std::make_unique<pci_bus>());
        pci_bus* bus = b.get();
        list_init(&bus->node);
        list_init(&bus->children);
        list_init(&bus->devices);
        list_init(&bus->slots);
        list_init(&bus->resources);
        bus->parent = parent;
        bus->number = number;
        bus->ops = &ops_;
        bus->busn_res = window("bus", number, number, IORESOURCE_BUS);
        names_.push_back("pci_bus 0000:" + hex2(number));
        bus->dev.kobj.name = names_.back().c_str();
        if (parent)
            list_push_back(&bus->node, &parent->children);
        return bus;
    }

    // The function number is 0 throughout, so each slot on a bus holds one function. Configuration
    // accesses find it again by bus pointer and devfn.
    pci_dev* add_dev(pci_bus* bus, unsigned slot, u32 class_code, u8 header = pcicfg::header_type_normal)
    {
        auto& d = devs_.emplace_back(std::make_unique<pci_dev>());
        pci_dev* dev = d.get();
        dev->bus = bus;
        dev->devfn = PCI_DEVFN(slot, 0);
        dev->class_code = class_code;
        dev->header_type = header;
        list_init(&dev->saved_caps);
        names_.push_back("0000:" + hex2(bus->number) + ":" + hex2(slot) + ".0");
        dev->dev.kobj.name = names_.back().c_str();
        list_push_back(&dev->bus_link, &bus->devices);
        return dev;
    }

    // A PCI-to-PCI bridge on `bus` and the bus behind it, whose windows are the bridge's 7 to 9.
    pci_bus* add_bridge(pci_bus* bus, unsigned slot, bool io = true, bool pref = true, bool pref64 = false,
                        bool hotplug = false)
    {
        pci_dev* br = add_dev(bus, slot, 0x060400, pcicfg::header_type_bridge);
        br->has_io_window = io;
        br->has_pref_window = pref;
        br->has_pref64_window = pref64;
        br->hotplug_bridge = hotplug;
        // Numbers follow creation order, not depth: the first bridge leads to bus 1, the next to
        // bus 2, wherever it sits.
        pci_bus* child = new_bus(bus, ++last_bus_);
        child->leading_bridge = br;
        child->busn_res = window("bus", last_bus_, last_bus_, IORESOURCE_BUS);
        br->subordinate = child;
        for (int i = 0; i < 3; i++) {
            br->resource[PCI_BRIDGE_RESOURCES + i].name = "window";
            // Both sides share one resource object, so a change made through the child bus is seen
            // in the bridge too.
            child->resource[i] = &br->resource[PCI_BRIDGE_RESOURCES + i];
        }
        return child;
    }

    // Ends are inclusive: size 0x1000 gives 0 to 0xfff. The size must not be 0, since the end
    // would wrap to the highest address.
    static void bar(pci_dev* dev, int i, unsigned long flags, resource_size_t size)
    {
        resource& r = dev->resource[i];
        r.name = "bar";
        r.start = 0;
        r.end = size - 1;
        r.flags = flags | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET;
    }

    // Needs a bus made by add_bridge, as the root has no leading bridge; n runs from 0 to 2.
    static resource* win(pci_bus* bus, int n) { return &bus->leading_bridge->resource[PCI_BRIDGE_RESOURCES + n]; }

    // An untouched window, with start and end both 0, measures 1 rather than 0.
    static u64 size_of(const resource* r) { return u64(r->end) + 1 - r->start; }

    bool logged(const char* text) const { return log_.find(text) != std::string::npos; }
    size_t count(const char* text) const
    {
        size_t n = 0;
        // Resuming one character after each match counts overlapping matches as well.
        for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1))
            n++;
        return n;
    }

    // Configuration bytes by function and offset; unwritten bytes read 0.
    std::map<std::pair<const pci_dev*, int>, u8> config_;
    // Bits of a function's byte that stay 0 whatever is written.
    std::map<std::pair<const pci_dev*, int>, u8> readonly_zero_;

    // Stores little-endian and bypasses readonly_zero_, so a test can preset bits that the write
    // callback would mask off.
    void set16(const pci_dev* dev, int where, u16 v)
    {
        config_[{dev, where}] = u8(v);
        config_[{dev, where + 1}] = u8(v >> 8);
    }
    u16 get16(const pci_dev* dev, int where) { return u16(config_[{dev, where}] | config_[{dev, where + 1}] << 8); }

    pci_bus* root_ = nullptr;
    pci_host_bridge* host_bridge_ = nullptr;
    resource io_win_ = {};
    resource mem_win_ = {};
    std::string log_;
    // Declared after log_, so it is destroyed first and never outlives the string it was given.
    host::console_capture capture_{&log_};

private:
    static std::string hex2(unsigned v)
    {
        char b[8];
        snprintf(b, sizeof(b), "%02x", v);
        return b;
    }

    pci_dev* dev_at(pci_bus* bus, unsigned devfn)
    {
        for (auto& d : devs_)
            if (d->bus == bus && d->devfn == devfn)
                return d.get();
        return nullptr;
    }

    static int read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
    {
        PciTree* t = current;
        pci_dev* dev = t->dev_at(bus, devfn);
        u32 v = 0;
        // Goes from the highest byte down to build a little-endian value: 0x34 at where and 0x12
        // at where + 1 read as 0x1234.
        for (int i = size - 1; i >= 0; i--) {
            auto it = t->config_.find({dev, where + i});
            v = v << 8 | (it == t->config_.end() ? 0 : it->second);
        }
        *val = v;
        return PCI_STATUS_SUCCESS;
    }

    static int write(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
    {
        PciTree* t = current;
        pci_dev* dev = t->dev_at(bus, devfn);
        for (int i = 0; i < size; i++) {
            u8 mask = 0xff;
            auto ro = t->readonly_zero_.find({dev, where + i});
            // Masked bits are stored as 0: with 0x0f marked, writing 0xff leaves 0xf0, as for a
            // register whose low bits are hardwired.
            if (ro != t->readonly_zero_.end())
                mask = u8(~ro->second);
            t->config_[{dev, where + i}] = u8((val >> (8 * i)) & mask);
        }
        return PCI_STATUS_SUCCESS;
    }

    inline static PciTree* current = nullptr;
    // Ties the static pointer to the fixture's lifetime, set during construction and cleared
    // during destruction, because the callbacks carry no fixture argument.
    struct current_setter {
        explicit current_setter(PciTree* t) { current = t; }
        ~current_setter() { current = nullptr; }
    } current_setter_{this};

    pci_config_ops ops_ = {nullptr, nullptr, nullptr, read, write};
    int saved_realloc_ = -1;
    int last_bus_ = 0;
    // A deque keeps existing elements in place when it grows at the end. The kobj names are
    // c_str() pointers into these strings, and moving a short string could leave them dangling.
    std::deque<std::string> names_;
    std::deque<std::unique_ptr<pci_bus>> buses_;
    std::deque<std::unique_ptr<pci_dev>> devs_;
};

}  // namespace varnu::test
