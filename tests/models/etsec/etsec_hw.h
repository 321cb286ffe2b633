// A register-level model of one eTSEC controller, in a form both the host tests and the test
// image compile: freestanding C++ with no containers or host headers, its buffers fixed in the
// record, its memory and its outputs reached through the environment its owner fills in.
// The host harness (tests/host/etsec/etsec_model.h) puts it behind the host's MMIO windows and
// DMA memory; the test image (tests/kernel/net/etsec_sim.cpp) behind a trapped device window
// and the simulated interrupt lines.
//
// It holds the register block (in bus order, as the driver's accessors see it), descriptor
// rings walked in DMA memory, the interrupt event and mask registers, graceful stop, frame
// control blocks, the hash and exact-match address filters, a few statistics counters and the
// receive filer's table. Two models can be wired back to back: what one transmits arrives at
// the other.
//
// Where the controller's behaviour is not fixed by the register and descriptor formats, the
// model chooses, and says so where it does:
//   - Transmission is immediate: a kick (clearing a queue's halt bit in TSTAT) walks every
//     ready descriptor at once and completes each frame before the write returns. Interrupt
//     coalescing is not modelled: every completed frame whose last descriptor asks for an
//     interrupt raises TXF and TXB.
//   - Only queue 0 of each direction is walked (the driver's single-queue polling).
//   - A frame longer than FRAME_MAX (a transmitted one with its control block, a received one
//     with its control block, pad and FCS) is not carried: its descriptors are completed and
//     it is counted in `oversized`.
//   - A receive frame fills descriptors of MRBLR bytes each; non-last descriptors carry the
//     bytes in their buffer, the last one the whole frame's length, FCS included (4 bytes the
//     model computes). With no empty descriptor the frame is dropped, BSY is raised and the
//     queue halts (RSTAT's halt bit) until the driver clears it.
//   - A receive control block is written when RCTRL asks for any parse depth (bits 0xC0); its
//     checksum bits are set when RCTRL's checksum bit (0x200) is on and both the IPv4 header
//     and the TCP/UDP checksum verify; with VLAN extraction (0x2000) a tag is removed into it.
//   - Graceful stop completes at once (GTSC, GRSC) unless `graceful_stop_never_completes`.
//   - A transmit control block asking for a time stamp gets the transmit time, 8 bytes
//     big-endian, at its buffer + 16 rounded down to 8 (in the pad behind the block).
//   - Statistics counters: of the statistics block at 0x680 the model keeps the frame-size
//     classes of both directions (0x680 up to 64 bytes, then to 127, 255, 511, 1023 and 1518),
//     the received bytes and frames (0x69c, 0x6a0) and the transmitted bytes and frames (0x6e0,
//     0x6e4); a frame's bytes and its class count its FCS. The others stay as written.
#pragma once

#include <varnu/mmio_window.h>
#include <varnu/types.h>

namespace varnu::models {

struct etsec_hw;

// What the model's owner provides. Every hook may be null but `dma`.
struct etsec_env {
    void* ctx;
    // The memory at a bus address the driver gave the controller.
    void* (*dma)(void* ctx, u32 bus);
    // A transmitted frame when no peer is wired (without FCS).
    void (*wire)(void* ctx, const u8* frame, size_t len);
    // The interrupt output turned on (events & mask became non-zero), or the mask was written
    // while it is on.
    void (*raise)(void* ctx);
    // Events & mask after any change to either: a level output for the owner's lines.
    void (*level)(void* ctx, u32 pending);
};

struct etsec_hw {
    static constexpr size_t REGS = 0x1000;
    static constexpr size_t FRAME_MAX = 9728;
    alignas(8) u8 regs[REGS];

    etsec_env env;

    // Knobs.
    bool graceful_stop_never_completes;
    bool rx_idle;            // what the receive idle indication (0xD1C) says
    bool tx_stalled;         // kicks are noted but nothing is sent until cleared and kicked
    u16 next_rx_error;       // status error bits for the next received frame's last BD
    u32 bus_offset;          // bus address of physical 0
    u64 tx_time;             // the next transmit time stamp (ns), written for a request

    // Where transmitted frames go: the peer model's receive, else env.wire.
    etsec_hw* peer;

    // What the model saw.
    unsigned filtered_out;   // frames the address filter refused
    unsigned rx_dropped_busy;
    unsigned soft_resets;
    unsigned kicks;
    unsigned oversized;
    unsigned long tx_frames, rx_frames;

    // Power-on state: registers zero, knobs at their defaults, no peer; `env` is kept.
    void reset();

    // Register contents as the controller holds them (host order).
    u32 reg(u32 off) const;
    void set_reg(u32 off, u32 v);

    // A frame from the wire (no FCS: the model adds it).
    void receive(const u8* frame, size_t len);
    // Sends what the transmit ring holds ready, as a kick would.
    void kick() { transmit(); }
    bool irq_line() const { return (ievent & imask()) != 0; }
    u32 events() const { return ievent; }
    u32 pending() const { return ievent & imask(); }
    void raise_event(u32 bits);

    // Filer table entries as the driver wrote them.
    u32 filer_control(unsigned i) const { return filer_rqfcr[i & 0xff]; }
    u32 filer_property(unsigned i) const { return filer_rqfpr[i & 0xff]; }

    // Whether the address filter takes a frame for this destination.
    bool accepts(const u8* dest) const;

    void* bus_to_virt(u32 bus) const { return env.dma(env.ctx, bus - bus_offset); }
    // The next descriptor of transmit queue 0 the model will look at.
    unsigned tx_next() const { return tx_index; }

    // The bus cycles, for the owner's mmio_window (its `model` is this record).
    static void before_read(void* model, size_t offset, unsigned width);
    static void after_write(void* model, size_t offset, unsigned width);
    // A window over `regs` with these hooks.
    mmio_window window_for() { return mmio_window{regs, REGS, this, before_read, after_write}; }

private:
    u32 ievent;
    u32 tstat_shadow, rstat_shadow;  // the write-one-to-clear status registers
    unsigned tx_index;               // the next descriptor of transmit queue 0
    unsigned rx_index;
    u32 filer_rqfcr[256], filer_rqfpr[256];
    // A frame being gathered from the transmit ring, and one being laid into the receive ring.
    alignas(4) u8 tx_buf[FRAME_MAX];
    alignas(4) u8 rx_buf[FRAME_MAX];

    u32 imask() const { return reg(0x014); }
    void on_write(u32 off, u32 v);
    void transmit();
    void count(u32 off, u32 n) { set_reg(off, reg(off) + n); }
    void count_frame(u32 bytes_at, u32 frames_at, size_t len);
    void level_changed(u32 before);
};

// The Ethernet frame check sequence the wire carries (CRC-32, little-endian on the wire).
u32 etsec_hw_fcs(const u8* p, size_t n);

}  // namespace varnu::models
