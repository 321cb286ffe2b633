// The attribute validator and the message and attribute writers and readers.
#include <net/netlink.h>

#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Natural sizes (a payload of another length is warned about) and default minimums by kind;
// 0 for none.
constexpr u8 nla_natural_size[NLA_KIND_COUNT] = {
    0, 1, 2, 4, 8,  // unspec, u8, u16, u32, u64
    0, 0, 0, 0, 0,  // string, flag, msecs, nested, nested array
    0, 0,           // NUL string, binary
    1, 2, 4, 8,     // s8, s16, s32, s64
    0, 0, 0, 0, 0,  // bitfield32, reject, exact, exact (warn), minimum
};
// Used by validate_nla for integers and msecs when the policy gives no length, and by
// nla_policy_len for the other kinds too. The entry for nests matters just to the latter, as
// validate_nla checks nests in a case of their own.
constexpr u8 nla_default_min[NLA_KIND_COUNT] = {
    0, 1, 2, 4, 8,
    0, 0, 8, 4, 0,
    0, 0,
    1, 2, 4, 8,
    0, 0, 0, 0, 0,
};

// Separate limits, so that a flood of one warning does not silence the other.
ratelimit_state leftover_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
ratelimit_state length_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Declared early because the walk is recursive: validate_stream calls validate_nla, which comes
// back here for nests, directly or through validate_array.
int validate_stream(const nla_header* head, int len, int maxtype, const nla_policy_entry* policy,
                    unsigned validate, nl_ext_ack* extack, nla_header** tb, unsigned depth);

bool is_integer_kind(u8 kind)
{
    switch (kind) {
    case NLA_KIND_U8: case NLA_KIND_U16: case NLA_KIND_U32: case NLA_KIND_U64:
    case NLA_KIND_S8: case NLA_KIND_S16: case NLA_KIND_S32: case NLA_KIND_S64:
        return true;
    }
    return false;
}

// The integer in host order, widened: unsigned kinds zero-extended, signed ones sign-extended.
s64 integer_value(const nla_header* nla, u8 kind)
{
    switch (kind) {
    case NLA_KIND_U8: return nla_read<u8>(nla);
    case NLA_KIND_U16: return nla_read<u16>(nla);
    case NLA_KIND_U32: return nla_read<u32>(nla);
    // Values from 2^63 up turn negative here, which is why validate_range reads this kind itself.
    case NLA_KIND_U64: return s64(nla_read<u64>(nla));
    case NLA_KIND_S8: return nla_read<s8>(nla);
    case NLA_KIND_S16: return nla_read<s16>(nla);
    case NLA_KIND_S32: return nla_read<s32>(nla);
    default: return nla_read<s64>(nla);
    }
}

// Both bounds are inclusive, and the check kind selects which of them count. A range check on a
// kind that is not an integer is an error in the policy, so it warns and refuses the attribute.
int validate_range(const nla_policy_entry* pt, const nla_header* nla, nl_ext_ack* extack)
{
    if (!is_integer_kind(pt->kind)) {
        WARN(1, "invalid attribute policy: range check on kind %d\n", pt->kind);
        return -EINVAL;
    }
    const bool check_min = pt->check == NLA_CHECK_RANGE || pt->check == NLA_CHECK_MIN;
    const bool check_max = pt->check == NLA_CHECK_RANGE || pt->check == NLA_CHECK_MAX;
    bool out;
    // Compared unsigned: as an s64, 2^63 would be negative and slip under a maximum of 100.
    if (pt->kind == NLA_KIND_U64) {
        const u64 value = nla_read<u64>(nla);
        out = (check_min && value < u64(s64(pt->min))) || (check_max && value > u64(s64(pt->max)));
    } else {
        const s64 value = integer_value(nla, pt->kind);
        out = (check_min && value < pt->min) || (check_max && value > pt->max);
    }
    if (out) {
        nl_set_err_msg_attr(extack, nla, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

// The payload is a value followed by a selector that says which bits the value sets. Both must
// stay inside the mask, and the value inside the selector: with mask 7, value 1 and selector 3
// pass, while value 1 and selector 2 fail. The caller has checked the length of 8.
int validate_bitfield32(const nla_header* nla, u32 valid_flags_mask)
{
    if (!valid_flags_mask)
        return -EINVAL;
    const u32 value = nla_read<u32>(nla);
    u32 selector;
    memcpy(&selector, static_cast<const u8*>(nla_payload(nla)) + 4, 4);
    if ((selector & ~valid_flags_mask) || (value & ~valid_flags_mask) || (value & ~selector))
        return -EINVAL;
    return 0;
}

// Each entry wraps a list of attributes that is checked against the same policy; the types of the
// entries themselves are ignored. Empty entries are allowed. The first error ends the walk.
int validate_array(const nla_header* head, int len, int maxtype, const nla_policy_entry* policy,
                   unsigned validate, nl_ext_ack* extack, unsigned depth)
{
    int rem = len;
    for (const nla_header* entry = head; nla_fits(entry, rem); entry = nla_step(entry, &rem)) {
        if (nla_payload_len(entry) == 0)
            continue;
        if (nla_payload_len(entry) < NLA_HEADER_SIZE) {
            nl_set_err_msg_attr(extack, entry, "Array element too short");
            return -ERANGE;
        }
        int ret = validate_stream(static_cast<const nla_header*>(nla_payload(entry)), nla_payload_len(entry),
                                  maxtype, policy, validate, extack, nullptr, depth + 1);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Nests are followed 64 deep at most: a crafted message cannot run the walk off the stack.
constexpr unsigned MAX_NEST_DEPTH = 64;

// Checks one attribute in stages: strictness, exact size, nest flag, length by kind, then the
// value. Nests go back through validate_stream. The type must be within 1 to maxtype, which
// validate_stream makes sure of.
int validate_nla(const nla_header* nla, int maxtype, const nla_policy_entry* policy, unsigned validate,
                 nl_ext_ack* extack, unsigned depth)
{
    const u16 strict_start_type = policy[0].strict_start_type;
    const int type = nla_type_of(nla);
    BUG_ON(type <= 0 || type > maxtype);
    const nla_policy_entry* pt = &policy[type];
    const int attrlen = nla_payload_len(nla);
    BUG_ON(pt->kind >= NLA_KIND_COUNT);

    // Entry 0 of a policy describes no attribute; it can name the first type from which checks are
    // strict even for a lenient caller. With 5 there, types 1 to 4 keep the caller's mode.
    if (strict_start_type && type >= strict_start_type)
        validate |= NLV_STRICT;

    // A wrong size is just logged unless strict attributes are asked for. A u32 with 6 bytes then
    // passes the minimum of 4 further down, while one with 2 bytes fails there.
    if ((nla_natural_size[pt->kind] && attrlen != nla_natural_size[pt->kind]) ||
        (pt->kind == NLA_KIND_EXACT_LEN_WARN && attrlen != pt->len)) {
        if (__ratelimit(&length_ratelimit))
            pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current->comm, type);
        if (validate & NLV_STRICT_ATTRS) {
            nl_set_err_msg_attr(extack, nla, "invalid attribute length");
            return -EINVAL;
        }
    }

    // Nests must carry the flag and other kinds must not. Kinds without a rule are exempt, as the
    // policy does not say what they hold.
    if (validate & NLV_NESTED) {
        const bool nested_kind = pt->kind == NLA_KIND_NESTED || pt->kind == NLA_KIND_NESTED_ARRAY;
        if (nested_kind && !(nla->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr(extack, nla, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        if (!nested_kind && pt->kind != NLA_KIND_UNSPEC && (nla->attr_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr(extack, nla, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    // The error for a bad length, used by the jumps to out_err that do not set another one.
    int err = -ERANGE;
    auto min_len = [&] { return pt->len ? pt->len : nla_default_min[pt->kind]; };
    switch (pt->kind) {
    case NLA_KIND_REJECT:
        // The policy's own text replaces the general one at out_err; without extack or a text, the
        // general path is taken.
        if (extack && pt->reject_message) {
            extack->bad_attr = nla;
            extack->msg = pt->reject_message;
            return -EINVAL;
        }
        err = -EINVAL;
        goto out_err;
    case NLA_KIND_FLAG:
        if (attrlen > 0)
            goto out_err;
        break;
    case NLA_KIND_BITFIELD32:
        if (attrlen != 8) {
            err = -EINVAL;
            goto out_err;
        }
        err = validate_bitfield32(nla, pt->bitfield32_valid);
        if (err)
            goto out_err;
        break;
    case NLA_KIND_NUL_STRING:
        // The NUL must come within the first len + 1 bytes. With len 4, "abcd" and its NUL pass,
        // while "abcde" and its NUL fail.
        if (pt->len)
            err = memchr(nla_payload(nla), '\0', size_t(min<int>(attrlen, pt->len + 1))) ? 0 : -EINVAL;
        else
            err = memchr(nla_payload(nla), '\0', size_t(attrlen)) ? 0 : -EINVAL;
        if (err)
            goto out_err;
        // memchr's result has left 0 in err, and a jump to out_err from the string checks below
        // would then report success.
        err = -ERANGE;
        [[fallthrough]];
    case NLA_KIND_STRING:
        if (attrlen < 1)
            goto out_err;
        if (pt->len) {
            const char* buf = static_cast<const char*>(nla_payload(nla));
            int n = attrlen;
            // One final NUL does not count towards the limit, so text may come with or without it.
            if (buf[n - 1] == '\0')
                n--;
            if (n > pt->len)
                goto out_err;
        }
        break;
    case NLA_KIND_BINARY:
        // For binary data len is a maximum, and 0 means no limit.
        if (pt->len && attrlen > pt->len)
            goto out_err;
        break;
    case NLA_KIND_NESTED:
    case NLA_KIND_NESTED_ARRAY:
        // An empty nest is allowed: several messages build one when they have nothing to say.
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HEADER_SIZE)
            goto out_err;
        if (pt->nested_policy) {
            // Checked before going deeper, so the nest beyond the limit is refused without another
            // call.
            if (depth >= MAX_NEST_DEPTH)
                goto out_err;
            const auto* inner = static_cast<const nla_header*>(nla_payload(nla));
            // For nests, len holds the highest inner type, not a size in bytes. validate_array
            // gets the present depth because it adds the 1 itself.
            err = pt->kind == NLA_KIND_NESTED
                      ? validate_stream(inner, attrlen, pt->len, pt->nested_policy, validate, extack, nullptr, depth + 1)
                      : validate_array(inner, attrlen, pt->len, pt->nested_policy, validate, extack, depth);
            if (err < 0)
                return err;  // the inner reason and attribute stay
        }
        break;
    case NLA_KIND_UNSPEC:
        // Strict callers refuse types that the policy lists without a rule; for the others len is
        // a minimum.
        if (validate & NLV_UNSPEC) {
            nl_set_err_msg_attr(extack, nla, "Unsupported attribute");
            return -EINVAL;
        }
        if (attrlen < pt->len)
            goto out_err;
        break;
    case NLA_KIND_EXACT_LEN:
        if (attrlen != pt->len)
            goto out_err;
        break;
    case NLA_KIND_EXACT_LEN_WARN:
    // An inexact size of the warning kind has been handled above, so what is left is to refuse one
    // that is too short.
    case NLA_KIND_MIN_LEN:
        if (attrlen < pt->len)
            goto out_err;
        break;
    default:
        if (attrlen < min_len())
            goto out_err;
        break;
    }

    // Value checks come after the length has been accepted, because they read the payload.
    switch (pt->check) {
    case NLA_CHECK_RANGE:
    case NLA_CHECK_MIN:
    case NLA_CHECK_MAX:
        return validate_range(pt, nla, extack);
    case NLA_CHECK_FUNCTION:
        if (pt->validate) {
            int ret = pt->validate(nla, extack);
            if (ret < 0) {
                // An attribute already named by the hook is kept, since it may point more exactly
                // at the fault.
                if (extack && !extack->bad_attr)
                    extack->bad_attr = nla;
                return ret;
            }
        }
        break;
    }
    return 0;

out_err:
    nl_set_err_msg_attr(extack, nla, "Attribute failed policy validation");
    return err;
}

// Walks one level of attributes, checks them if there is a policy and records them in tb if given.
// After an error tb still holds those seen before it, so it must not be taken for a full result.
int validate_stream(const nla_header* head, int len, int maxtype, const nla_policy_entry* policy,
                    unsigned validate, nl_ext_ack* extack, nla_header** tb, unsigned depth)
{
    // Absent types must read as null. The table has maxtype + 1 slots, as types index it directly.
    if (tb)
        memset(tb, 0, sizeof(nla_header*) * size_t(maxtype + 1));
    int rem = len;
    const nla_header* nla = head;
    for (; nla_fits(nla, rem); nla = nla_step(nla, &rem)) {
        const int type = nla_type_of(nla);
        // Unknown types are skipped unless NLV_MAXTYPE is set, so a newer sender can talk to an
        // older receiver. The test also guards the index into tb and the policy.
        if (type == 0 || type > maxtype) {
            if (validate & NLV_MAXTYPE) {
                nl_set_err_msg_attr(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        if (policy) {
            int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0)
                return err;
        }
        // When a type appears twice, the last one wins, unlike in nla_find.
        if (tb)
            tb[type] = const_cast<nla_header*>(nla);
    }
    // Too few bytes are left for a whole attribute, or a length field runs past the end. A lenient
    // caller gets the message in extack but still a return of 0.
    if (rem > 0) {
        if (__ratelimit(&leftover_ratelimit))
            pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
                    current->comm);
        nl_set_err_msg(extack, "bytes leftover after parsing attributes");
        if (validate & NLV_TRAILING)
            return -EINVAL;
    }
    return 0;
}

}  // namespace

int __nla_validate_parse(const nla_header* head, int len, int maxtype, const nla_policy_entry* policy,
                         unsigned validate, nl_ext_ack* extack, nla_header** tb)
{
    return validate_stream(head, len, maxtype, policy, validate, extack, tb, 0);
}

// Adds up the padded space for one attribute of each entry, from its len, its natural size or its
// default minimum, in that order. A u32 and a NUL string of 15 give 8 + 20 = 28. Entries without a
// size add nothing.
int nla_policy_len(const nla_policy_entry* policy, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, policy++) {
        if (policy->len)
            len += nla_space(policy->len);
        else if (policy->kind < NLA_KIND_COUNT && nla_natural_size[policy->kind])
            len += nla_space(nla_natural_size[policy->kind]);
        else if (policy->kind < NLA_KIND_COUNT && nla_default_min[policy->kind])
            len += nla_space(nla_default_min[policy->kind]);
    }
    return len;
}

// ---- readers ----

nla_header* nla_find(const nla_header* head, int len, int attrtype)
{
    int rem = len;
    // Returns the first match at this level, without looking into nests.
    for (const nla_header* nla = head; nla_fits(nla, rem); nla = nla_step(nla, &rem))
        if (nla_type_of(nla) == attrtype)
            return const_cast<nla_header*>(nla);
    return nullptr;
}

// Copies at most count bytes and zeroes the rest of dest: with count 8 and a payload of 4, the
// last 4 bytes become 0 and the result is 4. A longer payload is cut without an error.
int nla_memcpy(void* dest, const nla_header* src, int count)
{
    const int minlen = min<int>(count, nla_payload_len(src));
    memcpy(dest, nla_payload(src), size_t(minlen));
    if (count > minlen)
        memset(static_cast<u8*>(dest) + minlen, 0, size_t(count - minlen));
    return minlen;
}

namespace {

// Drops one final NUL if there is one. An empty payload gives 0 without being read.
size_t nla_text_len(const nla_header* nla)
{
    size_t srclen = size_t(nla_payload_len(nla));
    const char* src = static_cast<const char*>(nla_payload(nla));
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    return srclen;
}

}  // namespace

// Returns the full text length, so a result of dstsize or more means that the text was cut: "eth0"
// into 4 bytes stores "eth" and returns 4. Clearing the buffer first ends the text and leaves no
// old bytes behind it. With dstsize 0 nothing is written.
size_t nla_strlcpy(char* dst, const nla_header* nla, size_t dstsize)
{
    const size_t srclen = nla_text_len(nla);
    if (dstsize > 0) {
        const size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        memset(dst, 0, dstsize);
        memcpy(dst, nla_payload(nla), len);
    }
    return srclen;
}

// The copy gets its own NUL, so the payload need not have one. Null when the allocation fails;
// otherwise the caller must free it.
char* nla_strdup(const nla_header* nla, unsigned gfp)
{
    const size_t srclen = nla_text_len(nla);
    auto* dst = static_cast<char*>(kmalloc(srclen + 1, gfp));
    if (dst) {
        memcpy(dst, nla_payload(nla), srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

// Lengths are compared first, which keeps memcmp within both buffers. The sign is therefore no
// alphabetical order.
int nla_memcmp(const nla_header* nla, const void* data, size_t size)
{
    int d = nla_payload_len(nla) - int(size);
    if (d == 0)
        d = memcmp(nla_payload(nla), data, size);
    return d;
}

// Ignores any number of final NULs in the payload, so padded text still equals the plain string. A
// difference in length decides before the content: "b" sorts before "aa".
int nla_strcmp(const nla_header* nla, const char* str)
{
    int len = nla_payload_len(nla);
    const char* buf = static_cast<const char*>(nla_payload(nla));
    while (len > 0 && buf[len - 1] == '\0')
        len--;
    const int attrlen = int(strlen(str));
    int d = len - attrlen;
    if (d == 0)
        d = memcmp(buf, str, size_t(len));
    return d;
}

// ---- writers ----

namespace {

// The room the writers may use: none when the data is not in one linear area.
unsigned writable_room(const skbuff* skb) { return skb_tailroom(skb); }

}  // namespace

// Does not check the room; nlmsg_append does that first. For a payload of 5, msg_len is 21 while
// 24 bytes are taken.
nlmsg_header* __nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int len, int flags)
{
    const u32 size = nlmsg_size_with(u32(len));
    auto* nlh = reinterpret_cast<nlmsg_header*>(skb_put(skb, nlmsg_round(size)));
    nlh->msg_type = u16(type);
    nlh->msg_len = size;
    nlh->msg_flags = u16(flags);
    nlh->msg_pid = portid;
    nlh->msg_seq = seq;
    // The padding goes out with the buffer, so it must not carry old memory contents.
    if (nlmsg_round(size) != size)
        memset(reinterpret_cast<u8*>(nlmsg_payload(nlh)) + len, 0, nlmsg_round(size) - size);
    return nlh;
}

nlmsg_header* nlmsg_append(skbuff* skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    // Tested with the padded size, so on null the buffer is unchanged.
    if (writable_room(skb) < nlmsg_space(u32(payload)))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

// Sets the length from the current end of the buffer, so it must come after the last attribute and
// before another message is started.
void nlmsg_finish(skbuff* skb, nlmsg_header* nlh)
{
    nlh->msg_len = u32(skb->tail - reinterpret_cast<u8*>(nlh));
}

// Cuts the buffer back to where the message began; messages before it stay.
void nlmsg_drop(skbuff* skb, nlmsg_header* nlh)
{
    u8* mark = reinterpret_cast<u8*>(nlh);
    if (WARN_ON(mark < skb->data))
        return;
    skb_trim(skb, unsigned(mark - skb->data));
}

// Zeroes the padding but not the payload, so the caller must write all attrlen bytes. For 5 bytes,
// attr_len is 9 and 12 are taken. There is no room check here.
nla_header* __nla_reserve(skbuff* skb, int attrtype, int attrlen)
{
    auto* nla = reinterpret_cast<nla_header*>(skb_put(skb, unsigned(nla_space(attrlen))));
    nla->attr_type = u16(attrtype);
    nla->attr_len = u16(nla_size_with(attrlen));
    memset(reinterpret_cast<u8*>(nla) + nla->attr_len, 0, size_t(nla_space(attrlen) - nla->attr_len));
    return nla;
}

nla_header* __nla_reserve_64bit(skbuff* skb, int attrtype, int attrlen, int padattr)
{
    (void)padattr;  // 64-bit values need no alignment here
    return __nla_reserve(skb, attrtype, attrlen);
}

// Without a header the reader gets no length, so padding and payload alike are cleared.
void* __nla_reserve_nohdr(skbuff* skb, int attrlen)
{
    void* start = skb_put(skb, unsigned(nla_round(attrlen)));
    memset(start, 0, size_t(nla_round(attrlen)));
    return start;
}

nla_header* nla_reserve(skbuff* skb, int attrtype, int attrlen)
{
    if (writable_room(skb) < unsigned(nla_space(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

nla_header* nla_reserve_64bit(skbuff* skb, int attrtype, int attrlen, int padattr)
{
    if (writable_room(skb) < unsigned(nla_space(attrlen)))
        return nullptr;
    return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void* nla_reserve_nohdr(skbuff* skb, int attrlen)
{
    if (writable_room(skb) < unsigned(nla_round(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(skbuff* skb, int attrtype, int attrlen, const void* data)
{
    nla_header* nla = __nla_reserve(skb, attrtype, attrlen);
    // nla_nest_open_unmarked passes null data with length 0, which must not reach memcpy.
    if (attrlen)
        memcpy(nla_payload(nla), data, size_t(attrlen));
}

void __nla_put_64bit(skbuff* skb, int attrtype, int attrlen, const void* data, int padattr)
{
    (void)padattr;
    __nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(skbuff* skb, int attrlen, const void* data)
{
    void* start = __nla_reserve_nohdr(skb, attrlen);
    memcpy(start, data, size_t(attrlen));
}

// All or nothing: when the padded attribute does not fit, -EMSGSIZE comes back and the buffer is
// as before.
int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data)
{
    if (writable_room(skb) < unsigned(nla_space(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_64bit(skbuff* skb, int attrtype, int attrlen, const void* data, int padattr)
{
    if (writable_room(skb) < unsigned(nla_space(attrlen)))
        return -EMSGSIZE;
    __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
    return 0;
}

int nla_put_nohdr(skbuff* skb, int attrlen, const void* data)
{
    if (writable_room(skb) < unsigned(nla_round(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(skbuff* skb, int attrlen, const void* data)
{
    if (writable_room(skb) < unsigned(nla_round(attrlen)))
        return -EMSGSIZE;
    // Adds exactly attrlen bytes with no header or padding: 5 bytes move the end by 5, although
    // the check above asks for room for 8.
    memcpy(skb_put(skb, unsigned(attrlen)), data, size_t(attrlen));
    return 0;
}

nla_header* nla_nest_open_unmarked(skbuff* skb, int attrtype)
{
    // The end of the buffer before the put is where the nest's header will be, so it must be read
    // first.
    auto* start = reinterpret_cast<nla_header*>(skb->tail);
    if (nla_put(skb, attrtype, 0, nullptr) < 0)
        return nullptr;
    return start;
}

// The flag is what validate_nla looks for when NLV_NESTED is set.
nla_header* nla_nest_open(skbuff* skb, int attrtype)
{
    return nla_nest_open_unmarked(skb, attrtype | NLA_F_NESTED);
}

// Until this runs, the nest's length covers its header alone. It takes in everything up to the
// current end, so a nest must be closed before a sibling is added.
int nla_nest_close(skbuff* skb, nla_header* start)
{
    start->attr_len = u16(skb->tail - reinterpret_cast<u8*>(start));
    return int(skb->len);
}

// Removes the nest with all that was written after it. Null is accepted, so the result of a failed
// open can be passed in.
void nla_nest_drop(skbuff* skb, nla_header* start)
{
    if (start)
        skb_trim(skb, unsigned(reinterpret_cast<u8*>(start) - skb->data));
}

}  // namespace varnu
