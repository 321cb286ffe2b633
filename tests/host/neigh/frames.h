// Frame builders for the link-layer tests: each appends one header in wire order (big-endian
// fields), so a case reads as the stack of headers it puts on the wire.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace neightest {

struct frame {
    std::vector<uint8_t> b;

    frame& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    frame& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    frame& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    frame& bytes(std::initializer_list<uint8_t> l)
    {
        b.insert(b.end(), l);
        return *this;
    }
    frame& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }

    frame& eth(uint16_t type, std::initializer_list<uint8_t> dst = {2, 0, 0, 0, 0, 1},
               std::initializer_list<uint8_t> src = {2, 0, 0, 0, 0, 2})
    {
        return bytes(dst).bytes(src).u16(type);
    }
    frame& vlan(uint16_t tci, uint16_t next) { return u16(tci).u16(next); }
    // A 20-byte IPv4 header plus `opt_words` words of options.
    frame& ipv4(uint8_t proto, uint32_t src, uint32_t dst, uint16_t frag = 0, unsigned opt_words = 0,
                uint8_t tos = 0, uint8_t ttl = 64)
    {
        u8(uint8_t(0x40 | (5 + opt_words))).u8(tos).u16(0).u16(0).u16(frag).u8(ttl).u8(proto).u16(0);
        u32(src).u32(dst);
        for (unsigned i = 0; i < opt_words; i++)
            u32(0x01010101);  // no-operation options
        return *this;
    }
    frame& ipv6(uint8_t next, uint32_t label = 0, uint8_t src_last = 1, uint8_t dst_last = 2)
    {
        u32(0x60000000 | label).u16(0).u8(next).u8(64);
        zeros(15).u8(src_last);
        return zeros(15).u8(dst_last);
    }
    // An extension header of (len + 1) * 8 bytes.
    frame& ext6(uint8_t next, uint8_t len)
    {
        u8(next).u8(len);
        return zeros(size_t(len + 1) * 8 - 2);
    }
    frame& frag6(uint8_t next, uint16_t offset_words, bool more)
    {
        return u8(next).u8(0).u16(uint16_t(offset_words << 3 | (more ? 1 : 0))).u32(0x1234);
    }
    frame& ports(uint16_t src, uint16_t dst) { return u16(src).u16(dst); }
    frame& udp(uint16_t src, uint16_t dst) { return ports(src, dst).u16(8).u16(0); }
    frame& tcp(uint16_t src, uint16_t dst, uint8_t doff_words = 5, uint16_t flags = 0x018)
    {
        ports(src, dst).u32(1).u32(0).u16(uint16_t(doff_words << 12 | flags)).u16(0).u32(0);
        return zeros(size_t(doff_words - 5) * 4);
    }

    size_t size() const { return b.size(); }
    const uint8_t* data() const { return b.data(); }
};

}  // namespace neightest
