// BTF objects: loading and checking a blob (the header, the two sections, one pass over the
// type records with each kind's record check, then the resolution of every type that refers
// to others with the member, prototype and function checks), the checking log, the object's
// id, descriptor and information record, the queries of maps and programs, and the printing
// of values by their type.
//
// The blob is copied once and parsed in place: the type table points into the copy and names
// are offsets into its string section. Multi-byte fields are in the machine's byte order.
// A loaded object never changes, so readers need no lock while they hold a reference; the id
// map has its own lock (bottom halves off to allocate, interrupts off to remove).
#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/kernel.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "syscall.h"

namespace varnu {

// The map holds no reference of its own: an object's entry stays until after its last reference is
// dropped, so a lookup can meet an object whose count is already zero. btf_fd_from_id therefore
// takes a reference only if the count has not reached zero.
idr btf_ids = IDR_INIT;
DEFINE_SPINLOCK(btf_ids_lock);

namespace {

// Sizes the explicit stack that takes the place of recursion while types are resolved. When 32
// types are waiting on each other and a 33rd has to be pushed, env_push returns -E2BIG and the
// load fails.
constexpr u32 MAX_RESOLVE_DEPTH = 32;
constexpr u32 BTF_PTR_SIZE = 4;  // this machine's pointers
constexpr u32 BTF_LOG_SIZE_MAX = 0xffffff;
constexpr u32 INT_BITS_MAX = 128;
constexpr u32 PRINT_DEPTH_MAX = 32;
constexpr u64 BTF_U32_MAX = 0xffffffffu;

// This is type id 0. It is recognised by its address (btf_is_void), not by its contents, so slot 0
// of the type table and btf_type_at both have to give this very object.
const btf_type btf_void = {0, 0, 0};

static_assert(sizeof(::bpf_btf_info) == BPF_BTF_INFO_SIZE);

constexpr u64 bits_roundup_bytes(u64 bits) { return (bits + 7) / 8; }

// NOT_VISITED must stay zero, because check_all_types starts from a zeroed array. VISITED means
// the type is waiting on the resolve stack, so meeting it again is a loop. RESOLVED means its
// entries in resolved_ids and resolved_sizes are final.
enum visit_state : u8 { NOT_VISITED, VISITED, RESOLVED };
enum class check_phase : u8 { record, type };
// The mode is set by the first pointer, array, struct or union pushed and then kept until
// btf_resolve_type starts over with another type. It decides which referenced types resolve_sink
// lets stay unresolved.
enum class resolve_mode : u8 { undecided, ptr, struct_or_array };

// One suspended type on the resolve stack. Structs and sections store in next_member where to go
// on once the type they pushed is resolved; 16 bits are enough because a record's entry count is
// itself a 16-bit field.
struct resolve_entry {
    const btf_type* t;
    u32 type_id;
    u16 next_member;
};

// The working state of one load, allocated zeroed and freed before btf_parse returns. Zero means
// the record phase, an undecided mode and an empty stack. log_type_id is the id printed at the
// start of a type line, so whoever moves on to another type must update it.
struct btf_check_env {
    btf* b;
    u8* visit_states;
    resolve_entry stack[MAX_RESOLVE_DEPTH];
    verifier_log log;
    u32 log_type_id;
    u32 top_stack;
    check_phase phase;
    resolve_mode mode;
};

// check_record gets the bytes left after the fixed record and returns how many of them belong to
// it, or a negative error. resolve works on the top stack entry: it either pushes a type it waits
// for or pops itself as resolved, and returns 0 in both cases. The kflag variant of the member
// check is used when the containing struct has its kind flag set.
struct btf_kind_ops {
    s32 (*check_record)(btf_check_env* env, const btf_type* t, u32 left);
    int (*resolve)(btf_check_env* env, resolve_entry* e);
    int (*check_member)(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt);
    int (*check_kflag_member)(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt);
    void (*log_extra)(btf_check_env* env, const btf_type* t);
    void (*print_value)(const btf* b, const btf_type* t, u32 type_id, const u8* data, u8 bits_offset,
                        seq_file* m, u32 depth);
};

const btf_kind_ops* kind_ops(u32 kind);

// Indexed by kind number, so the order must match the kinds table further down. The logging code
// does no bounds check; check_meta refuses larger kinds before a type line is printed.
const char* const kind_names[] = {
    "UNKNOWN", "INT", "PTR", "ARRAY", "STRUCT", "UNION", "ENUM", "FWD",
    "TYPEDEF", "VOLATILE", "CONST", "RESTRICT", "FUNC", "FUNC_PROTO", "VAR", "DATASEC",
};

// ---- record accessors ----

template <typename T>
const T* trailing(const btf_type* t) { return reinterpret_cast<const T*>(t + 1); }
// The word behind an INT record. It may be read only after int_check_record has seen that four
// more bytes are there, which is why that check comes first.
u32 int_data(const btf_type* t) { return *trailing<u32>(t); }

bool is_modifier(u32 kind)
{
    return kind == BTF_KIND_TYPEDEF || kind == BTF_KIND_VOLATILE || kind == BTF_KIND_CONST ||
           kind == BTF_KIND_RESTRICT;
}
bool is_modifier(const btf_type* t) { return is_modifier(btf_type_kind(t)); }
bool is_var_or_sec(const btf_type* t)
{
    return btf_type_kind(t) == BTF_KIND_VAR || btf_type_kind(t) == BTF_KIND_DATASEC;
}
bool is_struct_or_union(const btf_type* t)
{
    return btf_type_kind(t) == BTF_KIND_STRUCT || btf_type_kind(t) == BTF_KIND_UNION;
}
// INT, ENUM, FWD, FUNC and FUNC_PROTO never enter the resolve stack, so their visit state never
// becomes RESOLVED and their resolved_ids and resolved_sizes entries stay zero. Code that asks
// env_resolved has to allow for that.
bool kind_needs_resolve(const btf_type* t)
{
    u32 k = btf_type_kind(t);
    return k == BTF_KIND_PTR || k == BTF_KIND_ARRAY || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION ||
           is_modifier(k) || k == BTF_KIND_VAR || k == BTF_KIND_DATASEC;
}
// Void, FWD, FUNC and FUNC_PROTO have no size; everything else has one, directly or resolved.
bool kind_has_size(const btf_type* t)
{
    u32 k = btf_type_kind(t);
    return !btf_is_void(t) && k != BTF_KIND_FWD && k != BTF_KIND_FUNC && k != BTF_KIND_FUNC_PROTO;
}
// A whole 1, 2, 4 or 8-byte integer.
bool int_is_regular(const btf_type* t)
{
    if (btf_type_kind(t) != BTF_KIND_INT)
        return false;
    u32 d = int_data(t);
    u32 bits = btf_int_bits(d);
    if (btf_int_offset(d) || bits % 8)
        return false;
    u32 bytes = bits / 8;
    // Whole bytes alone are not enough: 24 bits give 3 and 128 bits give 16, and both are refused
    // here.
    return bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8;
}

// Offset 0 passes, since it stands for "no name". A kind that requires a name therefore has to
// test name_off as well.
bool name_offset_valid(const btf* b, u32 off) { return off <= BTF_MAX_NAME_OFFSET && off < b->hdr.str_len; }

const char* name_or_anon(const btf* b, u32 off)
{
    if (!off)
        return "(anon)";
    if (off >= b->hdr.str_len)
        return "(invalid-name-offset)";
    return b->strings + off;
}

enum class dots : u8 { refused, allowed };

// A letter or "_", then letters, digits or "_", at most 128 characters (VAR and DATASEC
// names may also hold "." anywhere).
bool name_valid(const btf* b, u32 off, dots d)
{
    // An unnamed type fails here too: offset 0 points at the section's leading NUL, which is no
    // valid first character. Callers for which the name is optional test name_off before they
    // call.
    if (!name_offset_valid(b, off))
        return false;
    // Read as unsigned char so that bytes from 0x80 up do not reach the character tests as
    // negative values.
    const auto* s = reinterpret_cast<const unsigned char*>(b->strings + off);
    auto ok = [d](unsigned char c, bool first) {
        return c == '_' || (first ? isalpha(c) : isalnum(c)) || (d == dots::allowed && c == '.');
    };
    if (!ok(s[0], true))
        return false;
    // The section ends with a NUL, so the walk stops inside it.
    u32 n = 1;
    for (; s[n]; n++) {
        if (n >= BTF_NAME_MAX || !ok(s[n], false))
            return false;
    }
    return true;
}

// ---- the checking log ----

bool log_active(const btf_check_env* env) { return verifier_log_wanted(&env->log); }

__printf(2, 3) void btf_log(btf_check_env* env, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bpf_verifier_log_vwrite(&env->log, fmt, args);
    va_end(args);
}

enum class details : u8 { off, on };

void log_type_v(btf_check_env* env, const btf_type* t, details d, const char* fmt, va_list args)
{
    if (!log_active(env))
        return;
    const btf_kind_ops* ops = kind_ops(btf_type_kind(t));
    // The kind's details come from the bytes behind the record. The basic form of the line passes
    // details::off, so that they are not read before their length has been checked.
    bool extra = d == details::on && ops && ops->log_extra;
    btf_log(env, "[%u] %s %s%s", env->log_type_id, kind_names[btf_type_kind(t)],
            name_or_anon(env->b, t->name_off), extra ? " " : "");
    if (extra)
        ops->log_extra(env, t);
    // A null or empty format prints the bare type line. The record checks use that form to log a
    // record that passed.
    if (fmt && *fmt) {
        btf_log(env, " ");
        bpf_verifier_log_vwrite(&env->log, fmt, args);
    }
    btf_log(env, "\n");
}

// The type line: "[id] KIND name details message".
__printf(3, 4) void btf_log_type(btf_check_env* env, const btf_type* t, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_type_v(env, t, details::on, fmt, args);
    va_end(args);
}

// The type line without the kind's details (the record may be too short to hold them).
__printf(3, 4) void btf_log_type_basic(btf_check_env* env, const btf_type* t, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    log_type_v(env, t, details::off, fmt, args);
    va_end(args);
}

__printf(4, 5) void btf_log_member(btf_check_env* env, const btf_type* s, const btf_member* m,
                                   const char* fmt, ...)
{
    if (!log_active(env))
        return;
    // Outside the record pass the owner's line has not been printed yet.
    if (env->phase != check_phase::record)
        btf_log_type(env, s, nullptr);
    const char* name = name_or_anon(env->b, m->name_off);
    // With the kind flag set, the member's offset word holds the bitfield size as well as the bit
    // offset, so both go through accessors. Without it the whole word is the bit offset.
    if (btf_type_kflag(s))
        btf_log(env, "\t%s type_id=%u bitfield_size=%u bits_offset=%u", name, m->type,
                btf_member_bitfield_size(s, m), btf_member_bit_offset(s, m));
    else
        btf_log(env, "\t%s type_id=%u bits_offset=%u", name, m->type, m->offset);
    if (fmt && *fmt) {
        btf_log(env, " ");
        va_list args;
        va_start(args, fmt);
        bpf_verifier_log_vwrite(&env->log, fmt, args);
        va_end(args);
    }
    btf_log(env, "\n");
}

__printf(4, 5) void btf_log_secinfo(btf_check_env* env, const btf_type* t, const btf_var_secinfo* vs,
                                    const char* fmt, ...)
{
    if (!log_active(env))
        return;
    if (env->phase != check_phase::record)
        btf_log_type(env, t, nullptr);
    btf_log(env, "\t type_id=%u offset=%u size=%u", vs->type, vs->offset, vs->size);
    if (fmt && *fmt) {
        btf_log(env, " ");
        va_list args;
        va_start(args, fmt);
        bpf_verifier_log_vwrite(&env->log, fmt, args);
        va_end(args);
    }
    btf_log(env, "\n");
}

void log_extra_int(btf_check_env* env, const btf_type* t)
{
    u32 d = int_data(t);
    const char* enc;
    switch (btf_int_encoding(d)) {
    case 0: enc = "(none)"; break;
    case BTF_INT_SIGNED: enc = "SIGNED"; break;
    case BTF_INT_CHAR: enc = "CHAR"; break;
    case BTF_INT_BOOL: enc = "BOOL"; break;
    default: enc = "UNKN"; break;
    }
    btf_log(env, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size_or_type, btf_int_offset(d),
            btf_int_bits(d), enc);
}

void log_extra_ref(btf_check_env* env, const btf_type* t) { btf_log(env, "type_id=%u", t->size_or_type); }

void log_extra_array(btf_check_env* env, const btf_type* t)
{
    const auto* a = trailing<btf_array>(t);
    btf_log(env, "type_id=%u index_type_id=%u nr_elems=%u", a->type, a->index_type, a->nelems);
}

void log_extra_sized(btf_check_env* env, const btf_type* t)
{
    btf_log(env, "size=%u vlen=%u", t->size_or_type, btf_type_vlen(t));
}

void log_extra_fwd(btf_check_env* env, const btf_type* t) { btf_log(env, "%s", btf_type_kflag(t) ? "union" : "struct"); }

void log_extra_var(btf_check_env* env, const btf_type* t)
{
    btf_log(env, "type_id=%u linkage=%u", t->size_or_type, trailing<btf_var>(t)->linkage);
}

void log_extra_func_proto(btf_check_env* env, const btf_type* t)
{
    const auto* args = trailing<btf_param>(t);
    u32 n = btf_type_vlen(t);
    btf_log(env, "return=%u args=(", t->size_or_type);
    // A parameter of type 0 in last place stands for a variable argument list. Parameters {int a,
    // type 0} print the first one with its name and then "vararg", while a single parameter of
    // type 0 prints "vararg" alone.
    if (!n) {
        btf_log(env, "void");
    } else if (n == 1 && !args[0].type) {
        btf_log(env, "vararg");
    } else {
        btf_log(env, "%u %s", args[0].type, name_or_anon(env->b, args[0].name_off));
        for (u32 i = 1; i < n; i++) {
            if (i == n - 1 && !args[i].type)
                btf_log(env, ", vararg");
            else
                btf_log(env, ", %u %s", args[i].type, name_or_anon(env->b, args[i].name_off));
        }
    }
    btf_log(env, ")");
}

// ---- record checks (first phase) ----

// A failed check: its message on the type line, -EINVAL.
#define RECORD_FAIL(...)                    \
    do {                                    \
        btf_log_type(env, t, __VA_ARGS__);  \
        return -EINVAL;                     \
    } while (0)

bool too_short(btf_check_env* env, const btf_type* t, u32 left, u64 needed)
{
    if (left >= needed)
        return false;
    // Uses the line without details, because the bytes those details would be read from are the
    // ones found missing.
    btf_log_type_basic(env, t, "meta_left:%u meta_needed:%u", left, u32(needed));
    return true;
}

// The bytes of the record's vlen entries of `entry` bytes, or -EINVAL (logged) when fewer
// are left.
s64 entries_bytes(btf_check_env* env, const btf_type* t, u32 left, u32 entry)
{
    u64 needed = u64(btf_type_vlen(t)) * entry;
    return too_short(env, t, left, needed) ? -EINVAL : s64(needed);
}

s32 int_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    if (too_short(env, t, left, sizeof(u32)))
        return -EINVAL;
    if (btf_type_vlen(t))
        RECORD_FAIL("vlen != 0");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    u32 d = int_data(t);
    if (d & 0xf0000000) {
        btf_log_type_basic(env, t, "Invalid int_data:%x", d);
        return -EINVAL;
    }
    // The integer's bit offset counts towards the room it needs. 7 bits at offset 3 make 10 bits,
    // which round up to 2 bytes, so a type size of 1 is refused although 7 bits alone would fit.
    u32 bits = btf_int_bits(d) + btf_int_offset(d);
    if (bits > INT_BITS_MAX)
        RECORD_FAIL("nr_bits exceeds %zu", size_t(INT_BITS_MAX));
    if (bits_roundup_bytes(bits) > t->size_or_type)
        RECORD_FAIL("nr_bits exceeds type_size");
    u32 enc = btf_int_encoding(d);
    // The encoding is compared as a whole and not bit by bit, so a combination such as signed and
    // char together is refused. The error is -ENOTSUPP, unlike the -EINVAL of the other checks in
    // this function.
    if (enc && enc != BTF_INT_SIGNED && enc != BTF_INT_CHAR && enc != BTF_INT_BOOL) {
        btf_log_type(env, t, "Unsupported encoding");
        return -ENOTSUPP;
    }
    btf_log_type(env, t, nullptr);
    return sizeof(u32);
}

// Shared by PTR and the four modifiers, which have no bytes behind the fixed record, hence the
// result 0. Only a TYPEDEF may carry a name, and it must. Type 0 is accepted, so a pointer to void
// or a const void passes.
s32 ref_check_record(btf_check_env* env, const btf_type* t, u32)
{
    if (btf_type_vlen(t))
        RECORD_FAIL("vlen != 0");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    // Only the upper limit of the id can be tested now, since the record it names may come later
    // in the section. Whether the type exists is found out in resolve_ref.
    if (t->size_or_type > BTF_MAX_TYPE)
        RECORD_FAIL("Invalid type_id");
    if (btf_type_kind(t) == BTF_KIND_TYPEDEF) {
        if (!t->name_off || !name_valid(env->b, t->name_off, dots::refused))
            RECORD_FAIL("Invalid name");
    } else if (t->name_off) {
        RECORD_FAIL("Invalid name");
    }
    btf_log_type(env, t, nullptr);
    return 0;
}

s32 array_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    if (too_short(env, t, left, sizeof(btf_array)))
        return -EINVAL;
    if (t->name_off)
        RECORD_FAIL("Invalid name");
    if (btf_type_vlen(t))
        RECORD_FAIL("vlen != 0");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    // An array's element and index types are in the data behind the record, so this field has to
    // be zero. The array's real size is computed in array_resolve.
    if (t->size_or_type)
        RECORD_FAIL("size != 0");
    const auto* a = trailing<btf_array>(t);
    if (!a->type || a->type > BTF_MAX_TYPE)
        RECORD_FAIL("Invalid elem");
    if (!a->index_type || a->index_type > BTF_MAX_TYPE)
        RECORD_FAIL("Invalid index");
    btf_log_type(env, t, nullptr);
    return sizeof(btf_array);
}

s32 struct_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    bool is_union = btf_type_kind(t) == BTF_KIND_UNION;
    u32 vlen = btf_type_vlen(t);
    // Comes before the type line and the loop: log_extra_sized and the checks that follow may rely
    // on all vlen members lying inside the type section.
    s64 needed = entries_bytes(env, t, left, sizeof(btf_member));
    if (needed < 0)
        return -EINVAL;
    if (t->name_off && !name_valid(env->b, t->name_off, dots::refused))
        RECORD_FAIL("Invalid name");
    btf_log_type(env, t, nullptr);
    const auto* members = trailing<btf_member>(t);
    u32 last_offset = 0;
    for (u32 i = 0; i < vlen; i++) {
        const btf_member* m = &members[i];
        auto fail = [&](const char* msg) {
            btf_log_member(env, t, m, "%s", msg);
            return -EINVAL;
        };
        if (!name_offset_valid(env->b, m->name_off)) {
            btf_log_member(env, t, m, "Invalid member name_offset:%u", m->name_off);
            return -EINVAL;
        }
        if (m->name_off && !name_valid(env->b, m->name_off, dots::refused))
            return fail("Invalid name");
        if (!m->type || m->type > BTF_MAX_TYPE)
            return fail("Invalid type_id");
        u32 offset = btf_member_bit_offset(t, m);
        // Members of a union all start at bit 0.
        if (is_union && offset)
            return fail("Invalid member bits_offset");
        // Equal offsets are allowed: a last zero-length array shares the offset.
        if (offset < last_offset)
            return fail("Invalid member bits_offset");
        // This tests only where the member starts, as its size is not known yet. In a 4-byte
        // struct offset 32 still passes, because 32 bits are 4 bytes, but offset 33 rounds up to 5
        // and fails. Whether the member's end fits is decided in the member checks, which rely on
        // this limit.
        if (bits_roundup_bytes(offset) > t->size_or_type)
            return fail("Member bits_offset exceeds its struct size");
        btf_log_member(env, t, m, nullptr);
        last_offset = offset;
    }
    return s32(needed);
}

s32 enum_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    u32 vlen = btf_type_vlen(t);
    s64 needed = entries_bytes(env, t, left, sizeof(btf_enum));
    if (needed < 0)
        return -EINVAL;
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    u32 size = t->size_or_type;
    if (size != 1 && size != 2 && size != 4 && size != 8)
        RECORD_FAIL("Unexpected size");
    if (t->name_off && !name_valid(env->b, t->name_off, dots::refused))
        RECORD_FAIL("Invalid name");
    btf_log_type(env, t, nullptr);
    const auto* e = trailing<btf_enum>(t);
    for (u32 i = 0; i < vlen; i++) {
        if (!name_offset_valid(env->b, e[i].name_off)) {
            btf_log(env, "\tInvalid name_offset:%u\n", e[i].name_off);
            return -EINVAL;
        }
        // Unlike the enumeration itself, an enumerator must have a name.
        if (!e[i].name_off || !name_valid(env->b, e[i].name_off, dots::refused))
            RECORD_FAIL("Invalid name");
        btf_log(env, "\t%s val=%d\n", env->b->strings + e[i].name_off, e[i].val);
    }
    return s32(needed);
}

// The kind flag is not refused here as it is for most kinds: on a forward declaration it tells a
// union from a struct, as log_extra_fwd prints it.
s32 fwd_check_record(btf_check_env* env, const btf_type* t, u32)
{
    if (btf_type_vlen(t))
        RECORD_FAIL("vlen != 0");
    if (t->size_or_type)
        RECORD_FAIL("type != 0");
    if (!t->name_off || !name_valid(env->b, t->name_off, dots::refused))
        RECORD_FAIL("Invalid name");
    btf_log_type(env, t, nullptr);
    return 0;
}

// The id of the prototype in size_or_type is left to func_check, because the prototype's record
// may not have been read yet.
s32 func_check_record(btf_check_env* env, const btf_type* t, u32)
{
    if (!t->name_off || !name_valid(env->b, t->name_off, dots::refused))
        RECORD_FAIL("Invalid name");
    if (btf_type_vlen(t))
        RECORD_FAIL("vlen != 0");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    btf_log_type(env, t, nullptr);
    return 0;
}

s32 func_proto_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    s64 needed = entries_bytes(env, t, left, sizeof(btf_param));
    if (needed < 0)
        return -EINVAL;
    if (t->name_off)
        RECORD_FAIL("Invalid name");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    btf_log_type(env, t, nullptr);
    return s32(needed);
}

s32 var_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    if (too_short(env, t, left, sizeof(btf_var)))
        return -EINVAL;
    if (btf_type_vlen(t))
        RECORD_FAIL("vlen != 0");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    if (!t->name_off || !name_valid(env->b, t->name_off, dots::allowed))
        RECORD_FAIL("Invalid name");
    // Id 0 is refused, unlike for a pointer or modifier: a variable cannot be void.
    if (!t->size_or_type || t->size_or_type > BTF_MAX_TYPE)
        RECORD_FAIL("Invalid type_id");
    u32 linkage = trailing<btf_var>(t)->linkage;
    if (linkage != BTF_VAR_STATIC && linkage != BTF_VAR_GLOBAL_ALLOCATED)
        RECORD_FAIL("Linkage not supported");
    btf_log_type(env, t, nullptr);
    return sizeof(btf_var);
}

s32 datasec_check_record(btf_check_env* env, const btf_type* t, u32 left)
{
    u32 vlen = btf_type_vlen(t);
    s64 needed = entries_bytes(env, t, left, sizeof(btf_var_secinfo));
    if (needed < 0)
        return -EINVAL;
    if (!vlen)
        RECORD_FAIL("vlen == 0");
    u32 size = t->size_or_type;
    if (!size)
        RECORD_FAIL("size == 0");
    if (btf_type_kflag(t))
        RECORD_FAIL("Invalid btf_info kind_flag");
    if (!t->name_off || !name_valid(env->b, t->name_off, dots::allowed))
        RECORD_FAIL("Invalid name");
    btf_log_type(env, t, nullptr);
    const auto* vs = trailing<btf_var_secinfo>(t);
    // The variables must be in ascending order without overlap. After one at offset 0 with size 4,
    // end is 4, so a next offset of 2 fails while 8 passes and leaves a gap. The 64-bit type keeps
    // offset plus size from wrapping.
    u64 end = 0, sum = 0;
    for (u32 i = 0; i < vlen; i++) {
        auto fail = [&](const char* msg) {
            btf_log_secinfo(env, t, &vs[i], "%s", msg);
            return -EINVAL;
        };
        if (!vs[i].type || vs[i].type > BTF_MAX_TYPE)
            return fail("Invalid type_id");
        if (vs[i].offset < end || vs[i].offset >= size)
            return fail("Invalid offset");
        if (!vs[i].size || vs[i].size > size)
            return fail("Invalid size");
        if (u64(vs[i].offset) + vs[i].size > size)
            return fail("Invalid offset+size");
        btf_log_secinfo(env, t, &vs[i], nullptr);
        end = u64(vs[i].offset) + vs[i].size;
        sum += vs[i].size;
    }
    if (sum > size)
        RECORD_FAIL("Invalid btf_info size");
    return s32(needed);
}

#undef RECORD_FAIL

// ---- resolution (second phase) ----

bool env_resolved(const btf_check_env* env, u32 id) { return env->visit_states[id] == RESOLVED; }

// A referenced type that need not be resolved before the one referring to it. A pointer
// breaks a cycle through structs; a struct holding itself through arrays is a loop.
bool resolve_sink(const btf_check_env* env, const btf_type* t)
{
    // In ptr mode a struct or array ends the walk, so a struct that holds a pointer to itself is
    // no loop. In struct_or_array mode a pointer ends it, because its size is known without its
    // target. While undecided, whatever needs resolving is followed. Modifiers are never sinks,
    // since the type behind them is needed in both modes.
    u32 k = btf_type_kind(t);
    switch (env->mode) {
    case resolve_mode::ptr:
        return !is_modifier(k) && k != BTF_KIND_PTR;
    case resolve_mode::struct_or_array:
        return !is_modifier(k) && k != BTF_KIND_ARRAY && k != BTF_KIND_STRUCT && k != BTF_KIND_UNION;
    case resolve_mode::undecided:
        break;
    }
    return !kind_needs_resolve(t);
}

bool needs_push(const btf_check_env* env, const btf_type* t, u32 id)
{
    return !resolve_sink(env, t) && !env_resolved(env, id);
}

[[nodiscard]] int env_push(btf_check_env* env, const btf_type* t, u32 id)
{
    // The stack is tested before the visit state is changed, so a refused type is not left marked
    // as waiting.
    if (env->top_stack == MAX_RESOLVE_DEPTH)
        return -E2BIG;
    // Resolved types are never pushed, so a visited one is on the stack: a loop.
    if (env->visit_states[id] != NOT_VISITED)
        return -EEXIST;
    env->visit_states[id] = VISITED;
    env->stack[env->top_stack++] = {t, id, 0};
    // Only the first type that decides counts. Modifiers, variables and sections leave the mode
    // open for what they lead to, so a typedef of a pointer still ends up in ptr mode.
    if (env->mode == resolve_mode::undecided) {
        if (btf_type_kind(t) == BTF_KIND_PTR)
            env->mode = resolve_mode::ptr;
        else if (btf_type_kind(t) == BTF_KIND_ARRAY || is_struct_or_union(t))
            env->mode = resolve_mode::struct_or_array;
    }
    return 0;
}

// Records the result for the top entry and removes it, so it may be called only by the resolver of
// that entry. It returns 0 for the resolvers to pass straight on. The popped slot can still be
// read here because nothing is pushed in between.
int env_pop_resolved(btf_check_env* env, u32 resolved_id, u32 resolved_size)
{
    const resolve_entry& e = env->stack[--env->top_stack];
    env->b->resolved_ids[e.type_id] = resolved_id;
    env->b->resolved_sizes[e.type_id] = resolved_size;
    env->visit_states[e.type_id] = RESOLVED;
    return 0;
}

// The type a resolved modifier, pointer or variable stands for (the type itself otherwise).
const btf_type* follow_resolved(const btf_check_env* env, u32* id)
{
    const btf_type* t = btf_type_at(env->b, *id);
    if (t && env_resolved(env, *id) && (is_modifier(t) || btf_type_kind(t) == BTF_KIND_PTR ||
                                        btf_type_kind(t) == BTF_KIND_VAR)) {
        *id = env->b->resolved_ids[*id];
        t = btf_type_at(env->b, *id);
    }
    return t;
}

// Under a pointer an array is a sink, so a modifier resolved there may name an array whose
// size is not known yet. Whatever takes a size through `id` needs that array resolved first:
// the array to push, or NULL.
const btf_type* unsized_array(const btf_check_env* env, u32* id)
{
    // btf_type_size_of moves *id on to the array itself, and the state of that id is what counts.
    // For a typedef of int[4] the typedef may be resolved while the array is not; its recorded
    // size is then still 0 and any sum based on it would be wrong.
    const btf_type* t = btf_type_size_of(env->b, id, nullptr);
    return t && btf_type_kind(t) == BTF_KIND_ARRAY && !env_resolved(env, *id) ? t : nullptr;
}

int type_line_fail(btf_check_env* env, const btf_type* t, const char* msg)
{
    btf_log_type(env, t, "%s", msg);
    return -EINVAL;
}

enum class ref_kind : u8 { modifier, ptr, var };

// TYPEDEF, VOLATILE, CONST, RESTRICT, PTR and VAR: one referenced type.
int resolve_ref(btf_check_env* env, resolve_entry* e, ref_kind rk)
{
    // The function is entered again from the top once a type it pushed is resolved, so the steps
    // up to a push must give the same answer twice. For typedef 2 of int 1 and pointer 3 to it,
    // the pointer pushes the typedef, the typedef records id 1, and on the second entry the
    // pointer records id 1 as well.
    const btf_type* t = e->t;
    u32 next_id = t->size_or_type;
    const btf_type* next = btf_type_at(env->b, next_id);
    if (!next || is_var_or_sec(next))
        return type_line_fail(env, t, "Invalid type_id");
    if (needs_push(env, next, next_id))
        return env_push(env, next, next_id);
    // A pointer cycle through typedefs stays visible: push the pointer a modifier leads to.
    if (rk != ref_kind::modifier && is_modifier(next)) {
        // A struct member can get a typedef resolved without the pointer behind it, as pointers
        // are sinks in that mode. If the pointer leads back to the same typedef, resolving it
        // later would find the typedef done and miss the cycle. Pushing the pointer named by the
        // typedef meets the pointer already on the stack, and the loop is reported.
        u32 rid = env->b->resolved_ids[next_id];
        const btf_type* rt = btf_type_at(env->b, rid);
        if (rt && btf_type_kind(rt) == BTF_KIND_PTR && needs_push(env, rt, rid))
            return env_push(env, rt, rid);
    }
    u32 sized_id = next_id;
    // sized_id now names the type behind any modifier, and that id is recorded. The size is
    // recorded as 0 because btf_type_size_of takes it from the final type and not from this one.
    if (btf_type_size_of(env->b, &sized_id, nullptr))
        return env_pop_resolved(env, sized_id, 0);
    if (rk == ref_kind::var)
        return type_line_fail(env, t, "Invalid type_id");
    u32 fid = next_id;
    const btf_type* f = follow_resolved(env, &fid);
    // No size is left to the targets that may lack one: void, a forward declaration or a
    // prototype. A FUNC is not among them, so a pointer has to name the prototype.
    if (!f || !(btf_is_void(f) || btf_type_kind(f) == BTF_KIND_FWD || btf_type_kind(f) == BTF_KIND_FUNC_PROTO))
        return type_line_fail(env, t, "Invalid type_id");
    // When the next type was itself resolved, its target is taken over so that the chain stays one
    // step long. A pointer to const void records id 0, the id that the const recorded.
    return env_pop_resolved(env, env_resolved(env, next_id) ? env->b->resolved_ids[next_id] : next_id, 0);
}

int modifier_resolve(btf_check_env* env, resolve_entry* e) { return resolve_ref(env, e, ref_kind::modifier); }
int ptr_resolve(btf_check_env* env, resolve_entry* e) { return resolve_ref(env, e, ref_kind::ptr); }
int var_resolve(btf_check_env* env, resolve_entry* e) { return resolve_ref(env, e, ref_kind::var); }

// Each push leaves the function, and it starts over when the pushed type is done; the earlier
// checks then pass again and the walk gets one step further. The index type is settled first, then
// the element type, then the total size.
int array_resolve(btf_check_env* env, resolve_entry* e)
{
    const btf_type* t = e->t;
    const auto* a = trailing<btf_array>(t);
    const btf* b = env->b;

    const btf_type* index = btf_type_at(b, a->index_type);
    if (!index || !kind_has_size(index) || is_var_or_sec(index))
        return type_line_fail(env, t, "Invalid index");
    if (needs_push(env, index, a->index_type))
        return env_push(env, index, a->index_type);
    u32 id = a->index_type;
    index = btf_type_size_of(b, &id, nullptr);
    if (!index || !int_is_regular(index))
        return type_line_fail(env, t, "Invalid index");

    const btf_type* elem = btf_type_at(b, a->type);
    if (!elem || !kind_has_size(elem) || is_var_or_sec(elem))
        return type_line_fail(env, t, "Invalid elem");
    if (needs_push(env, elem, a->type))
        return env_push(env, elem, a->type);
    id = a->type;
    // Covers an element type that is a typedef of an array whose own size has not been computed.
    // Without this push the element size would read as 0 and so would the total.
    if (const btf_type* inner = unsized_array(env, &id))
        return env_push(env, inner, id);
    id = a->type;
    u32 elem_size = 0;
    elem = btf_type_size_of(b, &id, &elem_size);
    if (!elem)
        return type_line_fail(env, t, "Invalid elem");
    // Elements are addressed in whole bytes, so an integer element may not have a bit offset or an
    // odd width.
    if (btf_type_kind(elem) == BTF_KIND_INT && !int_is_regular(elem))
        return type_line_fail(env, t, "Invalid array of int");
    // The product is formed in 64 bits because the recorded size has 32. 0x40000000 elements of 4
    // bytes make 0x100000000, one more than fits, and are refused instead of wrapping to 0.
    u64 total = u64(a->nelems) * elem_size;
    if (total > BTF_U32_MAX)
        return type_line_fail(env, t, "Array size overflows U32_MAX");
    // For an array the recorded id is that of the element type behind any modifiers, and the
    // recorded size is that of the whole array.
    return env_pop_resolved(env, id, u32(total));
}

int check_one_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt)
{
    const btf_kind_ops* ops = kind_ops(btf_type_kind(mt));
    if (!ops)
        return -EINVAL;
    return btf_type_kflag(s) ? ops->check_kflag_member(env, s, m, mt) : ops->check_member(env, s, m, mt);
}

// A member is checked only when the size of its type is known. If its type must be resolved first,
// the position after it is stored and the type pushed; on return that member is checked before the
// loop goes on. With members int and struct B, B is pushed with next_member 2, then members[1] is
// checked and the loop ends.
int struct_resolve(btf_check_env* env, resolve_entry* e)
{
    const btf_type* t = e->t;
    const auto* members = trailing<btf_member>(t);
    u32 vlen = btf_type_vlen(t);
    u32 i = e->next_member;
    if (i) {
        // Back from the member type pushed last: it is resolved now.
        const btf_member* prev = &members[i - 1];
        if (WARN_ON_ONCE(!env_resolved(env, prev->type)))
            return -EINVAL;
        int err = check_one_member(env, t, prev, btf_type_at(env->b, prev->type));
        if (err)
            return err;
    }
    for (; i < vlen; i++) {
        const btf_member* m = &members[i];
        const btf_type* mt = btf_type_at(env->b, m->type);
        if (!mt || !kind_has_size(mt) || is_var_or_sec(mt)) {
            btf_log_member(env, t, m, "Invalid member");
            return -EINVAL;
        }
        if (needs_push(env, mt, m->type)) {
            e->next_member = u16(i + 1);
            return env_push(env, mt, m->type);
        }
        u32 sized_id = m->type;
        // The member's own type may be resolved while the array behind it is not. The array is
        // pushed instead, and the member is checked on return just as if its own type had been
        // pushed.
        if (const btf_type* inner = unsized_array(env, &sized_id)) {
            e->next_member = u16(i + 1);
            return env_push(env, inner, sized_id);
        }
        int err = check_one_member(env, t, m, mt);
        if (err)
            return err;
    }
    // A struct's size is in its own record, so nothing is recorded beyond the state. resolve_valid
    // expects both zeros.
    return env_pop_resolved(env, 0, 0);
}

// Unlike struct_resolve this stores the index of the current entry, not of the next one. An entry
// may need two pushes, one for the variable and one for the array behind it, and its size check
// has to follow both.
int datasec_resolve(btf_check_env* env, resolve_entry* e)
{
    const btf_type* t = e->t;
    const auto* vs = trailing<btf_var_secinfo>(t);
    u32 vlen = btf_type_vlen(t);
    for (u32 i = e->next_member; i < vlen; i++) {
        const btf_type* var = btf_type_at(env->b, vs[i].type);
        if (!var || btf_type_kind(var) != BTF_KIND_VAR) {
            btf_log_secinfo(env, t, &vs[i], "Not a VAR kind member");
            return -EINVAL;
        }
        if (needs_push(env, var, vs[i].type)) {
            // Resumed at this entry, whose checks then run with the variable resolved.
            e->next_member = u16(i);
            return env_push(env, var, vs[i].type);
        }
        u32 id = var->size_or_type;
        if (const btf_type* inner = unsized_array(env, &id)) {
            e->next_member = u16(i);
            return env_push(env, inner, id);
        }
        id = var->size_or_type;
        u32 size = 0;
        if (!btf_type_size_of(env->b, &id, &size)) {
            btf_log_secinfo(env, t, &vs[i], "Invalid type");
            return -EINVAL;
        }
        // The entry may be larger than its variable, but not smaller, since printing reads the
        // whole variable at the entry's offset.
        if (vs[i].size < size) {
            btf_log_secinfo(env, t, &vs[i], "Invalid size");
            return -EINVAL;
        }
    }
    return env_pop_resolved(env, 0, 0);
}

int unsupported_resolve(btf_check_env* env, resolve_entry* e)
{
    return type_line_fail(env, e->t, "Unsupported resolve");
}

// The final consistency of a type just resolved.
bool resolve_valid(const btf_check_env* env, const btf_type* t, u32 id)
{
    if (!env_resolved(env, id))
        return false;
    const btf* b = env->b;
    u32 rid = b->resolved_ids[id];
    u32 rsize = b->resolved_sizes[id];
    u32 k = btf_type_kind(t);
    if (is_struct_or_union(t) || k == BTF_KIND_DATASEC)
        return !rid && !rsize;
    if (is_modifier(k) || k == BTF_KIND_PTR || k == BTF_KIND_VAR) {
        // Id 0 is valid here and gives void. What must not remain is a modifier or a variable,
        // because btf_type_size_of goes through a resolved id only once.
        const btf_type* rt = btf_type_at(b, rid);
        return rt && !is_modifier(rt) && !is_var_or_sec(rt);
    }
    if (k == BTF_KIND_ARRAY) {
        u32 elem_id = trailing<btf_array>(t)->type;
        u32 elem_size = 0;
        const btf_type* elem = btf_type_size_of(b, &elem_id, &elem_size);
        // The total is worked out a second time from the element and compared, which catches an
        // array resolved before its element's size was final.
        return elem && !is_modifier(elem) && u64(trailing<btf_array>(t)->nelems) * elem_size == rsize;
    }
    return false;
}

// Runs one type and what it depends on to the end. Each turn lets the top entry either push a
// dependency or pop itself, until the stack is empty. The stack is reset at the start, so this
// must not be called from within a resolver. An error leaves the stack as it is, because the whole
// load then fails.
[[nodiscard]] int btf_resolve_type(btf_check_env* env, const btf_type* t, u32 id)
{
    env->mode = resolve_mode::undecided;
    env->top_stack = 0;
    int err = env_push(env, t, id);
    while (!err && env->top_stack) {
        resolve_entry* e = &env->stack[env->top_stack - 1];
        env->log_type_id = e->type_id;
        err = kind_ops(btf_type_kind(e->t))->resolve(env, e);
    }
    // During the loop the log id followed the top entry. It is set back so that the messages below
    // name the type that the caller asked for.
    env->log_type_id = id;
    if (err == -E2BIG)
        btf_log_type(env, t, "Exceeded max resolving depth:%u", MAX_RESOLVE_DEPTH);
    else if (err == -EEXIST)
        btf_log_type(env, t, "Loop detected");
    if (!err && !resolve_valid(env, t, id)) {
        btf_log_type(env, t, "Invalid resolve state");
        err = -EINVAL;
    }
    return err;
}

// ---- member checks ----

int member_fail(btf_check_env* env, const btf_type* s, const btf_member* m, const char* msg)
{
    btf_log_member(env, s, m, "%s", msg);
    return -EINVAL;
}

// The copy of `copy_bits` bits from byte `bytes_offset` must stay inside the struct.
bool member_fits(const btf_type* s, u64 bytes_offset, u64 copy_bits)
{
    // The first comparison keeps the subtraction in the second from wrapping when the member
    // starts beyond the struct.
    return s->size_or_type >= bytes_offset && s->size_or_type - bytes_offset >= bits_roundup_bytes(copy_bits);
}

int int_check_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt)
{
    u32 d = int_data(mt);
    u64 total = u64(m->offset) + btf_int_offset(d);
    if (total > BTF_U32_MAX)
        return member_fail(env, s, m, "bits_offset exceeds U32_MAX");
    // The bits before the member in its first byte have to be copied along. A 6-bit integer at bit
    // 12 starts in byte 1 at bit 4, so 10 bits or 2 bytes are copied and the struct needs at least
    // 3 bytes.
    u64 copy_bits = btf_int_bits(d) + total % 8;
    if (copy_bits > INT_BITS_MAX)
        return member_fail(env, s, m, "nr_copy_bits exceeds 128");
    if (!member_fits(s, total / 8, copy_bits))
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

int int_check_kflag_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt)
{
    // With the kind flag the width and position of a bitfield belong to the member, so its base
    // type must be a plain integer without a bit offset of its own.
    if (!int_is_regular(mt))
        return member_fail(env, s, m, "Invalid member base type");
    u32 bitfield = btf_member_bitfield_size(s, m);
    u32 offset = btf_member_bit_offset(s, m);
    u32 nr_bits = btf_int_bits(int_data(mt));
    // A bitfield size of 0 marks an ordinary member: it must start on a byte and takes the full
    // width of its type.
    if (!bitfield) {
        if (offset % 8)
            return member_fail(env, s, m, "Invalid member offset");
        bitfield = nr_bits;
    } else if (bitfield > nr_bits) {
        return member_fail(env, s, m, "Invalid member bitfield_size");
    }
    // A 3-bit field at bit 6 covers 9 bits from byte 0 on, so 2 bytes have to lie inside the
    // struct.
    u64 copy_bits = bitfield + offset % 8;
    if (copy_bits > INT_BITS_MAX)
        return member_fail(env, s, m, "nr_copy_bits exceeds 128");
    if (!member_fits(s, offset / 8, copy_bits))
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

// A byte-aligned member of `size` bytes.
int aligned_member(btf_check_env* env, const btf_type* s, const btf_member* m, u32 size)
{
    u32 offset = btf_member_bit_offset(s, m);
    if (offset % 8)
        return member_fail(env, s, m, "Member is not byte aligned");
    // Cannot wrap: struct_check_record has refused offsets beyond the struct's size. Comparing the
    // room that is left also avoids adding a large size to the offset.
    if (s->size_or_type - offset / 8 < size)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

int sized_check_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt)
{
    return aligned_member(env, s, m, mt->size_or_type);
}

int enum_check_kflag_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt)
{
    u32 bitfield = btf_member_bitfield_size(s, m);
    u32 offset = btf_member_bit_offset(s, m);
    if (!bitfield) {
        if (offset % 8)
            return member_fail(env, s, m, "Member is not byte aligned");
        // The whole value is printed: an 8-byte enumeration needs all its bytes inside.
        bitfield = max(32u, mt->size_or_type * 8);
    } else if (bitfield > 32) {
        return member_fail(env, s, m, "Invalid member bitfield_size");
    }
    // A 5-bit field at bit 30 ends at bit 35 and so needs 5 bytes; in a 4-byte struct it is
    // refused. The sum is formed in 64 bits so that it cannot wrap.
    if (bits_roundup_bytes(u64(offset) + bitfield) > s->size_or_type)
        return member_fail(env, s, m, "Member exceeds struct_size");
    return 0;
}

int ptr_check_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type*)
{
    return aligned_member(env, s, m, BTF_PTR_SIZE);
}

int array_check_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type*)
{
    // The size is looked up by the member's type id, so that id must name the array itself and not
    // a modifier of it. modifier_member sees to that.
    return aligned_member(env, s, m, env->b->resolved_sizes[m->type]);
}

// PTR, ARRAY, STRUCT and UNION members cannot be bitfields.
int no_bitfield_check_kflag_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type* mt)
{
    if (btf_member_bitfield_size(s, m))
        return member_fail(env, s, m, "Invalid member bitfield_size");
    // The ordinary check can be reused because it gets the offset through btf_member_bit_offset,
    // which takes the struct's kind flag into account.
    return kind_ops(btf_type_kind(mt))->check_member(env, s, m, mt);
}

enum class flavour : u8 { plain, kflag };

int modifier_member(btf_check_env* env, const btf_type* s, const btf_member* m, flavour f)
{
    u32 id = m->type;
    const btf_type* rt = btf_type_size_of(env->b, &id, nullptr);
    if (!rt)
        return member_fail(env, s, m, "Invalid member");
    // Works on a copy, as the blob must not be changed. The copy keeps the name and offset but
    // names the final type, which array_check_member needs for its size lookup.
    btf_member resolved = *m;
    resolved.type = id;
    const btf_kind_ops* ops = kind_ops(btf_type_kind(rt));
    return f == flavour::kflag ? ops->check_kflag_member(env, s, &resolved, rt)
                               : ops->check_member(env, s, &resolved, rt);
}

int modifier_check_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type*)
{
    return modifier_member(env, s, m, flavour::plain);
}

int modifier_check_kflag_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type*)
{
    return modifier_member(env, s, m, flavour::kflag);
}

int unsupported_check_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type*)
{
    return member_fail(env, s, m, "Unsupported check_member");
}

int unsupported_check_kflag_member(btf_check_env* env, const btf_type* s, const btf_member* m, const btf_type*)
{
    return member_fail(env, s, m, "Unsupported check_kflag_member");
}

// ---- prototypes and functions ----

// Resolves `id` first when it needs it; whether it then has a size.
int resolved_has_size(btf_check_env* env, u32 id, bool* has_size)
{
    // An id that does not exist, or one such as void that has no size, is no error here: the
    // result is 0 with *has_size false, and the caller logs which argument it was. Only a failed
    // resolution returns an error.
    const btf_type* t = btf_type_at(env->b, id);
    *has_size = false;
    if (!t)
        return 0;
    if (kind_needs_resolve(t) && !env_resolved(env, id)) {
        // btf_resolve_type leaves the log id at the type it resolved. Restoring it keeps the
        // caller's later messages on the prototype.
        u32 saved = env->log_type_id;
        int err = btf_resolve_type(env, t, id);
        env->log_type_id = saved;
        if (err)
            return err;
    }
    *has_size = btf_type_size_of(env->b, &id, nullptr) != nullptr;
    return 0;
}

int func_proto_check(btf_check_env* env, const btf_type* t)
{
    bool sized;
    // Return type 0 means void and is accepted without a size; other return types need one.
    if (t->size_or_type) {
        if (!btf_type_at(env->b, t->size_or_type))
            return type_line_fail(env, t, "Invalid return type");
        int err = resolved_has_size(env, t->size_or_type, &sized);
        if (err)
            return err;
        if (!sized)
            return type_line_fail(env, t, "Invalid return type");
    }
    u32 nargs = btf_type_vlen(t);
    if (!nargs)
        return 0;
    const auto* args = trailing<btf_param>(t);
    // A last parameter of type 0 is a variable argument list and must not have a name. It is left
    // out of the count, so a type 0 in an earlier place fails the size check below. With three
    // parameters of which the last is {0, 0}, two are checked.
    if (!args[nargs - 1].type) {
        if (args[nargs - 1].name_off) {
            btf_log_type(env, t, "Invalid arg#%u", nargs);
            return -EINVAL;
        }
        nargs--;
    }
    for (u32 i = 0; i < nargs; i++) {
        auto fail = [&] {
            btf_log_type(env, t, "Invalid arg#%u", i + 1);
            return -EINVAL;
        };
        if (!btf_type_at(env->b, args[i].type))
            return fail();
        if (args[i].name_off && !name_valid(env->b, args[i].name_off, dots::refused))
            return fail();
        int err = resolved_has_size(env, args[i].type, &sized);
        if (err)
            return err;
        if (!sized)
            return fail();
    }
    return 0;
}

// A FUNC needs a name for each typed parameter, while a bare prototype may leave names out. The
// prototype may have a higher id than this type, so its own checks may still be to come; its
// entries can be read already because the record phase has checked their length.
int func_check(btf_check_env* env, const btf_type* t)
{
    const btf_type* proto = btf_type_at(env->b, t->size_or_type);
    if (!proto || btf_type_kind(proto) != BTF_KIND_FUNC_PROTO)
        return type_line_fail(env, t, "Invalid type_id");
    const auto* args = trailing<btf_param>(proto);
    for (u32 i = 0; i < btf_type_vlen(proto); i++) {
        if (args[i].type && !args[i].name_off) {
            btf_log_type(env, t, "Invalid arg#%u", i + 1);
            return -EINVAL;
        }
    }
    return 0;
}

// ---- printing ----

void show_at(const btf* b, u32 type_id, const u8* data, u8 bits_offset, seq_file* m, u32 depth);

u64 load_be64(const u8* p)
{
    // Built byte by byte, most significant first, so the result does not depend on the machine's
    // byte order or on the alignment of p.
    u64 v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

void print_u128(u64 hi, u64 lo, seq_file* m)
{
    if (!hi)
        seq_printf(m, "0x%llx", (unsigned long long)lo);
    else
        seq_printf(m, "0x%llx%016llx", (unsigned long long)hi, (unsigned long long)lo);
}

// `bits` bits that start `bit_offset` bits into `data`, counted from its first byte's most
// significant bit, as one big-endian number.
void print_bitfield(const u8* data, u32 bit_offset, u32 bits, seq_file* m)
{
    u8 buf[16] = {};
    // Only the bytes that the field touches are read. With data 0x12 0x34, offset 4 and 8 bits, n
    // is 2; the left shift drops the 1, the right shift by 120 drops the 4, and 0x23 is printed.
    u32 n = u32(bits_roundup_bytes(u64(bit_offset) + bits));
    memcpy(buf, data, min(n, u32(sizeof(buf))));
    u64 hi = load_be64(buf), lo = load_be64(buf + 8);
    // The 128-bit value is kept as two halves, and shifting a 64-bit half by 64 or more is
    // undefined. Hence the separate cases: 0 does nothing, 64 to 127 move one half into the other,
    // and 128, which a field of 0 bits asks for, clears both.
    auto shl = [&](u32 s) {
        if (s >= 128) { hi = lo = 0; } else if (s >= 64) { hi = lo << (s - 64); lo = 0; }
        else if (s) { hi = hi << s | lo >> (64 - s); lo <<= s; }
    };
    auto shr = [&](u32 s) {
        if (s >= 128) { hi = lo = 0; } else if (s >= 64) { lo = hi >> (s - 64); hi = 0; }
        else if (s) { lo = lo >> s | hi << (64 - s); hi >>= s; }
    };
    shl(bit_offset);
    shr(128 - bits);
    print_u128(hi, lo, m);
}

template <typename T>
T load(const u8* p)
{
    // Copied instead of read through a cast pointer, because a value inside a map element need not
    // be aligned for its type.
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void int_print(const btf*, const btf_type* t, u32, const u8* data, u8 bits_offset, seq_file* m, u32)
{
    u32 d = int_data(t);
    u32 bits = btf_int_bits(d);
    u32 offset = bits_offset + btf_int_offset(d);
    bool sign = btf_int_encoding(d) & BTF_INT_SIGNED;
    // An integer that does not start on a byte or has an odd width prints as an unsigned hex
    // number, whatever its encoding. For offset 13 and 3 bits, the field starts in byte 1 at bit
    // 5.
    if (offset || bits % 8) {
        print_bitfield(data + offset / 8, offset % 8, bits, m);
        return;
    }
    switch (bits) {
    case 128:
        print_u128(load_be64(data), load_be64(data + 8), m);
        break;
    case 64:
        if (sign)
            seq_printf(m, "%lld", (long long)load<s64>(data));
        else
            seq_printf(m, "%llu", (unsigned long long)load<u64>(data));
        break;
    case 32:
        if (sign)
            seq_printf(m, "%d", load<s32>(data));
        else
            seq_printf(m, "%u", load<u32>(data));
        break;
    case 16:
        if (sign)
            seq_printf(m, "%d", int(load<s16>(data)));
        else
            seq_printf(m, "%u", unsigned(load<u16>(data)));
        break;
    case 8:
        if (sign)
            seq_printf(m, "%d", int(load<s8>(data)));
        else
            seq_printf(m, "%u", unsigned(load<u8>(data)));
        break;
    default:
        print_bitfield(data, 0, bits, m);
        break;
    }
}

void ptr_print(const btf*, const btf_type*, u32, const u8* data, u8, seq_file* m, u32)
{
    seq_printf(m, "%p", reinterpret_cast<void*>(uintptr_t(load<u32>(data))));
}

void array_print(const btf* b, const btf_type* t, u32, const u8* data, u8 bits_offset, seq_file* m, u32 depth)
{
    const auto* a = trailing<btf_array>(t);
    u32 elem_id = a->type;
    u32 elem_size = 0;
    // Besides the size this moves elem_id on to the type behind any modifiers, so the elements are
    // printed without passing the modifier again and without its extra level of depth.
    if (!btf_type_size_of(b, &elem_id, &elem_size))
        return;
    seq_puts(m, "[");
    // A full buffer ends the walk: a huge array of empty structs must not spin here.
    for (u32 i = 0; i < a->nelems && !seq_has_overflowed(m); i++) {
        if (i)
            seq_puts(m, ",");
        show_at(b, elem_id, data + u64(i) * elem_size, bits_offset, m, depth + 1);
    }
    seq_puts(m, "]");
}

void struct_print(const btf* b, const btf_type* t, u32, const u8* data, u8, seq_file* m, u32 depth)
{
    const char* sep = btf_type_kind(t) == BTF_KIND_UNION ? "|" : ",";
    const auto* members = trailing<btf_member>(t);
    seq_puts(m, "{");
    for (u32 i = 0; i < btf_type_vlen(t) && !seq_has_overflowed(m); i++) {
        if (i)
            seq_puts(m, sep);
        const btf_member* mb = &members[i];
        u32 offset = btf_member_bit_offset(t, mb);
        u32 bitfield = btf_member_bitfield_size(t, mb);
        // A member with its own bitfield size is printed straight from the struct, since its type
        // knows nothing of that width. Otherwise the bits past the byte boundary are handed on:
        // offset 12 gives byte 1 and bit offset 4, which int_print adds to the integer's own.
        if (bitfield)
            print_bitfield(data + offset / 8, offset % 8, bitfield, m);
        else
            show_at(b, mb->type, data + offset / 8, u8(offset % 8), m, depth + 1);
    }
    seq_puts(m, "}");
}

// The value is read at the enumeration's own size, sign-extended; a value that matches no
// enumerator prints as a number (for 1, 2 and 4 bytes as "%d" would).
void enum_print(const btf* b, const btf_type* t, u32, const u8* data, u8, seq_file* m, u32)
{
    s64 v;
    switch (t->size_or_type) {
    case 1: v = load<s8>(data); break;
    case 2: v = load<s16>(data); break;
    case 8: v = load<s64>(data); break;
    default: v = load<s32>(data); break;
    }
    const auto* e = trailing<btf_enum>(t);
    for (u32 i = 0; i < btf_type_vlen(t); i++) {
        // Both sides are signed, so a 1-byte value 0xff is read as -1 and matches an enumerator of
        // -1. If several enumerators share the value, the first one's name is printed.
        if (e[i].val == v) {
            seq_puts(m, name_or_anon(b, e[i].name_off));
            return;
        }
    }
    seq_printf(m, "%lld", (long long)v);
}

void modifier_print(const btf* b, const btf_type*, u32 type_id, const u8* data, u8 bits_offset, seq_file* m,
                    u32 depth)
{
    // Also serves variables. The recorded id already names the type behind a whole chain of
    // modifiers, so a chain costs a single level of depth.
    show_at(b, b->resolved_ids[type_id], data, bits_offset, m, depth + 1);
}

void datasec_print(const btf* b, const btf_type* t, u32, const u8* data, u8, seq_file* m, u32 depth)
{
    const auto* vs = trailing<btf_var_secinfo>(t);
    seq_printf(m, "section (\"%s\") = {", name_or_anon(b, t->name_off));
    for (u32 i = 0; i < btf_type_vlen(t) && !seq_has_overflowed(m); i++) {
        if (i)
            seq_puts(m, ",");
        show_at(b, vs[i].type, data + vs[i].offset, 0, m, depth + 1);
    }
    seq_puts(m, "}");
}

void unsupported_print(const btf*, const btf_type* t, u32, const u8*, u8, seq_file* m, u32)
{
    seq_printf(m, "<unsupported kind:%u>", btf_type_kind(t));
}

// Nesting is bounded by the printer, not by the load: a chain of structs each holding the
// previous one is valid at any length, and the kernel stack is not.
void show_at(const btf* b, u32 type_id, const u8* data, u8 bits_offset, seq_file* m, u32 depth)
{
    const btf_type* t = btf_type_at(b, type_id);
    if (!t)
        return;
    // The count starts at 0 in btf_value_show, so values down to depth 32 are printed and anything
    // nested deeper is replaced by the dots.
    if (depth > PRINT_DEPTH_MAX) {
        seq_puts(m, "...");
        return;
    }
    const btf_kind_ops* ops = kind_ops(btf_type_kind(t));
    if (!ops) {
        unsupported_print(b, t, type_id, data, bits_offset, m, depth);
        return;
    }
    ops->print_value(b, t, type_id, data, bits_offset, m, depth);
}

// ---- the kinds ----

const btf_kind_ops int_ops = {int_check_record, unsupported_resolve, int_check_member, int_check_kflag_member,
                              log_extra_int, int_print};
const btf_kind_ops ptr_ops = {ref_check_record, ptr_resolve, ptr_check_member, no_bitfield_check_kflag_member,
                              log_extra_ref, ptr_print};
const btf_kind_ops array_ops = {array_check_record, array_resolve, array_check_member,
                                no_bitfield_check_kflag_member, log_extra_array, array_print};
const btf_kind_ops struct_ops = {struct_check_record, struct_resolve, sized_check_member,
                                 no_bitfield_check_kflag_member, log_extra_sized, struct_print};
const btf_kind_ops enum_ops = {enum_check_record, unsupported_resolve, sized_check_member, enum_check_kflag_member,
                               log_extra_sized, enum_print};
const btf_kind_ops fwd_ops = {fwd_check_record, unsupported_resolve, unsupported_check_member,
                              unsupported_check_kflag_member, log_extra_fwd, unsupported_print};
const btf_kind_ops modifier_ops = {ref_check_record, modifier_resolve, modifier_check_member,
                                   modifier_check_kflag_member, log_extra_ref, modifier_print};
const btf_kind_ops func_ops = {func_check_record, unsupported_resolve, unsupported_check_member,
                               unsupported_check_kflag_member, log_extra_ref, unsupported_print};
const btf_kind_ops func_proto_ops = {func_proto_check_record, unsupported_resolve, unsupported_check_member,
                                     unsupported_check_kflag_member, log_extra_func_proto, unsupported_print};
const btf_kind_ops var_ops = {var_check_record, var_resolve, unsupported_check_member,
                              unsupported_check_kflag_member, log_extra_var, modifier_print};
const btf_kind_ops datasec_ops = {datasec_check_record, datasec_resolve, unsupported_check_member,
                                  unsupported_check_kflag_member, log_extra_sized, datasec_print};

// Indexed by kind number and kept in the same order as kind_names. STRUCT and UNION share one
// entry, as do the four modifiers. A new kind needs an entry in both tables, and if it refers to
// other types also in kind_needs_resolve.
const btf_kind_ops* const kinds[BTF_KIND_MAX + 1] = {
    nullptr,        &int_ops,      &ptr_ops,      &array_ops,      &struct_ops,     &struct_ops,
    &enum_ops,      &fwd_ops,      &modifier_ops, &modifier_ops,   &modifier_ops,   &modifier_ops,
    &func_ops,      &func_proto_ops, &var_ops,    &datasec_ops,
};

// Gives null for kind 0 (void) as well as for kinds beyond the table, so callers that may meet
// void have to test the result.
const btf_kind_ops* kind_ops(u32 kind) { return kind <= BTF_KIND_MAX ? kinds[kind] : nullptr; }

// ---- loading ----

void btf_free(btf* b)
{
    // Copes with an object that was only partly built, as fields not set yet are null. Once the
    // object has an id it must be freed through btf_release_ref, because lookups by id may still
    // be reading it.
    kvfree(b->types);
    kvfree(b->resolved_ids);
    kvfree(b->resolved_sizes);
    // btf_copy_blob may have moved the blob up by data_pad bytes, so the start of the allocation
    // lies that much earlier.
    kvfree(b->data ? static_cast<u8*>(b->data) - b->data_pad : nullptr);
    kfree(b);
}

void btf_free_rcu(rcu_head* head) { btf_free(container_of(head, &btf::rcu)); }

int btf_add_type(btf_check_env* env, const btf_type* t)
{
    btf* b = env->b;
    // nr_types does not count void, so the new type goes to slot nr_types + 1. The table starts
    // with 16 slots: 15 types and void fill it, and the 16th type makes it grow.
    if (b->nr_types + 1 >= b->types_size) {
        if (b->types_size == BTF_MAX_TYPE) {
            btf_log(env, "Exceeded max num of types\n");
            return -E2BIG;
        }
        // Grows by a quarter, but by at least 16 slots, and stops at the limit: 16, 32, 48, 64,
        // 80, and from 128 on to 160.
        u32 grow = max(b->types_size / 4, 16u);
        u32 size = min(BTF_MAX_TYPE, b->types_size + grow);
        auto** types = static_cast<const btf_type**>(
            kvmalloc(size_t(size) * sizeof(const btf_type*), GFP_KERNEL | __GFP_NOWARN));
        if (!types)
            return -ENOMEM;
        if (b->nr_types)
            memcpy(types, b->types, (b->nr_types + 1) * sizeof(*types));
        else
            types[0] = &btf_void;
        kvfree(b->types);
        b->types = types;
        b->types_size = size;
    }
    b->types[++b->nr_types] = t;
    return 0;
}

// Checks the fixed part of a record in the order in which the later steps rely on it: its length
// before its fields, then the kind before it is used as an index, and the name offset before a
// type line prints the name. Until then messages print only the id.
int check_meta(btf_check_env* env, const btf_type* t, u32 left)
{
    u32 id = env->log_type_id;
    if (left < sizeof(*t)) {
        btf_log(env, "[%u] meta_left:%u meta_needed:%zu\n", id, left, sizeof(*t));
        return -EINVAL;
    }
    if (t->info & 0x70ff0000) {
        btf_log(env, "[%u] Invalid btf_info:%x\n", id, t->info);
        return -EINVAL;
    }
    u32 kind = btf_type_kind(t);
    if (kind == BTF_KIND_UNKN || kind > BTF_KIND_MAX) {
        btf_log(env, "[%u] Invalid kind:%u\n", id, kind);
        return -EINVAL;
    }
    if (!name_offset_valid(env->b, t->name_off)) {
        btf_log(env, "[%u] Invalid name_offset:%u\n", id, t->name_off);
        return -EINVAL;
    }
    s32 saved = kinds[kind]->check_record(env, t, left - sizeof(*t));
    if (saved < 0)
        return saved;
    // The length of the whole record, by which the caller moves on. A struct with two members
    // gives 12 + 24 = 36 bytes.
    return s32(sizeof(*t)) + saved;
}

int check_all_metas(btf_check_env* env)
{
    btf* b = env->b;
    const u8* cur = static_cast<const u8*>(b->nohdr_data) + b->hdr.type_off;
    const u8* end = cur + b->hdr.type_len;
    // Ids are given by position and start at 1. The log id is counted up together with
    // btf_add_type, so the two agree for each record.
    env->log_type_id = 1;
    while (cur < end) {
        const auto* t = reinterpret_cast<const btf_type*>(cur);
        int n = check_meta(env, t, u32(end - cur));
        if (n < 0)
            return n;
        int err = btf_add_type(env, t);
        if (err)
            return err;
        cur += n;
        env->log_type_id++;
    }
    return 0;
}

int check_all_types(btf_check_env* env)
{
    btf* b = env->b;
    // One entry more than there are types, because the arrays are indexed by id and id 0 is void.
    // If an allocation fails, the others are freed on btf_parse's error path.
    size_t n = size_t(b->nr_types) + 1;
    b->resolved_ids = static_cast<u32*>(kvzalloc(n * sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    b->resolved_sizes = static_cast<u32*>(kvzalloc(n * sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    env->visit_states = static_cast<u8*>(kvzalloc(n, GFP_KERNEL | __GFP_NOWARN));
    if (!b->resolved_ids || !b->resolved_sizes || !env->visit_states)
        return -ENOMEM;
    env->phase = check_phase::type;
    for (u32 id = 1; id <= b->nr_types; id++) {
        const btf_type* t = b->types[id];
        env->log_type_id = id;
        // A type may already have been resolved as part of an earlier one, and is then skipped.
        if (kind_needs_resolve(t) && !env_resolved(env, id)) {
            int err = btf_resolve_type(env, t, id);
            if (err)
                return err;
        }
        int err = 0;
        if (btf_type_kind(t) == BTF_KIND_FUNC_PROTO)
            err = func_proto_check(env, t);
        else if (btf_type_kind(t) == BTF_KIND_FUNC)
            err = func_check(env, t);
        if (err)
            return err;
    }
    return 0;
}

int parse_hdr(btf_check_env* env)
{
    btf* b = env->b;
    const auto* data = static_cast<const u8*>(b->data);
    // The header length is in bytes 4 to 7, so eight bytes are needed before it can be read.
    if (b->data_size < 8) {
        btf_log(env, "hdr_len not found\n");
        return -EINVAL;
    }
    u32 hdr_len = load<u32>(data + 4);
    if (hdr_len > b->data_size) {
        btf_log(env, "btf_header not found\n");
        return -EINVAL;
    }
    // A longer header from a newer format is accepted as long as the part unknown here is zero. A
    // byte that is set there could mean something that would be ignored, so it is refused.
    for (u32 i = sizeof(btf_header); i < hdr_len; i++) {
        if (data[i]) {
            btf_log(env, "Unsupported btf_header\n");
            return -E2BIG;
        }
    }
    // A shorter header leaves the fields it lacks at zero, and the checks that follow judge them
    // by that value.
    memset(&b->hdr, 0, sizeof(b->hdr));
    memcpy(&b->hdr, data, min(hdr_len, u32(sizeof(btf_header))));
    const btf_header& h = b->hdr;
    if (log_active(env)) {
        btf_log(env, "magic: 0x%x\n", h.magic);
        btf_log(env, "version: %u\n", h.version);
        btf_log(env, "flags: 0x%x\n", h.flags);
        btf_log(env, "hdr_len: %u\n", h.hdr_len);
        btf_log(env, "type_off: %u\n", h.type_off);
        btf_log(env, "type_len: %u\n", h.type_len);
        btf_log(env, "str_off: %u\n", h.str_off);
        btf_log(env, "str_len: %u\n", h.str_len);
        btf_log(env, "btf_total_size: %u\n", b->data_size);
    }
    if (h.magic != BTF_MAGIC) {
        btf_log(env, "Invalid magic\n");
        return -EINVAL;
    }
    if (h.version != BTF_VERSION) {
        btf_log(env, "Unsupported version\n");
        return -ENOTSUPP;
    }
    if (h.flags) {
        btf_log(env, "Unsupported flags\n");
        return -ENOTSUPP;
    }
    if (hdr_len == b->data_size) {
        btf_log(env, "No data\n");
        return -EINVAL;
    }
    // From here on the header is hdr_len long, whatever its field said when it was short.
    b->hdr.hdr_len = hdr_len;
    return 0;
}

int check_sec_info(btf_check_env* env)
{
    const btf* b = env->b;
    struct section {
        u32 off, len;
    } secs[2] = {{b->hdr.type_off, b->hdr.type_len}, {b->hdr.str_off, b->hdr.str_len}};
    // Sorted by offset, and at equal offsets by length, so that an empty section comes before the
    // one that starts at the same place.
    if (secs[1].off < secs[0].off || (secs[1].off == secs[0].off && secs[1].len < secs[0].len)) {
        section tmp = secs[0];
        secs[0] = secs[1];
        secs[1] = tmp;
    }
    // The two sections have to cover the bytes after the header exactly. With 100 such bytes,
    // types at 0 with length 60 and strings at 60 with length 40 pass; strings at 64 leave a gap
    // and strings at 56 overlap.
    u32 expected = b->data_size - b->hdr.hdr_len;
    u32 total = 0;
    for (const section& s : secs) {
        if (s.off > expected) {
            btf_log(env, "Invalid section offset\n");
            return -EINVAL;
        }
        if (s.off > total) {
            btf_log(env, "Unsupported section found\n");
            return -EINVAL;
        }
        if (s.off < total) {
            btf_log(env, "Section overlap found\n");
            return -EINVAL;
        }
        // Written as a subtraction so that a huge length cannot wrap the sum. total never exceeds
        // expected, because each length added has passed this test.
        if (s.len > expected - total) {
            btf_log(env, "Total section length too long\n");
            return -EINVAL;
        }
        total += s.len;
    }
    if (total != expected) {
        btf_log(env, "Unsupported section found\n");
        return -EINVAL;
    }
    return 0;
}

int parse_str_sec(btf_check_env* env)
{
    btf* b = env->b;
    const btf_header& h = b->hdr;
    const char* start = static_cast<const char*>(b->nohdr_data) + h.str_off;
    if (u64(h.hdr_len) + h.str_off + h.str_len != b->data_size) {
        btf_log(env, "String section is not at the end\n");
        return -EINVAL;
    }
    // The length is tested first, so that the two bytes read after it exist. The leading NUL makes
    // offset 0 the empty name, and the final NUL ends the name walks inside the section.
    if (!h.str_len || h.str_len > BTF_MAX_SIZE || start[0] || start[h.str_len - 1]) {
        btf_log(env, "Invalid string section\n");
        return -EINVAL;
    }
    b->strings = start;
    return 0;
}

int parse_type_sec(btf_check_env* env)
{
    const btf_header& h = env->b->hdr;
    // Together with the placement done in btf_copy_blob this puts the first record on a word
    // boundary, so the records can be read in place.
    if (h.type_off % 4) {
        btf_log(env, "Unaligned type_off\n");
        return -EINVAL;
    }
    if (!h.type_len) {
        btf_log(env, "No type found\n");
        return -EINVAL;
    }
    return check_all_metas(env);
}

int btf_log_setup(verifier_log* log, const ::bpf_attr_btf_load& a)
{
    // Without a log level the buffer and its size must be absent too; a request that gives them
    // anyway is refused instead of being ignored.
    if (!a.btf_log_level)
        return a.btf_log_buf || a.btf_log_size ? -EINVAL : 0;
    if (a.btf_log_size < VLOG_SIZE_MIN || a.btf_log_size > BTF_LOG_SIZE_MAX || !a.btf_log_buf)
        return -EINVAL;
    log->log_level = a.btf_log_level;
    log->user_buf = static_cast<char __user*>(bpf_user_ptr(a.btf_log_buf));
    log->size = a.btf_log_size;
    return 0;
}

// The blob, placed so that the type records after a header of any length are word-aligned.
int btf_copy_blob(btf* b, const ::bpf_attr_btf_load& a)
{
    // The three extra bytes are room for the largest shift below.
    auto* area = static_cast<u8*>(kvmalloc(size_t(a.btf_size) + 3, GFP_KERNEL | __GFP_NOWARN));
    if (!area)
        return -ENOMEM;
    b->data = area;
    b->data_size = a.btf_size;
    if (user_copy_in(area, bpf_user_ptr(a.btf), a.btf_size))
        return -EFAULT;
    if (a.btf_size >= 8) {
        // A header of 25 bytes gives a shift of 3, so that the records start 28 bytes into the
        // area. Only the remainder of the length is used here; parse_hdr checks the length itself,
        // and it also refuses a blob too short to hold one.
        u8 pad = u8((4 - load<u32>(area + 4) % 4) % 4);
        if (pad) {
            memmove(area + pad, area, a.btf_size);
            b->data = area + pad;
            b->data_pad = pad;
        }
    }
    return 0;
}

// The checked object with one reference and no id yet, or an error pointer.
btf* btf_parse(const ::bpf_attr_btf_load& a)
{
    if (a.btf_size > BTF_MAX_SIZE)
        return ERR_PTR<btf>(-E2BIG);
    // Allocated because the stack of 32 entries and the log state are too much for the kernel
    // stack. The zeroing sets the starting phase, mode and visit-state pointer.
    auto* env = static_cast<btf_check_env*>(kzalloc(sizeof(btf_check_env), GFP_KERNEL | __GFP_NOWARN));
    if (!env)
        return ERR_PTR<btf>(-ENOMEM);
    int err = btf_log_setup(&env->log, a);
    btf* b = nullptr;
    if (err)
        goto out;
    b = static_cast<btf*>(kzalloc(sizeof(btf), GFP_KERNEL | __GFP_NOWARN));
    if (!b) {
        err = -ENOMEM;
        goto out;
    }
    env->b = b;
    err = btf_copy_blob(b, a);
    if (err)
        goto out;
    err = parse_hdr(env);
    if (err)
        goto out;
    b->nohdr_data = static_cast<u8*>(b->data) + b->hdr.hdr_len;
    // The order matters: the section bounds must hold before the strings are touched, the record
    // checks read names through b->strings, and resolving needs the complete type table.
    err = check_sec_info(env);
    if (!err)
        err = parse_str_sec(env);
    if (!err)
        err = parse_type_sec(env);
    if (!err)
        err = check_all_types(env);
    // A log that overflowed fails the load even if the types are correct, so that the caller does
    // not take a cut-off log for the whole one.
    if (!err && env->log.log_level && verifier_log_full(&env->log))
        err = -ENOSPC;
    if (!err && env->log.log_level && !env->log.user_buf)
        err = -EFAULT;  // the log could not be written
out:
    kvfree(env->visit_states);
    kfree(env);
    if (err) {
        if (b)
            btf_free(b);
        return ERR_PTR<btf>(err);
    }
    atomic_set(&b->refcnt, 1);
    return b;
}

// ---- the descriptor ----

int btf_file_release(inode*, filp* file)
{
    btf_release_ref(static_cast<btf*>(file->private_data));
    return 0;
}

void btf_fdinfo_text(seq_file* m, filp* file)
{
    seq_printf(m, "btf_id:\t%u\n", static_cast<const btf*>(file->private_data)->id);
}

const file_operations btf_fops = {
    .release = btf_file_release,
    .show_fdinfo = btf_fdinfo_text,
};

// On success the descriptor takes over the caller's reference, which btf_file_release drops. On
// failure the caller still has it and must release it.
int btf_new_fd(btf* b) { return anon_inode_getfd("btf", &btf_fops, b, O_RDONLY | O_CLOEXEC); }

}  // namespace

// ---- the commands ----

int btf_load_fd(const ::bpf_attr* attr)
{
    btf* b = btf_parse(attr->btf_load);
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    int err = bpf_id_alloc(&btf_ids, &btf_ids_lock, b, &b->id);
    if (err) {
        // Freed directly, without waiting for readers: the object got no id, so nobody can have
        // found it. After this point it may have been found, and failures go through
        // btf_release_ref.
        btf_free(b);
        return err;
    }
    int fd = btf_new_fd(b);
    if (fd < 0)
        btf_release_ref(b);
    return fd;
}

int btf_fd_from_id(u32 id)
{
    // The read lock keeps the object's memory in place between the lookup and the attempt to take
    // a reference. If the count is already zero, the object is on its way out and is treated as
    // not found.
    rcu_read_lock();
    auto* b = static_cast<btf*>(idr_find(&btf_ids, id));
    if (!b || !atomic_inc_not_zero(&b->refcnt))
        b = nullptr;
    rcu_read_unlock();
    if (!b)
        return -ENOENT;
    int fd = btf_new_fd(b);
    if (fd < 0)
        btf_release_ref(b);
    return fd;
}

const btf* btf_of_file(const filp* f)
{
    // Lends the object without taking a reference, so the result may be used only while the file
    // is held.
    return f->f_op == &btf_fops ? static_cast<const btf*>(f->private_data) : nullptr;
}

int btf_fill_info(const btf* b, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    void __user* uinfo = bpf_user_ptr(attr->info.info);
    // Only as many bytes as the caller's structure has are read and written. Fields it does not
    // reach stay zero on input, so a structure without btf_size gets none of the blob.
    u32 n = min(attr->info.info_len, u32(sizeof(::bpf_btf_info)));
    ::bpf_btf_info info = {};
    if (user_copy_in(&info, uinfo, n))
        return -EFAULT;
    info.id = b->id;
    if (user_copy_out(bpf_user_ptr(info.btf), b->data, min(b->data_size, info.btf_size)))
        return -EFAULT;
    // Reports the full size even if less was copied, so a caller can ask with a small buffer and
    // then repeat the call with one that is large enough.
    info.btf_size = b->data_size;
    if (user_copy_out(uinfo, &info, n) || put_user(n, &uattr->info.info_len))
        return -EFAULT;
    return 0;
}

// ---- references ----

btf* btf_get_from_fd(int fd)
{
    filp* f = fd < 0 ? nullptr : fget(unsigned(fd));
    if (!f)
        return ERR_PTR<btf>(-EBADF);
    btf* b = ERR_PTR<btf>(-EINVAL);
    if (f->f_op == &btf_fops) {
        b = static_cast<btf*>(f->private_data);
        // A plain increment will do here: the open file holds a reference, and the file cannot go
        // away before the fput below.
        atomic_inc(&b->refcnt);
    }
    fput(f);
    return b;
}

void btf_release_ref(btf* b)
{
    if (!b || !atomic_dec_and_test(&b->refcnt))
        return;
    // Id 0 means that the object never entered the id map. The entry is removed before the memory
    // is handed to RCU, so new lookups cannot find it while readers that already did can finish.
    if (b->id) {
        unsigned long flags = spin_lock_irqsave(&btf_ids_lock);
        idr_remove(&btf_ids, b->id);
        b->id = 0;
        spin_unlock_irqrestore(&btf_ids_lock, flags);
    }
    call_rcu(&b->rcu, btf_free_rcu);
}

u32 btf_object_id(const btf* b) { return b->id; }

// ---- queries ----

const btf_type* btf_type_at(const btf* b, u32 id)
{
    // nr_types is also the highest id, as void is not counted, so an id equal to it is valid.
    if (id > b->nr_types)
        return nullptr;
    return id ? b->types[id] : &btf_void;
}

bool btf_is_void(const btf_type* t) { return t == &btf_void; }

const char* btf_name_at(const btf* b, u32 off) { return off < b->hdr.str_len ? b->strings + off : nullptr; }

const btf_type* btf_type_size_of(const btf* b, u32* id, u32* size)
{
    // *id is both input and result: it is changed only on success and then names the type that has
    // the size. For a typedef 5 of int 1, id 5 becomes 1 and the size is the integer's. A modifier
    // not yet resolved has 0 recorded, leads to void and gives null, while an array not yet
    // resolved gives size 0.
    u32 type_id = *id;
    const btf_type* t = btf_type_at(b, type_id);
    for (int step = 0; t; step++) {
        u32 k = btf_type_kind(t);
        u32 sz;
        if (k == BTF_KIND_INT || is_struct_or_union(t) || k == BTF_KIND_ENUM || k == BTF_KIND_DATASEC) {
            sz = t->size_or_type;
        } else if (k == BTF_KIND_PTR) {
            sz = BTF_PTR_SIZE;
        } else if (k == BTF_KIND_ARRAY) {
            sz = b->resolved_sizes[type_id];
        } else if ((is_modifier(k) || k == BTF_KIND_VAR) && step == 0) {
            // Once: the resolved id never names another modifier.
            type_id = b->resolved_ids[type_id];
            t = btf_type_at(b, type_id);
            continue;
        } else if (btf_is_void(t) || !kind_has_size(t) || is_modifier(k) || k == BTF_KIND_VAR) {
            return nullptr;
        } else {
            WARN_ONCE(1, "btf: type %u of kind %u has no size rule\n", type_id, k);
            return nullptr;
        }
        *id = type_id;
        if (size)
            *size = sz;
        return t;
    }
    return nullptr;
}

int btf_spin_lock_offset(const btf* b, const btf_type* t)
{
    if (btf_type_kind(t) != BTF_KIND_STRUCT)
        return -EINVAL;
    const auto* members = trailing<btf_member>(t);
    int off = -ENOENT;
    for (u32 i = 0; i < btf_type_vlen(t); i++) {
        const btf_type* mt = btf_type_at(b, members[i].type);
        // Looks only at direct members whose type is the struct itself; a lock behind a typedef or
        // inside a nested struct is not found. The size of 4 is compared before the name.
        if (!mt || btf_type_kind(mt) != BTF_KIND_STRUCT || mt->size_or_type != 4)
            continue;
        const char* name = btf_name_at(b, mt->name_off);
        if (!name || strcmp(name, "bpf_spin_lock"))
            continue;
        // off still has its starting value until the first lock is found, so a second lock is
        // refused. Without a lock that value, -ENOENT, is the result.
        if (off != -ENOENT)
            return -E2BIG;
        u32 bit_offset = btf_member_bit_offset(t, &members[i]);
        if (bit_offset % 32)
            return -EINVAL;
        off = int(bit_offset / 8);
    }
    return off;
}

bool btf_member_int_matches(const btf* b, const btf_type* s, const btf_member* m, u32 expected_offset,
                            u32 expected_size)
{
    u32 id = m->type;
    const btf_type* t = btf_type_size_of(b, &id, nullptr);
    if (!t || btf_type_kind(t) != BTF_KIND_INT)
        return false;
    u32 d = int_data(t);
    u32 nr_bits = btf_int_bits(d);
    u32 bit_offset = btf_member_bit_offset(s, m);
    // Rounding up is exact here, because int_check_kflag_member has made sure that a member
    // without a bitfield size starts on a byte. In the other form the integer can have an odd
    // position or width, so each part is tested.
    if (btf_type_kflag(s))
        return !btf_member_bitfield_size(s, m) && bits_roundup_bytes(bit_offset) == expected_offset &&
               bits_roundup_bytes(nr_bits) == expected_size;
    return !btf_int_offset(d) && bit_offset % 8 == 0 && bit_offset / 8 == expected_offset && nr_bits % 8 == 0 &&
           nr_bits / 8 == expected_size;
}

int btf_map_check(bpf_map* map, const btf* b, u32 key_type_id, u32 value_type_id)
{
    u32 key_id = key_type_id;
    u32 size = 0;
    if (key_type_id) {
        if (!btf_type_size_of(b, &key_id, &size) || size != map->key_size)
            return -EINVAL;
    } else if (!map->ops->check_btf) {
        return -EINVAL;
    }
    u32 value_id = value_type_id;
    const btf_type* value = btf_type_size_of(b, &value_id, &size);
    if (!value || size != map->value_size)
        return -EINVAL;
    // Any failure here only means that the value has no usable lock; the verifier says why.
    map->spin_lock_off = btf_spin_lock_offset(b, value);
    if (map->spin_lock_off >= 0) {
        // A program must write to the lock to take it, which a map that programs can only read
        // does not allow.
        if (map->map_flags & BPF_MAPF_RDONLY_PROG)
            return -EACCES;
        u32 type = map->map_type;
        if (type != BPF_MAPTYPE_HASH && type != BPF_MAPTYPE_ARRAY && type != BPF_MAPTYPE_CGROUP_STORAGE &&
            type != BPF_MAPTYPE_SK_STORAGE)
            return -ENOTSUPP;
        if (u64(map->spin_lock_off) + 4 > map->value_size) {
            WARN_ONCE(1, "verifier bug spin_lock_off %d value_size %d\n", map->spin_lock_off,
                      int(map->value_size));
            return -EFAULT;
        }
    }
    if (map->ops->check_btf)
        return map->ops->check_btf(map, b, key_id, value_id);
    return 0;
}

void btf_value_show(const btf* b, u32 type_id, const void* data, seq_file* m)
{
    // Nothing here knows the length of the data: the caller must provide as many bytes as the
    // type's size.
    show_at(b, type_id, static_cast<const u8*>(data), 0, m, 0);
}

}  // namespace varnu
