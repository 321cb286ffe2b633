// Queue and stack maps through the bpf system call: creation checks, pushes (update), peeks
// (lookup) and pops (lookup-and-delete) in first-in-first-out and last-in-first-out order, a
// full ring refusing or, with flag 2, dropping its oldest value, wrapping around the ring, and
// the key-based commands refused.
#include "bpf_fd_fixture.h"

#include <host_cred.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>

#include <cstring>
#include <vector>

namespace varnu {
namespace {

// Fixture for maps without keys: create defaults to key size 0 and takes max_entries ahead of the
// sizes, while map_create wants the sizes first, so arguments are reordered here. push sends the
// address of its own copy of the value and a null key. The tests build on these two, check
// creation, run scripted pushes, pops and peeks through the system call, and finally call the
// map's operations directly.
struct QueueStack : BpfFdTest {
    static long create(u32 type, u32 max_entries, u32 key_size = 0, u32 value_size = 4, u32 flags = 0)
    {
        return map_create(type, key_size, value_size, max_entries, flags);
    }
    static long push(long fd, u32 v, u64 flags = 0) { return elem(BPF_CMD_MAP_UPDATE, fd, nullptr, &v, flags); }
};

TEST_F(QueueStack, CreationChecks)
{
    // Fields run max_entries, key_size, value_size, flags. 4194305 is 4 * 1024 * 1024 + 1, one
    // byte past the limit, and gives -E2BIG. The last case breaks two rules at once, key size 4
    // and the oversized value, and expects -EINVAL, so the attribute check must come before the
    // size check.
    const struct {
        const char* name;
        u32 max_entries, key_size, value_size, flags;
        long expect;
    } cases[] = {
        {"key_size_4", 3, 4, 4, 0, -EINVAL},
        {"value_size_0", 3, 0, 0, 0, -EINVAL},
        {"max_entries_0", 0, 0, 4, 0, -EINVAL},
        {"no_prealloc", 3, 0, 4, BPF_MAPF_NO_PREALLOC, -EINVAL},
        {"both_program_flags", 3, 0, 4, BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG, -EINVAL},
        {"value_past_4MiB", 1, 0, 4194305, 0, -E2BIG},
        {"bad_before_big_value", 1, 4, 4194305, 0, -EINVAL},
    };
    for (u32 type : {u32(BPF_MAPTYPE_QUEUE), u32(BPF_MAPTYPE_STACK)}) {
        for (const auto& c : cases)
            EXPECT_EQ(create(type, c.max_entries, c.key_size, c.value_size, c.flags), c.expect) << c.name << " " << type;
        // One program-side flag alone is accepted; the table above refuses the pair.
        long fd = create(type, 3, 0, 4, BPF_MAPF_RDONLY_PROG);
        EXPECT_GE(fd, 0) << type;
        if (fd >= 0)
            close_fd(fd);
    }
    // Credentials are dropped last because the creations above need privilege. The arguments below
    // are otherwise valid, so -EPERM can come from the missing privilege alone.
    host::cred_scope cred;
    cred.unprivileged();
    EXPECT_EQ(create(BPF_MAPTYPE_QUEUE, 3), -EPERM);
}

// One step of a script: push `value` with `flags`, or pop or peek expecting `value`.
struct step {
    char op;  // 'u' push, 'o' pop, 'k' peek
    // For a pop or peek that is expected to fail this is a filler 0, since the output is compared
    // only after a return of 0.
    u32 value;
    long expect;
    // Passed on for pushes only; the loop ignores it for pops and peeks.
    u64 flags = 0;
};

struct script_case {
    const char* name;
    u32 type;
    std::vector<step> steps;
};

TEST_F(QueueStack, ScriptsOfPushesPopsAndPeeks)
{
    // Each script starts on an empty map of three entries. In queue_full_drops_oldest, 4 pushes
    // out 1 and 5 pushes out 2, leaving 3, 4, 5. In queue_wraps the seven accepted pushes exceed
    // the ring's four slots, so positions must wrap; the refused 6 must leave 3, 4, 5 untouched.
    // In stack_wraps, 6 drops 3 and 7 drops 4, so 7, 6, 5 come out. In flags, the four refused
    // pushes must store nothing, or 7 would not be the first value popped.
    const script_case cases[] = {
        {"queue_fifo", BPF_MAPTYPE_QUEUE,
         {{'u', 1, 0}, {'u', 2, 0}, {'u', 3, 0}, {'u', 4, -E2BIG}, {'k', 1, 0}, {'k', 1, 0},
          {'o', 1, 0}, {'o', 2, 0}, {'k', 3, 0}, {'o', 3, 0}, {'o', 0, -ENOENT}, {'k', 0, -ENOENT}}},
        {"stack_lifo", BPF_MAPTYPE_STACK,
         {{'u', 1, 0}, {'u', 2, 0}, {'u', 3, 0}, {'u', 4, -E2BIG}, {'k', 3, 0}, {'o', 3, 0},
          {'k', 2, 0}, {'o', 2, 0}, {'o', 1, 0}, {'o', 0, -ENOENT}}},
        {"queue_full_drops_oldest", BPF_MAPTYPE_QUEUE,
         {{'u', 1, 0}, {'u', 2, 0}, {'u', 3, 0}, {'u', 4, 0, BPF_ELEM_EXIST}, {'u', 5, 0, BPF_ELEM_EXIST},
          {'o', 3, 0}, {'o', 4, 0}, {'o', 5, 0}, {'o', 0, -ENOENT}}},
        {"stack_full_drops_oldest", BPF_MAPTYPE_STACK,
         {{'u', 1, 0}, {'u', 2, 0}, {'u', 3, 0}, {'u', 4, 0, BPF_ELEM_EXIST}, {'o', 4, 0},
          {'o', 3, 0}, {'o', 2, 0}, {'o', 0, -ENOENT}}},
        {"flags", BPF_MAPTYPE_QUEUE,
         {{'u', 1, -EINVAL, BPF_ELEM_NOEXIST}, {'u', 1, -EINVAL, 3}, {'u', 1, -EINVAL, 1ull << 32},
          {'u', 1, -EINVAL, BPF_ELEM_LOCK}, {'u', 7, 0, BPF_ELEM_EXIST}, {'o', 7, 0}}},
        // Slots are reused past the end of the four-slot ring.
        {"queue_wraps", BPF_MAPTYPE_QUEUE,
         {{'u', 1, 0}, {'u', 2, 0}, {'o', 1, 0}, {'u', 3, 0}, {'u', 4, 0}, {'o', 2, 0}, {'u', 5, 0},
          {'u', 6, -E2BIG}, {'o', 3, 0}, {'o', 4, 0}, {'u', 6, 0}, {'u', 7, 0}, {'o', 5, 0},
          {'o', 6, 0}, {'o', 7, 0}, {'o', 0, -ENOENT}}},
        {"stack_wraps", BPF_MAPTYPE_STACK,
         {{'u', 1, 0}, {'u', 2, 0}, {'o', 2, 0}, {'o', 1, 0}, {'u', 3, 0}, {'u', 4, 0}, {'u', 5, 0},
          {'u', 6, 0, BPF_ELEM_EXIST}, {'u', 7, 0, BPF_ELEM_EXIST}, {'o', 7, 0}, {'o', 6, 0},
          {'o', 5, 0}, {'o', 0, -ENOENT}}},
    };
    for (const auto& c : cases) {
        long fd = create(c.type, 3);
        ASSERT_GE(fd, 0) << c.name;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step& s = c.steps[i];
            if (s.op == 'u') {
                EXPECT_EQ(push(fd, s.value, s.flags), s.expect) << c.name << " step " << i;
                continue;
            }
            // No script uses this value, so a call that returns 0 without writing the output fails
            // the comparison below.
            u32 out = 0xdeadbeef;
            long r = elem(s.op == 'o' ? BPF_CMD_MAP_LOOKUP_DELETE : BPF_CMD_MAP_LOOKUP, fd, nullptr, &out);
            EXPECT_EQ(r, s.expect) << c.name << " step " << i;
            if (!r)
                EXPECT_EQ(out, s.value) << c.name << " step " << i;
        }
        close_fd(fd);
    }
}

TEST_F(QueueStack, EmptyPopZeroesTheValueAndKeyedOperationsRefuse)
{
    for (u32 type : {u32(BPF_MAPTYPE_QUEUE), u32(BPF_MAPTYPE_STACK)}) {
        long fd = create(type, 2, 0, 8);
        ASSERT_GE(fd, 0);
        // Takes a file reference so the map record can be used directly; fput below gives it back
        // once the direct calls are done.
        filp* f = fget(unsigned(fd));
        bpf_map* map = bpf_map_from_fd(f);
        // As a program's helper call sees it: the output is cleared on an empty ring.
        u8 out[8];
        // Filling with 0xff first makes the zero check prove that all eight bytes were written.
        memset(out, 0xff, sizeof(out));
        EXPECT_EQ(map->ops->pop(map, out), -ENOENT);
        EXPECT_EQ(std::vector<u8>(out, out + 8), std::vector<u8>(8, 0)) << type;
        // Filled again because the pop has just zeroed the buffer; otherwise the peek check would
        // pass even if peek wrote nothing.
        memset(out, 0xff, sizeof(out));
        EXPECT_EQ(map->ops->peek(map, out), -ENOENT);
        EXPECT_EQ(std::vector<u8>(out, out + 8), std::vector<u8>(8, 0)) << type;
        u32 k = 0;
        EXPECT_EQ(map->ops->lookup(map, &k), nullptr);
        EXPECT_EQ(map->ops->update(map, &k, out, 0), -EINVAL);
        EXPECT_EQ(map->ops->get_next_key(map, nullptr, &k), -EINVAL);
        fput(f);

        EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, fd, nullptr, nullptr), -EINVAL);
        EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, nullptr, &k), -EINVAL);
        // Eight bytes, matching the map's value size, so the non-null key address is the one thing
        // wrong with the update below.
        u64 v = 5;
        EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &k, &v), -EINVAL) << "a key address with key size 0";
        close_fd(fd);
    }
}

}  // namespace
}  // namespace varnu
