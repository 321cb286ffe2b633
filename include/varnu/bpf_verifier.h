// The verifier's abstract machine: register and stack-slot states, function activations and
// whole states, the per-instruction record that the walk fills in and the rewrites read, the
// per-program-type operations, the environment of one verification and its log.
//
// One verification runs in the loading task and touches only its own environment; nothing
// here is shared between verifications, so nothing here is locked.
#pragma once

#include <stdarg.h>

#include <varnu/bpf.h>
#include <varnu/compiler.h>
#include <varnu/tnum.h>
#include <varnu/types.h>

namespace varnu {

// ---- Limits --------------------------------------------------------------------------------

constexpr u32 VERIFIER_INSN_LIMIT = 1000000;               // processed on all paths
constexpr u32 VERIFIER_PENDING_LIMIT = 8192;               // pending branches
constexpr u32 VERIFIER_STATES_PER_LIST = 64;               // per list at a prune point, unprivileged
constexpr int VERIFIER_STACK_LIMIT = 512;                  // per frame and per call chain
constexpr u32 VERIFIER_MAX_FRAMES = 8;
constexpr u32 VERIFIER_TAIL_CALL_STACK = 256;              // stack below a frame that tail-calls
constexpr u32 VERIFIER_MAX_SUBPROGS = 256;
constexpr u32 VERIFIER_MAX_MAPS = 64;
constexpr s32 VERIFIER_MAX_HELPER_ID = 110;
constexpr u32 VERIFIER_ID_PAIRS = 11 + BPF_STACK_MAX / 8;  // registers plus stack slots
constexpr s64 VERIFIER_OFFSET_LIMIT = s64(1) << 29;        // pointer offsets and variable parts
constexpr u32 VERIFIER_PKT_RANGE_LIMIT = 0xffff;
constexpr u32 VLOG_LINE_BYTES = 1024;
constexpr u32 VLOG_SIZE_MIN = 128;
constexpr u32 VLOG_SIZE_MAX = (1u << 30) - 1;
constexpr u32 VERIFIER_REGS = 11;                          // R0-R10 as the verifier tracks them
constexpr u32 VERIFIER_FP_REG = 10;

// The full ranges of a scalar's bounds.
constexpr s64 SCALAR_SMIN = s64(1ull << 63);
constexpr s64 SCALAR_SMAX = s64(~0ull >> 1);
constexpr u64 SCALAR_UMAX = ~0ull;

// ---- Register types ------------------------------------------------------------------------

enum reg_type : u32 {
    REG_NOT_INIT = 0,
    REG_SCALAR = 1,
    REG_CTX = 2,
    REG_MAP_PTR = 3,
    REG_MAP_VALUE = 4,
    REG_MAP_VALUE_OR_NULL = 5,
    REG_STACK = 6,
    REG_PKT_META = 7,
    REG_PKT = 8,
    REG_PKT_END = 9,
    REG_FLOW_KEYS = 10,
    REG_SOCK = 11,
    REG_SOCK_OR_NULL = 12,
    REG_SOCK_COMMON = 13,
    REG_SOCK_COMMON_OR_NULL = 14,
    REG_TCP_SOCK = 15,
    REG_TCP_SOCK_OR_NULL = 16,
    REG_TP_BUFFER = 17,
    REG_XDP_SOCK = 18,
};
constexpr u32 REG_TYPE_COUNT = 19;

// The log's and the messages' name of a type ("?" for a number outside the table).
[[nodiscard]] const char* reg_type_name(u32 type);

constexpr bool reg_type_may_be_null(u32 t)
{
    return t == REG_MAP_VALUE_OR_NULL || t == REG_SOCK_OR_NULL || t == REG_SOCK_COMMON_OR_NULL ||
           t == REG_TCP_SOCK_OR_NULL;
}
// Pointers into packet bytes (the end marker is not one).
constexpr bool reg_type_is_pkt_pointer(u32 t) { return t == REG_PKT_META || t == REG_PKT; }
constexpr bool reg_type_may_be_refcounted(u32 t)
{
    return t == REG_SOCK || t == REG_SOCK_OR_NULL || t == REG_TCP_SOCK || t == REG_TCP_SOCK_OR_NULL;
}
constexpr bool reg_type_is_map_bound(u32 t)
{
    return t == REG_MAP_PTR || t == REG_MAP_VALUE || t == REG_MAP_VALUE_OR_NULL;
}
// Types whose field accesses the socket converters rewrite.
constexpr bool reg_type_is_sock_like(u32 t)
{
    return t == REG_SOCK || t == REG_SOCK_COMMON || t == REG_TCP_SOCK || t == REG_XDP_SOCK;
}
// A load or store through one of these may not be reached with another pointer type.
constexpr bool reg_type_mismatch_sensitive(u32 t)
{
    return t == REG_CTX || (t >= REG_SOCK && t <= REG_TCP_SOCK_OR_NULL) || t == REG_XDP_SOCK;
}

// ---- Register and stack state --------------------------------------------------------------

// verifier_reg::liveness
constexpr u32 LIVE_NONE = 0;
constexpr u32 LIVE_READ32 = 1;
constexpr u32 LIVE_READ64 = 2;
constexpr u32 LIVE_READ = LIVE_READ32 | LIVE_READ64;
constexpr u32 LIVE_WRITTEN = 4;
constexpr u32 LIVE_DONE = 8;

struct verifier_reg {
    // The value part: everything from `type` through `umax_value` is compared byte for byte
    // when states are pruned, so its layout has no implicit padding (the explicit pads stay
    // zero) and is the same on every build.
    reg_type type;
    u32 pad_;
    union alignas(8) {
        u16 pkt_range;     // packet pointers: bytes proved to lie before the packet end
        bpf_map* map_ptr;  // map-bound types
        u64 raw;           // copied and cleared as a whole
    };
    s32 off;         // fixed part of a pointer's offset
    u32 id;          // links registers that derive from one value; 0 = none
    u32 ref_obj_id;  // acquired reference carried; 0 = none
    u32 pad2_;
    alignas(8) tnum var_off;
    s64 smin_value;
    s64 smax_value;
    u64 umin_value;
    u64 umax_value;
    // Not part of the value.
    verifier_reg* parent;  // the same register in the parent state (read marks walk it)
    u32 frame_index;       // stack pointers: whose frame
    s32 low32_def;         // index + 1 of the last 32-bit-only write; 0 = all 64 bits defined
    u32 liveness;
    bool precise;
};

// Bytes of a register state that make up its value.
constexpr size_t VERIFIER_REG_VALUE_BYTES = offsetof(verifier_reg, umax_value) + sizeof(u64);
static_assert(offsetof(verifier_reg, var_off) == 32 && VERIFIER_REG_VALUE_BYTES == 80,
              "the value part holds no implicit padding");

// verifier_stack_slot::byte_kinds
enum slot_kind : u8 {
    SLOT_INVALID = 0,  // never written
    SLOT_SPILL = 1,    // part of a spilled register
    SLOT_MISC = 2,     // data of no tracked type
    SLOT_ZERO = 3,     // known zero
};

// One per 8 bytes of stack; the spilled register's liveness is the slot's. In slot i,
// byte_kinds[j] is the kind of the byte at -8i - 1 - j from the frame pointer, so a spill
// marks all eight and a 4-byte store at fp-4 marks 0 to 3.
struct verifier_stack_slot {
    verifier_reg spilled_reg;
    u8 byte_kinds[8];
};

struct acquired_ref {
    u32 id;
    u32 at_insn;
};

// One function activation.
struct verifier_frame {
    verifier_reg regs[VERIFIER_REGS];
    s32 call_insn;  // the call that created the frame; -1 for the main program
    u32 frame_index;
    u32 subprog_index;
    // The first held_ref_count entries are the held references, in order of acquisition
    // except where a release moved the last one into a gap.
    u32 held_ref_count;
    acquired_ref* held_refs;
    u32 stack_bytes;  // a multiple of 8
    // stack_bytes / 8 slots; slot i covers bytes -8(i + 1) to -8i - 1 from the frame pointer.
    verifier_stack_slot* slots;
};

struct jump_history_entry {
    u32 idx;       // reached by a jump
    u32 prev_idx;  // from here
};

// One abstract machine state.
struct verifier_state {
    verifier_frame* frame[VERIFIER_MAX_FRAMES];  // NULL above top_frame
    verifier_state* parent;
    u32 branches_to_explore;  // live continuations; 0 = completely explored
    u32 at_insn;
    u32 top_frame;
    u32 held_lock_id;  // map value whose spin lock is held; 0 = none
    bool speculative;  // only checks a mispredicted path
    u32 first_idx;
    u32 last_idx;
    jump_history_entry* jump_history;
    u32 jump_history_len;
};

struct explored_state_entry {
    verifier_state state;
    explored_state_entry* next;
    s32 misses;
    s32 hits;
};

struct pending_branch {
    verifier_state st;
    u32 at_insn;   // where the path resumes
    u32 prev_idx;  // the branch
    pending_branch* next;
};

// ---- Per-instruction record ----------------------------------------------------------------

// insn_aux::mask_flags
constexpr u8 MASK_SRC_OPERAND = 1;
constexpr u8 MASK_DST_OPERAND = 2;
constexpr u8 MASK_NEG_OFFSET = 4;
constexpr u8 MASK_SCALAR_ONLY = 8;
constexpr u8 MASK_IMMEDIATE = 16;

// insn_aux::call_map: the low bit marks a call subject to unprivileged hardening; this value
// marks a call reached with different maps.
constexpr unsigned long CALL_MAP_MIXED = 0x1d73e;
constexpr unsigned long CALL_MAP_HARDENED = 1;

struct insn_aux {
    union {
        u32 access_ptr_type;     // loads and stores: the pointer's register type
        unsigned long call_map;  // map helper calls
        u32 mask_limit;          // sanitised pointer arithmetic
        struct {
            u32 map_slot;   // index into verifier_env::maps
            u32 value_off;  // offset into the value
        };
        u64 raw;
    };
    s32 ctx_field_bytes;  // context field size of a narrower load; 0 = full-width only
    bool reached;         // on a non-speculative path
    bool spill_barrier;
    bool needs_zext;
    u8 mask_flags;
    bool is_prune_point;
    u32 load_index;  // index in the program as loaded
};
static_assert(offsetof(insn_aux, ctx_field_bytes) == 8);

struct subprog_record {
    u32 start;
    u32 first_line_rec;
    u16 stack_use;
    bool tail_calls;
};

struct id_map_pair {
    u32 old;
    u32 cur;
};

// ---- Program-type operations ---------------------------------------------------------------

// Access types of is_valid_access and convert_ctx_access.
enum ctx_access_type : u32 {
    CTX_ACCESS_READ = 1,
    CTX_ACCESS_WRITE = 2,
};

// In/out details of a context access.
struct ctx_access_info {
    reg_type result_type;  // what a load yields; preset REG_SCALAR
    u32 field_bytes;       // size of the field a narrower load reads; preset 0
};

constexpr u32 PROLOGUE_BUF_INSNS = 16;

// What a program type tells the verifier about its context. Any slot may be empty.
struct bpf_verifier_ops {
    const bpf_func_proto* (*get_func_proto)(s32 func_id, const bpf_prog* prog);
    bool (*is_valid_access)(int off, int size, ctx_access_type type, const bpf_prog* prog,
                            ctx_access_info* info);
    u32 (*gen_prologue)(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);
    u32 (*gen_ld_abs)(const bpf_insn* orig, bpf_insn* insn_buf);
    u32 (*convert_ctx_access)(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf,
                              bpf_prog* prog, u32* target_size);
};

// Indexed by program type; NULL for types this system does not verify.
constexpr u32 VERIFIER_OPS_TYPES = 26;
// Fills an entry both tables leave empty with a type of the caller's own (the tests' type):
// 0, -EINVAL for type 0, a type outside the tables or no run-time record, -EBUSY for an
// entry already taken.
[[nodiscard]] int bpf_prog_type_install(u32 type, const bpf_verifier_ops* vops, const bpf_prog_ops* pops);
// Empties an entry that bpf_prog_type_install filled.
void bpf_prog_type_remove(u32 type);

// ---- The log -------------------------------------------------------------------------------

// verifier_log::log_level
constexpr u32 VLOG_TRACE = 1;  // the walk trace
constexpr u32 VLOG_FULL_TRACE = 2;  // the full trace
constexpr u32 VLOG_STATS = 4;
constexpr u32 VLOG_ANY_TRACE = VLOG_TRACE | VLOG_FULL_TRACE;
constexpr u32 VLOG_FLAGS = VLOG_ANY_TRACE | VLOG_STATS;

struct verifier_log {
    u32 log_level;
    char line_buf[VLOG_LINE_BYTES];
    char __user* user_buf;  // NULL once a copy to it failed
    u32 used;               // bytes written, without the terminating NUL
    u32 size;
};

// Room is left for the terminator only (a log without a size is full).
inline bool verifier_log_full(const verifier_log* log) { return log->used + 1 >= log->size; }
inline bool verifier_log_wanted(const verifier_log* log)
{
    return log->log_level && log->user_buf && !verifier_log_full(log);
}

// ---- The environment -----------------------------------------------------------------------

struct cfg_work_arrays {
    int* insn_marks;
    int* dfs_stack;
    int height;
};

// One per verification: allocated zeroed, freed at the end.
struct verifier_env {
    s32 cur_idx;
    s32 prev_idx;  // -1 at the start of a path
    bpf_prog* prog;  // replaced whenever a rewrite reallocates it
    const bpf_verifier_ops* ops;
    pending_branch* pending;
    u32 pending_count;
    bool strict_align;
    bool store_every_state;
    verifier_state* cur_state;
    explored_state_entry** explored;  // one list per instruction as loaded
    explored_state_entry* retired;    // dropped from their lists but still someone's parent
    bpf_map* maps[VERIFIER_MAX_MAPS];
    u32 map_count;
    u32 last_id;  // ids start at 1
    bool no_prune_scalars;
    bool privileged;  // the loader may administer the system
    bool writes_packet;
    insn_aux* aux;
    const void* last_line_rec;  // the last line-information record printed
    verifier_log log;
    subprog_record subprogs[VERIFIER_MAX_SUBPROGS + 1];  // plus the sentinel
    id_map_pair id_map[VERIFIER_ID_PAIRS];
    cfg_work_arrays cfg_work;
    u32 subprog_count;
    // Statistics.
    u32 insns_at_last_state;
    u32 insns_processed;
    u32 jumps_at_last_state;
    u32 jumps_processed;
    u64 verify_ns;
    u32 max_states_per_insn;
    u32 total_states;
    u32 peak_states;
    u32 mark_read;
    // Called by the walk before each instruction it checks (not for a path that pruning ends
    // there), with cur_state the state about to be checked at insn_idx: the test harnesses'
    // window on the abstract state. NULL in the kernel.
    void (*insn_observer)(verifier_env* env, u32 insn_idx);
};

// ---- Register constructors and bounds upkeep -----------------------------------------------

// Constant k; the type stays as the caller set it.
void set_reg_const(verifier_reg* reg, u64 k);
void set_reg_zero(verifier_reg* reg);
// A fully unknown scalar.
void set_reg_unknown(verifier_env* env, verifier_reg* reg);
void set_reg_not_init(verifier_env* env, verifier_reg* reg);
// On register regno of a frame's registers; a regno above 10 is the caller's bug and is
// reported in the log with a kernel warning.
void mark_reg_known_zero(verifier_env* env, verifier_reg* regs, u32 regno);
void mark_reg_unknown(verifier_env* env, verifier_reg* regs, u32 regno);
void mark_reg_not_init(verifier_env* env, verifier_reg* regs, u32 regno);

void bounds_from_var_off(verifier_reg* reg);
void bounds_sign_sync(verifier_reg* reg);
void var_off_from_bounds(verifier_reg* reg);

// ---- Frames and states ---------------------------------------------------------------------

void init_frame(verifier_env* env, verifier_frame* frame, s32 call_insn, u32 frame_index, u32 subprog_index);
// Resize a frame's arrays: refs in entries, stack in bytes (a multiple of 8).
[[nodiscard]] int resize_refs(verifier_frame* frame, u32 size, bool copy_old);
[[nodiscard]] int resize_stack(verifier_frame* frame, u32 size, bool copy_old);
[[nodiscard]] int copy_refs(verifier_frame* dst, const verifier_frame* src);
// Deep copy of src into dst (whose own frames and arrays are reused or freed).
[[nodiscard]] int clone_state(verifier_state* dst, const verifier_state* src);
// Frees the frames, their arrays and the jump history; the state too when free_self.
void drop_state(verifier_state* state, bool free_self);
// A new reference id held by the active frame, or a negative error number.
[[nodiscard]] int acquire_ref(verifier_env* env, u32 insn_idx);
// 0, or -EINVAL when the frame does not hold id.
[[nodiscard]] int release_ref(verifier_frame* frame, u32 id);

// The active frame of the current state.
inline verifier_frame* active_frame(verifier_env* env) { return env->cur_state->frame[env->cur_state->top_frame]; }

// ---- Log output ----------------------------------------------------------------------------

// The common append step.
void bpf_verifier_log_vwrite(verifier_log* log, const char* fmt, va_list args) __printf(2, 0);
// For code that checks programs on the verifier's behalf.
void bpf_verifier_log_write(verifier_env* env, const char* fmt, ...) __printf(2, 3);
// The verifier's own messages.
void verifier_msg(verifier_env* env, const char* fmt, ...) __printf(2, 3);
// Records the loader's log request: -EINVAL unless it is absent (all zero) or well formed.
[[nodiscard]] int verifier_log_setup(verifier_log* log, u32 level, char __user* buf, u32 size);
// The verification's result once the log is closed: -EFAULT when the buffer was dropped,
// -ENOSPC when it filled up, else err.
[[nodiscard]] int verifier_log_result(const verifier_log* log, int err);
// The state of one frame, on one line.
void log_frame_state(verifier_env* env, const verifier_frame* frame);
// "%d: " and the text of insn, instruction idx of the program (with the next slot for a
// 64-bit immediate load).
void log_insn(verifier_env* env, u32 idx, const bpf_insn* insn);
// The closing lines: time and stack depths with the statistics flag, then the counts.
void log_verifier_stats(verifier_env* env);

// ---- Socket views --------------------------------------------------------------------------

// Field conversions of the socket views, the counterparts of convert_ctx_access: the full and
// common socket views, the TCP socket view, the XDP socket view.
// The full-socket converter also serves the socket context of the cgroup socket programs,
// whose stores it converts too (net/core/bpf_sock_views.cpp).
u32 sock_convert_access(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                          u32* target_size);
u32 tcp_sock_convert_access(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                          u32* target_size);
u32 xdp_sock_convert_access(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                          u32* target_size);

}  // namespace varnu
