// The %p extensions: what a pointer points to, printed by the letters after the 'p' (code
// addresses, resources, buffers, bitmaps, network addresses, UUIDs, names of files and
// devices, dates, flag words, device-tree nodes), and the hashed bare %p.
#include <stdarg.h>

#include <varnu/genhd.h>
#include <varnu/bitmap.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/cred.h>
#include <varnu/ctype.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/jump_label.h>
#include <varnu/kernel.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rtc.h>
#include <varnu/sched.h>
#include <varnu/siphash.h>
#include <varnu/socket.h>
#include <varnu/sprintf.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>

#include "vsprintf_internal.h"

namespace varnu {

namespace {

// ---- pointers ---------------------------------------------------------------------------

constexpr int POINTER_HEX_WIDTH = 2 * sizeof(void*);

char* fmt_raw_pointer(char* buf, char* end, const void* ptr, fmt_spec fspec)
{
    fspec.base = 16;
    fspec.flags |= FMT_LOWER;
    if (fspec.width == -1) {
        fspec.width = POINTER_HEX_WIDTH;
        fspec.flags |= FMT_ZEROPAD;
    }
    return fmt_number(buf, end, reinterpret_cast<unsigned long>(ptr), fspec);
}

// "0x" and 2n digits for a value of n bytes.
char* fmt_fixed_hex(char* buf, char* end, u64 value, int nbytes)
{
    fmt_spec fspec = {.kind = 0,
                      .width = 2 + 2 * nbytes,
                      .flags = FMT_ZEROPAD | FMT_ALT | FMT_LOWER,
                      .base = 16,
                      .precision = -1};
    return fmt_number(buf, end, value, fspec);
}

// For an extension that reads through its pointer: prints the placeholder and tells the
// caller to stop when the pointer cannot be read through.
bool fmt_bad_pointer(char** buf, char* end, const void* ptr, fmt_spec fspec)
{
    const char* err = fmt_check_pointer(ptr);
    if (!err)
        return false;
    *buf = fmt_error_string(*buf, end, err, fspec);
    return true;
}

// A text built in a scratch buffer: `p` may have run past `limit` when a caller's width
// widened a number inside it, and only what the scratch holds is printed.
char* fmt_scratch(char* buf, char* end, char* start, char* p, char* limit, fmt_spec fspec)
{
    if (p > limit)
        p = limit;
    *p = '\0';
    if (fspec.width < 0 && fspec.precision < 0) {
        // The common case, without a field: its length is known.
        fmt_copy_out(buf, end, start, size_t(p - start));
        return buf + (p - start);
    }
    return fmt_string_nocheck(buf, end, start, fspec);
}

__always_inline char* hex_byte_pack(char* p, u8 byte, const char* digits = hex_asc)
{
    *p++ = digits[byte >> 4];
    *p++ = digits[byte & 0xf];
    return p;
}

// ---- hashed pointers --------------------------------------------------------------------

}  // namespace

int kptr_restrict;
bool debug_boot_weak_hash;
siphash_key_t ptr_hash_key;
// On from boot until the key is filled. Readers test it before they use the key, and the key
// is written completely before the switch goes off, so a half-written key is never used.
static_key ptr_key_not_ready = STATIC_KEY_INIT_TRUE;

namespace {

// The switch is counted: it goes off from exactly one, anything but one or zero is a
// miscount worth a warning.
void ptr_key_ready()
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
         "static_key_disable", &ptr_key_not_ready);
    int v = atomic_cmpxchg(&ptr_key_not_ready.enabled, 1, 0);
    WARN_ON_ONCE(v != 1 && v != 0);
}

unsigned long ptr_hash(const void* ptr)
{
    unsigned long value = reinterpret_cast<unsigned long>(ptr);
    if constexpr (sizeof(value) == sizeof(u32))
        return static_cast<unsigned long>(siphash_1u32(u32(value), &ptr_hash_key));
    else
        return static_cast<unsigned long>(siphash_1u64(u64(value), &ptr_hash_key));
}

// A bare %p must never show a kernel address. Null and error values reveal nothing and are
// printed as they are; anything else is shown only as a keyed hash, and until the pointer
// hash key is filled the placeholder stands in for it.
char* fmt_hashed_pointer(char* buf, char* end, const void* ptr, fmt_spec fspec)
{
    if (!ptr || IS_ERR(ptr))
        return fmt_raw_pointer(buf, end, ptr, fspec);
    if (unlikely(debug_boot_weak_hash)) {
        unsigned long weak = reinterpret_cast<unsigned long>(ptr) * 0x61C88647ul;
        if constexpr (sizeof(weak) > sizeof(u32))
            weak &= 0xffffffffu;
        return fmt_raw_pointer(buf, end, reinterpret_cast<const void*>(weak), fspec);
    }
    if (static_branch_unlikely(&ptr_key_not_ready)) {
        fspec.width = POINTER_HEX_WIDTH;
        return fmt_error_string(buf, end, "(ptrval)", fspec);
    }
    return fmt_raw_pointer(buf, end, reinterpret_cast<const void*>(ptr_hash(ptr)), fspec);
}

// ---- %pK --------------------------------------------------------------------------------

char* fmt_restricted_pointer(char* buf, char* end, const void* ptr, fmt_spec fspec)
{
    switch (kptr_restrict) {
    case 0:
        return fmt_hashed_pointer(buf, end, ptr, fspec);
    case 1: {
        // No task to judge by in interrupt context.
        if (in_interrupt()) {
            if (fspec.width == -1)
                fspec.width = 2 * sizeof(ptr);
            return fmt_error_string(buf, end, "pK-error", fspec);
        }
        const cred* c = current_cred();
        if (!task_has_capability_noaudit(get_current(), CAP_SYSLOG) ||
            !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid))
            ptr = nullptr;
        break;
    }
    default:
        ptr = nullptr;
        break;
    }
    return fmt_raw_pointer(buf, end, ptr, fspec);
}

// ---- code addresses ---------------------------------------------------------------------

// There is no symbol table: the address in hex, and the module holding it if any.
char* fmt_symbol(char* buf, char* end, void* ptr, fmt_spec fspec)
{
    char sym[223];
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (const module* mod = module_find_by_address(addr))
        snprintf(sym, sizeof(sym), "0x%lx [%s@%p+0x%x]", addr, mod->name, mod->core_area.base,
                 mod->core_area.size);
    else
        snprintf(sym, sizeof(sym), "0x%lx", addr);
    return fmt_string_nocheck(buf, end, sym, fspec);
}

// ---- resources --------------------------------------------------------------------------

// A hexadecimal number of at least `digits` digits (zero-padded), "0x" first when `prefix`:
// the fixed forms of a resource's bounds, written without the general conversion's field
// logic. Where [p, pend) cannot hold it, the general conversion writes what fits.
char* put_hex(char* p, char* pend, u64 num, int digits, bool prefix, fmt_spec form)
{
    char tmp[16];
    int len = 0;
    u64 high = num;
    while (high >> 32) {
        tmp[len++] = hex_asc[high & 0xf];
        high >>= 4;
    }
    u32 low = u32(high);
    do {
        tmp[len++] = hex_asc[low & 0xf];
        low >>= 4;
    } while (low);
    int pad = digits > len ? digits - len : 0;
    if (pend - p < len + pad + (prefix ? 2 : 0))
        return fmt_number(p, pend, num, form);
    if (prefix) {
        *p++ = '0';
        *p++ = 'x';
    }
    while (pad--)
        *p++ = '0';
    while (len)
        *p++ = tmp[--len];
    return p;
}

char* fmt_resource(char* buf, char* end, const resource* res, fmt_spec fspec, const char* fmt)
{
    constexpr fmt_spec io_form = {.kind = 0, .width = 6,
                                  .flags = FMT_ZEROPAD | FMT_ALT | FMT_LOWER, .base = 16,
                                  .precision = -1};
    constexpr fmt_spec mem_form = {.kind = 0, .width = 10,
                                   .flags = FMT_ZEROPAD | FMT_ALT | FMT_LOWER, .base = 16,
                                   .precision = -1};
    constexpr fmt_spec bus_form = {.kind = 0, .width = 2, .flags = FMT_ZEROPAD | FMT_LOWER,
                                   .base = 16, .precision = -1};
    constexpr fmt_spec type_form = {.kind = 0, .width = -1, .flags = FMT_LEFT, .base = 10,
                                    .precision = 10};
    // "[mem 0x" + two 8-digit numbers, the attribute words or the flag word, "]".
    char scratch[sizeof("[mem 0x00000000-0x00000000 64bit pref window disabled]") + 8];
    // Without a field the text goes straight to the output when the output can take the
    // longest one; otherwise it is built aside and then fitted.
    const bool direct = fspec.width < 0 && fspec.precision < 0 && buf < end &&
                        size_t(end - buf) > sizeof(scratch);
    char* sym = direct ? buf : scratch;
    char* p = sym;
    char* pend = sym + sizeof(scratch) - 1;
    bool decode = fmt[0] == 'R';
    const unsigned long flags = res->flags;
    const char* type;
    fmt_spec num_form;
    int hex_digits = 0;  // the fixed hexadecimal forms: their least number of digits

    *p++ = '[';
    if (flags & IORESOURCE_IO) {
        type = "io  ";
        num_form = io_form;
        hex_digits = 4;
    } else if (flags & IORESOURCE_MEM) {
        type = "mem ";
        num_form = mem_form;
        hex_digits = 8;
    } else if (flags & IORESOURCE_IRQ) {
        type = "irq ";
        num_form = fmt_plain_dec;
    } else if (flags & IORESOURCE_DMA) {
        type = "dma ";
        num_form = fmt_plain_dec;
    } else if (flags & IORESOURCE_BUS) {
        type = "bus ";
        num_form = bus_form;
        hex_digits = 2;
    } else {
        type = "??? ";
        num_form = mem_form;
        hex_digits = 8;
        decode = false;
    }
    p = fmt_string_nocheck(p, pend, type, type_form);
    auto put_bound = [&](char* at, char* limit, u64 value) {
        if (!hex_digits)
            return fmt_number(at, limit, value, num_form);
        return put_hex(at, limit, value, hex_digits, num_form.flags & FMT_ALT, num_form);
    };

    if (decode && (flags & IORESOURCE_UNSET)) {
        p = fmt_string_nocheck(p, pend, "size ", fmt_plain_string);
        p = put_bound(p, pend, u64(res->end - res->start) + 1);
    } else {
        p = put_bound(p, pend, res->start);
        if (res->start != res->end) {
            emit(p, pend, '-');
            p = put_bound(p, pend, res->end);
        }
    }
    if (decode) {
        if (flags & IORESOURCE_MEM_64)
            p = fmt_string_nocheck(p, pend, " 64bit", fmt_plain_string);
        if (flags & IORESOURCE_PREFETCH)
            p = fmt_string_nocheck(p, pend, " pref", fmt_plain_string);
        if (flags & IORESOURCE_WINDOW)
            p = fmt_string_nocheck(p, pend, " window", fmt_plain_string);
        if (flags & IORESOURCE_DISABLED)
            p = fmt_string_nocheck(p, pend, " disabled", fmt_plain_string);
    } else {
        p = fmt_string_nocheck(p, pend, " flags ", fmt_plain_string);
        p = fmt_number(p, pend, flags, fmt_flag_word);
    }
    emit(p, pend, ']');
    if (direct)
        return p > pend ? pend : p;
    return fmt_scratch(buf, end, sym, p, pend, fspec);
}

// ---- byte buffers and bitmaps -----------------------------------------------------------

char* fmt_hex_buffer(char* buf, char* end, const u8* addr, fmt_spec fspec, const char* fmt)
{
    constexpr int HEX_BUFFER_MAX = 64;
    if (fspec.width == 0)
        return buf;
    int len = fspec.width < 0 ? 1 : min(fspec.width, HEX_BUFFER_MAX);
    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    for (int i = 0; i < len; i++) {
        emit(buf, end, hex_asc[addr[i] >> 4]);
        emit(buf, end, hex_asc[addr[i] & 0xf]);
        if (separator && i != len - 1)
            emit(buf, end, separator);
    }
    return buf;
}

// "%*pb": 32-bit chunks from the most significant end; "%*pbl": ascending ranges. The bitmap
// code writes within the room left and returns the whole length, as emit() counts.
char* fmt_bitmap(char* buf, char* end, const u32* map, fmt_spec fspec, const char* fmt)
{
    const unsigned nbits = fspec.width > 0 ? unsigned(fspec.width) : 0;
    size_t room = buf < end ? size_t(end - buf) : 0;
    size_t n = fmt[1] == 'l' ? bitmap_format_list(buf < end ? buf : nullptr, room, map, nbits)
                             : bitmap_format_mask(buf < end ? buf : nullptr, room, map, nbits);
    return buf + n;
}

char* fmt_escaped(char* buf, char* end, const char* addr, fmt_spec fspec, const char* fmt)
{
    if (fspec.width == 0)
        return buf;
    size_t len = fspec.width < 0 ? 1 : size_t(fspec.width);
    unsigned flags = 0;
    for (const char* f = fmt + 1; *f; f++) {
        unsigned bit;
        switch (*f) {
        case 'a': bit = STR_ESCAPE_ANY; break;
        case 'c': bit = STR_ESCAPE_SPECIAL; break;
        case 'h': bit = STR_ESCAPE_HEX; break;
        case 'n': bit = STR_ESCAPE_NUL; break;
        case 'o': bit = STR_ESCAPE_OCTAL; break;
        case 'p': bit = STR_ESCAPE_NONPRINT; break;
        case 's': bit = STR_ESCAPE_SPACE; break;
        default: bit = 0; break;
        }
        if (!bit)
            break;
        flags |= bit;
    }
    if (!flags)
        flags = STR_ESCAPE_ANY_NONPRINT;
    size_t room = buf < end ? size_t(end - buf) : 0;
    return buf + string_escape_mem(addr, len, buf < end ? buf : nullptr, room, flags, nullptr);
}

// ---- network addresses ------------------------------------------------------------------

char* fmt_mac(char* buf, char* end, const u8* addr, fmt_spec fspec, const char* fmt)
{
    char text[sizeof("xx:xx:xx:xx:xx:xx")];
    char* p = text;
    char separator = 0;
    bool reversed = false;
    if (fmt[0] == 'M')
        separator = fmt[1] == 'F' ? '-' : ':';
    if (fmt[1] == 'R')
        reversed = true;
    for (int i = 0; i < 6; i++) {
        p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
        if (separator && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return fmt_string_nocheck(buf, end, text, fspec);
}

// Dotted quad; `leading_zeros` pads every octet to three digits.
char* ip4_text(char* p, const u8* addr, bool leading_zeros, bool reversed)
{
    for (int i = 0; i < 4; i++) {
        unsigned octet = addr[reversed ? 3 - i : i];
        if (leading_zeros || octet >= 100)
            *p++ = char('0' + octet / 100);
        if (leading_zeros || octet >= 10)
            *p++ = char('0' + octet / 10 % 10);
        *p++ = char('0' + octet % 10);
        if (i != 3)
            *p++ = '.';
    }
    *p = '\0';
    return p;
}

// The letters after "I4": 'l' takes the bytes in reverse order; 'h', 'n' and 'b' leave them,
// since host order is network order on this machine.
bool ip4_reversed(const char* fmt)
{
    for (; isalpha(*fmt); fmt++) {
        if (*fmt == 'l')
            return true;
        if (*fmt == 'h' || *fmt == 'n' || *fmt == 'b')
            return false;
    }
    return false;
}

char* ip6_full_text(char* p, const u8* addr, bool colons)
{
    for (int i = 0; i < 8; i++) {
        p = hex_byte_pack(p, addr[2 * i]);
        p = hex_byte_pack(p, addr[2 * i + 1]);
        if (colons && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

char* ip6_compressed_text(char* p, const u8* addr)
{
    u16 groups[8];
    for (int i = 0; i < 8; i++)
        groups[i] = u16(addr[2 * i] << 8 | addr[2 * i + 1]);

    const u32 word2 = u32(groups[4]) << 16 | groups[5];
    const bool v4_mapped = !groups[0] && !groups[1] && !groups[2] && !groups[3] &&
                           !groups[4] && groups[5] == 0xffff;
    const bool isatap = (word2 | 0x02000000u) == 0x02005efeu;
    const bool v4_tail = v4_mapped || isatap;
    const int range = v4_tail ? 6 : 8;

    // The longest run of zero groups, the earliest on a tie; a single zero stays as it is.
    int longest = 1, colonpos = -1;
    for (int i = 0; i < range; i++) {
        int run = 0;
        for (int j = i; j < range && !groups[j]; j++)
            run++;
        if (run > longest) {
            longest = run;
            colonpos = i;
        }
    }

    bool needcolon = false;
    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon)
            *p++ = ':';
        const u8 hi = u8(groups[i] >> 8), lo = u8(groups[i]);
        if (hi) {
            if (hi > 0x0f)
                p = hex_byte_pack(p, hi);
            else
                *p++ = hex_asc[hi];
            p = hex_byte_pack(p, lo);
        } else if (lo > 0x0f) {
            p = hex_byte_pack(p, lo);
        } else {
            *p++ = hex_asc[lo];
        }
        needcolon = true;
    }
    if (v4_tail) {
        if (needcolon)
            *p++ = ':';
        p = ip4_text(p, addr + 12, false, false);
    }
    *p = '\0';
    return p;
}

constexpr size_t IP6_TEXT_MAX = sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255");

char* fmt_ip6(char* buf, char* end, const u8* addr, fmt_spec fspec, const char* fmt)
{
    char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:xxxx")];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_text(text, addr);
    else
        ip6_full_text(text, addr, fmt[0] == 'I');
    return fmt_string_nocheck(buf, end, text, fspec);
}

char* fmt_ip4(char* buf, char* end, const u8* addr, fmt_spec fspec, const char* fmt)
{
    char text[sizeof("255.255.255.255")];
    ip4_text(text, addr, fmt[0] == 'i', ip4_reversed(fmt + 2));
    return fmt_string_nocheck(buf, end, text, fspec);
}

char* fmt_socket_address(char* buf, char* end, const sockaddr* sa, fmt_spec fspec,
                         const char* fmt)
{
    bool want_port = false, want_flow = false, want_scope = false, compressed = false;
    bool reversed = false;
    for (const char* f = fmt + 2; isalpha(*f); f++) {
        switch (*f) {
        case 'p': want_port = true; break;
        case 'f': want_flow = true; break;
        case 's': want_scope = true; break;
        case 'c': compressed = true; break;
        case 'l': reversed = true; break;
        case 'h': case 'n': case 'b': reversed = false; break;
        default: break;
        }
    }

    // Numbers take the caller's width and flags, so the scratch may fill: the rest is cut.
    char text[IP6_TEXT_MAX + sizeof("[]:65535/268435455%4294967295") + 16];
    char* const pend = text + sizeof(text) - 1;
    char* p = text;

    if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        p = ip4_text(p, reinterpret_cast<const u8*>(&sin->sin_addr.s_addr), fmt[0] == 'i',
                     reversed);
        if (want_port) {
            *p++ = ':';
            p = fmt_number(p, pend, be16_to_cpu(sin->sin_port), fspec);
        }
        return fmt_scratch(buf, end, text, p, pend, fspec);
    }
    if (sa->sa_family != AF_INET6)
        return fmt_error_string(buf, end, "(einval)", fspec);

    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const bool bracket = want_port || want_flow || want_scope;
    if (bracket)
        *p++ = '[';
    if (fmt[0] == 'I' && compressed)
        p = ip6_compressed_text(p, sin6->sin6_addr.s6_addr);
    else
        p = ip6_full_text(p, sin6->sin6_addr.s6_addr, fmt[0] == 'I');
    if (bracket)
        *p++ = ']';
    if (want_port) {
        emit(p, pend, ':');
        p = fmt_number(p, pend, be16_to_cpu(sin6->sin6_port), fspec);
    }
    if (want_flow) {
        emit(p, pend, '/');
        p = fmt_number(p, pend, be32_to_cpu(sin6->sin6_flowinfo) & 0x0fffffffu, fspec);
    }
    if (want_scope) {
        emit(p, pend, '%');
        p = fmt_number(p, pend, sin6->sin6_scope_id, fspec);
    }
    return fmt_scratch(buf, end, text, p, pend, fspec);
}

char* fmt_ip(char* buf, char* end, void* ptr, fmt_spec fspec, const char* fmt)
{
    switch (fmt[1]) {
    case '4':
    case '6':
    case 'S':
        if (fmt_bad_pointer(&buf, end, ptr, fspec))
            return buf;
        if (fmt[1] == '4')
            return fmt_ip4(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
        if (fmt[1] == '6')
            return fmt_ip6(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
        return fmt_socket_address(buf, end, static_cast<const sockaddr*>(ptr), fspec, fmt);
    default:
        return fmt_error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", fspec);
    }
}

// ---- UUIDs ------------------------------------------------------------------------------

char* fmt_uuid(char* buf, char* end, const u8* addr, fmt_spec fspec, const char* fmt)
{
    static constexpr u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char text[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
    const u8* order = be_order;
    const char* digits = hex_asc;
    switch (fmt[1]) {
    case 'L': digits = hex_asc_upper; [[fallthrough]];
    case 'l': order = le_order; break;
    case 'B': digits = hex_asc_upper; break;
    default: break;
    }
    char* p = text;
    for (int i = 0; i < 16; i++) {
        p = hex_byte_pack(p, addr[order[i]], digits);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return fmt_string_nocheck(buf, end, text, fspec);
}

// ---- nested formats ---------------------------------------------------------------------

char* fmt_nested(char* buf, char* end, const nested_format* vf)
{
    va_list args;
    va_copy(args, *vf->va);
    buf += vsnprintf(buf, buf < end ? size_t(end - buf) : 0, vf->fmt, args);
    va_end(args);
    return buf;
}

// ---- names of dentries, files and block devices -------------------------------------------

char* fmt_dentry_name(char* buf, char* end, const dentry* d, fmt_spec fspec, const char* fmt)
{
    int depth = 1;
    switch (fmt[1]) {
    case '2': case '3': case '4': depth = fmt[1] - '0'; break;
    default: break;
    }

    // Read without locks while a rename may move things: each step reads parent and name once.
    const char* names[4];
    int n = 0;
    while (n < depth) {
        if (fmt_bad_pointer(&buf, end, d, fspec))
            return buf;
        const dentry* parent = READ_ONCE(d->d_parent);
        const char* name = READ_ONCE(d->d_name.name);
        names[n] = name ? name : "";
        if (parent == d) {
            // The root as a later component: the path then starts with its '/'.
            if (n)
                names[n] = "";
            n++;
            break;
        }
        n++;
        d = parent;
    }

    size_t lim = fspec.precision < 0 ? ~size_t(0) : size_t(fspec.precision);
    int len = 0;
    for (int i = n - 1; i >= 0 && lim; i--) {
        for (const char* s = names[i]; *s && lim; s++, lim--, len++)
            emit(buf, end, *s);
        if (i && lim) {
            emit(buf, end, '/');
            lim--;
            len++;
        }
    }
    return widen_string(buf, len, end, fspec);
}

char* fmt_block_device(char* buf, char* end, const block_device* bdev, fmt_spec fspec)
{
    const gendisk* disk = bdev->bd_gendisk;
    if (fmt_bad_pointer(&buf, end, disk, fspec))
        return buf;
    buf = fmt_string_nocheck(buf, end, disk->disk_name, fmt_plain_string);
    const int partno = bdev->bd_part_rec ? bdev->bd_part_rec->partno : 0;
    if (partno) {
        size_t len = strnlen(disk->disk_name, DISK_NAME_LEN);
        if (len && isdigit(disk->disk_name[len - 1]))
            emit(buf, end, 'p');
        buf = fmt_number(buf, end, u64(s64(partno)), fspec);
    }
    return buf;
}

// ---- dates ------------------------------------------------------------------------------

char* fmt_rtc_time(char* buf, char* end, const rtc_time* tm, fmt_spec fspec, const char* fmt)
{
    if (fmt[1] != 'R')
        return fmt_error_string(buf, end, "(%ptR?)", fspec);
    if (fmt_bad_pointer(&buf, end, tm, fspec))
        return buf;

    bool have_date = true, have_time = true, raw = false;
    for (const char* f = fmt + 2; isalpha(*f); f++) {
        if (*f == 'd')
            have_time = false;
        else if (*f == 't')
            have_date = false;
        else if (*f == 'r')
            raw = true;
    }
    if (!have_date && !have_time)
        have_date = have_time = true;

    // Signed: a broken record prints a minus, not a wrapped 64-bit number.
    fmt_spec two = fmt_dec_2, four = fmt_dec_4;
    two.flags |= FMT_SIGN;
    four.flags |= FMT_SIGN;
    if (have_date) {
        int year = raw ? tm->tm_year : tm->tm_year + 1900;
        int month = raw ? tm->tm_mon : tm->tm_mon + 1;
        buf = fmt_number(buf, end, u64(s64(year)), four);
        emit(buf, end, '-');
        buf = fmt_number(buf, end, u64(s64(month)), two);
        emit(buf, end, '-');
        buf = fmt_number(buf, end, u64(s64(tm->tm_mday)), two);
    }
    if (have_date && have_time)
        emit(buf, end, 'T');
    if (have_time) {
        buf = fmt_number(buf, end, u64(s64(tm->tm_hour)), two);
        emit(buf, end, ':');
        buf = fmt_number(buf, end, u64(s64(tm->tm_min)), two);
        emit(buf, end, ':');
        buf = fmt_number(buf, end, u64(s64(tm->tm_sec)), two);
    }
    return buf;
}

// ---- flag words -------------------------------------------------------------------------

struct flag_name {
    unsigned long mask;
    const char* name;
};

constexpr flag_name page_flag_names[] = {
    {0x1, "locked"},         {0x80, "waiters"},       {0x100, "error"},
    {0x2, "referenced"},     {0x4, "uptodate"},       {0x8, "dirty"},
    {0x10, "lru"},           {0x20, "active"},        {0x40, "workingset"},
    {0x200, "slab"},         {0x400, "owner_priv_1"}, {0x800, "arch_1"},
    {0x1000, "reserved"},    {0x2000, "private"},     {0x4000, "private_2"},
    {0x8000, "writeback"},   {0x10000, "head"},       {0x20000, "mappedtodisk"},
    {0x40000, "reclaim"},    {0x80000, "swapbacked"}, {0x100000, "unevictable"},
    {0x200000, "mlocked"},
};
constexpr unsigned long PAGE_FLAGS_MASK = 0x3fffff;

constexpr flag_name vma_flag_names[] = {
    {0x1, "read"},           {0x2, "write"},           {0x4, "exec"},
    {0x8, "shared"},         {0x10, "mayread"},        {0x20, "maywrite"},
    {0x40, "mayexec"},       {0x80, "mayshare"},       {0x100, "growsdown"},
    {0x200, "uffd_missing"}, {0x400, "pfnmap"},        {0x800, "denywrite"},
    {0x1000, "uffd_wp"},     {0x2000, "locked"},       {0x4000, "io"},
    {0x8000, "seqread"},     {0x10000, "randread"},    {0x20000, "dontcopy"},
    {0x40000, "dontexpand"}, {0x80000, "lockonfault"}, {0x100000, "account"},
    {0x200000, "noreserve"}, {0x400000, "hugetlb"},    {0x1000000, "sao"},
    {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"}, {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"}, {0x40000000, "nohugepage"}, {0x80000000, "mergeable"},
};

// Composites first, so that a whole GFP_KERNEL reads as one name.
constexpr flag_name gfp_flag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"},
    {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"},
    {0x100cc2, "GFP_HIGHUSER"},
    {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"},
    {0xcc0, "GFP_KERNEL"},
    {0xc40, "GFP_NOFS"},
    {0xa20, "GFP_ATOMIC"},
    {0xc00, "GFP_NOIO"},
    {0x800, "GFP_NOWAIT"},
    {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"},
    {0x4, "GFP_DMA32"},
    {0x20, "__GFP_HIGH"},
    {0x200, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"},
    {0x80, "__GFP_FS"},
    {0x2000, "__GFP_NOWARN"},
    {0x4000, "__GFP_RETRY_MAYFAIL"},
    {0x8000, "__GFP_NOFAIL"},
    {0x10000, "__GFP_NORETRY"},
    {0x40000, "__GFP_COMP"},
    {0x100, "__GFP_ZERO"},
    {0x80000, "__GFP_NOMEMALLOC"},
    {0x20000, "__GFP_MEMALLOC"},
    {0x100000, "__GFP_HARDWALL"},
    {0x200000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"},
    {0x8, "__GFP_MOVABLE"},
    {0x400000, "__GFP_ACCOUNT"},
    {0x1000, "__GFP_WRITE"},
    {0xc00, "__GFP_RECLAIM"},
    {0x400, "__GFP_DIRECT_RECLAIM"},
    {0x800, "__GFP_KSWAPD_RECLAIM"},
};
static_assert(ARRAY_SIZE(gfp_flag_names) == 35);

template <size_t N>
char* fmt_flag_names(char* buf, char* end, unsigned long flags, const flag_name (&names)[N])
{
    for (const flag_name& f : names) {
        if (!flags)
            break;
        if ((flags & f.mask) != f.mask)
            continue;
        buf = fmt_string_nocheck(buf, end, f.name, fmt_plain_string);
        flags &= ~f.mask;
        if (flags)
            emit(buf, end, '|');
    }
    if (flags)
        buf = fmt_number(buf, end, flags, fmt_flag_word);
    return buf;
}

char* fmt_flags(char* buf, char* end, const void* ptr, fmt_spec fspec, const char* fmt)
{
    switch (fmt[1]) {
    case 'p':
        return fmt_flag_names(buf, end, *static_cast<const unsigned long*>(ptr) & PAGE_FLAGS_MASK,
                              page_flag_names);
    case 'v':
        return fmt_flag_names(buf, end, *static_cast<const unsigned long*>(ptr),
                              vma_flag_names);
    case 'g':
        return fmt_flag_names(buf, end, *static_cast<const gfp_t*>(ptr), gfp_flag_names);
    default:
        return fmt_error_string(buf, end, "(%pG?)", fspec);
    }
}

// ---- device-tree nodes ------------------------------------------------------------------

// A parent chain longer than this is a corrupted tree, not a deep one.
constexpr int OF_DEPTH_MAX = 64;

const char* of_node_base_name(const device_node* np)
{
    const char* name = np->full_name;
    if (!name)
        return "";
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

char* fmt_of_full_path(char* buf, char* end, const device_node* np)
{
    if (!np->parent) {
        emit(buf, end, '/');
        return buf;
    }
    // The nodes below the root, top-most first: depth counts how far each one is from np.
    int depth = 0;
    for (const device_node* p = np; p->parent && depth < OF_DEPTH_MAX; p = p->parent)
        depth++;
    for (int level = depth - 1; level >= 0; level--) {
        const device_node* p = np;
        for (int i = 0; i < level; i++)
            p = p->parent;
        emit(buf, end, '/');
        buf = fmt_string_nocheck(buf, end, of_node_base_name(p), fmt_plain_string);
    }
    return buf;
}

const of_property* of_node_compatible(const device_node* np)
{
    int guard = 0;
    for (const of_property* pp = np->properties; pp && guard < 4096; pp = pp->next, guard++) {
        if (pp->name && !strcmp(pp->name, "compatible"))
            return pp;
    }
    return nullptr;
}

char* fmt_device_node_letters(char* buf, char* end, const device_node* np, const char* fmt)
{
    static constexpr char node_letters[] = "fnpPFcC";
    const char* letters = fmt;
    if (!*letters || !strchr(node_letters, *letters))
        letters = "f";

    bool first = true;
    for (; *letters && strchr(node_letters, *letters); letters++) {
        if (!first)
            emit(buf, end, ':');
        first = false;
        switch (*letters) {
        case 'f':
            buf = fmt_of_full_path(buf, end, np);
            break;
        case 'n': {
            const char* base = of_node_base_name(np);
            fmt_spec upto_at = fmt_plain_string;
            const char* at = strchr(base, '@');
            if (at)
                upto_at.precision = int(min<size_t>(size_t(at - base), PRECISION_MAX));
            buf = fmt_string_nocheck(buf, end, base, upto_at);
            break;
        }
        case 'p':
            buf = fmt_number(buf, end, np->phandle, fmt_plain_dec);
            break;
        case 'P': {
            const char* base = of_node_base_name(np);
            buf = fmt_string_nocheck(buf, end, *base ? base : "/", fmt_plain_string);
            break;
        }
        case 'F': {
            const unsigned long f = np->flags;
            emit(buf, end, f & (1ul << OF_DYNAMIC) ? 'D' : '-');
            emit(buf, end, f & (1ul << OF_DETACHED) ? 'd' : '-');
            emit(buf, end, f & (1ul << OF_POPULATED) ? 'P' : '-');
            emit(buf, end, f & (1ul << OF_POPULATED_BUS) ? 'B' : '-');
            break;
        }
        case 'c':
        case 'C': {
            const of_property* compat = of_node_compatible(np);
            if (!compat || !compat->value || compat->length <= 0)
                break;
            // Strings of the list, each bounded by the property's length.
            const char* s = static_cast<const char*>(compat->value);
            const char* const send = s + compat->length;
            bool first_string = true;
            while (s < send) {
                fmt_spec in_value = fmt_plain_string;
                in_value.precision = int(min<size_t>(size_t(send - s), PRECISION_MAX));
                if (*letters == 'c') {
                    buf = fmt_string_nocheck(buf, end, s, in_value);
                    break;
                }
                if (!first_string)
                    emit(buf, end, ',');
                first_string = false;
                emit(buf, end, '"');
                buf = fmt_string_nocheck(buf, end, s, in_value);
                emit(buf, end, '"');
                s += strnlen(s, size_t(send - s)) + 1;
            }
            break;
        }
        }
    }
    return buf;
}

char* fmt_device_node(char* buf, char* end, const device_node* np, fmt_spec fspec,
                      const char* fmt)
{
    if (fmt[1] != 'F')
        return fmt_error_string(buf, end, "(%pO?)", fspec);
    if (fmt_bad_pointer(&buf, end, np, fspec))
        return buf;
    char* start = buf;
    buf = fmt_device_node_letters(buf, end, np, fmt + 2);
    return widen_string(buf, int(buf - start), end, fspec);
}

// ---- the dispatcher ---------------------------------------------------------------------


}  // namespace

// `fmt` is at the character after the 'p'; the caller skips the letters and digits that
// follow it, so a variant may look at as many of them as it needs.
char* fmt_pointer(const char* fmt, char* buf, char* end, void* ptr, fmt_spec fspec)
{
    switch (*fmt) {
    case 'x':
        return fmt_raw_pointer(buf, end, ptr, fspec);
    case 'K':
        return fmt_restricted_pointer(buf, end, ptr, fspec);
    case 'C':
        // No clock framework to name clocks by.
        return fmt_error_string(buf, end, "(%pC?)", fspec);
    case 't':
        return fmt_rtc_time(buf, end, static_cast<const rtc_time*>(ptr), fspec, fmt);
    case 'I':
    case 'i':
        return fmt_ip(buf, end, ptr, fspec, fmt);
    case 'S': case 's': case 'F': case 'f': case 'B':
    case 'R': case 'r':
    case 'h':
    case 'b':
    case 'M': case 'm':
    case 'E':
    case 'U':
    case 'V':
    case 'N':
    case 'a':
    case 'd':
    case 'D':
    case 'g':
    case 'G':
    case 'O':
        break;
    default:
        return fmt_hashed_pointer(buf, end, ptr, fspec);
    }

    // Everything from here reads through the pointer.
    if (fmt_bad_pointer(&buf, end, ptr, fspec))
        return buf;
    switch (*fmt) {
    case 'S': case 's': case 'F': case 'f': case 'B':
        return fmt_symbol(buf, end, ptr, fspec);
    case 'R': case 'r':
        return fmt_resource(buf, end, static_cast<const resource*>(ptr), fspec, fmt);
    case 'h':
        return fmt_hex_buffer(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
    case 'b':
        return fmt_bitmap(buf, end, static_cast<const u32*>(ptr), fspec, fmt);
    case 'M': case 'm':
        return fmt_mac(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
    case 'E':
        return fmt_escaped(buf, end, static_cast<const char*>(ptr), fspec, fmt);
    case 'U':
        return fmt_uuid(buf, end, static_cast<const u8*>(ptr), fspec, fmt);
    case 'V':
        return fmt_nested(buf, end, static_cast<const nested_format*>(ptr));
    case 'N':
        if (fmt[1] != 'F')
            return fmt_error_string(buf, end, "(%pN?)", fspec);
        return fmt_fixed_hex(buf, end, *static_cast<const u64*>(ptr), sizeof(u64));
    case 'a':
        return fmt_fixed_hex(buf, end, *static_cast<const phys_addr_t*>(ptr),
                             sizeof(phys_addr_t));
    case 'd':
        return fmt_dentry_name(buf, end, static_cast<const dentry*>(ptr), fspec, fmt);
    case 'D':
        return fmt_dentry_name(buf, end, static_cast<const filp*>(ptr)->f_path.dentry, fspec,
                               fmt);
    case 'g':
        return fmt_block_device(buf, end, static_cast<const block_device*>(ptr), fspec);
    case 'G':
        return fmt_flags(buf, end, ptr, fspec, fmt);
    case 'O':
        return fmt_device_node(buf, end, static_cast<const device_node*>(ptr), fspec, fmt);
    default:
        return fmt_hashed_pointer(buf, end, ptr, fspec);
    }
}

// ---- the pointer hash key at start-up -----------------------------------------------------

// The key comes from the processor's generator if it has one (this one has not), else from
// what the random pool holds at this point of the boot, seeded or not: a board without an
// entropy source may never report the generator ready, and a bare %p that stayed "(ptrval)"
// would leave every /proc file that prints kernel pointers unparseable. The key is filled
// once, so that a pointer hashes the same in every file and every read.
__init_text int ptr_key_init()
{
    if (get_random_bytes_arch(&ptr_hash_key, sizeof(ptr_hash_key)) != int(sizeof(ptr_hash_key)))
        get_random_bytes(&ptr_hash_key, sizeof(ptr_hash_key));
    ptr_key_ready();
    return 0;
}
early_initcall(ptr_key_init);

// Early boot option: hashes pointers by a plain multiplication, so that addresses stay
// comparable between messages while the random pool is still unseeded.
__init_text int debug_boot_weak_hash_option(char* text)
{
    debug_boot_weak_hash = true;
    printk(KERN_INFO "debug_boot_weak_hash enabled\n");
    return 0;
}

}  // namespace varnu
