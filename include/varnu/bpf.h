// Program records and the interpreter of internal (64-bit, eleven-register) filter programs
// (kernel/bpf/core.cpp). Converted classic programs (net/core/filter.cpp) are the only
// programs built here: no loading system call, no maps, no compiler.
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

struct classic_insn;

namespace varnu {

// One internal instruction, 8 bytes: opcode, destination register in the high nibble and
// source register in the low nibble of byte 1, signed offset, signed immediate.
struct bpf_insn {
    u8 code;
    u8 regs;
    s16 off;
    s32 imm;
};
IMAGE_LAYOUT_ASSERT(sizeof(bpf_insn) == 8);

constexpr u8 bpf_dst(const bpf_insn& i) { return u8(i.regs >> 4); }
constexpr u8 bpf_src(const bpf_insn& i) { return u8(i.regs & 0x0f); }
constexpr bpf_insn bpf_make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    return bpf_insn{code, u8((dst << 4) | (src & 0x0f)), off, imm};
}

// Opcode fields: class in the low three bits.
constexpr u8 BPF_CLASS_LD = 0x00;
constexpr u8 BPF_CLASS_LDX = 0x01;
constexpr u8 BPF_CLASS_ST = 0x02;
constexpr u8 BPF_CLASS_STX = 0x03;
constexpr u8 BPF_CLASS_ALU = 0x04;
constexpr u8 BPF_CLASS_JMP = 0x05;
constexpr u8 BPF_CLASS_JMP32 = 0x06;
constexpr u8 BPF_CLASS_ALU64 = 0x07;
// Operand source of arithmetic and jumps.
constexpr u8 BPF_SRC_K = 0x00;
constexpr u8 BPF_SRC_X = 0x08;
// Sizes and modes of loads and stores.
constexpr u8 BPF_SZ_W = 0x00;
constexpr u8 BPF_SZ_H = 0x08;
constexpr u8 BPF_SZ_B = 0x10;
constexpr u8 BPF_SZ_DW = 0x18;
constexpr u8 BPF_MODE_IMM = 0x00;
constexpr u8 BPF_MODE_ABS = 0x20;
constexpr u8 BPF_MODE_IND = 0x40;
constexpr u8 BPF_MODE_MEM = 0x60;
constexpr u8 BPF_MODE_ATOMIC = 0xc0;
// Arithmetic operations.
constexpr u8 BPF_OP_ADD = 0x00, BPF_OP_SUB = 0x10, BPF_OP_MUL = 0x20, BPF_OP_DIV = 0x30,
             BPF_OP_OR = 0x40, BPF_OP_AND = 0x50, BPF_OP_LSH = 0x60, BPF_OP_RSH = 0x70,
             BPF_OP_NEG = 0x80, BPF_OP_MOD = 0x90, BPF_OP_XOR = 0xa0, BPF_OP_MOV = 0xb0,
             BPF_OP_ARSH = 0xc0, BPF_OP_END = 0xd0;
// Jump operations.
constexpr u8 BPF_OP_JA = 0x00, BPF_OP_JEQ = 0x10, BPF_OP_JGT = 0x20, BPF_OP_JGE = 0x30,
             BPF_OP_JSET = 0x40, BPF_OP_JNE = 0x50, BPF_OP_JSGT = 0x60, BPF_OP_JSGE = 0x70,
             BPF_OP_CALL = 0x80, BPF_OP_EXIT = 0x90, BPF_OP_JLT = 0xa0, BPF_OP_JLE = 0xb0,
             BPF_OP_JSLT = 0xc0, BPF_OP_JSLE = 0xd0, BPF_OP_CALL_ARGS = 0xe0, BPF_OP_TAIL_CALL = 0xf0;

// Registers: R0 result, R1..R5 arguments, R6..R9 preserved, R10 frame pointer, AX hidden.
constexpr u8 BPF_R0 = 0, BPF_R1 = 1, BPF_R2 = 2, BPF_R3 = 3, BPF_R4 = 4, BPF_R5 = 5,
             BPF_R6 = 6, BPF_R7 = 7, BPF_R8 = 8, BPF_R9 = 9, BPF_R10 = 10, BPF_AX = 11;
// The interpreter's register file covers every four-bit register number.
constexpr unsigned BPF_REG_COUNT = 16;
constexpr unsigned BPF_STACK_MAX = 512;

// Instruction builders, for the kernel's own rewrites and for tests.
namespace bpf_asm {
constexpr bpf_insn alu64_reg(u8 op, u8 dst, u8 src) { return bpf_make(BPF_CLASS_ALU64 | op | BPF_SRC_X, dst, src, 0, 0); }
constexpr bpf_insn alu64_imm(u8 op, u8 dst, s32 imm) { return bpf_make(BPF_CLASS_ALU64 | op | BPF_SRC_K, dst, 0, 0, imm); }
constexpr bpf_insn alu32_reg(u8 op, u8 dst, u8 src) { return bpf_make(BPF_CLASS_ALU | op | BPF_SRC_X, dst, src, 0, 0); }
constexpr bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return bpf_make(BPF_CLASS_ALU | op | BPF_SRC_K, dst, 0, 0, imm); }
constexpr bpf_insn mov64_reg(u8 dst, u8 src) { return alu64_reg(BPF_OP_MOV, dst, src); }
constexpr bpf_insn mov64_imm(u8 dst, s32 imm) { return alu64_imm(BPF_OP_MOV, dst, imm); }
constexpr bpf_insn mov32_reg(u8 dst, u8 src) { return alu32_reg(BPF_OP_MOV, dst, src); }
constexpr bpf_insn mov32_imm(u8 dst, s32 imm) { return alu32_imm(BPF_OP_MOV, dst, imm); }
// Byte-order conversion of the low `width` bits (16, 32, 64) to big- or little-endian.
constexpr bpf_insn to_be(u8 dst, s32 width) { return bpf_make(BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_X, dst, 0, 0, width); }
constexpr bpf_insn to_le(u8 dst, s32 width) { return bpf_make(BPF_CLASS_ALU | BPF_OP_END | BPF_SRC_K, dst, 0, 0, width); }
constexpr bpf_insn jmp_reg(u8 op, u8 dst, u8 src, s16 off) { return bpf_make(BPF_CLASS_JMP | op | BPF_SRC_X, dst, src, off, 0); }
constexpr bpf_insn jmp_imm(u8 op, u8 dst, s32 imm, s16 off) { return bpf_make(BPF_CLASS_JMP | op | BPF_SRC_K, dst, 0, off, imm); }
constexpr bpf_insn jmp32_reg(u8 op, u8 dst, u8 src, s16 off) { return bpf_make(BPF_CLASS_JMP32 | op | BPF_SRC_X, dst, src, off, 0); }
constexpr bpf_insn jmp32_imm(u8 op, u8 dst, s32 imm, s16 off) { return bpf_make(BPF_CLASS_JMP32 | op | BPF_SRC_K, dst, 0, off, imm); }
constexpr bpf_insn ja(s16 off) { return bpf_make(BPF_CLASS_JMP | BPF_OP_JA, 0, 0, off, 0); }
// The two slots of a 64-bit immediate load; `src` marks the kernel's map references.
constexpr bpf_insn ld_imm64_lo(u8 dst, u64 v, u8 src = 0) { return bpf_make(BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM, dst, src, 0, s32(u32(v))); }
constexpr bpf_insn ld_imm64_hi(u64 v) { return bpf_make(0, 0, 0, 0, s32(u32(v >> 32))); }
constexpr bpf_insn ldx_mem(u8 size, u8 dst, u8 src, s16 off) { return bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | size, dst, src, off, 0); }
constexpr bpf_insn st_mem(u8 size, u8 dst, s16 off, s32 imm) { return bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | size, dst, 0, off, imm); }
constexpr bpf_insn stx_mem(u8 size, u8 dst, u8 src, s16 off) { return bpf_make(BPF_CLASS_STX | BPF_MODE_MEM | size, dst, src, off, 0); }
constexpr bpf_insn atomic_add(u8 size, u8 dst, u8 src, s16 off) { return bpf_make(BPF_CLASS_STX | BPF_MODE_ATOMIC | size, dst, src, off, 0); }
constexpr bpf_insn call(s32 imm, u8 src = 0) { return bpf_make(BPF_CLASS_JMP | BPF_OP_CALL, 0, src, 0, imm); }
constexpr bpf_insn tail_call() { return bpf_make(BPF_CLASS_JMP | BPF_OP_TAIL_CALL, 0, 0, 0, 0); }
constexpr bpf_insn exit() { return bpf_make(BPF_CLASS_JMP | BPF_OP_EXIT, 0, 0, 0, 0); }
}  // namespace bpf_asm

// ===== PROGRAM SECTION: program records, their runtime, program arrays =====

struct bpf_prog;
struct bpf_map;
struct bpf_prog_ops;
struct user_record;

// One line record from user space (the user ABI header's layout).
using bpf_line_info = ::bpf_line_info;
struct bpf_cell;
using bpf_run_fn = u32 (*)(const void* ctx, const bpf_cell* cells);

// Per-CPU run statistics, summed over the CPUs by readers with interrupts disabled.
struct alignas(8) bpf_prog_run_stats {
    u64 run_count;
    u64 run_time_ns;
};

// Everything about a program that a run does not need. Zeroed at allocation.
struct bpf_prog_auxiliary {
    atomic_t refcnt;            // references to the program
    u32 used_map_count;         // entries of used_maps
    u32 max_ctx_offset;         // verifier results
    u32 max_pkt_offset;
    u32 max_tp_access;
    u32 stack_depth;            // bytes of stack the program uses
    u32 id;                     // id in the program-id map; 0 = none
    u32 subprog_count;          // separately compiled subprograms: always 0 here
    u32 subprog_index;
    u8 needs_zext;              // the verifier inserted explicit zero extensions
    u8 offload_requested;       // bound to a network device
    u8 reads_sysctl_value;      // a sysctl program that asks for the current value
    bpf_prog** subprogs;
    void* compiler_data;
    rb_node symbol_node[2];     // the symbol registry's two trees
    list_head symbol_link;      // the symbol registry's list; empty when not registered
    const bpf_prog_ops* ops;    // the program type's run-time operations
    bpf_map** used_maps;        // one reference each
    bpf_prog* prog;             // back pointer
    user_record* user;          // charged for the program's pages
    u64 load_time;              // nanoseconds since boot
    bpf_map* cgroup_storage[2]; // shared and per-CPU cgroup storage
    char name[16];
    void* offload;
    void* btf;
    void* func_info;
    bpf_line_info* line_info;
    uintptr_t* compiled_line_info;  // only with a compiler
    u32 func_info_count;
    u32 line_info_count;
    u32 line_info_index;
    bpf_prog_run_stats* stats;  // per CPU
    union {                     // deferred freeing; never both at once
        work_item free_work;
        rcu_head free_rcu;
    };
};

// Flag bits of bpf_prog::flags.
constexpr u16 BPF_PROG_COMPILED = 0x8000;
constexpr u16 BPF_PROG_COMPILE_REQUESTED = 0x4000;  // always 0: no compiler here
constexpr u16 BPF_PROG_USES_CB = 0x1000;            // uses the socket buffer's control block
constexpr u16 BPF_PROG_NEEDS_DST = 0x0800;          // needs the packet's destination entry
constexpr u16 BPF_PROG_BLINDED = 0x0400;            // never set here
constexpr u16 BPF_PROG_IS_SUBPROG = 0x0200;         // never set here
constexpr u16 BPF_PROG_OVERRIDES_RETURN = 0x0100;   // overrides a probed function's return value
constexpr u16 BPF_PROG_HOLDS_CALLCHAIN = 0x0080;    // never set here
constexpr u16 BPF_PROG_ENFORCE_ATTACH = 0x0040;     // check the expected attach type at attach

// A program record: the header, then `len` instructions; whole zeroed pages.
struct classic_prog_copy;
struct bpf_prog {
    u16 pages;
    u16 flags;
    u32 type;  // 0 for a converted classic program
    u32 expected_attach_type;
    u32 len;   // instructions
    u32 compiled_len;
    u8 tag[8];
    bpf_prog_auxiliary* aux;
    classic_prog_copy* classic_source;  // saved classic source, or none
    bpf_run_fn run_fn;
    bpf_cell* cells;  // the interpreter's form, built with the runtime; none before
    union {
        bpf_insn insns[0];
        ::classic_insn* classic_unused;  // keeps the union's alignment on both builds
    };
    // Classic instructions before conversion share the same storage.
    ::classic_insn* classic() { return reinterpret_cast<::classic_insn*>(insns); }
};

// Bytes of a record of n 8-byte instructions (before rounding to pages).
constexpr unsigned long bpf_prog_size(unsigned n) { return sizeof(bpf_prog) + 8ul * n; }

// References beyond this many are refused.
constexpr int BPF_PROG_MAX_REFS = 0x8000;
// Instructions a patched program may hold before jumps are checked against the 16-bit range.
constexpr u32 BPF_PATCH_PROBE_LEN = 32767;

// A zeroed record for at least `size` bytes with its auxiliary record (count 1) and run
// statistics, or null.
[[nodiscard]] bpf_prog* bpf_prog_alloc(unsigned long size, unsigned gfp_extra);
// The same without the statistics.
[[nodiscard]] bpf_prog* bpf_prog_alloc_bare(unsigned long size, unsigned gfp_extra);
// Frees the statistics, the auxiliary record (when present) and the block, at once.
void bpf_prog_free_memory(bpf_prog* prog);
// Releases a program whose references are gone: the image and records are freed by a work
// item, so this may be called where sleeping is not allowed.
void bpf_prog_free(bpf_prog* prog);
// The last put's release for a program that has no references (a load that failed after
// the program was charged): line information at once; maps, function information, the page
// charge and the user, then the memory, after a grace period when `deferred`.
void bpf_prog_release_unreferenced(bpf_prog* prog, bool deferred);
// Grows `prog` to `size` bytes: the new record (the old one is gone), or null with the old
// one still valid. A record that is already large enough is returned as it is. The added
// pages are charged to the program's user.
[[nodiscard]] bpf_prog* bpf_prog_resize(bpf_prog* prog, unsigned long size, unsigned gfp_extra);
// Installs the run function (the interpreter entry for the stack depth) with the
// interpreter's form of the instructions, and checks the program against the program arrays
// it uses: *err is 0, -ENOMEM or -EINVAL.
bpf_prog* bpf_prog_select_runtime(bpf_prog* prog, int* err);

// Locked-memory charge of a user (none: always granted): 0 or -EPERM past RLIMIT_MEMLOCK.
[[nodiscard]] int bpf_prog_charge_pages(user_record* user, u32 pages);
void bpf_prog_uncharge_pages(user_record* user, u32 pages);

// References: the count lives in the auxiliary record and stops at BPF_PROG_MAX_REFS.
[[nodiscard]] bpf_prog* bpf_prog_add(bpf_prog* prog, int n);   // or ERR_PTR(-EBUSY)
[[nodiscard]] bpf_prog* bpf_prog_inc(bpf_prog* prog);          // or ERR_PTR(-EBUSY)
void bpf_prog_sub(bpf_prog* prog, int n);                      // never releases
[[nodiscard]] bpf_prog* bpf_prog_inc_not_zero(bpf_prog* prog); // or -ENOENT / -EBUSY
void bpf_prog_put(bpf_prog* prog);
// The id lock's part of the last put (the id map lives with the system call): removes the
// program's id from the id map. `locked`: the caller already holds the id lock.
void bpf_prog_free_id(bpf_prog* prog, bool locked);

// The tag: the first 8 bytes of the SHA-1 digest of the instructions with map references
// blanked. 0 or -ENOMEM.
[[nodiscard]] int bpf_prog_compute_tag(bpf_prog* prog);

// Fixes the jumps of `prog` for instructions [pos, old_end) replaced by [pos, new_end).
// `probe`: only check, on the unchanged program. 0 or -ERANGE.
[[nodiscard]] int bpf_insn_fix_branches(bpf_prog* prog, u32 pos, u32 old_end, u32 new_end, bool probe);
// Replaces the instruction at `off` by `count` instructions: the program (possibly moved) or
// ERR_PTR(-ENOMEM / -ERANGE) with the program unchanged.
[[nodiscard]] bpf_prog* bpf_insn_replace_one(bpf_prog* prog, u32 off, const bpf_insn* patch, u32 count);
// Removes `count` instructions at `off`: 0, or non-zero on an internal inconsistency.
[[nodiscard]] int bpf_insn_remove_range(bpf_prog* prog, u32 off, u32 count);

// Program arrays: the programs a control group runs in turn. The items end at one whose
// program is null; the placeholder may stand in an item for a removed program.
struct bpf_prog_array_item {
    bpf_prog* prog;
    void* cgroup_storage[2];  // shared and per-CPU storage elements
};
struct bpf_prog_run_array {
    rcu_head rcu;
    bpf_prog_array_item items[0];
};
extern bpf_prog bpf_prog_placeholder;
// The array of zero programs, its terminator alone: shared, never freed.
struct bpf_empty_prog_run_array {
    bpf_prog_run_array array;
    bpf_prog_array_item terminator;
};
static_assert(offsetof(bpf_prog_run_array, items) == sizeof(bpf_prog_run_array));
extern bpf_empty_prog_run_array bpf_empty_prog_array;

[[nodiscard]] bpf_prog_run_array* prog_run_array_new(u32 count, unsigned gfp);
void prog_run_array_release(bpf_prog_run_array* array);  // after a grace period
[[nodiscard]] u32 prog_run_array_count(const bpf_prog_run_array* array);
[[nodiscard]] bool prog_run_array_all_placeholders(const bpf_prog_run_array* array);
// Stores the ids of the array's programs (placeholders skipped) into `count` words at
// `ids`: 0, -ENOMEM, -EFAULT, or -ENOSPC when more programs follow.
[[nodiscard]] int prog_run_array_ids_to_user(const bpf_prog_run_array* array, u32 __user* ids, u32 count);
// Whether a program array map may hold `prog` (the first program sets the array's owner).
[[nodiscard]] bool prog_array_map_accepts(bpf_map* map, const bpf_prog* prog);

// No program is ever registered by image address here: always false.
[[nodiscard]] bool is_bpf_image_address(unsigned long addr);

// The run-statistics switch (sysctl "kernel/bpf_stats_enabled"): runs are counted and timed
// while it is on.
extern static_key bpf_stats_enabled_key;
// Runs a program on `ctx` as bpf_prog_run does, counted and timed in the program's statistics
// while that switch is on.
u32 bpf_prog_run_counted(const bpf_prog* prog, const void* ctx);
// Hardening and symbol settings of a compiler: 0 at start, nothing changes them here.
extern int jit_harden_setting;
extern int jit_symbols_setting;

// Fixed answers where a compiler or performance events would act.
[[nodiscard]] bpf_prog* bpf_jit_compile_ebpf(bpf_prog* prog);
[[nodiscard]] bool bpf_compiler_needs_zext();
u64 bpf_event_output(u64, u64, u64, u64, u64);
struct bpf_func_proto;
[[nodiscard]] const bpf_func_proto* bpf_trace_printk_proto_absent();
// The generator behind the random-number helper: seeded once, on first use by the verifier.
void bpf_helper_rnd_seed_once();
[[nodiscard]] u32 bpf_helper_rnd_next();

// What a call instruction (0x85) calls: five 64-bit arguments, a 64-bit result. Its immediate
// is the target's distance from __bpf_call_base.
using bpf_helper_fn = u64 (*)(u64, u64, u64, u64, u64);
u64 __bpf_call_base(u64, u64, u64, u64, u64);
template <typename F>
[[nodiscard]] s32 bpf_call_distance(F* fn)
{
    return s32(intptr_t(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base)));
}
// A subprogram's entry (call with arguments, 0xe5): R1..R5 and its first instruction.
using bpf_args_entry_fn = u64 (*)(u64, u64, u64, u64, u64, const bpf_cell*);
// Turns a call of a subprogram (immediate: distance to the callee) into a call of the
// argument entry for `stack_depth`.
void bpf_call_to_args_entry(bpf_insn* insn, u32 stack_depth);
// Opcodes a loaded program may hold (the kernel's own rewrites add the others).
[[nodiscard]] bool bpf_opcode_in_table(u8 code);

// The interpreter's form of one instruction: where its handler is, its registers as byte
// offsets into the register file, its offset, and its immediate sign-extended to 64 bits or,
// for a call, the called function. A 64-bit immediate load's two slots become one cell with
// the whole constant and a second that is never run, so jump offsets count cells as they
// counted instructions.
struct bpf_cell {
    const void* handler;
    union {
        struct {
            u32 hi;
            u32 lo;
        } k;
        uintptr_t target;
    };
    u8 dst;  // register number times 8
    u8 src;
    s16 off;
};
IMAGE_LAYOUT_ASSERT(sizeof(bpf_cell) == 16);

// The interpreter's form of `len` instructions, from the general allocator (kvfree), or null.
[[nodiscard]] bpf_cell* bpf_cells_build(const bpf_insn* insn, u32 len);
// The common body of the interpreter entries: runs from `cell` with the register file `regs`
// (BPF_REG_COUNT entries, R1 and R10 set by the caller) and returns R0.
u64 bpf_interp_exec_cells(u64* regs, const bpf_cell* cell);
// The same over `len` plain instructions, turned into cells for this one run (for callers
// that run instruction arrays that are not programs).
u64 bpf_interp_exec(u64* regs, const bpf_insn* insn, u32 len);

// Runs a program on `ctx`: the low 32 bits of R0 at exit.
inline u32 bpf_prog_run(const bpf_prog* prog, const void* ctx)
{
    return prog->run_fn(ctx, prog->cells);
}

// The compiler's switch (0 off, 1 on) and the memory limit for compiled images with its
// ceiling, the size of the vmalloc window (the "net/core" sysctls set them).
struct bpf_jit_settings_t {
    int enable;
    long limit;
    long limit_max;
};
extern bpf_jit_settings_t bpf_jit_settings;


// ---- Maps ----------------------------------------------------------------------------------

struct filp;
struct seq_file;
struct btf;
struct user_record;
struct bpf_map;

// The loader's instruction and the kernel's are one layout.
static_assert(sizeof(::bpf_user_insn) == sizeof(bpf_insn));
static_assert(sizeof(::bpf_attr) == BPF_ATTR_SIZE);
static_assert(sizeof(::bpf_map_info) == BPF_MAP_INFO_SIZE);
static_assert(sizeof(::bpf_prog_info) == BPF_PROG_INFO_SIZE);

// Locked-memory pages charged to one user for one map.
struct bpf_map_charge {
    u32 pages;
    user_record* user;
};

// What the map core calls in a map type. Any slot may be empty unless the type table says.
struct bpf_map_ops {
    int (*alloc_check)(const ::bpf_attr* attr);
    bpf_map* (*alloc)(const ::bpf_attr* attr);
    void (*release)(bpf_map* map, filp* map_file);
    void (*free)(bpf_map* map);
    int (*get_next_key)(bpf_map* map, const void* key, void* next_key);
    void (*release_uref)(bpf_map* map);
    void* (*lookup_sys)(bpf_map* map, const void* key);
    void* (*lookup)(bpf_map* map, const void* key);
    int (*update)(bpf_map* map, const void* key, const void* value, u64 flags);
    int (*delete_elem)(bpf_map* map, const void* key);
    int (*push)(bpf_map* map, const void* value, u64 flags);
    int (*pop)(bpf_map* map, void* value);
    int (*peek)(bpf_map* map, void* value);
    void* (*fd_get)(bpf_map* map, filp* map_file, int fd);
    void (*fd_put)(void* ptr);
    u32 (*gen_lookup)(bpf_map* map, bpf_insn* insn_buf);
    u32 (*fd_sys_lookup)(void* ptr);
    void (*seq_show)(bpf_map* map, const void* key, seq_file* m);
    // The ids are those of the types that give the sizes (typedefs and qualifiers followed);
    // key type 0 is a void key.
    int (*check_btf)(const bpf_map* map, const btf* btf, u32 key_type_id, u32 value_type_id);
    int (*direct_value_addr)(const bpf_map* map, u64* imm, u32 off);
    int (*direct_value_meta)(const bpf_map* map, u64 imm, u32* off);
};

constexpr unsigned BPF_CACHE_LINE = 32;
// Bytes of bpf_map's read-mostly fields, from the operations to the frozen byte.
constexpr unsigned BPF_MAP_HOT_BYTES = 3 * sizeof(void*) + 10 * sizeof(u32) + sizeof(bpf_map_charge) + 2;

// The record common to every map type; a type's own record starts with it.
struct bpf_map {
    const bpf_map_ops* ops;
    bpf_map* inner_map_meta;  // maps of maps only
    u32 map_type;
    u32 key_size;
    u32 value_size;
    u32 max_entries;
    u32 map_flags;            // create flags without the descriptor-mode bits 0x8, 0x10
    s32 spin_lock_off;        // negative: the value holds no spin lock
    u32 id;                   // in the map-id map; 0 once the last reference is gone
    s32 numa_node;            // -1: any
    u32 btf_key_type_id;
    u32 btf_value_type_id;
    struct btf* btf;
    bpf_map_charge memory;
    u8 unpriv_array;
    u8 frozen;                // set once by the freeze command
    // The counters are written on every get and put: they start the next cache line, off
    // the read-mostly fields above (a record that starts on a line keeps them apart).
    u8 cacheline_pad[(BPF_MAP_HOT_BYTES + BPF_CACHE_LINE - 1) / BPF_CACHE_LINE * BPF_CACHE_LINE -
                     BPF_MAP_HOT_BYTES];
    atomic_t refcnt;
    atomic_t usercnt;         // descriptors and pins
    work_item work;           // deferred free
    char name[BPF_OBJ_NAME_LEN];
};
static_assert(__builtin_offsetof(bpf_map, refcnt) % BPF_CACHE_LINE == 0);
static_assert(__builtin_offsetof(bpf_map, refcnt) - BPF_MAP_HOT_BYTES < BPF_CACHE_LINE);

// Both reference counters stop here (-EBUSY beyond).
constexpr int BPF_MAX_REFCNT = 32768;
// A map's spin lock is one 32-bit word inside its value.
constexpr unsigned BPF_SPIN_LOCK_SIZE = 4;
// Map value sizes are rounded to this for per-CPU copies and array elements.
constexpr u32 bpf_round8(u32 n) { return (n + 7) & ~7u; }
// 2^ceil(log2(n)) in 32 bits (entry counts of arrays, bucket counts); 0 when that does not fit.
constexpr u32 bpf_roundup_pow2(u32 n)
{
    return n <= 1 ? 1 : n > 0x80000000u ? 0 : 1u << (32 - __builtin_clz(n - 1));
}

// The record of every array map type: the common record, then the element area.
struct bpf_array {
    bpf_map map;
    u32 elem_size;        // value size rounded up to 8
    u32 index_mask;       // rounded-up entry count minus 1
    u32 owner_prog_type;  // program arrays: the members' type, 0 until the first store
    u8 owner_jited;       // program arrays: whether the members are compiled
    union {
        alignas(8) u8 value[0];  // array: count values of elem_size bytes
        void* ptrs[0];           // descriptor arrays: count object slots
        void* pptrs[0];          // per-CPU array: count per-CPU areas
    };
};

// Fills type, sizes, max entries, flags (without 0x8, 0x10) and NUMA node from a create record.
void bpf_map_fill_from_attr(bpf_map* map, const ::bpf_attr* attr);
// Charges `size` bytes (rounded to pages) to the caller's locked-memory limit.
[[nodiscard]] int bpf_map_charge_memlock(bpf_map_charge* mem, u64 size);
void bpf_map_uncharge_memlock(bpf_map_charge* mem);
void bpf_map_charge_move(bpf_map_charge* dst, bpf_map_charge* src);
[[nodiscard]] int bpf_map_charge_more(bpf_map* map, u32 pages);
void bpf_map_uncharge_more(bpf_map* map, u32 pages);
// Zeroed memory for a type's large areas, or null; freed by bpf_map_mem_free.
[[nodiscard]] void* bpf_map_mem_alloc(u64 size, int numa_node);
void bpf_map_mem_free(void* area);
// References: inc fails with -EBUSY at the limit; inc_not_zero also with -ENOENT on a dying map.
[[nodiscard]] bpf_map* bpf_map_inc(bpf_map* map, bool uref);
[[nodiscard]] bpf_map* bpf_map_inc_not_zero(bpf_map* map, bool uref);
void bpf_map_put(bpf_map* map);
void bpf_map_put_user_ref(bpf_map* map);
// The map of a map file (no reference taken); -EBADF without a file, -EINVAL (and the file
// reference dropped) for another kind of file.
[[nodiscard]] bpf_map* bpf_map_from_fd(filp* f);
// A new reference and user reference on the map of a descriptor, or an error pointer.
[[nodiscard]] bpf_map* bpf_map_get_user_ref(int fd);
// A new "bpf-map" descriptor for mode 0 (read only), 1 (write only) or 2 (read and write).
[[nodiscard]] int bpf_map_install_fd(bpf_map* map, int mode);
// 0x8 read only -> 0, 0x10 write only -> 1, neither -> 2, both -> -EINVAL.
[[nodiscard]] int bpf_file_flags_to_mode(u32 flags);
// The check_btf of types that take no type information: -ENOTSUPP.
int bpf_map_check_btf_refuse(const bpf_map* map, const btf* btf, u32 key_type_id, u32 value_type_id);
// Copies a value with the element's spin lock held, leaving the lock word alone.
void bpf_map_copy_value_locked(bpf_map* map, void* dst, const void* src, bool lock_src);
// Copies a name of at most 15 letters, digits, '_' or '.' into a zeroed 16-byte field.
[[nodiscard]] int bpf_object_name_copy(char* dst, const char* src, unsigned size);
void bpf_map_fdinfo_text(seq_file* m, filp* map_file);

// Map types are reached through this table (null: unknown type).
const bpf_map_ops* bpf_map_type_ops(u32 type);

// System-call entry points of the array types, called by the map core.
[[nodiscard]] int percpu_array_copy_out(bpf_map* map, const void* key, void* value);
[[nodiscard]] int percpu_array_copy_in(bpf_map* map, const void* key, const void* value, u64 flags);
[[nodiscard]] int fd_array_lookup_id(bpf_map* map, const void* key, u32* value);
[[nodiscard]] int fd_array_update_fd(bpf_map* map, filp* map_file, const void* key, const void* value, u64 flags);

// System-call entry points of the hash types.
[[nodiscard]] int percpu_hash_copy_out(bpf_map* map, const void* key, void* value);
[[nodiscard]] int percpu_hash_copy_in(bpf_map* map, const void* key, const void* value, u64 flags);
[[nodiscard]] int fd_hash_lookup_id(bpf_map* map, const void* key, u32* value);
[[nodiscard]] int fd_hash_update_fd(bpf_map* map, filp* map_file, const void* key, const void* value, u64 flags);

// Inner-map metadata of maps of maps: the template every stored map must match.
[[nodiscard]] bpf_map* inner_map_meta_create(int inner_map_fd);
void inner_map_meta_destroy(bpf_map* meta);
// An outer map: the template from the create record's inner-map descriptor, then the map
// from `alloc`, which gets the template (freed again when either fails).
[[nodiscard]] bpf_map* map_of_maps_alloc(const ::bpf_attr* attr, bpf_map* (*alloc)(const ::bpf_attr* attr));
// Whether `map` matches the template in type, sizes, flags and max entries.
[[nodiscard]] bool inner_map_meta_equal(const bpf_map* meta, const bpf_map* map);
// The shared element slots of the two outer types.
void* bpf_map_fd_get_ptr(bpf_map* map, filp* map_file, int fd);
void bpf_map_fd_put_ptr(void* ptr);
u32 bpf_map_fd_sys_lookup_elem(void* ptr);

// ---- Helper prototypes ---------------------------------------------------------------------

enum bpf_arg_kind : u32 {
    ARG_NONE = 0,
    ARG_MAP_PTR = 1,
    ARG_MAP_KEY = 2,
    ARG_MAP_VALUE = 3,
    ARG_UNINIT_MAP_VALUE = 4,
    ARG_MAP_VALUE_OR_NULL = 5,
    ARG_MEM = 6,
    ARG_MEM_OR_NULL = 7,
    ARG_UNINIT_MEM = 8,
    ARG_SIZE = 9,
    ARG_SIZE_OR_ZERO = 10,
    ARG_CTX = 11,
    ARG_ANY = 12,
    ARG_SPIN_LOCK = 13,
    ARG_SOCK_COMMON = 14,
    ARG_INT_PTR = 15,
    ARG_LONG_PTR = 16,
    ARG_SOCKET = 17,
};

enum bpf_result_kind : u32 {
    RET_INT = 0,
    RET_NONE = 1,
    RET_MAP_VALUE = 2,
    RET_MAP_VALUE_OR_NULL = 3,
    RET_SOCKET_OR_NULL = 4,
    RET_TCP_SOCK_OR_NULL = 5,
    RET_SOCK_COMMON_OR_NULL = 6,
};

// One helper implementation as the verifier sees it.
struct bpf_func_proto {
    bpf_helper_fn entry;
    bool packet_access;  // may be given packet pointers
    bpf_result_kind result_kind;
    bpf_arg_kind arg_kinds[5];  // R1..R5
};

// ---- The system call -----------------------------------------------------------------------

extern int unprivileged_bpf_disabled;
// Program descriptors ("bpf-prog"): a new one for a program whose reference it takes over.
[[nodiscard]] int bpf_prog_install_fd(bpf_prog* prog);
// The program of a descriptor with a new reference, or an error pointer: -EBADF without a
// file, -EINVAL for a file that is not a program, or one of another type than `type` (when
// given), or a device-bound one when `dev_bound_ok` is false; -EBUSY at the reference limit.
[[nodiscard]] bpf_prog* bpf_prog_get_typed(int fd, const u32* type, bool dev_bound_ok);
[[nodiscard]] bpf_prog* bpf_prog_get_by_fd(int fd);
[[nodiscard]] bpf_prog* bpf_prog_get_type_dev(int fd, u32 type, bool dev_bound_ok);
long bpf_syscall(int cmd, void __user* uattr, u32 size);
// The size rule of user records: 0 accepted, above one page or non-zero bytes past
// `expected` -E2BIG, unreadable -EFAULT.
[[nodiscard]] int bpf_check_uattr_tail(const void __user* uaddr, u32 expected, u32 actual);

// ---- Program types -------------------------------------------------------------------------

// What a program type does at run time, outside the verifier. Any slot may be empty.
struct bpf_prog_ops {
    // A test run of `prog` on what the test-run record (command 10) names: 0 or an error;
    // results go to the caller's record.
    int (*test_run)(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr);
};
constexpr u32 BPF_PROG_TYPE_SLOTS = 26;
// The run-time record of a program type, or null for an unknown type.
[[nodiscard]] const bpf_prog_ops* bpf_prog_type_ops(u32 type);

}  // namespace varnu
