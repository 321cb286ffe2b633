// Generic helper calls: map access from hand-written programs that call the helpers by their
// call distance, the text parsers' rules, the identity queries and the BPF spin lock.
#include <gtest/gtest.h>

#include <host_bpf.h>
#include <host_cred.h>
#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include "../../../kernel/bpf/map_types.h"
#include "map_env.h"

#include <cstring>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;

template <typename F>
bpf_insn call_helper(F* fn) { return call(bpf_call_distance(fn)); }

// Runs `prog` with R1 = `r1` and a 512-byte stack; returns R0.
u64 run(const std::vector<bpf_insn>& prog, u64 r1)
{
    alignas(8) static thread_local u8 stack[BPF_STACK_MAX];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = r1;
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
    return bpf_interp_exec(regs, prog.data(), u32(prog.size()));
}

struct array_map {
    bpf_map* map;
    explicit array_map(u32 max_entries)
    {
        ::bpf_attr attr{};
        attr.map_create.map_type = BPF_MAPTYPE_ARRAY;
        attr.map_create.key_size = 4;
        attr.map_create.value_size = 8;
        attr.map_create.max_entries = max_entries;
        EXPECT_EQ(array_map_ops.alloc_check(&attr), 0);
        map = array_map_ops.alloc(&attr);
        EXPECT_FALSE(IS_ERR(map));
        map->ops = &array_map_ops;
        map->spin_lock_off = -EINVAL;  // as the map core leaves a map without type information
    }
    ~array_map() { host::bpf_map_free_unowned(map); }
    u64* value(u32 index) { return static_cast<u64*>(map->ops->lookup(map, &index)); }
    array_map(const array_map&) = delete;
};

// key = the 32-bit immediate, stored at fp-4; R6 keeps the map.
std::vector<bpf_insn> lookup_and_load(s32 key)
{
    return {
        mov64_reg(BPF_R6, BPF_R1),
        st_mem(BPF_SZ_W, BPF_R10, -4, key),
        mov64_reg(BPF_R2, BPF_R10),
        alu64_imm(BPF_OP_ADD, BPF_R2, -4),
        call_helper(bpf_map_lookup_elem),
        jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2),
        ldx_mem(BPF_SZ_DW, BPF_R0, BPF_R0, 0),
        exit(),
        mov64_imm(BPF_R0, -1),
        exit(),
    };
}

TEST(MapHelpers, LookupThroughCallDistance)
{
    host::map_env env;
    array_map m(4);
    *m.value(2) = 0x1122334455667788ull;
    u64 map_arg = reinterpret_cast<uintptr_t>(m.map);
    EXPECT_EQ(run(lookup_and_load(2), map_arg), 0x1122334455667788ull);
    EXPECT_EQ(run(lookup_and_load(0), map_arg), 0u);
    EXPECT_EQ(run(lookup_and_load(4), map_arg), ~0ull);   // past the end: null
    EXPECT_EQ(run(lookup_and_load(-1), map_arg), ~0ull);
}

TEST(MapHelpers, UpdateAndDeleteResultsAreSignExtended)
{
    host::map_env env;
    array_map m(2);
    // value 0x77 at fp-16, key at fp-4; flags from R7.
    auto update_prog = [](s32 key, s32 flags) {
        return std::vector<bpf_insn>{
            st_mem(BPF_SZ_DW, BPF_R10, -16, 0x77),
            st_mem(BPF_SZ_W, BPF_R10, -4, key),
            mov64_reg(BPF_R2, BPF_R10),
            alu64_imm(BPF_OP_ADD, BPF_R2, -4),
            mov64_reg(BPF_R3, BPF_R10),
            alu64_imm(BPF_OP_ADD, BPF_R3, -16),
            mov64_imm(BPF_R4, flags),
            call_helper(bpf_map_update_elem),
            exit(),
        };
    };
    u64 map_arg = reinterpret_cast<uintptr_t>(m.map);
    EXPECT_EQ(run(update_prog(1, BPF_ELEM_ANY), map_arg), 0u);
    EXPECT_EQ(*m.value(1), 0x77u);
    EXPECT_EQ(s64(run(update_prog(1, BPF_ELEM_NOEXIST), map_arg)), -EEXIST);
    EXPECT_EQ(s64(run(update_prog(2, BPF_ELEM_ANY), map_arg)), -E2BIG);

    std::vector<bpf_insn> del = {
        st_mem(BPF_SZ_W, BPF_R10, -4, 0),
        mov64_reg(BPF_R2, BPF_R10),
        alu64_imm(BPF_OP_ADD, BPF_R2, -4),
        call_helper(bpf_map_delete_elem),
        exit(),
    };
    EXPECT_EQ(s64(run(del, map_arg)), -EINVAL);
}

struct parse_case {
    const char* name;
    std::string text;
    u64 flags;
    long expect;   // result: characters consumed or an error
    s64 stored;    // when expect > 0
};

void check_parse(u64 (*fn)(u64, u64, u64, u64, u64), const parse_case& c, bool is_signed)
{
    alignas(8) u8 slot[8];
    memset(slot, 0xee, sizeof(slot));
    u64 r = fn(reinterpret_cast<uintptr_t>(c.text.data()), c.text.size(), c.flags, reinterpret_cast<uintptr_t>(slot), 0);
    EXPECT_EQ(s64(r), c.expect) << c.name;
    if (c.expect > 0) {
        // The 32-bit long sits in the first four bytes; the rest of the slot is left alone.
        s32 v32;
        memcpy(&v32, slot, 4);
        EXPECT_EQ(is_signed ? s64(v32) : s64(u32(v32)), c.stored) << c.name;
        EXPECT_EQ(slot[4] & slot[5] & slot[6] & slot[7], 0xee) << c.name;
    } else {
        EXPECT_EQ(slot[0], 0xee) << c.name;
    }
}

TEST(TextHelpers, SignedParse)
{
    const parse_case cases[] = {
        {"blanks_minus_five", "  -5", 0, 4, -5},
        {"hex_prefix", "0x1f", 0, 4, 31},
        {"octal", "017", 0, 3, 15},
        {"eight_is_not_octal", "08", 0, 1, 0},
        {"zero_x_without_digit", "0xg", 0, 1, 0},
        {"base16_skips_prefix", "0X10", 16, 4, 16},
        {"base10_stops_at_x", "0x10", 10, 1, 0},
        {"two_pow_31", "2147483648", 10, -ERANGE, 0},
        {"minus_two_pow_31", "-2147483648", 0, 11, -2147483648ll},
        {"two_pow_63", "9223372036854775808", 0, -ERANGE, 0},
        {"minus_two_pow_63_below_32_bits", "-9223372036854775808", 0, -ERANGE, 0},
        {"overflow_64", "18446744073709551616", 0, -ERANGE, 0},
        {"negation_wraps_positive", "-18446744073709551615", 0, -ERANGE, 0},
        {"only_blanks", "   ", 0, -EINVAL, 0},
        {"only_minus", "-", 0, -EINVAL, 0},
        {"no_digit", "z", 0, -EINVAL, 0},
        {"empty", "", 0, -EINVAL, 0},
        {"base_2", "101", 2, -EINVAL, 0},
        {"flag_bit_5", "1", 0x20, -EINVAL, 0},
        {"flag_high_word", "1", 1ull << 40, -EINVAL, 0},
        {"trailing_text", "12ab", 10, 2, 12},
        {"newline_is_blank", "\n7", 0, 2, 7},
    };
    for (const auto& c : cases)
        check_parse(bpf_strtol, c, true);
}

TEST(TextHelpers, UnsignedParse)
{
    const parse_case cases[] = {
        {"blanks_minus_five", "  -5", 0, -EINVAL, 0},
        {"max_u32", "4294967295", 0, 10, 4294967295ll},
        {"above_u32", "4294967296", 0, -ERANGE, 0},
        {"hex", "ff", 16, 2, 255},
    };
    for (const auto& c : cases)
        check_parse(bpf_strtoul, c, false);
}

TEST(TextHelpers, OnlySixtyThreeCharactersAreRead)
{
    // 70 digits: only the first 63 are parsed, so the value overflows, and the buffer needs no
    // terminator; 62 zeros then "7" fit.
    std::string zeros(62, '0');
    std::string text = zeros + "7" + "9999999";
    alignas(8) u8 slot[8] = {};
    u64 r = bpf_strtol(reinterpret_cast<uintptr_t>(text.data()), text.size(), 10, reinterpret_cast<uintptr_t>(slot), 0);
    EXPECT_EQ(s64(r), 63);
    s32 v;
    memcpy(&v, slot, 4);
    EXPECT_EQ(v, 7);

    EXPECT_EQ(s64(bpf_strtol(0, 4, 0, reinterpret_cast<uintptr_t>(slot), 0)), -EINVAL);
}

TEST(IdentityHelpers, ProcessorNodeAndIds)
{
    EXPECT_EQ(bpf_get_smp_processor_id(0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(bpf_get_numa_node_id(0, 0, 0, 0, 0), 0u);

    host::cred_scope creds;
    creds.playing.uid = kuid_t{1000};
    creds.playing.gid = kgid_t{2000};
    EXPECT_EQ(bpf_get_current_uid_gid(0, 0, 0, 0, 0), (2000ull << 32) | 1000);

    u64 t0 = bpf_ktime_get_ns(0, 0, 0, 0, 0);
    EXPECT_GE(bpf_ktime_get_ns(0, 0, 0, 0, 0), t0);
}

TEST(SpinLockHelpers, LockDisablesInterruptsUntilUnlock)
{
    alignas(4) u32 word = 0;
    ASSERT_FALSE(irqs_disabled());
    EXPECT_EQ(bpf_spin_lock(reinterpret_cast<uintptr_t>(&word), 0, 0, 0, 0), 0u);
    EXPECT_EQ(word, 1u);
    EXPECT_TRUE(irqs_disabled());
    EXPECT_EQ(bpf_spin_unlock(reinterpret_cast<uintptr_t>(&word), 0, 0, 0, 0), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(irqs_disabled());

    // Taken with interrupts already off, the unlock leaves them off.
    local_irq_disable();
    bpf_spin_lock(reinterpret_cast<uintptr_t>(&word), 0, 0, 0, 0);
    bpf_spin_unlock(reinterpret_cast<uintptr_t>(&word), 0, 0, 0, 0);
    EXPECT_TRUE(irqs_disabled());
    local_irq_enable();
}

TEST(SpinLockHelpers, LockedCopyUsesTheChosenSidesLock)
{
    bpf_map map{};
    map.value_size = 12;
    map.spin_lock_off = 8;
    u32 src[3] = {1, 2, 0};
    u32 dst[3] = {9, 9, 0};
    bpf_map_copy_value_locked(&map, dst, src, true);
    EXPECT_EQ(dst[0], 1u);
    EXPECT_EQ(dst[1], 2u);
    EXPECT_EQ(src[2], 0u);  // released again
    EXPECT_EQ(dst[2], 0u);
    EXPECT_FALSE(irqs_disabled());

    map.spin_lock_off = -22;  // no lock: the whole value moves and nothing before it is written
    u32 whole_src[3] = {4, 5, 6};
    bpf_map_copy_value_locked(&map, dst, whole_src, false);
    EXPECT_EQ(dst[2], 6u);
}

}  // namespace
}  // namespace varnu
