// The verifier as the boundary it is: programs built from the input (arithmetic of both
// widths, conditional jumps mostly forward, stack and context loads and stores, 64-bit
// constants, lookups in one array map with the NULL test after them, exits) are loaded
// privileged through the bpf system call, and every program the verifier accepts runs in a
// checked interpreter of this file's own. The interpreter holds the run to what the verifier
// proved: each access inside the context (32 bytes, its first half read only), the stack
// [fp - 512, fp) (reads of bytes stored before only) or one map value (8 bytes), never
// through a NULL map value, the run ending within the instruction budget.
// A second walk of the same program, with pruning off and an observer at every instruction,
// gathers the abstract claims per instruction (the join over every state seen there: the
// types, and for scalars the unsigned and signed ranges and the known bits); each scalar
// register's concrete value must lie inside them, and a register held a map value must not
// be NULL. That walk covers every path the pruned one covered, so it must accept the program
// too; it gives up (and the run is checked without claims) past 50,000 instructions. Its
// budget (1,000,000 instructions) and pending-branch cap (8192) are checked at each step, and
// the accepted load's statistics line must be within the budget. Last, the program's test
// run through the kernel's own interpreter (after the load's rewrites) must return what the
// checked run returned. Any breach prints its reason and traps.
//
// The claims are those of the program as loaded (the observer's indexes are the loaded
// ones, before any rewrite); the checked run executes that program, the test run the
// rewritten one.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_reader.h"

#include <host_bpf_env.h>
#include <host_vmalloc.h>

#include <uapi/varnu/bpf.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "../../kernel/bpf/verifier_internal.h"
#include "../host/bpf/verifier_test_type.h"
#include "../host/fs_context/file_caches.h"

using namespace varnu;
using namespace varnu::bpf_asm;

namespace {

constexpr u32 MAP_ENTRIES = 4;
constexpr u32 VALUE_SIZE = 8;
constexpr u32 STACK = 512;
constexpr u32 MAX_GEN = 48;                 // instructions the input picks
constexpr u32 OBSERVED_WALK_LIMIT = 50000;  // the claims' walk gives up past this (no pruning)
constexpr u64 RUN_BUDGET = VERIFIER_INSN_LIMIT;

using ull = unsigned long long;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "bpf_verifier fuzz: ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
    __builtin_trap();
}

struct world {
    long map_fd = -1;
    bpf_map* map = nullptr;
    u8* values[MAP_ENTRIES] = {};
    files_table* files = nullptr;
};
world w;

// Outcomes, printed when the fuzzer ends: a run that accepts nothing checks nothing.
struct outcomes {
    unsigned long long programs, accepted, claims_checked, insns_run;
} counts;
void print_outcomes()
{
    fprintf(stderr, "bpf_verifier fuzz: %llu programs, %llu accepted, %llu run against complete claims, %llu instructions run\n",
            counts.programs, counts.accepted, counts.claims_checked, counts.insns_run);
}

bool boot()
{
    if (!ctx_test::fs_core_ready())
        return false;
    host::host_bpf_env_once();
    (void)host::vmalloc_boot_once();
    anon_inode_init();
    idr_preload(GFP_KERNEL);
    idr_preload_end();
    static test_prog_type_scope type;  // for the process
    if (type.err)
        return false;
    atexit(print_outcomes);
    w.files = alloc_files_table();
    if (!w.files)
        return false;
    files_table* saved = current->files;
    current->files = w.files;
    ::bpf_attr a{};
    a.map_create.map_type = BPF_MAPTYPE_ARRAY;
    a.map_create.key_size = 4;
    a.map_create.value_size = VALUE_SIZE;
    a.map_create.max_entries = MAP_ENTRIES;
    w.map_fd = bpf_syscall(BPF_CMD_MAP_CREATE, &a, sizeof a);
    current->files = saved;
    if (w.map_fd < 0)
        return false;
    current->files = w.files;
    filp* f = fget(unsigned(w.map_fd));
    current->files = saved;
    if (!f)
        return false;
    w.map = static_cast<bpf_map*>(f->private_data);
    fput(f);
    for (u32 k = 0; k < MAP_ENTRIES; k++) {
        w.values[k] = static_cast<u8*>(w.map->ops->lookup(w.map, &k));
        if (!w.values[k])
            return false;
    }
    return true;
}

// ---- The generator ---------------------------------------------------------------------------

using reader = fuzz_reader;

const u8 alu_ops[] = {BPF_OP_ADD, BPF_OP_SUB, BPF_OP_MUL, BPF_OP_DIV, BPF_OP_OR,  BPF_OP_AND, BPF_OP_LSH,
                      BPF_OP_RSH, BPF_OP_NEG, BPF_OP_MOD, BPF_OP_XOR, BPF_OP_MOV, BPF_OP_ARSH};
const u8 jmp_ops[] = {BPF_OP_JEQ, BPF_OP_JGT,  BPF_OP_JGE,  BPF_OP_JSET, BPF_OP_JNE,  BPF_OP_JSGT,
                      BPF_OP_JSGE, BPF_OP_JLT, BPF_OP_JLE, BPF_OP_JSLT, BPF_OP_JSLE};
const u8 sizes[] = {BPF_SZ_B, BPF_SZ_H, BPF_SZ_W, BPF_SZ_DW};

// Small immediates mostly, so that ranges meet.
s32 pick_imm(uint8_t sel, s32 raw)
{
    switch (sel & 3) {
    case 0: return raw;
    case 1: return raw & 0xff;
    case 2: return s32(s8(raw));
    default: return raw & 0x3f;
    }
}

const u32 size_bytes[] = {4, 2, 1, 8};  // by the size field

// A stack offset for an n-byte access: aligned inside the 512 bytes mostly, now and then any
// offset in them (unaligned accesses are refused).
s16 stack_off(u32 n, u8 sel, s32 raw)
{
    if ((sel & 0xc0) == 0xc0)
        return s16(-1 - s32(u32(raw) % STACK));
    return s16(-s32(n * (1 + u32(raw) % (STACK / n))));
}

// Each 8 bytes of the input: one instruction (or a short idiom) appended to prog.
void generate(reader& in, std::vector<bpf_insn>& prog, std::vector<bool>& is_jump)
{
    auto put = [&](bpf_insn i, bool jump = false) {
        prog.push_back(i);
        is_jump.push_back(jump);
    };
    for (u32 n = 0; n < MAX_GEN && in.left >= 8; n++) {
        const u8 kind = in.byte();
        const u8 a = in.byte(), b = in.byte(), c = in.byte();
        const s32 imm = in.word();
        const u8 dst = a % 10;        // r0 to r9
        const u8 src = (a >> 4) % 11;  // r0 to r10
        switch (kind % 16) {
        case 0: case 1: case 2: {  // arithmetic, K form
            const u8 op = alu_ops[b % sizeof alu_ops];
            s32 k = pick_imm(c, imm);
            if (op == BPF_OP_LSH || op == BPF_OP_RSH || op == BPF_OP_ARSH)
                k &= (c & 4) ? 31 : 63;
            put(c & 8 ? alu32_imm(op, dst, k) : alu64_imm(op, dst, k));
            break;
        }
        case 3: case 4: {  // arithmetic, X form
            const u8 op = alu_ops[b % sizeof alu_ops];
            put(c & 8 ? alu32_reg(op, dst, src) : alu64_reg(op, dst, src));
            break;
        }
        case 5: case 6: case 7: {  // conditional jumps: short, forward mostly
            const u8 op = jmp_ops[b % sizeof jmp_ops];
            s16 off = s16(c & 7);
            if ((c & 0xf0) == 0xf0)
                off = s16(-1 - (c & 7));
            const bool k = imm & 0x100;
            const s32 kv = pick_imm(c >> 3, imm >> 9);
            const bool w32 = c & 8;
            put(k ? (w32 ? jmp32_imm(op, dst, kv, off) : jmp_imm(op, dst, kv, off))
                  : (w32 ? jmp32_reg(op, dst, src, off) : jmp_reg(op, dst, src, off)),
                true);
            break;
        }
        case 8: {  // stack store: register or immediate
            const u8 sz = sizes[b & 3];
            const s16 off = stack_off(size_bytes[sz >> 3], b, imm);
            put(c & 1 ? st_mem(sz, BPF_R10, off, pick_imm(c >> 1, imm >> 8)) : stx_mem(sz, BPF_R10, src, off));
            break;
        }
        case 9: {  // stack load
            const u8 sz = sizes[b & 3];
            put(ldx_mem(sz, dst, BPF_R10, stack_off(size_bytes[sz >> 3], b, imm)));
            break;
        }
        case 10: case 11: {  // context: loads from r1, stores to the writable half
            const u8 sz = b & 1 ? BPF_SZ_DW : BPF_SZ_W;
            // Aligned fields mostly; now and then any offset (refused).
            const s16 off = s16((c & 0xe0) == 0xe0 ? u8(imm) % 40 : b & 1 ? (u8(imm) % 4) * 8 : (u8(imm) % 8) * 4);
            if (c & 1)
                put(stx_mem(sz, BPF_R1, src, off));
            else
                put(ldx_mem(sz, dst, BPF_R1, off));
            break;
        }
        case 12: {  // 64-bit constant, or the map
            if (b & 1) {
                put(ld_imm64_lo(dst, u64(w.map_fd), BPF_LD_IMM64_MAP_FD));
                put(ld_imm64_hi(0));
            } else {
                const u64 v = u64(u32(imm)) << 32 | u32(imm * 0x9e3779b9u) >> (c & 31);
                put(ld_imm64_lo(dst, v));
                put(ld_imm64_hi(v));
            }
            break;
        }
        case 13: {  // a lookup with a stack key, its NULL test, then an access to the value
            const s16 koff = s16(-8 * (1 + (b & 7)));
            put(st_mem(BPF_SZ_W, BPF_R10, koff, (c & 0x80) ? s32(c & 7) : imm));
            put(mov64_reg(BPF_R2, BPF_R10));
            put(alu64_imm(BPF_OP_ADD, BPF_R2, koff));
            put(ld_imm64_lo(BPF_R1, u64(w.map_fd), BPF_LD_IMM64_MAP_FD));
            put(ld_imm64_hi(0));
            put(call(BPF_HELPER_MAP_LOOKUP_ELEM));
            const bool skip_test = (c & 0x70) == 0x70;  // sometimes not tested: must be refused
            // Sometimes a variable offset first: a register the program bounded (or not).
            const bool add_var = (c & 0x06) == 0x06 && src != BPF_R0 && src != BPF_R10 && src > 5;
            if (!skip_test)
                put(jmp_imm(BPF_OP_JEQ, BPF_R0, 0, add_var ? 2 : 1), true);
            if (add_var)
                put(alu64_reg(BPF_OP_ADD, BPF_R0, src));
            const u8 sz = sizes[imm & 3];
            const u32 n = size_bytes[sz >> 3];
            // Inside the value and aligned mostly; now and then any of the first 8 bytes.
            const s16 voff = s16(imm & 0x80 ? (imm >> 4) & 7 : ((imm >> 4) & 7) & ~(n - 1) & (VALUE_SIZE - n));
            put(c & 1 ? stx_mem(sz, BPF_R0, src == BPF_R0 ? BPF_R10 : src, voff)
                      : ldx_mem(sz, dst, BPF_R0, voff));
            break;
        }
        case 14: {  // accesses through a register: whatever pointer it holds
            const u8 sz = sizes[b & 3];
            const s16 off = s16(s8(imm));
            put(c & 1 ? stx_mem(sz, dst, src, off) : ldx_mem(sz, src, dst, off));
            break;
        }
        default:
            if (b == 0)
                put(mov64_imm(BPF_R0, imm)), put(exit());
            else
                put(c & 1 ? atomic_add(b & 2 ? BPF_SZ_DW : BPF_SZ_W, BPF_R10, src, s16(-8 * (1 + (imm & 63))))
                          : mov64_imm(dst, pick_imm(c, imm)));
            break;
        }
    }
    put(mov64_imm(BPF_R0, 0));
    put(exit());
    // Forward jumps past the end land on the final mov instead.
    const s32 last = s32(prog.size()) - 2;
    for (s32 i = 0; i < s32(prog.size()); i++)
        if (is_jump[i] && i + prog[i].off + 1 > last)
            prog[i].off = s16(last - i - 1);
}

// ---- The claims ------------------------------------------------------------------------------

struct claim {
    bool seen = false;
    u32 types = 0;  // bit per register type
    u64 umin = ~0ull, umax = 0;
    s64 smin = INT64_MAX, smax = INT64_MIN;
    u64 known_value = 0, known_mask = 0;  // bits known (mask clear) and their values
    bool tnum_set = false;
};
struct insn_claims {
    bool seen = false;
    claim regs[VERIFIER_REGS];
};
std::vector<insn_claims> claims;
bool observer_gave_up;

void observe(verifier_env* env, u32 idx)
{
    if (env->insns_processed > VERIFIER_INSN_LIMIT)
        fail("insn %u: the walk went past its budget (%u instructions)", idx, env->insns_processed);
    if (env->pending_count > VERIFIER_PENDING_LIMIT)
        fail("insn %u: %u pending branches", idx, env->pending_count);
    if (env->insns_processed > OBSERVED_WALK_LIMIT && !observer_gave_up) {
        observer_gave_up = true;
        set_tsk_sigpending(current);  // the walk stops at its next step
    }
    const verifier_state* st = env->cur_state;
    if (st->speculative || st->top_frame != 0 || idx >= claims.size())
        return;
    insn_claims& ic = claims[idx];
    ic.seen = true;
    const verifier_frame* f = st->frame[0];
    for (u32 r = 0; r < VERIFIER_REGS; r++) {
        const verifier_reg& reg = f->regs[r];
        claim& c = ic.regs[r];
        c.seen = true;
        c.types |= 1u << (reg.type < 31 ? reg.type : 31);
        if (reg.type != REG_SCALAR)
            continue;
        c.umin = min(c.umin, reg.umin_value);
        c.umax = max(c.umax, reg.umax_value);
        c.smin = min(c.smin, reg.smin_value);
        c.smax = max(c.smax, reg.smax_value);
        if (!c.tnum_set) {
            c.known_value = reg.var_off.value;
            c.known_mask = reg.var_off.mask;
            c.tnum_set = true;
        } else {
            // The join: a bit stays known where both agree.
            const u64 differ = (c.known_value ^ reg.var_off.value) | c.known_mask | reg.var_off.mask;
            c.known_mask = differ;
            c.known_value &= ~differ;
        }
    }
}

// The same program through the walk alone, with pruning off and the observer on: true when
// the walk went through (the claims are then complete for every path).
bool gather_claims(const std::vector<bpf_insn>& insns)
{
    claims.assign(insns.size(), insn_claims{});
    observer_gave_up = false;
    const u32 n = u32(insns.size());
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(n), 0);
    if (!prog)
        abort();
    prog->len = n;
    prog->type = TEST_PROG_TYPE;
    memcpy(prog->insns, insns.data(), sizeof(bpf_insn) * n);
    auto* env = static_cast<verifier_env*>(kzalloc(sizeof(verifier_env), GFP_KERNEL));
    env->prog = prog;
    env->ops = &test_prog_verifier_ops;
    env->privileged = true;
    env->aux = static_cast<insn_aux*>(vzalloc(sizeof(insn_aux) * n));
    for (u32 i = 0; i < n; i++)
        env->aux[i].load_index = i;
    if (verifier_log_setup(&env->log, 0, nullptr, 0))
        abort();
    int err = resolve_map_loads(env);
    if (!err) {
        env->explored = static_cast<explored_state_entry**>(kvzalloc(sizeof(void*) * n, GFP_KERNEL));
        err = find_subprog_starts(env);
    }
    if (!err)
        err = check_control_flow(env);
    if (!err) {
        // No prune points: every path is walked to its end, so the join over the states seen
        // at an instruction covers every run that reaches it.
        for (u32 i = 0; i < n; i++)
            env->aux[i].is_prune_point = false;
        env->insn_observer = observe;
        err = walk_program(env);
    }
    if (observer_gave_up)
        clear_tsk_sigpending(current);
    // Every path of this walk is one the pruned walk covered: a check that fails here failed
    // on a path the verifier let through.
    if (err && !observer_gave_up)
        fail("the walk without pruning refuses a program the verifier accepted (%d)", err);
    if (env->cur_state)
        drop_state(env->cur_state, true);
    env->cur_state = nullptr;
    while (!pop_branch(env, nullptr, nullptr)) {
    }
    free_explored_states(env);
    kvfree(env->explored);
    release_verifier_maps(env);
    vfree(env->aux);
    bpf_prog_free(env->prog);
    kfree(env);
    return !err && !observer_gave_up;
}

// ---- The checked interpreter -----------------------------------------------------------------

struct machine {
    u64 r[11] = {};
    alignas(8) u8 stack[STACK] = {};
    bool written[STACK] = {};  // stack bytes the program has stored to
    alignas(8) test_prog_ctx ctx = {};
};

// Memory in the machine's own byte order, as the kernel's interpreter has it.
u64 load_n(const u8* p, u32 n)
{
    switch (n) {
    case 1: return *p;
    case 2: { u16 v; memcpy(&v, p, 2); return v; }
    case 4: { u32 v; memcpy(&v, p, 4); return v; }
    default: { u64 v; memcpy(&v, p, 8); return v; }
    }
}
void store_n(u8* p, u32 n, u64 v)
{
    switch (n) {
    case 1: *p = u8(v); break;
    case 2: { u16 x = u16(v); memcpy(p, &x, 2); break; }
    case 4: { u32 x = u32(v); memcpy(p, &x, 4); break; }
    default: memcpy(p, &v, 8); break;
    }
}

// The host address of an n-byte access at addr, or a trap when it leaves every region.
u8* checked_mem(machine& m, u32 idx, u64 addr, u32 n, bool write)
{
    const uintptr_t a = uintptr_t(addr);
    if (!a)
        fail("insn %u: access through NULL (%u bytes)", idx, n);
    auto inside = [&](const void* base, u32 len) {
        const uintptr_t b = uintptr_t(base);
        return a >= b && a + n <= b + len && a + n > a;
    };
    if (inside(m.stack, STACK)) {
        // A read of stack never written would hand the program whatever the kernel left there.
        bool* shadow = m.written + (a - uintptr_t(m.stack));
        for (u32 i = 0; i < n; i++) {
            if (!write && !shadow[i])
                fail("insn %u: read of unwritten stack at fp%lld", idx, (long long)(a + i - uintptr_t(m.stack) - STACK));
            shadow[i] = shadow[i] || write;
        }
        return reinterpret_cast<u8*>(a);
    }
    if (inside(&m.ctx, sizeof m.ctx)) {
        if (write && a - uintptr_t(&m.ctx) < TEST_PROG_CTX_OUT)
            fail("insn %u: write to the read-only context at %llu", idx, ull(a - uintptr_t(&m.ctx)));
        return reinterpret_cast<u8*>(a);
    }
    for (u8* v : w.values)
        if (inside(v, VALUE_SIZE))
            return reinterpret_cast<u8*>(a);
    fail("insn %u: access of %u bytes at %#llx outside the context, stack and map values", idx, n, ull(addr));
}

void check_claims(const machine& m, u32 idx)
{
    const insn_claims& ic = claims[idx];
    if (!ic.seen)
        fail("insn %u: reached at run time, never by the walk", idx);
    for (u32 r = 0; r < VERIFIER_REGS; r++) {
        const claim& c = ic.regs[r];
        const u64 v = m.r[r];
        if (c.types == 1u << REG_MAP_VALUE && !v)
            fail("insn %u: r%u is NULL where the verifier holds it a map value", idx, r);
        if (c.types != 1u << REG_SCALAR)
            continue;  // pointers, or a register that was not always a scalar
        if (v < c.umin || v > c.umax)
            fail("insn %u: r%u = %#llx outside its unsigned range [%#llx, %#llx]", idx, r, ull(v), ull(c.umin),
                 ull(c.umax));
        if (s64(v) < c.smin || s64(v) > c.smax)
            fail("insn %u: r%u = %lld outside its signed range [%lld, %lld]", idx, r, (long long)v,
                 (long long)c.smin, (long long)c.smax);
        if ((v & ~c.known_mask) != c.known_value)
            fail("insn %u: r%u = %#llx breaks its known bits (value %#llx, mask %#llx)", idx, r, ull(v),
                 ull(c.known_value), ull(c.known_mask));
    }
}

u64 alu(u8 op, u64 a, u64 b, bool w32)
{
    if (w32) {
        const u32 x = u32(a), y = u32(b);
        switch (op) {
        case BPF_OP_ADD: return u32(x + y);
        case BPF_OP_SUB: return u32(x - y);
        case BPF_OP_MUL: return u32(x * y);
        case BPF_OP_DIV: return y ? x / y : 0;
        case BPF_OP_OR: return x | y;
        case BPF_OP_AND: return x & y;
        case BPF_OP_LSH: return u32(x << (y & 31));
        case BPF_OP_RSH: return x >> (y & 31);
        case BPF_OP_NEG: return u32(-x);
        case BPF_OP_MOD: return y ? x % y : x;
        case BPF_OP_XOR: return x ^ y;
        case BPF_OP_MOV: return y;
        case BPF_OP_ARSH: return u32(s32(x) >> (y & 31));
        }
        return 0;
    }
    switch (op) {
    case BPF_OP_ADD: return a + b;
    case BPF_OP_SUB: return a - b;
    case BPF_OP_MUL: return a * b;
    case BPF_OP_DIV: return b ? a / b : 0;
    case BPF_OP_OR: return a | b;
    case BPF_OP_AND: return a & b;
    case BPF_OP_LSH: return a << (b & 63);
    case BPF_OP_RSH: return a >> (b & 63);
    case BPF_OP_NEG: return -a;
    case BPF_OP_MOD: return b ? a % b : a;
    case BPF_OP_XOR: return a ^ b;
    case BPF_OP_MOV: return b;
    case BPF_OP_ARSH: return u64(s64(a) >> (b & 63));
    }
    return 0;
}

bool jump_taken(u8 op, u64 a, u64 b, bool w32)
{
    if (w32) {
        a = u32(a);
        b = u32(b);
    }
    const s64 sa = w32 ? s64(s32(a)) : s64(a), sb = w32 ? s64(s32(b)) : s64(b);
    switch (op) {
    case BPF_OP_JEQ: return a == b;
    case BPF_OP_JNE: return a != b;
    case BPF_OP_JGT: return a > b;
    case BPF_OP_JGE: return a >= b;
    case BPF_OP_JLT: return a < b;
    case BPF_OP_JLE: return a <= b;
    case BPF_OP_JSET: return (a & b) != 0;
    case BPF_OP_JSGT: return sa > sb;
    case BPF_OP_JSGE: return sa >= sb;
    case BPF_OP_JSLT: return sa < sb;
    case BPF_OP_JSLE: return sa <= sb;
    }
    fail("jump op %#x not known", op);
}

// Runs the program as loaded; R0 at its exit.
u64 checked_run(const std::vector<bpf_insn>& p, machine& m, bool with_claims)
{
    m.r[BPF_R1] = uintptr_t(&m.ctx);
    m.r[BPF_R10] = uintptr_t(m.stack + STACK);
    u32 pc = 0;
    for (u64 steps = 0;; steps++) {
        counts.insns_run++;
        if (steps >= RUN_BUDGET)
            fail("insn %u: still running after %llu instructions", pc, ull(steps));
        if (pc >= p.size())
            fail("insn %u: ran off the program (%zu instructions)", pc, p.size());
        if (with_claims)
            check_claims(m, pc);
        const bpf_insn& i = p[pc];
        const u8 cls = i.code & 7, dst = bpf_dst(i), src = bpf_src(i);
        const bool x = i.code & BPF_SRC_X;
        switch (cls) {
        case BPF_CLASS_ALU:
        case BPF_CLASS_ALU64: {
            const u8 op = i.code & 0xf0;
            const bool w32 = cls == BPF_CLASS_ALU;
            const u64 b = x ? m.r[src] : u64(s64(i.imm));
            m.r[dst] = alu(op, m.r[dst], w32 && !x ? u32(i.imm) : b, w32);
            break;
        }
        case BPF_CLASS_JMP:
        case BPF_CLASS_JMP32: {
            const u8 op = i.code & 0xf0;
            if (op == BPF_OP_EXIT)
                return m.r[BPF_R0];
            if (op == BPF_OP_CALL) {
                if (i.imm != BPF_HELPER_MAP_LOOKUP_ELEM || m.r[BPF_R1] != uintptr_t(w.map))
                    fail("insn %u: a call the generator never makes (%d)", pc, i.imm);
                const u8* key = checked_mem(m, pc, m.r[BPF_R2], 4, false);
                const u32 k = u32(load_n(key, 4));
                m.r[BPF_R0] = k < MAP_ENTRIES ? uintptr_t(w.values[k]) : 0;
                for (u32 r = 1; r <= 5; r++)
                    m.r[r] = 0x5c5c5c5c5c5c5c5cull;  // clobbered
                break;
            }
            if (op != BPF_OP_JA || cls != BPF_CLASS_JMP) {
                const u64 b = x ? m.r[src] : u64(s64(i.imm));
                if (!jump_taken(op, m.r[dst], b, cls == BPF_CLASS_JMP32))
                    break;
            }
            pc += i.off;
            break;
        }
        case BPF_CLASS_LD:  // 64-bit constants only
            if (src == BPF_LD_IMM64_MAP_FD)
                m.r[dst] = uintptr_t(w.map);
            else
                m.r[dst] = u64(u32(p[pc + 1].imm)) << 32 | u32(i.imm);
            pc++;
            break;
        case BPF_CLASS_LDX: {
            const u32 n = size_bytes[(i.code >> 3) & 3];
            m.r[dst] = load_n(checked_mem(m, pc, m.r[src] + s64(i.off), n, false), n);
            break;
        }
        case BPF_CLASS_ST:
        case BPF_CLASS_STX: {
            const u32 n = size_bytes[(i.code >> 3) & 3];
            const bool atomic = (i.code & 0xe0) == BPF_MODE_ATOMIC;
            if (atomic)
                (void)checked_mem(m, pc, m.r[dst] + s64(i.off), n, false);  // read as well
            u8* at = checked_mem(m, pc, m.r[dst] + s64(i.off), n, true);
            const u64 v = cls == BPF_CLASS_ST ? u64(s64(i.imm)) : m.r[src];
            if (atomic)
                store_n(at, n, load_n(at, n) + v);
            else
                store_n(at, n, v);
            break;
        }
        }
        pc++;
    }
}

// The real load: a descriptor, or the verifier's error. The statistics log of an accepted
// program must show the walk within its budget.
long load(const std::vector<bpf_insn>& p)
{
    ::bpf_attr a{};
    a.load.prog_type = TEST_PROG_TYPE;
    a.load.insn_cnt = u32(p.size());
    a.load.insns = uintptr_t(p.data());
    // BPF_VERIFIER_FUZZ_LOG=1 prints the verifier's whole log of each input (to read a
    // reproducer; a trace longer than the buffer makes the load fail).
    static const bool print_log = getenv("BPF_VERIFIER_FUZZ_LOG");
    static char log[1 << 16];
    a.load.log_level = print_log ? VLOG_TRACE | VLOG_STATS : VLOG_STATS;
    a.load.log_size = print_log ? sizeof log : 1024;
    a.load.log_buf = uintptr_t(log);
    log[0] = 0;
    const long fd = bpf_syscall(BPF_CMD_PROG_LOAD, &a, sizeof a);
    if (print_log)
        fprintf(stderr, "load: %ld\n%s\n", fd, log);
    if (fd >= 0 && !print_log) {
        const char* line = strstr(log, "processed ");
        unsigned long processed = 0;
        if (!line || sscanf(line, "processed %lu insns", &processed) != 1)
            fail("an accepted program's log has no statistics line: %s", log);
        if (processed > VERIFIER_INSN_LIMIT)
            fail("accepted after %lu instructions, past the budget", processed);
    }
    return fd;
}

// The test run of a loaded program: R0's low 32 bits.
u32 test_run(long fd, const test_prog_ctx& ctx)
{
    test_prog_ctx in = ctx;
    ::bpf_attr t{};
    t.test.prog_fd = u32(fd);
    t.test.ctx_size_in = sizeof in;
    t.test.ctx_in = uintptr_t(&in);
    const long r = bpf_syscall(BPF_CMD_PROG_TEST_RUN, &t, sizeof t);
    if (r)
        fail("the test run of an accepted program failed (%ld)", r);
    return t.test.retval;
}

void reset_values()
{
    for (u8* v : w.values)
        memset(v, 0, VALUE_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = boot();
    if (!ready)
        abort();
    reader in{data, size};
    test_prog_ctx ctx;
    for (u32& word : ctx.word)
        word = u32(in.word());
    for (u32& word : ctx.out)
        word = 0;
    std::vector<bpf_insn> prog;
    std::vector<bool> is_jump;
    generate(in, prog, is_jump);

    files_table* saved = current->files;
    current->files = w.files;
    const long fd = load(prog);
    counts.programs++;
    if (fd >= 0) {
        counts.accepted++;
        // The checked run first: a breach is reported with its reason before the kernel's own
        // interpreter meets it.
        const bool complete = gather_claims(prog);
        counts.claims_checked += complete;
        machine m;
        m.ctx = ctx;
        reset_values();
        const u64 r0 = checked_run(prog, m, complete);
        reset_values();
        const u32 retval = test_run(fd, ctx);
        sys_close(unsigned(fd));
        if (u32(r0) != retval)
            fail("the checked run returned %#llx, the kernel's run %#x", ull(r0), retval);
    }
    current->files = saved;
    ctx_test::settle_files();
    host::host_bpf_settle();
    vm_unmap_aliases();
    return 0;
}
