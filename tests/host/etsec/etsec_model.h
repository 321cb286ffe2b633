// The eTSEC register model (tests/models/etsec/etsec_hw.h, which says what it chose where the
// hardware is open) in the host harness: its register block watched through the host's MMIO
// windows, its DMA memory the host's, transmitted frames without a peer kept in `sent`, and
// the interrupt output a callback. Two models can be wired back to back through `peer`.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <host_io.h>
#include <varnu/types.h>

#include <asm/io.h>

#include "../../models/etsec/etsec_hw.h"

namespace varnu::test {

struct etsec_model : models::etsec_hw {
    // Where transmitted frames go when no peer is wired.
    std::vector<std::vector<u8>> sent;
    // Called when the interrupt output turns on (events & mask became non-zero).
    std::function<void()> raise;

    host::mmio_window window{};

    etsec_model();
    ~etsec_model();
    etsec_model(const etsec_model&) = delete;
    etsec_model& operator=(const etsec_model&) = delete;

    // A frame from the wire (no FCS: the model adds it).
    using etsec_hw::receive;
    void receive(const std::vector<u8>& frame) { etsec_hw::receive(frame.data(), frame.size()); }
};

// The Ethernet frame check sequence the wire carries (CRC-32, little-endian on the wire).
inline u32 etsec_model_fcs(const u8* p, size_t n) { return models::etsec_hw_fcs(p, n); }

}  // namespace varnu::test
