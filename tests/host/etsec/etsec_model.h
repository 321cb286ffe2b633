// A register-level model of one eTSEC controller for the driver's host tests: its register
// block (watched through the host's MMIO windows), descriptor rings walked in the host's DMA
// memory, the interrupt event and mask registers, graceful stop, frame control blocks, the
// hash and exact-match address filters, a few statistics counters and the receive filer's
// table. Two models can be wired back to back: what one transmits arrives at the other.
//
// Where the controller's behaviour is not fixed by the register and descriptor formats, the
// model chooses, and says so where it does:
//   - Transmission is immediate: a kick (clearing a queue's halt bit in TSTAT) walks every
//     ready descriptor at once and completes each frame before the write returns. Interrupt
//     coalescing is not modelled: every completed frame whose last descriptor asks for an
//     interrupt raises TXF and TXB.
//   - Only queue 0 of each direction is walked (the driver's single-queue polling).
//   - A receive frame fills descriptors of MRBLR bytes each; non-last descriptors carry the
//     bytes in their buffer, the last one the whole frame's length, FCS included (4 bytes the
//     model computes). With no empty descriptor the frame is dropped, BSY is raised and the
//     queue halts (RSTAT's halt bit) until the driver clears it.
//   - A receive control block is written when RCTRL asks for any parse depth (bits 0xC0); its
//     checksum bits are set when RCTRL's checksum bit (0x200) is on and both the IPv4 header
//     and the TCP/UDP checksum verify; with VLAN extraction (0x2000) a tag is removed into it.
//   - Graceful stop completes at once (GTSC, GRSC) unless `graceful_stop_never_completes`.
//   - A transmit control block asking for a time stamp gets the transmit time, 8 bytes big-endian,
//     at its buffer + 16 rounded down to 8 (in the pad behind the block).
//   - Statistics counters: transmitted and received frames and bytes at the model's own
//     choice of the first four RMON words (0x680 tx frames, 0x684 tx bytes, 0x688 rx frames,
//     0x68c rx bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <host_io.h>
#include <varnu/types.h>

#include <asm/io.h>

namespace varnu::test {

struct etsec_model {
    static constexpr size_t REGS = 0x1000;
    alignas(8) u8 regs[REGS] = {};

    // Knobs.
    bool graceful_stop_never_completes = false;
    bool rx_idle = true;          // what the receive idle indication (0xD1C) says
    bool tx_stalled = false;      // kicks are noted but nothing is sent until cleared and kicked
    u16 next_rx_error = 0;        // status error bits for the next received frame's last BD
    u32 bus_offset = 0;           // bus address of physical 0
    u64 tx_time = 0x0000000123456000;  // the next transmit time stamp (ns), written for a request

    // Where transmitted frames go: the peer model's receive, else `sent`.
    etsec_model* peer = nullptr;
    std::vector<std::vector<u8>> sent;
    // Called when the interrupt output turns on (events & mask became non-zero).
    std::function<void()> raise;

    // What the model saw.
    unsigned filtered_out = 0;   // frames the address filter refused
    unsigned rx_dropped_busy = 0;
    unsigned soft_resets = 0;
    unsigned kicks = 0;

    host::mmio_window window{};

    etsec_model();
    ~etsec_model();
    etsec_model(const etsec_model&) = delete;
    etsec_model& operator=(const etsec_model&) = delete;

    // Register contents as the controller holds them (host order).
    u32 reg(u32 off) const;
    void set_reg(u32 off, u32 v);

    // A frame from the wire (no FCS: the model adds it).
    void receive(const std::vector<u8>& frame);
    // Sends what the transmit ring holds ready, as a kick would.
    void kick() { transmit(); }
    bool irq_line() const { return (ievent & imask()) != 0; }
    u32 events() const { return ievent; }
    void raise_event(u32 bits);

    // Filer table entries as the driver wrote them.
    u32 filer_control(unsigned i) const { return filer_rqfcr[i]; }
    u32 filer_property(unsigned i) const { return filer_rqfpr[i]; }

    // Whether the address filter takes a frame for this destination.
    bool accepts(const u8* dest) const;

    // DMA memory of the host.
    void* bus_to_virt(u32 bus) const;

private:
    u32 ievent = 0;
    u32 tstat_shadow = 0, rstat_shadow = 0;  // the write-one-to-clear status registers
    unsigned tx_index = 0;  // the next descriptor of transmit queue 0
    unsigned rx_index = 0;
    u32 filer_rqfcr[256] = {}, filer_rqfpr[256] = {};

    u32 imask() const { return reg(0x014); }
    static void before_read(void* model, size_t offset, unsigned width);
    static void after_write(void* model, size_t offset, unsigned width);
    void on_write(u32 off, u32 v);
    void transmit();
    bool deliver_frame(std::vector<u8>& frame);
    void count(u32 off, u32 n) { set_reg(off, reg(off) + n); }
};

// The Ethernet frame check sequence the wire carries (CRC-32, little-endian on the wire).
u32 etsec_model_fcs(const u8* p, size_t n);

}  // namespace varnu::test
