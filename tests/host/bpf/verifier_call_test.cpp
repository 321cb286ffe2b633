// The verifier's call checks over a hand-built environment: helper ids and prototypes,
// argument kinds, results in R0, map pairing, references, spin locks, size arguments, result
// refinement, subprogram calls and returns, and the stack use of call chains. Every case
// builds its own state, program and maps and checks that it frees what it allocated.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "../../../kernel/bpf/disasm.h"
#include "../../../kernel/bpf/verifier_internal.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

// Calls the verifier's checks for helper calls, subprogram calls and returns, held references and
// stack depth directly, without walking a program. SetUp builds an environment with one program
// and one frame; a case then fills argument registers by hand, offers a prototype through
// set_proto and compares the error, the exact log text and the resulting state. A successful call
// makes R1 to R5 unreadable, so arguments have to be set again before the next one. env->cur_idx
// names the instruction being checked and selects the record in aux that the call updates.
// TearDown releases everything and then compares the allocation count.
constexpr u32 PROG_INSNS = 32;

struct VerifierCall;
// The prototype callback receives just an id and a program, so this pointer is its way back to the
// fixture. There is one for the whole process, which means cases cannot run concurrently.
VerifierCall* current_case;  // set by each case for get_func_proto, cleared after it

struct VerifierCall : ::testing::Test {
    long live_before = 0;
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<char> log_buf = std::vector<char>(8192, 0);
    // One record per instruction, indexed by env->cur_idx. Cases that move cur_idx do so to get a
    // record that no earlier call has touched.
    std::vector<insn_aux> aux = std::vector<insn_aux>(PROG_INSNS);
    bpf_verifier_ops ops{};
    bpf_func_proto protos[BPF_HELPER_COUNT] = {};
    // Separates a helper that was never offered from one whose prototype happens to be all zeros.
    bool has_proto[BPF_HELPER_COUNT] = {};
    bpf_prog* prog = nullptr;
    bpf_map maps[3] = {};
    // Just its address is used, as a non-null BTF pointer for the lock checks. There is no BTF
    // data behind it.
    int btf_stand_in = 0;

    static const bpf_func_proto* get_proto(s32 id, const bpf_prog*)
    {
        // The bounds are tested before the index is used, so a negative or too large id never
        // reaches the array.
        if (id < 0 || id >= s32(BPF_HELPER_COUNT) || !current_case->has_proto[id])
            return nullptr;
        return &current_case->protos[id];
    }

    void SetUp() override
    {
        // Sampled before the first allocation; otherwise what SetUp allocates would distort the
        // leak check.
        live_before = host::alloc_live;
        current_case = this;
        prog = static_cast<bpf_prog*>(kzalloc(bpf_prog_size(PROG_INSNS), GFP_KERNEL));
        prog->aux = static_cast<bpf_prog_auxiliary*>(kzalloc(sizeof(bpf_prog_auxiliary), GFP_KERNEL));
        prog->len = PROG_INSNS;
        prog->type = BPF_PROGTYPE_SOCKET_FILTER;
        // Filling the program with exits gives each index a complete instruction; the stack-depth
        // cases later overwrite some with calls.
        for (u32 i = 0; i < PROG_INSNS; i++)
            prog->insns[i] = bpf_asm::exit();
        ops.get_func_proto = get_proto;
        env->prog = prog;
        env->ops = &ops;
        env->aux = aux.data();
        env->privileged = true;
        env->subprog_count = 1;
        // The entry after the last subprogram marks where it ends, so its start is the program
        // length. Cases with more subprograms have to move this marker along.
        env->subprogs[1].start = PROG_INSNS;
        // Explains the 3 in later expectations: aux[3], alloc_insn=3, and subprogram offsets
        // counted from instruction 3.
        env->cur_idx = 3;
        // Messages without the traces (the precision walk would add its own lines).
        ASSERT_EQ(verifier_log_setup(&env->log, VLOG_STATS, log_buf.data(), u32(log_buf.size())), 0);
        auto* st = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        st->frame[0] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
        // The outermost frame was entered by no call, hence -1 as its call instruction; frame and
        // subprogram are both 0.
        init_frame(env.get(), st->frame[0], -1, 0, 0);
        st->branches_to_explore = 1;
        env->cur_state = st;
        for (u32 i = 0; i < 3; i++) {
            maps[i].map_type = BPF_MAPTYPE_HASH;
            maps[i].key_size = 4;
            maps[i].value_size = 16;
            // A negative offset means that the value has no usable lock, so cases that need one
            // must set an offset themselves.
            maps[i].spin_lock_off = -2;
            maps[i].name[0] = char('a' + i);
        }
    }
    void TearDown() override
    {
        // Branches queued by a case are owned by the list. The next pointer is read before the
        // entry is freed.
        while (pending_branch* p = env->pending) {
            env->pending = p->next;
            drop_state(&p->st, false);
            kfree(p);
        }
        // The current state was allocated on its own, so it is freed along with its contents.
        // Queued states are part of their entries and are dropped without that.
        drop_state(env->cur_state, true);
        kfree(prog->aux);
        kfree(prog);
        current_case = nullptr;
        // Any allocation failure set up by a case is switched off so that it cannot reach the next
        // one.
        host::alloc_fail_after = -1;
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }

    std::string log() const { return std::string(log_buf.data()); }
    void clear_log()
    {
        // The size does not change, so the vector keeps its storage and the pointer given to the
        // log stays valid. Resetting used makes the next message start at the beginning.
        log_buf.assign(log_buf.size(), 0);
        env->log.used = 0;
    }
    verifier_frame* frame(u32 i = 0) { return env->cur_state->frame[i]; }
    // Goes through the active frame, so after a subprogram call it means the callee's registers.
    // frame(0) still reaches the outermost caller.
    verifier_reg* reg(u32 regno) { return &active_frame(env.get())->regs[regno]; }

    void set_proto(s32 id, bpf_result_kind result, std::initializer_list<bpf_arg_kind> args, bool pkt = false)
    {
        // The entry function is a placeholder that the checks do not run. Arguments that are not
        // listed keep the zero value.
        bpf_func_proto p{bpf_ktime_get_ns, pkt, result, {}};
        u32 i = 0;
        for (bpf_arg_kind a : args)
            p.arg_kinds[i++] = a;
        protos[id] = p;
        has_proto[id] = true;
    }
    int call(s32 id)
    {
        const bpf_insn insn = bpf_asm::call(id);
        return verify_helper_call(env.get(), &insn);
    }
    int subcall(s32 imm, s32* next)
    {
        // The 1 marks the call as going to a subprogram, with imm counted from the following
        // instruction: from instruction 3, an imm of 6 leads to 10.
        const bpf_insn insn = bpf_asm::call(imm, 1);
        return check_subprog_call(env.get(), &insn, next);
    }

    void set_scalar(u32 regno, u64 k)
    {
        reg(regno)->type = REG_SCALAR;
        set_reg_const(reg(regno), k);
    }
    void set_map_ptr(u32 regno, bpf_map* map)
    {
        reg(regno)->type = REG_MAP_PTR;
        set_reg_zero(reg(regno));
        reg(regno)->map_ptr = map;
    }
    // A stack pointer at fp+off whose `init` bytes above it are written data.
    void set_stack_ptr(u32 regno, s32 off, u32 init)
    {
        verifier_frame* f = active_frame(env.get());
        // The depth is rounded up to whole 8-byte slots: an offset of -2 needs 8 bytes and one of
        // -16 needs 16.
        ASSERT_EQ(resize_stack(f, u32(-off + 7) & ~7u, true), 0);
        for (u32 i = 0; i < init; i++) {
            s32 k = off + s32(i);
            // Slots count downwards from the frame pointer, and so do the bytes inside them. For
            // off = -8 and init = 4 the bytes fp-8 to fp-5 become entries 7 to 4 of slot 0.
            f->slots[(-k - 1) / 8].byte_kinds[(-k - 1) % 8] = SLOT_MISC;
        }
        reg(regno)->type = REG_STACK;
        set_reg_zero(reg(regno));
        reg(regno)->off = off;
        // The pointer remembers its frame, so it still means this stack after being passed to a
        // subprogram.
        reg(regno)->frame_index = f->frame_index;
    }
    void set_typed(u32 regno, reg_type t, u32 id = 0, u32 ref = 0)
    {
        reg(regno)->type = t;
        set_reg_zero(reg(regno));
        // id links copies for a NULL or lock test, while ref names the held reference. Both may be
        // zero for pointers that need neither.
        reg(regno)->id = id;
        reg(regno)->ref_obj_id = ref;
    }
    // Calls a socket lookup (helper 84) at instruction `at`: R0 holds the new reference.
    u32 lookup_socket(s32 at)
    {
        set_proto(BPF_HELPER_SK_LOOKUP_TCP, RET_SOCKET_OR_NULL, {ARG_CTX});
        set_typed(BPF_R1, REG_CTX);
        // The instruction index is stored with the reference and later appears as alloc_insn in
        // the leak message.
        env->cur_idx = at;
        EXPECT_EQ(call(BPF_HELPER_SK_LOOKUP_TCP), 0) << log();
        return reg(BPF_R0)->ref_obj_id;
    }
};

TEST_F(VerifierCall, HelperIdsOutsideTheTableOrWithoutPrototypeAreRefused)
{
    // Id 111 lies past the table and -1 before it, so neither has a name to print. Helper 5 is in
    // the table but has no prototype yet.
    struct {
        s32 id;
        const char* message;
    } cases[] = {
        {111, "invalid func unknown#111\n"},
        {-1, "invalid func unknown#-1\n"},
        {BPF_HELPER_KTIME_GET_NS, "unknown func bpf_ktime_get_ns#5\n"},
    };
    for (auto& c : cases) {
        clear_log();
        EXPECT_EQ(call(c.id), -EINVAL);
        EXPECT_EQ(log(), c.message);
    }
    // This time the prototype exists but the program type offers no way to ask for it; the result
    // must equal that of a missing prototype.
    ops.get_func_proto = nullptr;
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {});
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EINVAL) << "a type without the operation has no helpers";
    EXPECT_EQ(log(), "unknown func bpf_ktime_get_ns#5\n");
}

TEST_F(VerifierCall, MisshapenPrototypesAreRefused)
{
    // The rows break the shape rules one by one: a size with no memory before it, memory as the
    // last argument, memory followed by something else, a size after a plain value, two
    // uninitialised buffers, two sockets, and a socket lookup that also takes a socket. Registers
    // are not prepared, because the shape is refused before any argument is looked at.
    struct {
        s32 id;
        std::initializer_list<bpf_arg_kind> args;
    } cases[] = {
        {BPF_HELPER_KTIME_GET_NS, {ARG_SIZE, ARG_ANY}},
        {BPF_HELPER_KTIME_GET_NS, {ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY, ARG_MEM}},
        {BPF_HELPER_KTIME_GET_NS, {ARG_MEM, ARG_ANY}},
        {BPF_HELPER_KTIME_GET_NS, {ARG_ANY, ARG_SIZE_OR_ZERO}},
        {BPF_HELPER_KTIME_GET_NS, {ARG_UNINIT_MEM, ARG_SIZE, ARG_UNINIT_MEM, ARG_SIZE}},
        {BPF_HELPER_KTIME_GET_NS, {ARG_SOCK_COMMON, ARG_SOCK_COMMON}},
        {BPF_HELPER_SK_LOOKUP_UDP, {ARG_CTX, ARG_SOCK_COMMON}},
    };
    for (auto& c : cases) {
        set_proto(c.id, RET_INT, c.args);
        clear_log();
        EXPECT_EQ(call(c.id), -EINVAL);
        EXPECT_EQ(log(), std::string("kernel subsystem misconfigured func ") + bpf_helper_name(c.id) + "#" +
                             std::to_string(c.id) + "\n");
    }
    // Well-formed pairs pass the shape check.
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_MEM, ARG_SIZE, ARG_UNINIT_MEM, ARG_SIZE_OR_ZERO});
    set_stack_ptr(BPF_R1, -8, 8);
    set_scalar(BPF_R2, 8);
    // No byte of this buffer is written beforehand, which is accepted because the helper fills it.
    // The first buffer is read and therefore had to be initialised.
    set_stack_ptr(BPF_R3, -16, 0);
    set_scalar(BPF_R4, 8);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), 0) << log();
}

TEST_F(VerifierCall, ArgumentOfTheWrongTypeNamesTheExpectedOne)
{
    struct {
        bpf_arg_kind kind;
        reg_type given;
        const char* message;
    } cases[] = {
        {ARG_MAP_PTR, REG_SCALAR, "R1 type=inv expected=map_ptr\n"},
        {ARG_CTX, REG_STACK, "R1 type=fp expected=ctx\n"},
        {ARG_MEM, REG_CTX, "R1 type=ctx expected=fp\n"},
        {ARG_SOCKET, REG_SOCK_COMMON, "R1 type=sock_common expected=sock\n"},
        {ARG_SOCK_COMMON, REG_SOCK_OR_NULL, "R1 type=sock_or_null expected=sock_common\n"},
    };
    for (auto& c : cases) {
        // A memory argument without a size would fail the shape check first and hide the type
        // error, so that kind gets a companion.
        set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {c.kind, c.kind == ARG_MEM ? ARG_SIZE : ARG_NONE});
        set_typed(BPF_R1, c.given);
        set_scalar(BPF_R2, 4);
        clear_log();
        EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EACCES) << c.message;
        EXPECT_EQ(log(), c.message);
    }
    // A kind the verifier does not know is an error in the kernel's table and not in the program,
    // hence -EFAULT and not -EACCES.
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {bpf_arg_kind(18)});
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EFAULT);
    EXPECT_EQ(log(), "unsupported arg_type 18\n");

    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_ANY});
    // Even an argument that accepts anything must have been written first.
    mark_reg_not_init(env.get(), frame()->regs, BPF_R1);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EACCES) << "an argument must be readable";
}

TEST_F(VerifierCall, MapLookupGivesMaybeNullValueAndClobbersCallerSavedRegisters)
{
    set_proto(BPF_HELPER_MAP_LOOKUP_ELEM, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR, ARG_MAP_KEY});
    set_map_ptr(BPF_R1, &maps[0]);
    set_stack_ptr(BPF_R2, -8, 4);
    set_scalar(BPF_R6, 77);
    // Makes the new id predictable: the lookup result takes the next number, 5.
    env->last_id = 4;
    ASSERT_EQ(call(BPF_HELPER_MAP_LOOKUP_ELEM), 0) << log();
    EXPECT_EQ(reg(BPF_R0)->type, REG_MAP_VALUE_OR_NULL);
    EXPECT_EQ(reg(BPF_R0)->map_ptr, &maps[0]);
    EXPECT_EQ(reg(BPF_R0)->id, 5u);
    EXPECT_TRUE(tnum_known_as(reg(BPF_R0)->var_off, 0));
    // The helper may overwrite these registers, so the program must not read them afterwards.
    // Losing their contents also counts as a write for liveness.
    for (u32 i = BPF_R1; i <= BPF_R5; i++) {
        EXPECT_EQ(reg(i)->type, REG_NOT_INIT) << i;
        EXPECT_TRUE(reg(i)->liveness & LIVE_WRITTEN) << i;
    }
    EXPECT_TRUE(tnum_known_as(reg(BPF_R6)->var_off, 77)) << "callee-saved registers stay";
    EXPECT_EQ(aux[3].call_map, reinterpret_cast<unsigned long>(&maps[0]));

    // A key shorter than the map's key is refused; so is a key with no map before it.
    set_map_ptr(BPF_R1, &maps[0]);
    // The map's key has 4 bytes but only 2 lie between this address and the frame pointer.
    set_stack_ptr(BPF_R2, -2, 2);
    EXPECT_EQ(call(BPF_HELPER_MAP_LOOKUP_ELEM), -EACCES);
    // The length of a key comes from the map argument seen before it. With a plain value in R1
    // there is no map to take it from, even though the stack bytes are fine.
    set_proto(BPF_HELPER_MAP_LOOKUP_ELEM, RET_MAP_VALUE_OR_NULL, {ARG_ANY, ARG_MAP_KEY});
    set_scalar(BPF_R1, 0);
    set_stack_ptr(BPF_R2, -8, 8);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_MAP_LOOKUP_ELEM), -EACCES);
    EXPECT_EQ(log(), "invalid map_ptr to access map->key\n");
    // The value size depends on the map in the same way, with a message of its own.
    set_proto(BPF_HELPER_MAP_UPDATE_ELEM, RET_INT, {ARG_ANY, ARG_ANY, ARG_MAP_VALUE});
    set_scalar(BPF_R1, 0);
    set_scalar(BPF_R2, 0);
    set_stack_ptr(BPF_R3, -16, 16);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_MAP_UPDATE_ELEM), -EACCES);
    EXPECT_EQ(log(), "invalid map_ptr to access map->value\n");
}

TEST_F(VerifierCall, NullStandsInOnlyForTheMaybeNullKinds)
{
    // R2 is the constant 0 throughout, and the rows differ only in whether its kind admits NULL. A
    // zero size does not excuse a NULL pointer when the kind is plain ARG_MEM.
    struct {
        std::initializer_list<bpf_arg_kind> args;
        int err;
        const char* message;
    } cases[] = {
        {{ARG_MAP_PTR, ARG_MAP_VALUE_OR_NULL}, 0, ""},
        {{ARG_MAP_PTR, ARG_MAP_VALUE}, -EACCES, "R2 type=inv expected=fp\n"},
        {{ARG_MAP_PTR, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO}, 0, ""},
        {{ARG_MAP_PTR, ARG_MEM, ARG_SIZE_OR_ZERO}, -EACCES, "R2 type=inv expected=fp\n"},
    };
    for (auto& c : cases) {
        set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, c.args);
        set_map_ptr(BPF_R1, &maps[0]);
        set_scalar(BPF_R2, 0);
        set_scalar(BPF_R3, 0);
        clear_log();
        EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), c.err) << c.message;
        EXPECT_EQ(log(), c.message);
    }
}

TEST_F(VerifierCall, ResultKindsWithoutMapOrUnknownAreMisconfigurations)
{
    // The last column is R0 after the call. It is unreadable even when the result kind is refused,
    // so the old value must be gone before the result is worked out.
    struct {
        bpf_result_kind kind;
        int err;
        const char* message;
        reg_type r0;
    } cases[] = {
        {RET_MAP_VALUE, -EINVAL, "kernel subsystem misconfigured verifier\n", REG_NOT_INIT},
        {bpf_result_kind(9), -EINVAL, "unknown return type 9 of func bpf_ktime_get_ns#5\n", REG_NOT_INIT},
        {RET_INT, 0, "", REG_SCALAR},
        {RET_NONE, 0, "", REG_NOT_INIT},
        {RET_TCP_SOCK_OR_NULL, 0, "", REG_TCP_SOCK_OR_NULL},
        {RET_SOCK_COMMON_OR_NULL, 0, "", REG_SOCK_COMMON_OR_NULL},
    };
    for (auto& c : cases) {
        set_proto(BPF_HELPER_KTIME_GET_NS, c.kind, {});
        // R0 starts out readable so that the test can see it being invalidated or replaced.
        set_scalar(BPF_R0, 1);
        clear_log();
        EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), c.err) << c.kind;
        EXPECT_EQ(log(), c.message);
        EXPECT_EQ(reg(BPF_R0)->type, c.r0) << c.kind;
        if (reg_type_may_be_null(c.r0))
            EXPECT_NE(reg(BPF_R0)->id, 0u) << "a maybe-NULL result gets an id for its NULL test";
    }
}

TEST_F(VerifierCall, MapsAndHelpersMustBeMadeForEachOther)
{
    // The pairing is checked from both sides. A program array accepts just the tail call among
    // these helpers, and the tail call refuses a hash map. The same pair that passes with one
    // subprogram fails with two.
    struct {
        u32 map_type;
        s32 helper;
        u32 subprogs;
        int err;
        const char* message;
    } cases[] = {
        {BPF_MAPTYPE_PROG_ARRAY, BPF_HELPER_MAP_LOOKUP_ELEM, 1, -EINVAL,
         "cannot pass map_type 3 into func bpf_map_lookup_elem#1\n"},
        {BPF_MAPTYPE_HASH, BPF_HELPER_TAIL_CALL, 1, -EINVAL, "cannot pass map_type 1 into func bpf_tail_call#12\n"},
        {BPF_MAPTYPE_PROG_ARRAY, BPF_HELPER_TAIL_CALL, 2, -EINVAL,
         "tail_calls are not allowed in programs with bpf-to-bpf calls\n"},
        {BPF_MAPTYPE_PROG_ARRAY, BPF_HELPER_TAIL_CALL, 1, 0, ""},
        {BPF_MAPTYPE_ARRAY, BPF_HELPER_MAP_PUSH_ELEM, 1, -EINVAL,
         "cannot pass map_type 2 into func bpf_map_push_elem#87\n"},
        {BPF_MAPTYPE_QUEUE, BPF_HELPER_MAP_PUSH_ELEM, 1, 0, ""},
        {BPF_MAPTYPE_QUEUE, BPF_HELPER_MAP_LOOKUP_ELEM, 1, -EINVAL,
         "cannot pass map_type 22 into func bpf_map_lookup_elem#1\n"},
        {BPF_MAPTYPE_SOCKMAP, BPF_HELPER_MAP_DELETE_ELEM, 1, 0, ""},
        {BPF_MAPTYPE_SOCKMAP, BPF_HELPER_SK_REDIRECT_HASH, 1, -EINVAL,
         "cannot pass map_type 15 into func bpf_sk_redirect_hash#72\n"},
        {BPF_MAPTYPE_CPUMAP, BPF_HELPER_REDIRECT_MAP, 1, 0, ""},
        {BPF_MAPTYPE_DEVMAP_HASH, BPF_HELPER_MAP_LOOKUP_ELEM, 1, 0, ""},
        {BPF_MAPTYPE_LRU_HASH, BPF_HELPER_GET_STACKID, 1, -EINVAL,
         "cannot pass map_type 9 into func bpf_get_stackid#27\n"},
        {BPF_MAPTYPE_ARRAY_OF_MAPS, BPF_HELPER_MAP_UPDATE_ELEM, 1, -EINVAL,
         "cannot pass map_type 12 into func bpf_map_update_elem#2\n"},
        {BPF_MAPTYPE_HASH, BPF_HELPER_MAP_LOOKUP_ELEM, 1, 0, ""},
        {BPF_MAPTYPE_CPUMAP, BPF_HELPER_MAP_LOOKUP_ELEM, 1, -EINVAL,
         "cannot pass map_type 16 into func bpf_map_lookup_elem#1\n"},
    };
    for (auto& c : cases) {
        maps[0].map_type = c.map_type;
        env->subprog_count = c.subprogs;
        // The map is the sole argument, so the rows depend on the pairing and not on keys, values
        // or flags.
        set_proto(c.helper, RET_INT, {ARG_MAP_PTR});
        set_map_ptr(BPF_R1, &maps[0]);
        clear_log();
        EXPECT_EQ(call(c.helper), c.err) << c.map_type << " " << c.helper;
        EXPECT_EQ(log(), c.message);
    }
}

TEST_F(VerifierCall, MapHelpersRecordTheirMapAndRefuseWritesToReadOnlyMaps)
{
    set_proto(BPF_HELPER_MAP_DELETE_ELEM, RET_INT, {ARG_MAP_PTR});
    set_proto(BPF_HELPER_MAP_LOOKUP_ELEM, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR});
    // The flag forbids writes by the program. Deleting an element counts as one, looking one up
    // does not.
    maps[0].map_flags = BPF_MAPF_RDONLY_PROG;
    set_map_ptr(BPF_R1, &maps[0]);
    EXPECT_EQ(call(BPF_HELPER_MAP_DELETE_ELEM), -EACCES);
    EXPECT_EQ(log(), "write into map forbidden\n");
    set_map_ptr(BPF_R1, &maps[0]);
    EXPECT_EQ(call(BPF_HELPER_MAP_LOOKUP_ELEM), 0) << "reads of a read-only map are fine";

    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_ANY});
    set_scalar(BPF_R1, 0);
    env->cur_idx = 5;
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), 0);
    // The same delete helper now has no map argument. It has to record a map for its call, so the
    // missing one is reported as a misconfigured kernel.
    set_proto(BPF_HELPER_MAP_DELETE_ELEM, RET_INT, {ARG_ANY});
    set_scalar(BPF_R1, 0);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_MAP_DELETE_ELEM), -EINVAL) << "a map helper without a map";
    EXPECT_EQ(log(), "kernel subsystem misconfigured verifier\n");

    // One call reached with the same map twice keeps it; a second map poisons it; a map made
    // by an unprivileged creator sets the hardening bit for good.
    env->cur_idx = 7;
    // Makes the second map the one that demands hardened access.
    maps[1].unpriv_array = 1;
    // The rows are successive visits to instruction 7. Two visits with the first map keep its
    // address; the second map makes the record mixed and adds the hardening bit. Going back to the
    // first map undoes neither, because one instruction has to serve all paths that reach it.
    struct {
        bpf_map* map;
        unsigned long call_map;
    } steps[] = {
        {&maps[0], reinterpret_cast<unsigned long>(&maps[0])},
        {&maps[0], reinterpret_cast<unsigned long>(&maps[0])},
        {&maps[1], CALL_MAP_MIXED | CALL_MAP_HARDENED},
        {&maps[0], CALL_MAP_MIXED | CALL_MAP_HARDENED},
    };
    for (auto& s : steps) {
        set_map_ptr(BPF_R1, s.map);
        ASSERT_EQ(call(BPF_HELPER_MAP_LOOKUP_ELEM), 0) << log();
        EXPECT_EQ(aux[7].call_map, s.call_map);
    }
    // A fresh instruction that sees just the hardened map keeps its address and the bit together
    // in one word.
    env->cur_idx = 8;
    set_map_ptr(BPF_R1, &maps[1]);
    ASSERT_EQ(call(BPF_HELPER_MAP_LOOKUP_ELEM), 0);
    EXPECT_EQ(aux[8].call_map, reinterpret_cast<unsigned long>(&maps[1]) | CALL_MAP_HARDENED);
}

TEST_F(VerifierCall, SocketReferencesAreAcquiredTrackedAndReleased)
{
    // The new reference is recorded in the frame, and R0 names it in both id and ref_obj_id. The
    // result may still be NULL at this point.
    u32 id = lookup_socket(3);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(reg(BPF_R0)->type, REG_SOCK_OR_NULL);
    EXPECT_EQ(reg(BPF_R0)->id, id);
    ASSERT_EQ(frame()->held_ref_count, 1u);
    EXPECT_EQ(frame()->held_refs[0].at_insn, 3u);

    clear_log();
    EXPECT_EQ(check_reference_leak(env.get()), -EINVAL);
    EXPECT_EQ(log(), "Unreleased reference id=" + std::to_string(id) + " alloc_insn=3\n");

    // The non-NULL socket, copied into R6 and spilled, cast to a full socket: the cast result
    // carries the same reference.
    set_typed(BPF_R1, REG_SOCK_COMMON, id, id);
    set_proto(BPF_HELPER_SK_FULLSOCK, RET_SOCKET_OR_NULL, {ARG_SOCK_COMMON});
    ASSERT_EQ(call(BPF_HELPER_SK_FULLSOCK), 0) << log();
    EXPECT_EQ(reg(BPF_R0)->ref_obj_id, id);
    EXPECT_EQ(frame()->held_ref_count, 1u) << "a cast acquires nothing";

    set_typed(BPF_R6, REG_SOCK, id, id);
    // Called for its side effect of making room for 8 stack bytes, so that slot 0 exists for the
    // spilled copy.
    set_stack_ptr(BPF_R2, -8, 0);
    frame()->slots[0].spilled_reg = *reg(BPF_R6);
    for (u8& k : frame()->slots[0].byte_kinds)
        k = SLOT_SPILL;
    set_typed(BPF_R7, REG_SOCK, id + 1, id + 1);  // another reference is left alone
    set_typed(BPF_R1, REG_SOCK, id, id);
    set_proto(BPF_HELPER_SK_RELEASE, RET_INT, {ARG_SOCK_COMMON});
    clear_log();
    // Releasing through R1 must also invalidate the copies in R6 and on the stack, or the program
    // could go on using a socket it no longer owns. Copies are found by reference number, which is
    // why R7 survives.
    ASSERT_EQ(call(BPF_HELPER_SK_RELEASE), 0) << log();
    EXPECT_EQ(frame()->held_ref_count, 0u);
    EXPECT_EQ(check_reference_leak(env.get()), 0);
    EXPECT_EQ(reg(BPF_R6)->type, REG_SCALAR);
    EXPECT_EQ(frame()->slots[0].spilled_reg.type, REG_SCALAR);
    EXPECT_EQ(reg(BPF_R7)->type, REG_SOCK);

    // The socket register is recreated by hand, so its type is acceptable and the refusal has to
    // come from the missing entry in the held references.
    set_typed(BPF_R1, REG_SOCK, id, id);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_SK_RELEASE), -EINVAL);
    EXPECT_EQ(log(), "func bpf_sk_release#86 reference has not been acquired before\n");
}

TEST_F(VerifierCall, TailCallWithHeldReferenceIsRefused)
{
    // A tail call that succeeds does not come back, so nothing after it could release the socket.
    // The leak line comes first and names instruction 2, followed by the reason for the check.
    u32 id = lookup_socket(2);
    maps[0].map_type = BPF_MAPTYPE_PROG_ARRAY;
    set_proto(BPF_HELPER_TAIL_CALL, RET_NONE, {ARG_CTX, ARG_MAP_PTR, ARG_ANY});
    set_typed(BPF_R1, REG_CTX);
    set_map_ptr(BPF_R2, &maps[0]);
    set_scalar(BPF_R3, 0);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_TAIL_CALL), -EINVAL);
    EXPECT_EQ(log(), "Unreleased reference id=" + std::to_string(id) +
                         " alloc_insn=2\ntail_call would lead to reference leak\n");
}

TEST_F(VerifierCall, SpinLockRules)
{
    set_proto(BPF_HELPER_SPIN_LOCK, RET_NONE, {ARG_SPIN_LOCK});
    set_proto(BPF_HELPER_SPIN_UNLOCK, RET_NONE, {ARG_SPIN_LOCK});
    bpf_map* m = &maps[0];
    m->btf = reinterpret_cast<btf*>(&btf_stand_in);
    m->spin_lock_off = 8;
    // The id identifies one lookup result and off selects the field within the value; the lock
    // lies at offset 8.
    auto lock_reg = [&](u32 id, s32 off) {
        set_typed(BPF_R1, REG_MAP_VALUE, id);
        reg(BPF_R1)->map_ptr = m;
        reg(BPF_R1)->off = off;
    };

    lock_reg(7, 8);
    ASSERT_EQ(call(BPF_HELPER_SPIN_LOCK), 0) << log();
    // The state remembers which lookup's lock is held, so an unlock must come with the same id.
    EXPECT_EQ(env->cur_state->held_lock_id, 7u);
    // Same map and same offset but another id: this may be another element, whose lock is not the
    // one held.
    lock_reg(9, 8);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_SPIN_UNLOCK), -EACCES);
    EXPECT_EQ(log(), "bpf_spin_unlock of different lock\n");
    lock_reg(7, 8);
    ASSERT_EQ(call(BPF_HELPER_SPIN_UNLOCK), 0);
    EXPECT_EQ(env->cur_state->held_lock_id, 0u);
    lock_reg(7, 8);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_SPIN_UNLOCK), -EACCES);
    EXPECT_EQ(log(), "bpf_spin_unlock without taking a lock\n");

    // A lock_off below zero gives the reason why the map has no usable lock, and each reason has
    // its message. In the first row the lock is at 8 but the register points to 4.
    struct {
        s32 lock_off;
        s32 reg_off;
        bool btf;
        reg_type type;
        const char* message;
    } cases[] = {
        {8, 4, true, REG_MAP_VALUE, "off 4 doesn't point to 'struct bpf_spin_lock'\n"},
        {8, 8, false, REG_MAP_VALUE, "map 'a' has to have BTF in order to use bpf_spin_lock\n"},
        {-7, 8, true, REG_MAP_VALUE, "map 'a' has more than one 'struct bpf_spin_lock'\n"},
        {-2, 8, true, REG_MAP_VALUE, "map 'a' doesn't have 'struct bpf_spin_lock'\n"},
        {-22, 8, true, REG_MAP_VALUE, "map 'a' is not a struct type or bpf_spin_lock is mangled\n"},
        {8, 8, true, REG_STACK, "R1 is not a pointer to map_value\n"},
    };
    for (auto& c : cases) {
        m->spin_lock_off = c.lock_off;
        m->btf = c.btf ? reinterpret_cast<btf*>(&btf_stand_in) : nullptr;
        lock_reg(7, c.reg_off);
        // Overwrites the type that lock_reg has just set, so that the last row passes a stack
        // pointer with everything else valid.
        reg(BPF_R1)->type = c.type;
        clear_log();
        EXPECT_EQ(call(BPF_HELPER_SPIN_LOCK), -EACCES) << c.message;
        EXPECT_EQ(log(), c.message);
        EXPECT_EQ(env->cur_state->held_lock_id, 0u);
    }
    m->spin_lock_off = 8;
    m->btf = reinterpret_cast<btf*>(&btf_stand_in);
    lock_reg(7, 0);
    // Bit 3 is unknown, so the address may be at 0 or at 8. One of them would be the lock, but the
    // verifier needs a single known offset.
    reg(BPF_R1)->var_off = tnum{0, 8};
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_SPIN_LOCK), -EACCES);
    EXPECT_EQ(log(), "R1 doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n");

    // The lock kind belongs to the two lock helpers only.
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_NONE, {ARG_SPIN_LOCK});
    lock_reg(7, 8);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EFAULT);
    EXPECT_EQ(log(), "verifier internal error\n");
}

TEST_F(VerifierCall, SizeArgumentBounds)
{
    // Two helpers that differ only in whether a size of zero is allowed.
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_MEM, ARG_SIZE});
    set_proto(BPF_HELPER_GET_PRANDOM_U32, RET_INT, {ARG_MEM, ARG_SIZE_OR_ZERO});
    // A minimum of 0 is checked as an access of its own, which the plain size kind refuses and the
    // other accepts. The limit lies at 2^29: that size counts as unbounded, while 2^29 - 1 passes
    // and then fails as an access of 536870911 bytes. From fp-16, 16 bytes just fit and 17 run
    // past the frame pointer.
    struct {
        s32 helper;
        s64 smin, smax;
        u64 umin, umax;
        int err;
        const char* message;
    } cases[] = {
        {BPF_HELPER_KTIME_GET_NS, -1, 4, 0, SCALAR_UMAX, -EACCES,
         "R2 min value is negative, either use unsigned or 'var &= const'\n"},
        {BPF_HELPER_KTIME_GET_NS, 1, s64(1) << 29, 1, u64(1) << 29, -EACCES,
         "R2 unbounded memory access, use 'var &= const' or 'if (var < const)'\n"},
        {BPF_HELPER_KTIME_GET_NS, 1, (s64(1) << 29) - 1, 1, (u64(1) << 29) - 1, -EACCES,
         "invalid stack type R1 off=-16 access_size=536870911\n"},
        {BPF_HELPER_KTIME_GET_NS, 0, 16, 0, 16, -EACCES, "invalid stack type R1 off=-16 access_size=0\n"},
        {BPF_HELPER_GET_PRANDOM_U32, 0, 16, 0, 16, 0, ""},
        {BPF_HELPER_KTIME_GET_NS, 1, 16, 1, 16, 0, ""},
        {BPF_HELPER_KTIME_GET_NS, 1, 17, 1, 17, -EACCES, "invalid stack type R1 off=-16 access_size=17\n"},
    };
    for (auto& c : cases) {
        // All 16 bytes are written beforehand, so a failure can only come from the size.
        set_stack_ptr(BPF_R1, -16, 16);
        set_scalar(BPF_R2, 0);
        verifier_reg* r2 = reg(BPF_R2);
        // The bounds are overwritten by hand after set_scalar has made R2 a readable scalar, and
        // the known bits are widened to match.
        r2->var_off = tnum_range(c.umin, c.umax);
        r2->smin_value = c.smin;
        r2->smax_value = c.smax;
        r2->umin_value = c.umin;
        r2->umax_value = c.umax;
        r2->precise = false;
        clear_log();
        EXPECT_EQ(call(c.helper), c.err) << c.message;
        EXPECT_EQ(log(), c.message);
    }
}

TEST_F(VerifierCall, MemoryTheHelperWritesCountsAsWrittenOnlyForAConstantSize)
{
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_UNINIT_MEM, ARG_SIZE});
    set_stack_ptr(BPF_R1, -16, 0);
    // With the size known to be exactly 16, the helper fills both slots completely, so they may be
    // read after the call.
    set_scalar(BPF_R2, 16);
    ASSERT_EQ(call(BPF_HELPER_KTIME_GET_NS), 0) << log();
    for (u32 s = 0; s < 2; s++)
        for (u8 k : frame()->slots[s].byte_kinds)
            EXPECT_NE(k, SLOT_INVALID) << "slot " << s;

    // A size known only by its bounds: the helper's memory must already be written.
    frame()->slots[0] = {};
    frame()->slots[1] = {};
    set_stack_ptr(BPF_R1, -16, 0);
    set_scalar(BPF_R2, 0);
    // A size between 1 and 16 does not tell which bytes the helper will fill. Calling them all
    // written could expose old stack contents, so the buffer has to be initialised before the
    // call.
    reg(BPF_R2)->var_off = tnum_range(1, 16);
    reg(BPF_R2)->smin_value = 1;
    reg(BPF_R2)->umin_value = 1;
    reg(BPF_R2)->smax_value = 16;
    reg(BPF_R2)->umax_value = 16;
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EACCES);
}

TEST_F(VerifierCall, BufferFillingHelpersSplitTheirResult)
{
    set_proto(BPF_HELPER_PROBE_READ_STR, RET_INT, {ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY});
    set_stack_ptr(BPF_R1, -16, 0);
    // The buffer size becomes the upper bound of a successful result.
    set_scalar(BPF_R2, 12);
    set_scalar(BPF_R3, 0);
    env->cur_idx = 4;
    ASSERT_EQ(call(BPF_HELPER_PROBE_READ_STR), 0) << log();
    const verifier_reg* r0 = reg(BPF_R0);
    EXPECT_EQ(r0->type, REG_SCALAR);
    EXPECT_EQ(r0->smin_value, 0);
    EXPECT_EQ(r0->smax_value, 12);
    EXPECT_EQ(r0->umin_value, 0u);
    EXPECT_EQ(r0->umax_value, 12u);
    // The known bits can only express a power-of-two block: holding 12 takes four bits, so the
    // largest value they admit is 15, while the bounds stay at 12.
    EXPECT_EQ(r0->var_off.value | r0->var_off.mask, 15u);

    // The failing outcome is a path of its own, continuing at the instruction after the call.
    // Splitting the two keeps the non-negative range of the first path usable.
    ASSERT_EQ(env->pending_count, 1u);
    const pending_branch* p = env->pending;
    EXPECT_EQ(p->at_insn, 5u);
    EXPECT_EQ(p->prev_idx, 4u);
    // Failure can really happen, so this path is checked as ordinary execution.
    EXPECT_FALSE(p->st.speculative);
    const verifier_reg* e0 = &p->st.frame[0]->regs[BPF_R0];
    EXPECT_EQ(e0->smin_value, -(s64(1) << 31));
    EXPECT_EQ(e0->smax_value, -1);
    // Negative numbers sit at the top of the unsigned range, so -2^31 is the minimum there and -1
    // the maximum.
    EXPECT_EQ(e0->umin_value, u64(-(s64(1) << 31)));
    EXPECT_EQ(e0->umax_value, SCALAR_UMAX);

    // Other helpers with an integer result get no second path.
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {});
    // R0 is an integer here too, but the queue stays at the one branch from before.
    ASSERT_EQ(call(BPF_HELPER_KTIME_GET_NS), 0);
    EXPECT_EQ(env->pending_count, 1u);
}

TEST_F(VerifierCall, HelpersWithRulesOfTheirOwn)
{
    // The stack-reading helper needs call-chain buffers that this system never has.
    set_proto(BPF_HELPER_GET_STACK, RET_INT, {ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY});
    set_typed(BPF_R1, REG_CTX);
    set_stack_ptr(BPF_R2, -8, 0);
    set_scalar(BPF_R3, 8);
    set_scalar(BPF_R4, 0);
    EXPECT_EQ(call(BPF_HELPER_GET_STACK), -ENOTSUPP);
    EXPECT_EQ(log(), "func bpf_get_stack#67 not supported without CONFIG_PERF_EVENTS\n");

    maps[0].map_type = BPF_MAPTYPE_CGROUP_STORAGE;
    set_proto(BPF_HELPER_GET_LOCAL_STORAGE, RET_MAP_VALUE, {ARG_MAP_PTR, ARG_ANY});
    set_map_ptr(BPF_R1, &maps[0]);
    // The flags argument must be zero for this helper. Its prototype accepts anything there, so
    // the value needs a check of its own.
    set_scalar(BPF_R2, 1);
    clear_log();
    EXPECT_EQ(call(BPF_HELPER_GET_LOCAL_STORAGE), -EINVAL);
    EXPECT_EQ(log(), "get_local_storage() doesn't support non-zero flags\n");
    set_map_ptr(BPF_R1, &maps[0]);
    set_scalar(BPF_R2, 0);
    ASSERT_EQ(call(BPF_HELPER_GET_LOCAL_STORAGE), 0) << log();
    EXPECT_EQ(reg(BPF_R0)->type, REG_MAP_VALUE);
    EXPECT_EQ(reg(BPF_R0)->id, 0u) << "no lock in the value: no id";
    // Offset 0 puts a lock at the start of the value. The result then needs an id, so that lock
    // and unlock can be matched, although it can never be NULL.
    maps[0].spin_lock_off = 0;
    set_map_ptr(BPF_R1, &maps[0]);
    set_scalar(BPF_R2, 0);
    ASSERT_EQ(call(BPF_HELPER_GET_LOCAL_STORAGE), 0) << log();
    EXPECT_NE(reg(BPF_R0)->id, 0u) << "a value with a lock gets an id";
}

TEST_F(VerifierCall, PointersAsPlainArgumentsAndPacketArguments)
{
    set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_ANY});
    // A context pointer passed as a plain value would show a kernel address to the helper, which
    // an unprivileged loader must not cause.
    env->privileged = false;
    set_typed(BPF_R1, REG_CTX);
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), -EACCES);
    EXPECT_EQ(log(), "R1 leaks addr into helper function\n");
    env->privileged = true;
    set_typed(BPF_R1, REG_CTX);
    EXPECT_EQ(call(BPF_HELPER_KTIME_GET_NS), 0);

    // Classifier programs depend on the helper's own packet flag: the same type passes with it and
    // fails without it. The socket filter is refused despite the flag, and the sockopt row is
    // allowed without it.
    struct {
        u32 prog_type;
        bool packet_access;
        bool allowed;
    } cases[] = {
        {BPF_PROGTYPE_SOCKET_FILTER, true, false},
        {BPF_PROGTYPE_TC_CLASSIFIER, true, true},
        {BPF_PROGTYPE_TC_CLASSIFIER, false, false},
        {BPF_PROGTYPE_XDP, true, true},
        {BPF_PROGTYPE_CGROUP_SOCK, true, false},
        {BPF_PROGTYPE_CGROUP_SOCKOPT, false, true},
    };
    for (auto& c : cases) {
        prog->type = c.prog_type;
        set_proto(BPF_HELPER_KTIME_GET_NS, RET_INT, {ARG_MEM, ARG_SIZE}, c.packet_access);
        set_typed(BPF_R1, REG_PKT);
        // 8 proven bytes cover the 4 requested, so a refusal cannot be due to the packet range.
        reg(BPF_R1)->pkt_range = 8;
        set_scalar(BPF_R2, 4);
        clear_log();
        int err = call(BPF_HELPER_KTIME_GET_NS);
        EXPECT_EQ(err, c.allowed ? 0 : -EACCES) << c.prog_type << " " << c.packet_access;
        if (!c.allowed)
            EXPECT_EQ(log(), "helper access to the packet is not allowed\n");
    }
}

TEST_F(VerifierCall, PacketPointersAreForgottenInEveryFrame)
{
    verifier_state* st = env->cur_state;
    // A second frame is built directly, without going through a subprogram call, to have packet
    // pointers at two levels.
    st->frame[1] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
    init_frame(env.get(), st->frame[1], 5, 1, 1);
    frame(0)->regs[BPF_R6].type = REG_PKT;
    frame(0)->regs[BPF_R7].type = REG_MAP_VALUE;
    // Moved up before the set_typed calls, which work on the active frame.
    st->top_frame = 1;
    set_typed(BPF_R3, REG_PKT_END);
    set_typed(BPF_R4, REG_PKT_META);
    ASSERT_EQ(resize_stack(frame(1), 8, false), 0);
    frame(1)->slots[0].spilled_reg.type = REG_PKT;
    for (u8& k : frame(1)->slots[0].byte_kinds)
        k = SLOT_SPILL;
    // A helper that changes the packet makes old packet addresses stale wherever they are kept: in
    // the caller's registers, the callee's registers and spilled slots. The map value and the
    // context pointer do not depend on the packet and must stay.
    clear_all_pkt_pointers(env.get());
    EXPECT_EQ(frame(0)->regs[BPF_R6].type, REG_SCALAR);
    EXPECT_EQ(frame(0)->regs[BPF_R7].type, REG_MAP_VALUE);
    EXPECT_EQ(frame(1)->regs[BPF_R3].type, REG_SCALAR);
    EXPECT_EQ(frame(1)->regs[BPF_R4].type, REG_SCALAR);
    EXPECT_EQ(frame(1)->regs[BPF_R1].type, REG_CTX);
    EXPECT_EQ(frame(1)->slots[0].spilled_reg.type, REG_SCALAR);
}

TEST_F(VerifierCall, SubprogramCallAndReturnMoveArgumentsResultAndReferences)
{
    env->subprog_count = 2;
    env->subprogs[1].start = 10;
    env->subprogs[2].start = PROG_INSNS;
    env->cur_idx = 3;
    // Done before the arguments are set, because a helper call makes R1 to R5 unreadable.
    u32 id = lookup_socket(3);
    set_scalar(BPF_R1, 11);
    set_stack_ptr(BPF_R2, -8, 8);
    set_scalar(BPF_R6, 66);
    s32 next = -1;
    env->log.log_level = VLOG_TRACE;
    clear_log();
    // The target is 3 + 1 + 6 = 10, where subprogram 1 starts.
    ASSERT_EQ(subcall(6, &next), 0) << log();
    EXPECT_EQ(next, 10);
    verifier_state* st = env->cur_state;
    ASSERT_EQ(st->top_frame, 1u);
    verifier_frame* callee = frame(1);
    EXPECT_EQ(callee->call_insn, 3);
    EXPECT_EQ(callee->frame_index, 1u);
    EXPECT_EQ(callee->subprog_index, 1u);
    EXPECT_TRUE(tnum_known_as(callee->regs[BPF_R1].var_off, 11));
    EXPECT_EQ(callee->regs[BPF_R2].type, REG_STACK);
    EXPECT_EQ(callee->regs[BPF_R2].frame_index, 0u) << "still the caller's stack";
    // Only the argument registers are handed over. The caller's R6 waits in its own frame and
    // comes back after the return.
    EXPECT_EQ(callee->regs[BPF_R6].type, REG_NOT_INIT);
    EXPECT_EQ(callee->regs[BPF_R10].frame_index, 1u);
    // The callee gets its own list of the held references, which lets it release a socket that the
    // caller took.
    ASSERT_EQ(callee->held_ref_count, 1u);
    EXPECT_EQ(callee->held_refs[0].id, id);
    for (u32 i = 0; i <= BPF_R5; i++)
        EXPECT_EQ(frame(0)->regs[i].type, REG_NOT_INIT) << i;
    // A match at position 0 means that the trace begins with the caller's state.
    EXPECT_EQ(log().rfind("caller:\n", 0), 0u) << log();
    EXPECT_NE(log().find("callee:\n"), std::string::npos);

    // The callee releases the caller's socket and takes one of its own.
    set_typed(BPF_R1, REG_SOCK, id, id);
    set_proto(BPF_HELPER_SK_RELEASE, RET_INT, {ARG_SOCK_COMMON});
    env->cur_idx = 11;
    ASSERT_EQ(call(BPF_HELPER_SK_RELEASE), 0) << log();
    u32 own = lookup_socket(12);

    // The callee's stack is gone after the return, so a pointer to it must not leave through R0.
    // The refused return keeps the frame, and the test can try again with a scalar.
    reg(BPF_R0)->type = REG_STACK;
    clear_log();
    EXPECT_EQ(return_from_callee(env.get(), &next), -EINVAL);
    EXPECT_EQ(log(), "cannot return stack pointer to the caller\n");
    set_scalar(BPF_R0, 42);
    clear_log();
    ASSERT_EQ(return_from_callee(env.get(), &next), 0) << log();
    // The walk goes on after the call at instruction 3, and not after the index of the callee's
    // last instruction.
    EXPECT_EQ(next, 4);
    EXPECT_EQ(st->top_frame, 0u);
    EXPECT_EQ(st->frame[1], nullptr);
    EXPECT_TRUE(tnum_known_as(frame(0)->regs[BPF_R0].var_off, 42));
    EXPECT_TRUE(tnum_known_as(frame(0)->regs[BPF_R6].var_off, 66));
    // The callee's list replaces the caller's: the socket released below is gone, and the one
    // taken there is now the caller's to release.
    ASSERT_EQ(frame(0)->held_ref_count, 1u);
    EXPECT_EQ(frame(0)->held_refs[0].id, own);
    EXPECT_EQ(log().rfind("returning from callee:\n", 0), 0u) << log();
    EXPECT_NE(log().find("to caller at 4:\n"), std::string::npos);
}

TEST_F(VerifierCall, SubprogramCallErrors)
{
    env->subprog_count = 2;
    env->subprogs[1].start = 10;
    env->subprogs[2].start = PROG_INSNS;
    s32 next = -1;
    // 3 + 1 + 5 is 9, one short of where subprogram 1 starts.
    EXPECT_EQ(subcall(5, &next), -EFAULT);
    EXPECT_EQ(log(), "verifier bug. No program starts at insn 9\n");

    // Seven calls deep is the limit: the eighth frame may not call.
    for (u32 depth = 1; depth < VERIFIER_MAX_FRAMES; depth++) {
        // Put back each time so that the same offset leads to 10 again. Subprogram 1 keeps being
        // entered, which is enough to fill the frames up to index 7.
        env->cur_idx = 3;
        ASSERT_EQ(subcall(6, &next), 0) << depth << log();
    }
    EXPECT_EQ(env->cur_state->top_frame, 7u);
    clear_log();
    EXPECT_EQ(subcall(6, &next), -E2BIG);
    EXPECT_EQ(log(), "the call stack of 9 frames is too deep\n");

    // A frame left above the active one is the walk's bug.
    env->cur_state->top_frame = 5;
    clear_log();
    EXPECT_EQ(subcall(6, &next), -EFAULT);
    EXPECT_EQ(log(), "verifier bug. Frame 6 already allocated\n");
    // The index again matches the frames that exist, as TearDown drops them through this state.
    env->cur_state->top_frame = 7;
}

// Call chains: each entry is a subprogram's start and stack use; calls[i] lists the
// subprograms that subprogram i calls.
struct chain_case {
    std::vector<u16> stack;
    std::vector<std::vector<u32>> calls;
    // May be shorter than stack; subprograms past its end make no tail calls.
    std::vector<bool> tail_calls;
    int err;
    const char* message;
};

TEST_F(VerifierCall, StackUseOfCallChains)
{
    // Each frame is rounded up to 32 bytes and the chain may use 512. 200 becomes 224, so two
    // frames take 448 and three take 672. 480 plus an empty frame gives exactly 512, while 481
    // becomes 512 and with 32 more makes 544. A tail call is refused when the frames before it
    // already use 256 bytes.
    const chain_case cases[] = {
        {{200, 200, 200}, {{1}, {2}, {}}, {}, -EACCES, "combined stack size of 3 calls is 672. Too large\n"},
        {{200, 200}, {{1}, {}}, {}, 0, ""},
        {{200, 200, 200}, {{1, 2}, {}, {}}, {}, 0, ""},  // siblings do not add up
        {{480, 0}, {{1}, {}}, {}, 0, ""},                // an empty frame still counts 32
        {{481, 0}, {{1}, {}}, {}, -EACCES, "combined stack size of 2 calls is 544. Too large\n"},
        {{256, 8}, {{1}, {}}, {false, true}, -EACCES,
         "tail_calls are not allowed when call stack of previous frames is 256 bytes. Too large\n"},
        {{224, 8}, {{1}, {}}, {false, true}, 0, ""},
        {{8, 8, 8, 8, 8, 8, 8, 8, 8}, {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {}}, {}, -E2BIG,
         "the call stack of 9 frames is too deep !\n"},
        {{8, 8, 8, 8, 8, 8, 8, 8}, {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {}}, {}, 0, ""},
    };
    for (auto& c : cases) {
        // Subprogram i spans instructions [3i, 3i + 3): its calls, then exits.
        u32 n = u32(c.stack.size());
        env->subprog_count = n;
        for (u32 i = 0; i < n; i++) {
            // The entries are reused from the previous row, so anything left in them is cleared
            // first.
            env->subprogs[i] = {};
            env->subprogs[i].start = 3 * i;
            env->subprogs[i].stack_use = c.stack[i];
            env->subprogs[i].tail_calls = i < c.tail_calls.size() && c.tail_calls[i];
            // Also erases the calls of the previous row. The longest chain has 9 subprograms and
            // needs 27 instructions, within the 32 available.
            for (u32 j = 0; j < 3; j++)
                prog->insns[3 * i + j] = bpf_asm::exit();
            for (u32 j = 0; j < c.calls[i].size(); j++) {
                s32 at = s32(3 * i + j);
                // The offset counts from the instruction after the call. When subprogram 0 calls
                // subprogram 2 from index 1, that is 6 - 1 - 1 = 4.
                prog->insns[at] = bpf_asm::call(s32(3 * c.calls[i][j]) - at - 1, 1);
            }
        }
        // Ends the last subprogram, so the scan does not run on into the unused rest of the
        // program.
        env->subprogs[n].start = 3 * n;
        clear_log();
        EXPECT_EQ(check_max_stack_depth(env.get()), c.err) << c.message;
        EXPECT_EQ(log(), c.message);
    }

    // A call into the middle of a subprogram is the walk's bug (a kernel warning, not a log line).
    env->subprog_count = 2;
    env->subprogs[1].start = 3;
    env->subprogs[2].start = 6;
    // The call at 0 leads to 0 + 1 + 3 = 4, inside the subprogram that covers 3 to 5, so no start
    // matches it.
    prog->insns[0] = bpf_asm::call(3, 1);
    clear_log();
    EXPECT_EQ(check_max_stack_depth(env.get()), -EFAULT);
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace varnu
