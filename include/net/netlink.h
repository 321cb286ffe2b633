// Netlink framing: messages (a 16-byte header and a payload padded to 4 bytes), the control
// messages of the netlink core, the attribute stream (a 4-byte header, a payload, padding to
// 4 bytes), the policy tables a handler declares what it accepts with, the validator that
// checks and indexes a received stream against one, and the writers that append headers and
// attributes at a socket buffer's tail. Fields are in host byte order.
#pragma once

#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

struct skbuff;

// ---- messages ----

struct nlmsg_header {
    u32 msg_len;  // the header included, trailing padding not
    u16 msg_type;
    u16 msg_flags;
    u32 msg_seq;
    u32 msg_pid;  // port id
};
static_assert(sizeof(nlmsg_header) == 16);

constexpr u32 NLMSG_ROUND = 4;
constexpr u32 nlmsg_round(u32 len) { return (len + NLMSG_ROUND - 1) & ~(NLMSG_ROUND - 1); }
constexpr u32 NLMSG_HEADER_SIZE = nlmsg_round(sizeof(nlmsg_header));
constexpr u32 nlmsg_size_with(u32 payload) { return payload + NLMSG_HEADER_SIZE; }
constexpr u32 nlmsg_space(u32 payload) { return nlmsg_round(nlmsg_size_with(payload)); }

// Control message types (below NLMSG_MIN_TYPE, never handed to a protocol).
constexpr u16 NLMSG_NOOP = 1;
constexpr u16 NLMSG_ERROR = 2;
constexpr u16 NLMSG_DONE = 3;
constexpr u16 NLMSG_OVERRUN = 4;
constexpr u16 NLMSG_MIN_TYPE = 16;

// Message flags.
constexpr u16 NLM_F_REQUEST = 0x0001;
constexpr u16 NLM_F_MULTI = 0x0002;
constexpr u16 NLM_F_ACK = 0x0004;
constexpr u16 NLM_F_ECHO = 0x0008;
constexpr u16 NLM_F_INCONSISTENT = 0x0010;
// Of get requests.
constexpr u16 NLM_F_ROOT = 0x0100;
constexpr u16 NLM_F_MATCH = 0x0200;
constexpr u16 NLM_F_ATOMIC = 0x0400;
constexpr u16 NLM_F_DUMP = NLM_F_ROOT | NLM_F_MATCH;
// Of new requests.
constexpr u16 NLM_F_REPLACE = 0x0100;
constexpr u16 NLM_F_EXCL = 0x0200;
constexpr u16 NLM_F_CREATE = 0x0400;
constexpr u16 NLM_F_APPEND = 0x0800;
// Of acknowledgements.
constexpr u16 NLM_F_ACK_TRIMMED = 0x0100;
constexpr u16 NLM_F_ACK_ATTRS = 0x0200;

struct nlmsg_error_body {
    int error;  // 0: a positive acknowledgement
    nlmsg_header msg;  // the request's header, its payload after it unless trimmed
};

// Attributes of an acknowledgement.
constexpr u16 NL_ACK_ATTR_MESSAGE = 1;
constexpr u16 NL_ACK_ATTR_OFFSET = 2;
constexpr u16 NL_ACK_ATTR_COOKIE = 3;

// The default size messages are built in: a page less the buffer's shared-information area.
constexpr unsigned NLMSG_STD_SIZE = 3840;

inline void* nlmsg_payload(const nlmsg_header* nlh)
{
    return reinterpret_cast<u8*>(const_cast<nlmsg_header*>(nlh)) + NLMSG_HEADER_SIZE;
}
inline int nlmsg_payload_len(const nlmsg_header* nlh) { return int(nlh->msg_len) - int(NLMSG_HEADER_SIZE); }

// ---- attributes ----

struct nla_header {
    u16 attr_len;   // header included, padding not
    u16 attr_type;  // type in bits 0-13, then the two flags
};
static_assert(sizeof(nla_header) == 4);

constexpr u16 NLA_F_NESTED = 0x8000;
constexpr u16 NLA_F_BIG_ENDIAN = 0x4000;
constexpr u16 NLA_TYPE_BITS = 0x3fff;
constexpr int NLA_ROUND = 4;
constexpr int nla_round(int len) { return (len + NLA_ROUND - 1) & ~(NLA_ROUND - 1); }
constexpr int NLA_HEADER_SIZE = nla_round(int(sizeof(nla_header)));
constexpr int nla_size_with(int payload) { return NLA_HEADER_SIZE + payload; }
constexpr int nla_space(int payload) { return nla_round(nla_size_with(payload)); }

inline void* nla_payload(const nla_header* nla)
{
    return reinterpret_cast<char*>(const_cast<nla_header*>(nla)) + NLA_HEADER_SIZE;
}
inline int nla_payload_len(const nla_header* nla) { return int(nla->attr_len) - NLA_HEADER_SIZE; }
inline int nla_type_of(const nla_header* nla) { return nla->attr_type & NLA_TYPE_BITS; }
// Whether `nla` is a whole attribute within the `remaining` bytes; the step to the next.
inline bool nla_fits(const nla_header* nla, int remaining)
{
    return remaining >= int(sizeof(*nla)) && nla->attr_len >= sizeof(*nla) && nla->attr_len <= remaining;
}
inline nla_header* nla_step(const nla_header* nla, int* remaining)
{
    const int step = nla_round(nla->attr_len);
    *remaining -= step;
    return reinterpret_cast<nla_header*>(reinterpret_cast<char*>(const_cast<nla_header*>(nla)) + step);
}

// Payload readers: the caller's policy guarantees the length.
template <typename T>
inline T nla_read(const nla_header* nla)
{
    T v;
    memcpy(&v, nla_payload(nla), sizeof(v));
    return v;
}
inline u8 nla_read_u8(const nla_header* nla) { return nla_read<u8>(nla); }
inline u16 nla_read_u16(const nla_header* nla) { return nla_read<u16>(nla); }
inline u32 nla_read_u32(const nla_header* nla) { return nla_read<u32>(nla); }
inline u64 nla_read_u64(const nla_header* nla) { return nla_read<u64>(nla); }
inline s32 nla_read_s32(const nla_header* nla) { return nla_read<s32>(nla); }

// ---- policies ----

enum : u8 {
    NLA_KIND_UNSPEC,
    NLA_KIND_U8,
    NLA_KIND_U16,
    NLA_KIND_U32,
    NLA_KIND_U64,
    NLA_KIND_STRING,
    NLA_KIND_FLAG,
    NLA_KIND_MSECS,
    NLA_KIND_NESTED,
    NLA_KIND_NESTED_ARRAY,
    NLA_KIND_NUL_STRING,
    NLA_KIND_BINARY,
    NLA_KIND_S8,
    NLA_KIND_S16,
    NLA_KIND_S32,
    NLA_KIND_S64,
    NLA_KIND_BITFIELD32,
    NLA_KIND_REJECT,
    NLA_KIND_EXACT_LEN,
    NLA_KIND_EXACT_LEN_WARN,
    NLA_KIND_MIN_LEN,
    NLA_KIND_COUNT,
};

enum : u8 {
    NLA_CHECK_NONE,
    NLA_CHECK_RANGE,
    NLA_CHECK_MIN,
    NLA_CHECK_MAX,
    NLA_CHECK_FUNCTION,
};

struct nl_ext_ack;
struct nla_policy_entry;

struct nla_policy_entry {
    u8 kind;
    u8 check;
    u16 len;
    union {
        struct {
            s16 min;
            s16 max;
        };
        const nla_policy_entry* nested_policy;  // NESTED, NESTED_ARRAY
        const char* reject_message;             // REJECT
        u32 bitfield32_valid;                   // BITFIELD32: the valid bits
        int (*validate)(const nla_header* attr, nl_ext_ack* extack);  // CHECK_FUNCTION
        u16 strict_start_type;                  // entry 0 only
    };
};

// Entries for policy tables, by kind.
constexpr nla_policy_entry nla_policy_of(u8 kind, u16 len = 0)
{
    nla_policy_entry e{};
    e.kind = kind;
    e.len = len;
    return e;
}
constexpr nla_policy_entry nla_policy_range(u8 kind, s16 min, s16 max)
{
    nla_policy_entry e{};
    e.kind = kind;
    e.check = NLA_CHECK_RANGE;
    e.min = min;
    e.max = max;
    return e;
}
constexpr nla_policy_entry nla_policy_nested(u8 kind, u16 maxtype, const nla_policy_entry* nested)
{
    nla_policy_entry e{};
    e.kind = kind;
    e.len = maxtype;
    e.nested_policy = nested;
    return e;
}

// Validation flags. No flag at all is the liberal mode: unknown types above the maximum and
// trailing bytes are tolerated.
constexpr unsigned NLV_LIBERAL = 0;
constexpr unsigned NLV_TRAILING = 0x01;
constexpr unsigned NLV_MAXTYPE = 0x02;
constexpr unsigned NLV_UNSPEC = 0x04;
constexpr unsigned NLV_STRICT_ATTRS = 0x08;
constexpr unsigned NLV_NESTED = 0x10;
constexpr unsigned NLV_DEPRECATED = NLV_TRAILING | NLV_MAXTYPE;
constexpr unsigned NLV_STRICT = NLV_TRAILING | NLV_MAXTYPE | NLV_UNSPEC | NLV_STRICT_ATTRS | NLV_NESTED;

// What a request's handler and the validator report back in the acknowledgement.
struct nl_ext_ack {
    const char* msg;
    const nla_header* bad_attr;
    u8 cookie[20];
    u8 cookie_len;
};

inline void nl_set_err_msg(nl_ext_ack* extack, const char* msg)
{
    if (extack)
        extack->msg = msg;
}
inline void nl_set_err_msg_attr(nl_ext_ack* extack, const nla_header* attr, const char* msg)
{
    if (extack) {
        extack->msg = msg;
        extack->bad_attr = attr;
    }
}

// Checks the stream (and indexes it in tb[0..maxtype] when tb is given): 0 or a negative
// error, with the reason in *extack.
[[nodiscard]] int __nla_validate_parse(const nla_header* head, int len, int maxtype,
                                       const nla_policy_entry* policy, unsigned validate,
                                       nl_ext_ack* extack, nla_header** tb);
[[nodiscard]] inline int __nla_parse(nla_header** tb, int maxtype, const nla_header* head, int len,
                                     const nla_policy_entry* policy, unsigned validate, nl_ext_ack* extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb);
}
[[nodiscard]] inline int __nla_validate(const nla_header* head, int len, int maxtype,
                                        const nla_policy_entry* policy, unsigned validate, nl_ext_ack* extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr);
}
// The attributes inside a nest, in liberal (deprecated) or strict mode.
[[nodiscard]] inline int nla_parse_nest_liberal(nla_header** tb, int maxtype, const nla_header* nla,
                                                     const nla_policy_entry* policy, nl_ext_ack* extack)
{
    return __nla_parse(tb, maxtype, static_cast<const nla_header*>(nla_payload(nla)), nla_payload_len(nla), policy,
                       0, extack);
}
[[nodiscard]] inline int nla_parse_nest_strict(nla_header** tb, int maxtype, const nla_header* nla,
                                          const nla_policy_entry* policy, nl_ext_ack* extack)
{
    if (!(nla->attr_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, nla, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    return __nla_parse(tb, maxtype, static_cast<const nla_header*>(nla_payload(nla)), nla_payload_len(nla), policy,
                       NLV_STRICT, extack);
}

// The size of the largest attributes the first `n` entries describe.
int nla_policy_len(const nla_policy_entry* policy, int n);

// ---- readers ----
nla_header* nla_find(const nla_header* head, int len, int attrtype);
int nla_memcpy(void* dest, const nla_header* src, int count);
size_t nla_strlcpy(char* dst, const nla_header* nla, size_t dstsize);
char* nla_strdup(const nla_header* nla, unsigned gfp);
int nla_strcmp(const nla_header* nla, const char* str);
int nla_memcmp(const nla_header* nla, const void* data, size_t size);

// ---- writers (at the buffer's tail; a failing writer leaves the buffer as it was) ----
nlmsg_header* __nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int len, int flags);
// Room for the message, or null.
nlmsg_header* nlmsg_append(skbuff* skb, u32 portid, u32 seq, int type, int payload, int flags);
void nlmsg_finish(skbuff* skb, nlmsg_header* nlh);
void nlmsg_drop(skbuff* skb, nlmsg_header* nlh);

nla_header* __nla_reserve(skbuff* skb, int attrtype, int attrlen);
nla_header* __nla_reserve_64bit(skbuff* skb, int attrtype, int attrlen, int padattr);
void* __nla_reserve_nohdr(skbuff* skb, int attrlen);
nla_header* nla_reserve(skbuff* skb, int attrtype, int attrlen);
nla_header* nla_reserve_64bit(skbuff* skb, int attrtype, int attrlen, int padattr);
void* nla_reserve_nohdr(skbuff* skb, int attrlen);
void __nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_64bit(skbuff* skb, int attrtype, int attrlen, const void* data, int padattr);
void __nla_put_nohdr(skbuff* skb, int attrlen, const void* data);
[[nodiscard]] int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
[[nodiscard]] int nla_put_64bit(skbuff* skb, int attrtype, int attrlen, const void* data, int padattr);
[[nodiscard]] int nla_put_nohdr(skbuff* skb, int attrlen, const void* data);
[[nodiscard]] int nla_append(skbuff* skb, int attrlen, const void* data);

template <typename T>
[[nodiscard]] inline int nla_put_value(skbuff* skb, int attrtype, T value)
{
    return nla_put(skb, attrtype, int(sizeof(value)), &value);
}
[[nodiscard]] inline int nla_put_byte(skbuff* skb, int attrtype, u8 v) { return nla_put_value(skb, attrtype, v); }
[[nodiscard]] inline int nla_put_half(skbuff* skb, int attrtype, u16 v) { return nla_put_value(skb, attrtype, v); }
[[nodiscard]] inline int nla_put_word(skbuff* skb, int attrtype, u32 v) { return nla_put_value(skb, attrtype, v); }
[[nodiscard]] inline int nla_put_text(skbuff* skb, int attrtype, const char* s)
{
    return nla_put(skb, attrtype, int(strlen(s)) + 1, s);
}
[[nodiscard]] inline int nla_put_empty(skbuff* skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }

// Nests: the start reserves a header (marked nested), the end sets its length, the cancel
// trims back to it.
nla_header* nla_nest_open(skbuff* skb, int attrtype);
nla_header* nla_nest_open_unmarked(skbuff* skb, int attrtype);
int nla_nest_close(skbuff* skb, nla_header* start);
void nla_nest_drop(skbuff* skb, nla_header* start);

}  // namespace varnu
