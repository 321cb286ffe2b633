// Functions on the configuration-space model for the power and enabling cases: a root bus,
// optional bridges with buses behind them, and function records wired into that topology
// the way the scan leaves them (bus links, leading bridges, subordinate buses).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <host_console.h>
#include <host_hooks.h>
#include <host_sched.h>
#include <host_waits.h>

#include <varnu/sched.h>

#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "../pci/pci_model.h"

namespace varnu::test {

class pm_fixture : public ::testing::Test {
protected:
    pci_model model;
    pci_model_bus root{model, 0};
    std::vector<std::unique_ptr<pci_dev>> devs;
    std::vector<std::unique_ptr<pci_model_bus>> buses;

    // Ticks the settle sleeps of the case asked for; the sleeps themselves return at once.
    static inline long slept_ticks;

    void SetUp() override
    {
        slept_ticks = 0;
        saved_current_ = host_current_task;
        if (!host_current_task)
            host_current_task = &init_task;
        host_schedule_timeout = [](long timeout) -> long {
            slept_ticks += timeout;
            current->state = TASK_RUNNING;
            return 0;
        };
        pci_pm_reset_for_test();
        pci_cls_units = 0;
        pci_bridge_d3_off = false;
        pci_bridge_d3_force_on = false;
        list_init(&root.bus.children);
        list_init(&root.bus.devices);
        list_init(&root.bus.resources);
    }

    void TearDown() override
    {
        for (resource* r : claimed_)
            (void)release_resource(r);
        host_schedule_timeout = nullptr;
        host_current_task = saved_current_;
        pci_pm_reset_for_test();
        pci_cls_units = 0;
        pci_bridge_d3_off = false;
        pci_bridge_d3_force_on = false;
    }

    // The record of a function already built in the model, on `bus`.
    pci_dev* record(pci_bus* bus, u8 devfn)
    {
        devs.push_back(pci_model_dev(model, bus, devfn));
        pci_dev* d = devs.back().get();
        list_init(&d->dev.devres_head);
        list_push_back(&d->bus_link, &bus->devices);
        return d;
    }

    // A plain function with a PM capability (`pmc`) at 0x40, its record set up.
    pci_dev* pm_function(pci_bus* bus, u8 devfn, u16 pmc)
    {
        pci_model_fn& fn = model.add(bus->number, devfn, 0x1af4, 0x1000, 0x020000);
        model.pm_cap(fn, 0x40, pmc);
        pci_dev* d = record(bus, devfn);
        pci_pm_cap_init(d);
        return d;
    }

    // A bridge at `devfn` of `parent` with the bus `number` behind it.
    pci_dev* bridge(pci_bus* parent, u8 devfn, u8 number)
    {
        pci_model_fn& fn = model.add_bridge(parent->number, devfn);
        fn.set8(pcicfg::secondary_bus, number);
        fn.set8(pcicfg::subordinate_bus, number);
        pci_dev* b = record(parent, devfn);
        buses.push_back(std::make_unique<pci_model_bus>(model, number));
        pci_bus* child = &buses.back()->bus;
        list_init(&child->children);
        list_init(&child->devices);
        list_init(&child->resources);
        child->parent = parent;
        child->leading_bridge = b;
        child->busn_res.start = number;
        child->busn_res.end = number;
        b->subordinate = child;
        list_push_back(&child->node, &parent->children);
        return b;
    }

    // Resource `i` of the function assigned [start, start + size) and claimed in its tree, as
    // the assignment leaves it before a driver enables the function.
    void assign(pci_dev* d, int i, resource_size_t start, resource_size_t size, unsigned long flags)
    {
        resource* r = &d->resource[i];
        *r = {.start = start, .end = start + size - 1, .flags = flags};
        ASSERT_EQ(request_resource((flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource, r), 0);
        claimed_.push_back(r);
    }

    u16 pmcsr(const pci_dev* d) { return model.find(d->bus->number, u8(d->devfn))->get16(d->pm_cap_pos + pcicfg::pm_ctrl); }
    pci_model_fn& fn_of(const pci_dev* d) { return *model.find(d->bus->number, u8(d->devfn)); }

private:
    task_struct* saved_current_ = nullptr;
    std::vector<resource*> claimed_;
};

}  // namespace varnu::test
