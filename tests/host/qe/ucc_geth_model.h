// A model of one UCC running the Ethernet microcode, behind the UCC Ethernet driver's host
// tests. It sits on the QE block model (qe_model.h): the UCC's fast and MAC registers and
// MURAM are that model's memory, and it takes the engine commands addressed to its UCC:
// - 0 (initialise): copies the 93-byte initialisation record from MURAM at the command's
//   offset and, from it, the offsets of the transmit and receive global parameters; from then
//   on the rings are found through those (send-queue descriptors, receive descriptor-queue
//   table) and the transmit and receive cursors start at each ring's first descriptor.
// - 5 (graceful stop transmit): sets the graceful-stop event bit in the event register;
//   6 (restart transmit) counts a restart.
// - 26 (graceful stop receive): sets the acknowledge bit (0x01) of byte +0x23 of the receive
//   global parameters; 27 (restart receive) counts a restart.
// - 8 (set group address): records the temporary address (+0x92..+0x97).
// With `ack_stops` false neither graceful stop is ever acknowledged. The event register
// clears the bits written as ones; the controller's events are held in `events`. Several
// controllers may sit on one QE model: each takes the commands of its own sub-block and the
// stores to its own registers and passes every command and store on to the one attached
// before it, and each device's DMA goes through the model it was attached with.
//
// Where the hardware is not pinned down here, the model chose: rings it walks must be in MURAM
// (a system-memory ring's bus address is the low 32 bits of a host pointer, which the model
// cannot turn back into one); buffers are reached through the streaming mappings of the model's
// own DMA operations, which hand out bus addresses from 0x10000000 upward and count every
// mapping; a descriptor the model completes keeps its length field; a received frame is given
// its length plus 4 (the frame check sequence) with the first and last bits; with the receive
// mode's IP header alignment bit (0x1) the frame starts two bytes into its buffer, behind two
// zero bytes that the length counts.
#pragma once

#include <varnu/dma-mapping.h>
#include <varnu/types.h>

#include <map>
#include <vector>

#include "qe_model.h"

namespace varnu::test {

struct ucc_eth_model {
    struct mapping {
        u8* va;
        size_t len;
        dma_data_direction dir;
    };

    qe_model* qe;
    unsigned ucc;  // 0..7
    u32 regs;      // the UCC's register block, as an offset in the QE block

    u32 events;
    bool initialised;
    u8 init_record[93];
    u32 init_offset;  // MURAM offset the command named
    u32 tx_global;    // MURAM offsets from the record
    u32 rx_global;
    unsigned init_commands;
    unsigned tx_stops, rx_stops, tx_restarts, rx_restarts;
    bool ack_stops;
    std::vector<std::vector<u8>> group_addresses;
    std::vector<std::vector<u8>> sent;  // frames taken from the transmit rings, in order
    u32 tx_cursor[8];                   // next descriptor index per transmit queue
    u32 rx_cursor[8];

    // The DMA side.
    dma_map_ops ops;
    std::map<dma_addr_t, mapping> mappings;
    dma_addr_t next_bus;
    unsigned maps;
    unsigned bad_unmaps;  // unmaps of an address never mapped (or of the wrong length)
    int fail_map_in;      // > 0: the n-th next mapping fails; 0: none fails

    // What the QE model called before this one was attached, called after it.
    void (*next_command)(void* ctx, const qe_model::command& c);
    void (*next_store)(void* ctx, u32 offset, unsigned width);
    void* next_ctx;
};

// Attaches a model of UCC `ucc` to the QE model, its DMA operations to `dev`.
void ucc_eth_model_attach(ucc_eth_model* m, qe_model* qe, unsigned ucc, device* dev);
void ucc_eth_model_detach(ucc_eth_model* m, device* dev);
// The UCC's register block as the driver's tree names it.
u64 ucc_eth_model_regs_phys(unsigned ucc);

u32 ucc_eth_model_event(const ucc_eth_model* m);
void ucc_eth_model_raise(ucc_eth_model* m, u32 events);
// MURAM fields, big-endian, by offset from MURAM's start.
u32 ucc_eth_model_muram32(const ucc_eth_model* m, u32 offset);
u16 ucc_eth_model_muram16(const ucc_eth_model* m, u32 offset);
u8 ucc_eth_model_muram8(const ucc_eth_model* m, u32 offset);
u32 ucc_eth_model_mac(const ucc_eth_model* m, u32 reg);  // a register of the UCC's block

// The controller sends up to `n` frames that are ready on transmit queue `q`, clears their
// ready bits and raises the queue's transmit-buffer event: the number sent.
unsigned ucc_eth_model_send(ucc_eth_model* m, unsigned q, unsigned n);
// The controller receives `frame` on receive queue `q` with `status` bits added (errors, or
// first/last cleared with `plain`): false when the next descriptor is not empty.
bool ucc_eth_model_receive(ucc_eth_model* m, unsigned q, const std::vector<u8>& frame, u32 extra_status = 0,
                           bool plain = false);

}  // namespace varnu::test
