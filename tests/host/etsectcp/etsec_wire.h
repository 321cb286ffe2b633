// The eTSEC pair the TCP cases of this folder run over (etsec_wire.cpp), for the cases that
// look at the controllers themselves.
#pragma once

#include "../tcpnet/tcpnet_fixture.h"

#include "../etsec/etsec_fixture.h"

#include <varnu/kmod.h>

namespace tcpnettest {

using varnu::test::etsec_model;

struct etsec_link final : tcpnet_link {
    std::unique_ptr<etsec_model> models[2];  // by `from`
    etsec_private* priv[2] = {nullptr, nullptr};
    // While set, that controller's interrupt output is not taken (interrupts off on its CPU):
    // its events wait, and the softirqs run on.
    bool irq_held[2] = {false, false};

    int create(net_namespace* client, net_namespace* server) override;
    void destroy() override;
    net_device* end(from side) const override { return priv[int(side)] ? priv[int(side)]->ndev : nullptr; }
    // The driver offers scatter-gather and the transport checksum.
    bool gathers() const override { return true; }
    void deliver(from dir, const bytes& frame) override;
    void run() override;

private:
    char saved_modprobe[sizeof(modprobe_path)] = {};
    bool made = false;    // the PHY drivers registered: destroy has something to undo
    bool loaded = false;  // the tree is the live one
    static inline etsec_link* active;
    static void* map(unsigned long phys, size_t);
};

}  // namespace tcpnettest
