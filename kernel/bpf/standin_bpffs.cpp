// Stand-in for the BTF typed printer until the BTF loader is built: prints the integer types
// (kind 1) by their width and signedness; anything else prints as "?".
#include <varnu/bpf_fs.h>
#include <varnu/btf.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

namespace varnu {

void btf_value_show(const btf* btf, u32 type_id, const void* data, seq_file* m)
{
    const btf_type* t = btf ? btf_type_at(btf, type_id) : nullptr;
    if (!t || btf_type_kind(t) != 1) {
        seq_puts(m, "?");
        return;
    }
    // The word after the common part: encoding in bits 24-27 (1 signed), bits in 0-7.
    u32 word;
    memcpy(&word, t + 1, sizeof(word));
    bool is_signed = (word >> 24) & 1;
    switch (word & 0xff) {
    case 64: {
        u64 v;
        memcpy(&v, data, 8);
        if (is_signed)
            seq_printf(m, "%lld", (long long)v);
        else
            seq_printf(m, "%llu", (unsigned long long)v);
        break;
    }
    case 32: {
        u32 v;
        memcpy(&v, data, 4);
        if (is_signed)
            seq_printf(m, "%d", int(v));
        else
            seq_printf(m, "%u", v);
        break;
    }
    case 16: {
        u16 v;
        memcpy(&v, data, 2);
        seq_printf(m, is_signed ? "%d" : "%u", is_signed ? int(s16(v)) : int(v));
        break;
    }
    case 8: {
        u8 v = *static_cast<const u8*>(data);
        seq_printf(m, is_signed ? "%d" : "%u", is_signed ? int(s8(v)) : int(v));
        break;
    }
    default: seq_puts(m, "?"); break;
    }
}

}  // namespace varnu
