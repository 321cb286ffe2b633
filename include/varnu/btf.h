// BTF type information as its users see it: the reference from a descriptor, the type records
// by id and the names by offset into the string section.
#pragma once

#include <varnu/atomic.h>
#include <varnu/types.h>

namespace varnu {

// The 12-byte common part of a type record: name offset, kind word (bits 24-27 the kind,
// bits 0-15 the count of trailing entries), size or referenced type id.
struct btf_type {
    u32 name_off;
    u32 info;
    u32 size_or_type;
};

constexpr u32 BTF_KIND_FUNC = 12;
constexpr u32 BTF_KIND_FUNC_PROTO = 13;

constexpr u32 btf_type_kind(const btf_type* t) { return (t->info >> 24) & 0x0f; }

// A checked BTF object. Until BTF loading is built nothing makes one but the code that owns
// it (host tests): `types[id - 1]` is type `id`, `strings` the string section, and `release`
// (may be null) runs when the last reference goes.
struct btf {
    atomic_t refcnt;
    const btf_type* const* types;
    u32 type_count;
    const char* strings;
    u32 str_len;
    void (*release)(btf* btf);
};

// The object of a BTF descriptor with a new reference, or an error pointer: -EBADF when the
// descriptor is not open, -EINVAL when it is not a BTF descriptor.
[[nodiscard]] btf* btf_get_from_fd(int fd);
// Drops a reference (NULL is accepted).
void btf_release_ref(btf* btf);
// Type `id`, or NULL for void (0) and ids past the last type.
[[nodiscard]] const btf_type* btf_type_at(const btf* btf, u32 id);
// The name at offset `off` of the string section, or NULL at or beyond its end.
[[nodiscard]] const char* btf_name_at(const btf* btf, u32 off);

}  // namespace varnu
