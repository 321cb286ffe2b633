// The UCC pair the TCP cases of this folder run over (ucc_wire.cpp), for the cases that look
// at the controllers themselves.
#pragma once

#include "../etsectcp/controller_link.h"

#include "../../../drivers/net/ethernet/freescale/ucc_geth.h"
#include "../qe/qe_model.h"
#include "../qe/ucc_geth_model.h"

#include <memory>

namespace tcpnettest {

using varnu::test::qe_model;
using varnu::test::ucc_eth_model;

struct ucc_link final : controller_link {
    std::unique_ptr<qe_model> qe;
    ucc_eth_model models[2] = {};  // by `from`: UCC 1 the client's, UCC 2 the server's
    ucc_eth_private* priv[2] = {nullptr, nullptr};
    // While set, that controller takes nothing from its transmit ring.
    bool tx_stalled[2] = {false, false};

    // The driver maps each frame as one buffer: the stack linearises and checksums.
    bool gathers(int) const override { return false; }

private:
    platform_device* pdev[2] = {nullptr, nullptr};
    unsigned muram_started = 0;  // the QE's own MURAM blocks

    int start_driver() override;
    std::vector<char> make_board() override;
    void* map_board(unsigned long phys, size_t size) override;
    int board_started() override;
    net_device* bind(unsigned unit) override;
    void closed() override;
    void release_board() override;
    unsigned transmit(unsigned unit) override;
    bool irq_line(unsigned unit) const override;
    void interrupt(unsigned unit) override;
    std::vector<bytes> take_sent(unsigned unit) override;
    void receive(unsigned unit, const bytes& frame) override;
};

}  // namespace tcpnettest
