// The eTSEC pair the TCP cases of this folder run over (etsec_wire.cpp), for the cases that
// look at the controllers themselves.
#pragma once

#include "controller_link.h"

#include "../etsec/etsec_fixture.h"

namespace tcpnettest {

using varnu::test::etsec_model;

struct etsec_link final : controller_link {
    std::unique_ptr<etsec_model> models[2];  // by `from`
    etsec_private* priv[2] = {nullptr, nullptr};

    // The driver offers scatter-gather and the transport checksum of IPv4 packets: TCP over
    // IPv6 is checksummed, so copied, by the stack.
    bool gathers(int family) const override { return family == AF_INET; }

private:
    int start_driver() override;
    std::vector<char> make_board() override;
    void* map_board(unsigned long phys, size_t size) override;
    int board_started() override;
    net_device* bind(unsigned unit) override;
    void release_board() override;
    // The model sends as the driver hands it a frame.
    unsigned transmit(unsigned) override { return 0; }
    bool irq_line(unsigned unit) const override { return models[unit] && models[unit]->irq_line(); }
    void interrupt(unsigned unit) override;
    std::vector<bytes> take_sent(unsigned unit) override;
    void receive(unsigned unit, const bytes& frame) override { models[unit]->receive(frame); }
};

}  // namespace tcpnettest
