// BTF: the type description user space loads with the bpf system call. A loaded object is
// checked whole (kernel/bpf/btf.cpp) and then immutable: maps and programs take references,
// read its type records by id and its names by offset, and print values through it.
#pragma once

#include <varnu/atomic.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

union bpf_attr;

namespace varnu {

struct seq_file;
struct filp;
struct bpf_map;

constexpr u16 BTF_MAGIC = 0xeb9f;
constexpr u8 BTF_VERSION = 1;
constexpr u32 BTF_MAX_SIZE = 16 * 1024 * 1024;
constexpr u32 BTF_MAX_TYPE = 0xfffff;
constexpr u32 BTF_MAX_NAME_OFFSET = 0xffffff;
constexpr u32 BTF_MAX_VLEN = 0xffff;
constexpr u32 BTF_NAME_MAX = 128;

// The blob's header, in the machine's byte order.
struct btf_header {
    u16 magic;
    u8 version;
    u8 flags;
    u32 hdr_len;
    u32 type_off;  // from the end of the header
    u32 type_len;
    u32 str_off;   // from the end of the header
    u32 str_len;
};
static_assert(sizeof(btf_header) == 24);

// The 12-byte common part of a type record: name offset, kind word (bits 24-27 the kind,
// bits 0-15 the count of trailing entries, bit 31 kind_flag), size or referenced type id.
struct btf_type {
    u32 name_off;
    u32 info;
    u32 size_or_type;
};

constexpr u32 BTF_KIND_UNKN = 0;
constexpr u32 BTF_KIND_INT = 1;
constexpr u32 BTF_KIND_PTR = 2;
constexpr u32 BTF_KIND_ARRAY = 3;
constexpr u32 BTF_KIND_STRUCT = 4;
constexpr u32 BTF_KIND_UNION = 5;
constexpr u32 BTF_KIND_ENUM = 6;
constexpr u32 BTF_KIND_FWD = 7;
constexpr u32 BTF_KIND_TYPEDEF = 8;
constexpr u32 BTF_KIND_VOLATILE = 9;
constexpr u32 BTF_KIND_CONST = 10;
constexpr u32 BTF_KIND_RESTRICT = 11;
constexpr u32 BTF_KIND_FUNC = 12;
constexpr u32 BTF_KIND_FUNC_PROTO = 13;
constexpr u32 BTF_KIND_VAR = 14;
constexpr u32 BTF_KIND_DATASEC = 15;
constexpr u32 BTF_KIND_MAX = 15;

constexpr u32 btf_type_kind(const btf_type* t) { return (t->info >> 24) & 0x0f; }
constexpr u32 btf_type_vlen(const btf_type* t) { return t->info & 0xffff; }
constexpr bool btf_type_kflag(const btf_type* t) { return t->info >> 31; }

// The word after an INT record: bits 0-7 nr_bits, 16-23 bits_offset, 24-27 encoding.
constexpr u32 BTF_INT_SIGNED = 1;
constexpr u32 BTF_INT_CHAR = 2;
constexpr u32 BTF_INT_BOOL = 4;
constexpr u32 btf_int_bits(u32 data) { return data & 0xff; }
constexpr u32 btf_int_offset(u32 data) { return (data >> 16) & 0xff; }
constexpr u32 btf_int_encoding(u32 data) { return (data >> 24) & 0x0f; }

struct btf_array {
    u32 type;
    u32 index_type;
    u32 nelems;
};

// A STRUCT or UNION member; `offset` is in bits (low 24 bits, high 8 the bitfield size, when
// the type's kind_flag is set).
struct btf_member {
    u32 name_off;
    u32 type;
    u32 offset;
};
constexpr u32 btf_member_bit_offset(const btf_type* s, const btf_member* m)
{
    return btf_type_kflag(s) ? m->offset & 0xffffff : m->offset;
}
constexpr u32 btf_member_bitfield_size(const btf_type* s, const btf_member* m)
{
    return btf_type_kflag(s) ? m->offset >> 24 : 0;
}

struct btf_enum {
    u32 name_off;
    s32 val;
};

struct btf_param {
    u32 name_off;
    u32 type;
};

constexpr u32 BTF_VAR_STATIC = 0;
constexpr u32 BTF_VAR_GLOBAL_ALLOCATED = 1;
struct btf_var {
    u32 linkage;
};

struct btf_var_secinfo {
    u32 type;
    u32 offset;
    u32 size;
};

// A loaded BTF object. The type table and the names point into the one copy of the blob.
struct btf {
    void* data;                // the blob
    const btf_type** types;    // by type id; entry 0 is the shared void record
    u32* resolved_ids;         // by type id, filled by the type check
    u32* resolved_sizes;
    const char* strings;       // the string section
    void* nohdr_data;          // the blob after the header
    btf_header hdr;
    u32 nr_types;
    u32 types_size;            // capacity of `types`
    u32 data_size;
    u8 data_pad;               // bytes before `data` in its allocation
    atomic_t refcnt;
    u32 id;                    // 0 until the load publishes it
    rcu_head rcu;
};

// ---- the bpf system call's BTF commands ----

// Command 18: checks the blob and gives a read-only descriptor of the new object.
[[nodiscard]] int btf_load_fd(const ::bpf_attr* attr);
// Command 19: a new descriptor of the object with that id; -ENOENT when there is none.
[[nodiscard]] int btf_fd_from_id(u32 id);
// Command 15 for a BTF descriptor.
[[nodiscard]] int btf_fill_info(const btf* btf, const ::bpf_attr* attr, ::bpf_attr __user* uattr);
// Whether a file is a BTF descriptor, and its object.
[[nodiscard]] const btf* btf_of_file(const filp* f);

// ---- references ----

// The object of a BTF descriptor with a new reference, or an error pointer: -EBADF when the
// descriptor is not open, -EINVAL when it is not a BTF descriptor.
[[nodiscard]] btf* btf_get_from_fd(int fd);
// Drops a reference (NULL is accepted); the last one frees the object after a grace period.
void btf_release_ref(btf* btf);
[[nodiscard]] u32 btf_object_id(const btf* btf);

// ---- queries ----

// Type `id`: the shared void record for 0, NULL past the last type.
[[nodiscard]] const btf_type* btf_type_at(const btf* btf, u32 id);
[[nodiscard]] bool btf_is_void(const btf_type* t);
// The name at offset `off` of the string section, or NULL at or beyond its end.
[[nodiscard]] const char* btf_name_at(const btf* btf, u32 off);
// The record that gives type *id's size, with *id replaced by that record's id and the size
// stored through `size` (may be NULL); NULL when the type has no size.
[[nodiscard]] const btf_type* btf_type_size_of(const btf* btf, u32* id, u32* size);
// Byte offset of the value's bpf_spin_lock; -ENOENT none, -EINVAL misplaced or not a
// struct, -E2BIG more than one.
[[nodiscard]] int btf_spin_lock_offset(const btf* btf, const btf_type* value_type);
// Whether the member is a plain integer of `expected_size` bytes at byte `expected_offset`.
[[nodiscard]] bool btf_member_int_matches(const btf* btf, const btf_type* s, const btf_member* m,
                                          u32 expected_offset, u32 expected_size);
// The checks of map creation with BTF; sets the map's spin-lock offset. 0 or an error.
[[nodiscard]] int btf_map_check(bpf_map* map, const btf* btf, u32 key_type_id, u32 value_type_id);

// ---- typed printing ----

// Prints the value at `data` as type `type_id` ({1,[120,121]}): the text of the map files.
void btf_value_show(const btf* btf, u32 type_id, const void* data, seq_file* m);

}  // namespace varnu
