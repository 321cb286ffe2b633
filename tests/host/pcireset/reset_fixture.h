// A small PCI topology over the configuration-space model for the saved-state, reset, Virtual
// Channel and link cases: function records on the model's buses, sleeps that pass in virtual
// time (each noted in jiffies), and the kernel log as a console sees it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/jiffies.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>

#include "../pci/pci_model.h"
#include "host_console.h"
#include "host_waits.h"

namespace varnu::test {

namespace cfg = pcicfg;

// Every timed sleep of the case, in jiffies; each returns at once with the time advanced.
inline std::vector<long>& sleep_log()
{
    static std::vector<long> log;
    return log;
}

// The function reads all-ones for its next `polls` readiness polls (dword reads of the
// Command/Status register), as a function does while it comes out of reset.
inline void unready_for(pci_model_fn& fn, int polls)
{
    struct state {
        int left;
        std::vector<u8> saved;
    };
    auto st = std::make_shared<state>(state{polls, {}});
    fn.on_read([st](pci_model_fn& f, int where, int size) {
        if (st->left > 0) {
            if (st->saved.empty()) {
                st->saved.assign(f.cfg, f.cfg + 64);
                memset(f.cfg, 0xff, 64);
            }
            if (where == cfg::command && size == 4)
                st->left--;
        } else if (!st->saved.empty()) {
            memcpy(f.cfg, st->saved.data(), 64);
            st->saved.clear();
        }
    });
}

struct pci_topology : ::testing::Test {
    pci_model model;
    pci_model_bus root{model, 0};
    std::vector<std::unique_ptr<pci_model_bus>> buses;
    std::vector<std::unique_ptr<pci_dev>> devs;
    host::console_capture log;
    int saved_mps_policy = pcie_mps_policy;
    u32 saved_policy = pci_policy_flags;

    pci_topology()
    {
        sleep_log().clear();
        host_schedule_timeout = [](long timeout) -> long {
            sleep_log().push_back(timeout);
            jiffies += static_cast<unsigned long>(timeout);
            return 0;
        };
    }

    ~pci_topology() override
    {
        for (auto& d : devs) {
            pci_cap_save_buffers_free(d.get());
            kfree(d->dma_alias_bitmap);
        }
        host_schedule_timeout = nullptr;
        pcie_mps_policy = saved_mps_policy;
        pci_policy_flags = saved_policy;
    }

    // The record of a function the model already holds, on `bus`'s device list.
    pci_dev* dev_on(pci_bus* bus, u8 devfn, const char* name = nullptr)
    {
        auto d = pci_model_dev(model, bus, devfn);
        d->power_state = PCI_D0;
        d->dev.init_name = name;
        list_push_back(&d->bus_link, &bus->devices);
        pci_dev* p = d.get();
        devs.push_back(std::move(d));
        return p;
    }

    // The bus behind `bridge` (numbered `number`), as the scan links it.
    pci_bus* bus_behind(pci_dev* bridge, u8 number)
    {
        auto b = std::make_unique<pci_model_bus>(model, number);
        b->bus.parent = bridge->bus;
        b->bus.leading_bridge = bridge;
        b->bus.primary = bridge->bus->number;
        bridge->subordinate = &b->bus;
        pci_bus* p = &b->bus;
        buses.push_back(std::move(b));
        return p;
    }
};

}  // namespace varnu::test
