// The eTSEC register model (etsec_hw.h says what it chose where the hardware is open).
#include "etsec_hw.h"

#include <varnu/string.h>

namespace varnu::models {

namespace {

// Offsets and bits the model acts on.
constexpr u32 IEVENT = 0x010, IMASK = 0x014, DMACTRL = 0x02c, TSTAT = 0x104, TQUEUE = 0x114,
              TBASE0 = 0x204, RCTRL = 0x300, RSTAT = 0x304, RQUEUE = 0x314, RQFAR = 0x334,
              RQFCR = 0x338, RQFPR = 0x33c, MRBLR = 0x340, MACCFG1 = 0x500, MACSTN = 0x540,
              RBASE0 = 0x404, RIDLE = 0xd1c, IADDR = 0x800, GADDR = 0x880, RMON = 0x680;
// The statistics words the model keeps: the frame-size classes (both directions) from RMON,
// received bytes and frames, transmitted bytes and frames.
constexpr u32 RMON_RBYT = RMON + 0x1c, RMON_RPKT = RMON + 0x20, RMON_TBYT = RMON + 0x60,
              RMON_TPKT = RMON + 0x64;
constexpr u32 EV_BSY = 0x20000000, EV_GTSC = 0x02000000, EV_TXB = 0x00200000, EV_TXF = 0x00100000,
              EV_RXB = 0x00008000, EV_GRSC = 0x00000100, EV_RXF = 0x00000080;
constexpr u32 GRS = 0x10, GTS = 0x08;
constexpr u32 CFG1_RESET = 0x80000000, CFG1_RX_EN = 0x4, CFG1_TX_EN = 0x1;
constexpr u16 READY = 0x8000, WRAP = 0x2000, INTR = 0x1000, LAST = 0x0800, FIRST_OR_CRC = 0x0400,
              TOE = 0x0002;
// A walk of the transmit ring gives up after this many descriptors without a last one.
constexpr unsigned TX_WALK_MAX = 1024;

// The bytes are assembled by hand, so the result is the same on a host of either byte order, and
// `p` needs no alignment.
u32 be32(const void* p)
{
    const u8* b = static_cast<const u8*>(p);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}
void put_be32(void* p, u32 v)
{
    u8* b = static_cast<u8*>(p);
    b[0] = u8(v >> 24), b[1] = u8(v >> 16), b[2] = u8(v >> 8), b[3] = u8(v);
}
u16 be16(const u8* b) { return u16(b[0] << 8 | b[1]); }
void put_be16(u8* b, u16 v) { b[0] = u8(v >> 8), b[1] = u8(v); }
size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// Works bit by bit, low bit first, and leaves both the seed and the final complement to the
// caller: etsec_hw_fcs inverts the result, while accepts hashes the raw remainder.
u32 crc32_reflected(const u8* p, size_t n, u32 crc)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return crc;
}

u32 reverse32(u32 v)
{
    u32 r = 0;
    for (int i = 0; i < 32; i++)
        if (v & (1u << i))
            r |= 1u << (31 - i);
    return r;
}

// Adds big-endian 16-bit words without folding, so sums can be chained through `sum`. An odd last
// byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
u32 ones_sum(const u8* p, size_t n, u32 sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += u32(p[n - 1] << 8);
    return sum;
}
// One pass may carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

struct l4_place {
    size_t l3, l4;
    bool udp;
};

// Where the IPv4 and TCP/UDP headers of an untagged Ethernet frame are; false for others.
bool find_l4(const u8* f, size_t n, l4_place* at)
{
    // 34 bytes are the Ethernet header and the shortest IPv4 header, so the fixed offsets read
    // below lie inside the frame.
    if (n < 34 || be16(&f[12]) != 0x0800)
        return false;
    size_t ihl = (f[14] & 0xf) * 4u;
    u8 proto = f[23];
    if ((proto != 6 && proto != 17) || n < 14 + ihl + (proto == 6 ? 20 : 8))
        return false;
    *at = {14, 14 + ihl, proto == 17};
    return true;
}

// The TCP/UDP length comes from the IPv4 total length, not from the frame's length, so Ethernet
// padding behind a short packet stays out of it. The 8 bytes summed are the source and destination
// addresses.
u32 pseudo_sum(const u8* f, const l4_place& at)
{
    size_t l4_len = size_t(be16(&f[at.l3 + 2])) - (at.l4 - at.l3);
    u32 sum = ones_sum(&f[at.l3 + 12], 8, 0);
    return sum + (at.udp ? 17 : 6) + u32(l4_len);
}

}  // namespace

u32 etsec_hw_fcs(const u8* p, size_t n) { return ~crc32_reflected(p, n, ~0u); }

void etsec_hw::reset()
{
    etsec_env keep = env;
    // This also clears the filer tables, the ring indexes and both frame buffers. Defaults other
    // than zero have to be set after it.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    env = keep;
    rx_idle = true;
    tx_time = 0x0000000123456000;
}

// A frame's bytes count with its FCS, and its size class by that length.
void etsec_hw::count_frame(u32 bytes_at, u32 frames_at, size_t len)
{
    size_t wire = len + 4;
    static const size_t class_top[6] = {64, 127, 255, 511, 1023, 1518};
    // The first class that holds the length wins: 60 bytes without FCS count as 64 and land in
    // class 0, 61 in class 1. A frame over 1518 bytes enters no class but still adds to the byte
    // and frame counters.
    for (unsigned k = 0; k < 6; k++) {
        if (wire <= class_top[k]) {
            count(RMON + 4 * k, 1);
            break;
        }
    }
    count(bytes_at, u32(wire));
    count(frames_at, 1);
}

u32 etsec_hw::reg(u32 off) const { return be32(regs + off); }
void etsec_hw::set_reg(u32 off, u32 v) { put_be32(regs + off, v); }

// `before` must be taken with pending() ahead of the change. The whole set of pending bits is
// compared, so the owner also hears of a second event while the output is already on.
void etsec_hw::level_changed(u32 before)
{
    u32 now = pending();
    if (now != before && env.level)
        env.level(env.ctx, now);
}

void etsec_hw::raise_event(u32 bits)
{
    // The raise hook fires only when the pending set goes from empty to non-empty. The register
    // block is updated first, so a handler run from the hook reads the new events.
    u32 before = pending();
    ievent |= bits;
    set_reg(IEVENT, ievent);
    if (!before && irq_line() && env.raise)
        env.raise(env.ctx);
    level_changed(before);
}

void etsec_hw::before_read(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<etsec_hw*>(model);
    // Rounding down to the word makes byte and halfword reads refresh the same register as a full
    // read. The value has to be in the block before the bus cycle fetches it.
    u32 off = u32(offset & ~size_t(3));
    if (off == IEVENT)
        m->set_reg(IEVENT, m->ievent);
    else if (off == RIDLE)
        // Idle: bits 7-14 equal bits 23-30.
        m->set_reg(RIDLE, m->rx_idle ? 0 : 0x00000080);
    else if (off == RQFCR)
        m->set_reg(RQFCR, m->filer_rqfcr[m->reg(RQFAR) & 0xff]);
    else if (off == RQFPR)
        m->set_reg(RQFPR, m->filer_rqfpr[m->reg(RQFAR) & 0xff]);
}

void etsec_hw::after_write(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<etsec_hw*>(model);
    u32 off = u32(offset & ~size_t(3));
    m->on_write(off, m->reg(off));
}

// Registers with side effects keep their state outside the block; the bytes the driver just
// stored there are the command.
void etsec_hw::on_write(u32 off, u32 v)
{
    switch (off) {
    case IEVENT: {
        u32 before = pending();
        // Writing a one clears that event: 0x00300000 held and 0x00100000 written leaves
        // 0x00200000. The block now holds the driver's command, so the remaining events are stored
        // back over it.
        ievent &= ~v;
        set_reg(IEVENT, ievent);
        level_changed(before);
        break;
    }
    case IMASK:
        if (irq_line() && env.raise)
            env.raise(env.ctx);
        // The old mask is gone from the block: tell the owner the level either way.
        if (env.level)
            env.level(env.ctx, pending());
        break;
    case DMACTRL:
        if (!graceful_stop_never_completes) {
            u32 ev = 0;
            if (v & GTS)
                ev |= EV_GTSC;
            if (v & GRS)
                ev |= EV_GRSC;
            // Both stops are reported in one call, so asking for them together raises the output
            // at most once.
            if (ev)
                raise_event(ev);
        }
        // Any write without the transmit stop bit looks at the ring again, so descriptors made
        // ready during a stop go out without a new kick.
        if (!(v & GTS))
            transmit();
        break;
    case TSTAT: {
        u32 held = tstat_shadow & ~v;
        // The kick is taken from the written bit itself, whether or not the shadow had it set.
        bool kicked = v & 0x80000000u;
        tstat_shadow = held;
        set_reg(TSTAT, held);
        if (kicked) {
            kicks++;
            transmit();
        }
        break;
    }
    case RSTAT:
        // Clearing the halt bit lets receive() take frames again; a frame dropped meanwhile is not
        // delivered later.
        rstat_shadow &= ~v;
        set_reg(RSTAT, rstat_shadow);
        break;
    case MACCFG1:
        if (v & CFG1_RESET)
            soft_resets++;
        break;
    case TBASE0:
        // Any write to the ring base rewinds the walk to the first descriptor, even when the
        // address is the same.
        tx_index = 0;
        break;
    case RBASE0:
        rx_index = 0;
        break;
    case RQFCR:
        // The entry is the one RQFAR selects at this moment, so the driver must write RQFAR before
        // the entry's words.
        filer_rqfcr[reg(RQFAR) & 0xff] = v;
        break;
    case RQFPR:
        filer_rqfpr[reg(RQFAR) & 0xff] = v;
        break;
    default:
        break;
    }
}

void etsec_hw::transmit()
{
    if (tx_stalled || !(reg(MACCFG1) & CFG1_TX_EN) || !(reg(TQUEUE) & 0x8000) || (reg(DMACTRL) & GTS))
        return;
    auto* ring = static_cast<u8*>(bus_to_virt(reg(TBASE0)));
    for (;;) {
        // One frame: the ready descriptors from tx_index up to the one marked last.
        unsigned i = tx_index, count_bds = 0;
        bool whole = false;
        // The bound ends the walk on a ring whose descriptors are all ready with none marked last.
        // A frame not yet complete leaves tx_index and the descriptors untouched, so a later kick
        // starts from the same place.
        for (unsigned n = 0; n < TX_WALK_MAX; n++) {
            u32 ls = be32(ring + 8 * i);
            if (!(ls >> 16 & READY))
                break;
            count_bds++;
            i = (ls >> 16 & WRAP) ? 0 : i + 1;
            if (ls >> 16 & LAST) {
                whole = true;
                break;
            }
        }
        if (!whole)
            return;
        size_t len = 0;
        bool fits = true;
        for (unsigned b = tx_index, n = 0; n < count_bds; n++) {
            u32 ls = be32(ring + 8 * b);
            size_t part = ls & 0xffff;
            // `len` grows even when a part is not copied, so once the frame is too long no later
            // part is written: 9000 + 1000 exceeds 9728, and nothing follows the first 9000 bytes.
            if (len + part > FRAME_MAX)
                fits = false;
            else
                memcpy(tx_buf + len, bus_to_virt(be32(ring + 8 * b + 4)), part);
            len += part;
            b = (ls >> 16 & WRAP) ? 0 : b + 1;
        }
        u8* frame = tx_buf;
        u16 first = u16(be32(ring + 8 * tx_index) >> 16);
        if (fits && (first & TOE) && len > 1 && frame[1] == 1) {
            // A time-stamp request: the transmit time goes into the pad behind the block.
            auto at = reinterpret_cast<uintptr_t>(bus_to_virt(be32(ring + 8 * tx_index + 4))) + 16;
            // The stamp goes to the driver's buffer, not to tx_buf, where the frame is already
            // gathered, so it never reaches the wire. A buffer at 0x1004 gets it at 0x1010.
            put_be32(reinterpret_cast<u8*>(at & ~uintptr_t(7)), u32(tx_time >> 32));
            put_be32(reinterpret_cast<u8*>(at & ~uintptr_t(7)) + 4, u32(tx_time));
            tx_time += 1000;
        }
        if (fits && (first & TOE)) {
            // The block is copied out because inserting a tag below moves the addresses over its
            // old place.
            u8 fcb[8] = {};
            size_t fl = min_size(8, len);
            memcpy(fcb, frame, fl);
            frame += fl;
            len -= fl;
            if (fcb[0] & 0x02) {  // compute the TCP/UDP checksum
                // Offsets count from the frame without its control block: fcb[3] = 14 and fcb[2] =
                // 20 put the TCP/UDP header at 34 and the checksum at 50 for TCP, 40 for UDP.
                size_t l3 = fcb[3], l4 = l3 + fcb[2];
                bool udp = fcb[0] & 0x08;
                size_t at = l4 + (udp ? 6 : 16);
                if (at + 2 <= len) {
                    u32 sum;
                    // With this bit the driver has supplied the pseudo-header sum in the block;
                    // otherwise it is computed from the frame.
                    if (fcb[0] & 0x01) {
                        sum = be16(&fcb[4]);
                    } else {
                        l4_place p{l3, l4, udp};
                        sum = pseudo_sum(frame, p);
                    }
                    // The field lies inside the range summed next, so a stale value would spoil
                    // the result.
                    put_be16(&frame[at], 0);
                    u16 c = u16(~fold(ones_sum(&frame[l4], len - l4, sum)));
                    // A UDP checksum of zero means that none was sent; 0xffff is the same value in
                    // ones' complement.
                    if (udp && c == 0)
                        c = 0xffff;
                    put_be16(&frame[at], c);
                }
            }
            if (fcb[0] & 0x80 && len >= 12) {  // insert the VLAN tag
                // The tag goes in after the checksum, whose offsets describe the untagged frame.
                // With the frame at tx_buf + 8, the addresses move to 4-15, the tag fills 16-19
                // and the type stays at 20.
                if (frame - tx_buf >= 4) {
                    // The control block's room in front takes the shifted addresses.
                    memmove(frame - 4, frame, 12);
                    frame -= 4;
                    u8 tag[4] = {0x81, 0x00, fcb[6], fcb[7]};
                    memcpy(frame + 12, tag, 4);
                    len += 4;
                }
            }
        }
        bool irq = false;
        // The descriptors are handed back before any event is raised, so a handler finds them
        // completed. This pass still needs the old tx_index.
        for (unsigned b = tx_index, n = 0; n < count_bds; n++) {
            u32 ls = be32(ring + 8 * b);
            irq |= (ls >> 16 & INTR) && (ls >> 16 & LAST);
            put_be32(ring + 8 * b, ls & ~(u32(READY) << 16));
            b = (ls >> 16 & WRAP) ? 0 : b + 1;
        }
        tx_index = i;
        if (!fits) {
            oversized++;
            if (irq)
                raise_event(EV_TXB | EV_TXF);
            continue;
        }
        tx_frames++;
        count_frame(RMON_TBYT, RMON_TPKT, len);
        if (irq)
            raise_event(EV_TXB | EV_TXF);
        if (peer)
            peer->receive(frame, len);
        else if (env.wire)
            env.wire(env.ctx, frame, len);
    }
}

bool etsec_hw::accepts(const u8* d) const
{
    static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!memcmp(d, bcast, 6))
        return true;
    for (unsigned n = 0; n < 16; n++) {
        u32 hi = reg(MACSTN + 8 * n), lo = reg(MACSTN + 8 * n + 4);
        // The registers hold the address with its last byte highest: 12:34:56:78:9a:bc is
        // 0xbc9a7856 followed by 0x34120000.
        u8 a[6] = {u8(lo >> 16), u8(lo >> 24), u8(hi), u8(hi >> 8), u8(hi >> 16), u8(hi >> 24)};
        static const u8 zero[6] = {};
        // An all-zero entry after the first counts as unused and matches nothing.
        if ((n == 0 || memcmp(a, zero, 6)) && !memcmp(a, d, 6))
            return true;
    }
    if (!(d[0] & 1))
        return false;
    bool extended = reg(RCTRL) & 0x400;
    unsigned width = extended ? 9 : 8;
    u32 result = reverse32(crc32_reflected(d, 6, ~0u));
    // The top 3 bits (4 when extended) pick the register and the next 5 the bit in it, counted
    // from the most significant. A result of 0xa5000000 at width 8 gives register 5, bit 5, mask
    // 0x04000000.
    unsigned r = result >> (37 - width), bit = (result >> (32 - width)) & 31;
    u32 off = extended ? (r < 8 ? IADDR + 4 * r : GADDR + 4 * (r - 8)) : GADDR + 4 * r;
    return reg(off) & (0x80000000u >> bit);
}

void etsec_hw::receive(const u8* in, size_t in_len)
{
    if (!(reg(MACCFG1) & CFG1_RX_EN) || !(reg(RQUEUE) & 0x80) || (reg(DMACTRL) & GRS) ||
        (rstat_shadow & 0x00800000) || in_len < 14)
        return;
    u32 rctrl = reg(RCTRL);
    if (!(rctrl & 0x8) && !accepts(in)) {
        filtered_out++;
        return;
    }
    // What goes into the ring: control block, time stamp and pad in front, then the frame
    // (less an extracted tag) and its FCS.
    size_t front = 0;
    u16 flags = 0;
    u8 fcb[8] = {};
    bool strip_tag = false;
    if (rctrl & 0xc0) {
        front += 8;
        // The tag is removed only when a control block is written, since that is where it is kept;
        // 18 bytes cover the Ethernet header and the tag.
        if ((rctrl & 0x2000) && in_len >= 18 && be16(&in[12]) == 0x8100) {
            flags |= 0x8000;
            fcb[6] = in[14], fcb[7] = in[15];
            strip_tag = true;
        }
    }
    if (rctrl & 0x01000000)
        front += 8;
    front += (rctrl >> 16) & 0x1f;
    size_t frame_len = in_len - (strip_tag ? 4 : 0);
    // A 60-byte untagged frame with a control block and 2 bytes of pad takes 10 + 60 + 4 = 74
    // bytes.
    size_t total = front + frame_len + 4;
    if (total > FRAME_MAX) {
        oversized++;
        return;
    }
    u8* frame = rx_buf + front;
    if (strip_tag) {
        memcpy(frame, in, 12);
        memcpy(frame + 12, in + 16, in_len - 16);
    } else {
        memcpy(frame, in, in_len);
    }
    size_t pos = 0;
    if (rctrl & 0xc0) {
        l4_place at;
        // The parse runs on the frame after tag removal, because find_l4 knows only untagged
        // frames.
        if ((rctrl & 0x200) && find_l4(frame, frame_len, &at)) {
            size_t ihl = at.l4 - at.l3;
            if (fold(ones_sum(&frame[at.l3], ihl, 0)) == 0xffff) {
                flags |= 0x0800;
                u32 sum = pseudo_sum(frame, at);
                size_t l4_len = size_t(be16(&frame[at.l3 + 2])) - ihl;
                // The length test comes first and keeps the sum inside the frame when the IPv4
                // header claims more than arrived. Data summed together with its own valid
                // checksum folds to 0xffff.
                if (at.l4 + l4_len <= frame_len && fold(ones_sum(&frame[at.l4], l4_len, sum)) == 0xffff)
                    flags |= 0x0400;
            }
        }
        put_be16(fcb, flags);
        memcpy(rx_buf, fcb, 8);
        pos = 8;
    }
    if (rctrl & 0x01000000) {
        static const u8 ts[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
        memcpy(rx_buf + pos, ts, 8);
        pos += 8;
    }
    // rx_buf still holds bytes of the previous frame, so the pad is cleared.
    memset(rx_buf + pos, 0, front - pos);
    u32 fcs = etsec_hw_fcs(frame, frame_len);
    for (int k = 0; k < 4; k++)
        frame[frame_len + k] = u8(fcs >> (8 * k));

    // A zero MRBLR falls back to 1536, which also keeps the division below from dividing by zero.
    u32 mrblr = reg(MRBLR) ? reg(MRBLR) : 1536;
    auto* ring = static_cast<u8*>(bus_to_virt(reg(RBASE0)));
    // Every descriptor the frame needs must be empty before any is written.
    unsigned need = unsigned((total + mrblr - 1) / mrblr), i = rx_index;
    for (unsigned n = 0; n < need; n++) {
        u32 ls = be32(ring + 8 * i);
        if (!(ls >> 16 & READY)) {
            rx_dropped_busy++;
            // Once halted, later frames are refused at the top of receive() and not counted here.
            rstat_shadow |= 0x00800000;
            set_reg(RSTAT, rstat_shadow);
            raise_event(EV_BSY);
            return;
        }
        i = (ls >> 16 & WRAP) ? 0 : i + 1;
    }
    size_t done = 0;
    bool irq = false;
    for (unsigned n = 0; n < need; n++) {
        u8* bd = ring + 8 * rx_index;
        u32 ls = be32(bd);
        // Keeping just these two bits also clears the empty mark and any old error bits; the data
        // is copied before this status is stored.
        u16 status = u16(ls >> 16) & (WRAP | INTR);
        size_t chunk = min_size(mrblr, total - done);
        memcpy(bus_to_virt(be32(bd + 4)), rx_buf + done, chunk);
        done += chunk;
        if (n == 0)
            status |= FIRST_OR_CRC;
        u32 len = u32(chunk);
        // For 1600 bytes in buffers of 1536, the first descriptor says 1536 and the last says
        // 1600, not 64.
        if (n == need - 1) {
            status |= LAST | next_rx_error;
            len = u32(total);
            irq = status & INTR;
        }
        put_be32(bd, u32(status) << 16 | len);
        rx_index = (ls >> 16 & WRAP) ? 0 : rx_index + 1;
    }
    // The injected error is used up only by a delivered frame; a dropped one leaves it for the
    // next.
    next_rx_error = 0;
    rx_frames++;
    count_frame(RMON_RBYT, RMON_RPKT, frame_len);
    rstat_shadow |= 0x80;
    set_reg(RSTAT, rstat_shadow);
    if (irq)
        raise_event(EV_RXF | EV_RXB);
}

}  // namespace varnu::models
