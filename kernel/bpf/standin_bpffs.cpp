// Stand-ins until their subsystems are merged: the BTF typed printer, which prints the integer
// types (kind 1) by their width and signedness and anything else as "?"; and the cgroup
// storage helper's record, which no program can use before storage maps exist (its map
// argument admits no other map), answering 0.
#include <net/filter_cgroup_types.h>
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

namespace {

u64 local_storage_standin(u64, u64, u64, u64, u64) { return 0; }

}  // namespace

const bpf_func_proto bpf_get_local_storage_proto = {local_storage_standin, false, RET_INT,
                                                    {ARG_MAP_PTR, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};

}  // namespace varnu
