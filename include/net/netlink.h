// Netlink attributes: the 4-byte header (length including the header, type) followed by the
// payload, each attribute padded to 4 bytes.
//
// PLACEHOLDER for the netlink attribute library: only what queueing disciplines need to read
// their options (the header, its payload, a u32 and the liberal parse of a nest). Message
// building comes with the netlink sockets.
#pragma once

#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

struct netlink_ext_ack {
    const char* msg;
};

inline void nl_set_err_msg(netlink_ext_ack* extack, const char* msg)
{
    if (extack)
        extack->msg = msg;
}

struct nlattr {
    u16 nla_len;
    u16 nla_type;
};

constexpr int NLA_HDRLEN = 4;
constexpr u16 NLA_TYPE_MASK = 0x3fff;  // the nested and byte-order flags above it
constexpr int nla_align(int len) { return (len + 3) & ~3; }

inline void* nla_data(const nlattr* nla) { return reinterpret_cast<char*>(const_cast<nlattr*>(nla)) + NLA_HDRLEN; }
inline int nla_len(const nlattr* nla) { return int(nla->nla_len) - NLA_HDRLEN; }
inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline u32 nla_get_u32(const nlattr* nla)
{
    u32 v;
    memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}

// Fills tb[0..maxtype] from the attributes inside `nla`, ignoring types above maxtype. An
// attribute whose length runs past the nest or is below its header is -EINVAL; a u32
// attribute is checked by the caller's policy `u32_types` (bit n: type n holds a u32).
[[nodiscard]] inline int nla_parse_nested_u32(nlattr** tb, int maxtype, const nlattr* nla, u32 u32_types)
{
    for (int i = 0; i <= maxtype; i++)
        tb[i] = nullptr;
    if (!nla)
        return 0;
    const char* p = static_cast<const char*>(nla_data(nla));
    int rem = nla_len(nla);
    while (rem >= NLA_HDRLEN) {
        const nlattr* a = reinterpret_cast<const nlattr*>(p);
        if (a->nla_len < NLA_HDRLEN || a->nla_len > rem)
            return -EINVAL;
        int type = nla_type(a);
        if (type > 0 && type <= maxtype) {
            if ((u32_types >> type & 1) && nla_len(a) < 4)
                return -EINVAL;
            tb[type] = const_cast<nlattr*>(a);
        }
        int step = nla_align(a->nla_len);
        if (step > rem)
            break;
        p += step;
        rem -= step;
    }
    return 0;
}

}  // namespace varnu
