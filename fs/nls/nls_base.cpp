// Character-set tables and the UTF-8 / UTF-16 / UTF-32 conversions that file systems with
// foreign name encodings use.
//
// Every decoder here reads names that come from storage or from user space: it never reads
// past the length it was given, and a malformed sequence is an error (or, from UTF-16, a
// dropped unit), never a guess.
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/nls.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// One row per UTF-8 sequence length: which lead bytes start it, how far the lead byte's
// bits are shifted, which bits the decoded value keeps, and the smallest value that needs
// this length (anything smaller is an overlong form).
struct utf8_row {
    u32 lead_mask;
    u32 lead_value;
    int shift;
    u32 value_mask;
    u32 smallest;
};

constexpr utf8_row utf8_rows[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};

constexpr bool utf32_valid(u32 u)
{
    return u <= UNICODE_MAX && !(u >= SURROGATE_FIRST && u <= SURROGATE_LAST);
}

u16 get_utf16(const u16* p, utf16_byte_order order)
{
    u16 unit;
    memcpy(&unit, p, sizeof(unit));
    switch (order) {
    case utf16_byte_order::little:
        return le16_to_cpu(unit);
    case utf16_byte_order::big:
        return be16_to_cpu(unit);
    default:
        return unit;
    }
}

void put_utf16(u16* p, u16 unit, utf16_byte_order order)
{
    switch (order) {
    case utf16_byte_order::little:
        unit = cpu_to_le16(unit);
        break;
    case utf16_byte_order::big:
        unit = cpu_to_be16(unit);
        break;
    default:
        break;
    }
    memcpy(p, &unit, sizeof(unit));
}

}  // namespace

int utf8_to_utf32(const u8* s, int len, u32* pu)
{
    if (len <= 0)
        return -1;
    u32 lead = s[0];
    if (lead < 0x80) {
        *pu = lead;
        return 1;
    }
    u32 value = lead;
    for (int n = 1; n < int(ARRAY_SIZE(utf8_rows)); n++) {
        if (n >= len)
            return -1;
        u32 c = s[n] ^ 0x80u;
        if (c & 0xC0)
            return -1;
        value = (value << 6) | c;
        const utf8_row& row = utf8_rows[n];
        if ((lead & row.lead_mask) == row.lead_value) {
            value &= row.value_mask;
            if (value < row.smallest || !utf32_valid(value))
                return -1;
            *pu = value;
            return n + 1;
        }
    }
    return -1;
}

int utf32_to_utf8(u32 u, u8* s, int room)
{
    if (!s)
        return 0;
    if (!utf32_valid(u))
        return -1;
    for (int n = 0; n < int(ARRAY_SIZE(utf8_rows)) && n < room; n++) {
        const utf8_row& row = utf8_rows[n];
        if (u > row.value_mask)
            continue;
        int shift = row.shift;
        *s++ = u8(row.lead_value | (u >> shift));
        while (shift > 0) {
            shift -= 6;
            *s++ = u8(0x80 | ((u >> shift) & 0x3F));
        }
        return n + 1;
    }
    return -1;
}

int utf8s_to_utf16s(const u8* s, int len, utf16_byte_order order, u16* out, int room)
{
    u16* op = out;
    while (len > 0 && room > 0 && *s) {
        if (*s < 0x80) {
            put_utf16(op++, *s++, order);
            len--;
            room--;
            continue;
        }
        u32 u;
        int size = utf8_to_utf32(s, len, &u);
        if (size < 0)
            return -EINVAL;
        if (u >= 0x10000) {
            // A character outside the basic plane takes a surrogate pair; it is not split.
            if (room < 2)
                break;
            u -= 0x10000;
            put_utf16(op++, u16(SURROGATE_FIRST | ((u >> 10) & 0x3FF)), order);
            put_utf16(op++, u16(0xDC00 | (u & 0x3FF)), order);
            room -= 2;
        } else {
            put_utf16(op++, u16(u), order);
            room--;
        }
        s += size;
        len -= size;
    }
    return int(op - out);
}

int utf16s_to_utf8s(const u16* units, int len, utf16_byte_order order, u8* s, int room)
{
    u8* op = s;
    while (len > 0 && room > 0) {
        u32 u = get_utf16(units, order);
        if (!u)
            break;
        units++;
        len--;
        if (u < 0x80) {
            *op++ = u8(u);
            room--;
            continue;
        }
        if ((u & 0xFC00) == 0xDC00)
            continue;  // a low surrogate with no high one before it
        if ((u & 0xFC00) == SURROGATE_FIRST) {
            if (len <= 0)
                break;  // the pair was cut at the end of the input
            u32 low = get_utf16(units, order);
            if ((low & 0xFC00) != 0xDC00)
                continue;  // the unit after a lone high surrogate stands on its own
            u = 0x10000 + ((u & 0x3FF) << 10) + (low & 0x3FF);
            units++;
            len--;
        }
        int size = utf32_to_utf8(u, op, room);
        if (size > 0) {
            op += size;
            room -= size;
        }
    }
    return int(op - s);
}

// ---------------------------------------------------------------------------------------
// The registry of 8-bit tables

int nls_identity_uni2char(wchar16 uni, unsigned char* out, int room)
{
    if (room <= 0)
        return -ENAMETOOLONG;
    if (uni == 0 || uni > 0xFF)
        return -EINVAL;
    out[0] = u8(uni);
    return 1;
}

int nls_identity_char2uni(const unsigned char* raw, int len, wchar16* uni)
{
    if (len <= 0 || raw[0] == 0)
        return -EINVAL;
    *uni = raw[0];
    return 1;
}

namespace {

DEFINE_SPINLOCK(nls_lock);
nls_table* tables;  // newest first; guarded by nls_lock

struct ascii_case_maps {
    unsigned char lower[256];
    unsigned char upper[256];

    constexpr ascii_case_maps() : lower(), upper()
    {
        for (int c = 0; c < 256; c++) {
            lower[c] = u8(c >= 'A' && c <= 'Z' ? c + 32 : c);
            upper[c] = u8(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
    }
};

constexpr ascii_case_maps default_case;

nls_table default_table = {
    .charset = "default",
    .alias = nullptr,
    .uni2char = nls_identity_uni2char,
    .char2uni = nls_identity_char2uni,
    .charset2lower = default_case.lower,
    .charset2upper = default_case.upper,
    .owner = nullptr,
    .next = nullptr,
};

// The table named `name` (or aliased so) with its module pinned, or null.
nls_table* find_nls(const char* name)
{
    spin_lock_guard g(&nls_lock);
    for (nls_table* nls = tables; nls; nls = nls->next) {
        if (strcmp(nls->charset, name) == 0 || (nls->alias && strcmp(nls->alias, name) == 0))
            return try_module_get(nls->owner) ? nls : nullptr;
    }
    return nullptr;
}

}  // namespace

int __register_nls(nls_table* nls, module* owner)
{
    if (nls->next)
        return -EBUSY;
    spin_lock_guard g(&nls_lock);
    // The list's last table has no successor either, so its next field alone does not tell.
    for (nls_table* t = tables; t; t = t->next) {
        if (t == nls)
            return -EBUSY;
    }
    nls->owner = owner;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(nls_table* nls)
{
    spin_lock_guard g(&nls_lock);
    for (nls_table** link = &tables; *link; link = &(*link)->next) {
        if (*link == nls) {
            *link = nls->next;
            nls->next = nullptr;  // so that it may be registered again
            return 0;
        }
    }
    return -EINVAL;
}

nls_table* load_nls(const char* name)
{
    if (nls_table* nls = find_nls(name))
        return nls;
    (void)request_module("nls_%s", name);
    return find_nls(name);
}

void unload_nls(nls_table* nls)
{
    if (nls)
        module_put(nls->owner);
}

nls_table* load_nls_default()
{
    if (nls_table* nls = load_nls(NLS_DEFAULT_CHARSET))
        return nls;
    return &default_table;
}

}  // namespace varnu
