// A plain interpreter of classic filter programs over a flat copy of a packet, written from
// the classic machine's description alone (accumulator, index, sixteen scratch words, forward
// jumps), for comparing the converted programs' answers with. Shifts by X use the count's
// low five bits, as the converted programs do.
#pragma once

#include <cstdint>
#include <vector>

#include <uapi/varnu/filter.h>

namespace classic_reference {

struct packet {
    std::vector<uint8_t> bytes;  // the whole frame, linear and paged
    uint32_t headlen = 0;        // header-relative loads see only the linear part
    uint32_t net_off = 0, mac_off = 0;  // from the data start
    uint16_t proto = 0;                 // in host order
    uint32_t pkttype = 0, ifindex = 0, mark = 0, queue = 0, hatype = 0, hash = 0;
    uint32_t vlan_tag = 0, vlan_present = 0, vlan_proto = 0;
    bool has_dev = false;
};

// Whether the answer depends on state the reference does not model (random numbers, the
// flow dissector's payload offset, netlink attribute searches).
inline bool models(const classic_insn* f, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const uint16_t c = f[i].code;
        if ((c == CL_LD_W_ABS || c == CL_LD_H_ABS || c == CL_LD_B_ABS) && f[i].k >= CL_ANC_BASE) {
            const uint32_t a = f[i].k - CL_ANC_BASE;
            if (a == CL_ANC_RANDOM || a == CL_ANC_PAYLOAD_OFFSET || a == CL_ANC_NLATTR || a == CL_ANC_NLATTR_NESTED)
                return false;
        }
    }
    return true;
}

inline bool load(const packet& p, int64_t off, unsigned size, uint32_t* v)
{
    if (off < 0) {
        if (off >= CL_NET_OFF)
            off = off - CL_NET_OFF + p.net_off;
        else if (off >= CL_LINK_OFF)
            off = off - CL_LINK_OFF + p.mac_off;
        else
            return false;
        if (off < 0 || uint64_t(off) + size > p.headlen)
            return false;
    }
    if (uint64_t(off) + size > p.bytes.size())
        return false;
    *v = 0;
    for (unsigned i = 0; i < size; i++)
        *v = (*v << 8) | p.bytes[size_t(off) + i];
    return true;
}

inline unsigned size_of(uint16_t code) { return (code & 0x18) == 0 ? 4 : (code & 0x18) == 0x08 ? 2 : 1; }

// The program's answer; the program is assumed to have passed the generic check.
inline uint32_t run(const classic_insn* f, size_t n, const packet& p)
{
    uint32_t A = 0, X = 0, M[16] = {};
    for (size_t pc = 0; pc < n; pc++) {
        const classic_insn& in = f[pc];
        const uint32_t k = in.k;
        uint32_t v;
        switch (in.code) {
        case CL_LD_IMM: A = k; break;
        case CL_LDX_IMM: X = k; break;
        case CL_ST: M[k] = A; break;
        case CL_STX: M[k] = X; break;
        case CL_LD_MEM: A = M[k]; break;
        case CL_LDX_MEM: X = M[k]; break;
        case CL_ADD_K: A += k; break;
        case CL_SUB_K: A -= k; break;
        case CL_MUL_K: A *= k; break;
        case CL_DIV_K: A /= k; break;
        case CL_MOD_K: A %= k; break;
        case CL_OR_K: A |= k; break;
        case CL_AND_K: A &= k; break;
        case CL_XOR_K: A ^= k; break;
        case CL_LSH_K: A <<= k; break;
        case CL_RSH_K: A >>= k; break;
        case CL_ADD_X: A += X; break;
        case CL_SUB_X: A -= X; break;
        case CL_MUL_X: A *= X; break;
        case CL_DIV_X: if (!X) return 0; A /= X; break;
        case CL_MOD_X: if (!X) return 0; A %= X; break;
        case CL_OR_X: A |= X; break;
        case CL_AND_X: A &= X; break;
        case CL_XOR_X: A ^= X; break;
        case CL_LSH_X: A <<= (X & 31); break;
        case CL_RSH_X: A >>= (X & 31); break;
        case CL_NEG: A = 0u - A; break;
        case CL_TAX: X = A; break;
        case CL_TXA: A = X; break;
        case CL_RET_K: return k;
        case CL_RET_A: return A;
        case CL_JA: pc += k; break;
        case CL_JEQ_K: pc += A == k ? in.jt : in.jf; break;
        case CL_JGT_K: pc += A > k ? in.jt : in.jf; break;
        case CL_JGE_K: pc += A >= k ? in.jt : in.jf; break;
        case CL_JSET_K: pc += (A & k) ? in.jt : in.jf; break;
        case CL_JEQ_X: pc += A == X ? in.jt : in.jf; break;
        case CL_JGT_X: pc += A > X ? in.jt : in.jf; break;
        case CL_JGE_X: pc += A >= X ? in.jt : in.jf; break;
        case CL_JSET_X: pc += (A & X) ? in.jt : in.jf; break;
        case CL_LD_LEN: A = uint32_t(p.bytes.size()); break;
        case CL_LDX_LEN: X = uint32_t(p.bytes.size()); break;
        case CL_LDX_MSH:
            if (!load(p, int32_t(k), 1, &v))
                return 0;
            X = (v & 0xf) * 4;
            break;
        case CL_LD_W_ABS: case CL_LD_H_ABS: case CL_LD_B_ABS:
            if (k >= CL_ANC_BASE) {
                switch (k - CL_ANC_BASE) {
                case CL_ANC_PROTOCOL: A = p.proto; break;
                case CL_ANC_PKTTYPE: A = p.pkttype; break;
                case CL_ANC_IFINDEX: if (!p.has_dev) return A; A = p.ifindex; break;
                case CL_ANC_HATYPE: if (!p.has_dev) return A; A = p.hatype; break;
                case CL_ANC_MARK: A = p.mark; break;
                case CL_ANC_QUEUE: A = p.queue; break;
                case CL_ANC_HASH: A = p.hash; break;
                case CL_ANC_CPU: A = 0; break;
                case CL_ANC_A_XOR_X: A ^= X; break;
                case CL_ANC_VLAN_TAG: A = p.vlan_tag; break;
                case CL_ANC_VLAN_PRESENT: A = p.vlan_present; break;
                case CL_ANC_VLAN_PROTO: A = p.vlan_proto; break;
                default: return 0xdeadbeef;  // not modelled: see models()
                }
                break;
            }
            if (!load(p, int32_t(k), size_of(in.code), &v))
                return 0;
            A = v;
            break;
        case CL_LD_W_IND: case CL_LD_H_IND: case CL_LD_B_IND:
            if (!load(p, int32_t(X + k), size_of(in.code), &v))
                return 0;
            A = v;
            break;
        default:
            return 0xdeadbeef;  // refused by the generic check
        }
    }
    return 0;
}

}  // namespace classic_reference
