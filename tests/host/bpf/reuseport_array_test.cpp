// The reuseport socket array over sockets of the test's making (members of real reuseport
// groups): creation checks, which sockets a slot accepts and in what order the refusals come,
// the back-pointer that keeps a socket in one slot, replacement, a socket leaving its group
// emptying its slot, delete, the cookie lookup, the map's free letting its sockets go, and the
// descriptor rules of the system call's update.
#include "bpf_fd_fixture.h"

#include <host_bpf.h>
#include <host_bpf_env.h>
#include <host_cred.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/socket.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/socket.h>

#include "../../../kernel/bpf/map_types.h"
#include "map_env.h"

#include <memory>
#include <vector>

namespace varnu {
namespace {

// Builds a map by calling the array's operations directly, alloc_check before alloc, and returns
// either the map or the refusal as an error pointer. No descriptor is involved, so the caller owns
// the result and must free it: the fixture does so for maps it records, CreationChecks by itself.
// Setting ops here is what lets slot and del call through the map. The tests then store sockets,
// follow their back-pointers, and undo the stores by delete, replacement, detaching or freeing the
// map.
bpf_map* sockarray_create(u32 value_size, u32 max_entries = 4, u32 key_size = 4)
{
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_REUSEPORT_SOCKARRAY;
    attr.map_create.key_size = key_size;
    attr.map_create.value_size = value_size;
    attr.map_create.max_entries = max_entries;
    if (int err = reuseport_array_ops.alloc_check(&attr))
        return ERR_PTR<bpf_map>(err);
    bpf_map* map = reuseport_array_ops.alloc(&attr);
    if (!IS_ERR(map))
        map->ops = &reuseport_array_ops;
    return map;
}

struct ReuseportArray : BpfFdTest {
    host::map_env env;
    hlist_head hashed_chain{};
    // Owned through pointers so that the raw sock addresses held by groups, slots and tests stay
    // valid when the vector grows.
    std::vector<std::unique_ptr<sock>> socks;
    std::vector<bpf_map*> maps;

    // A bound UDP socket over IPv4 in a reuseport group of its own (or of `group`).
    sock* member(sock* group = nullptr)
    {
        socks.push_back(std::make_unique<sock>());
        sock* sk = socks.back().get();
        sk->sk_family = AF_INET;
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = IPPROTO_UDP;
        sk->sk_reuseport = 1;
        sk->sk_state = 7;
        // This flag and the hash chain link below are both preconditions of a store: the
        // not_rcu_freed and not_hashed cases remove one each and get -EINVAL.
        sock_set_flag(sk, SOCK_RCU_FREE);
        hlist_push_front(&sk->sk_node, &hashed_chain);
        // With `group` the socket joins that socket's group; without it a new group is allocated.
        EXPECT_EQ(group ? reuseport_add_sock(sk, group, false) : reuseport_alloc(sk, false), 0);
        return sk;
    }
    bpf_map* array(u32 value_size = 8, u32 max_entries = 4)
    {
        bpf_map* map = sockarray_create(value_size, max_entries);
        EXPECT_FALSE(IS_ERR(map));
        maps.push_back(map);
        return map;
    }
    void free_map(bpf_map* map)
    {
        // Dropped from the list first, so TearDown does not free the same map again.
        std::erase(maps, map);
        host::bpf_map_free_unowned(map);
    }
    // Order matters. Maps go first, while the sockets that their slots name still exist, and that
    // also clears the back-pointers. The sockets then leave their groups, deferred work is
    // settled, and only afterwards is the socket memory released. A test may already have detached
    // a socket, so the detach here can be its second.
    void TearDown() override
    {
        for (bpf_map* map : maps)
            host::bpf_map_free_unowned(map);
        for (auto& sk : socks)
            reuseport_detach_sock(sk.get());
        host::host_bpf_settle();
        socks.clear();
        BpfFdTest::TearDown();
    }
    // Whether the socket's back-pointer names a slot that holds it.
    static bool points_back(sock* sk) { return sk->sk_user_data && *static_cast<sock**>(sk->sk_user_data) == sk; }
    static int store(bpf_map* map, u32 index, sock* sk, u64 flags = 0)
    {
        return reuseport_array_update_sock(map, &index, sk, flags);
    }
    static sock* slot(bpf_map* map, u32 index) { return static_cast<sock*>(map->ops->lookup(map, &index)); }
    static int del(bpf_map* map, u32 index) { return map->ops->delete_elem(map, &index); }
    static int cookie(bpf_map* map, u32 index, u64* out) { return reuseport_array_lookup_cookie(map, &index, out); }
};

TEST_F(ReuseportArray, CreationChecks)
{
    const struct {
        const char* name;
        u32 value_size, max_entries, key_size;
        long expect;
    } cases[] = {
        {"value_2", 2, 4, 4, -EINVAL},
        {"value_16", 16, 4, 4, -EINVAL},
        {"value_4", 4, 4, 4, 0},
        {"value_8", 8, 4, 4, 0},
        {"key_8", 8, 4, 8, -EINVAL},
        {"max_entries_0", 8, 0, 4, -EINVAL},
    };
    for (const auto& c : cases) {
        bpf_map* map = sockarray_create(c.value_size, c.max_entries, c.key_size);
        // Folds both outcomes into one number: 0 for a created map, the negative error otherwise.
        EXPECT_EQ(IS_ERR(map) ? PTR_ERR(map) : 0, c.expect) << c.name;
        if (!IS_ERR(map))
            host::bpf_map_free_unowned(map);
    }
    host::cred_scope cred;
    cred.unprivileged();
    bpf_map* map = sockarray_create(8);
    EXPECT_EQ(IS_ERR(map) ? PTR_ERR(map) : 0, -EPERM);
}

TEST_F(ReuseportArray, RefusesUnsuitableSocketsAndFlags)
{
    // Slot 1 stays occupied and slot 0 is empty at the start of each case, which the
    // BPF_ELEM_NOEXIST and BPF_ELEM_EXIST cases depend on.
    bpf_map* map = array();
    sock* occupant = member();
    ASSERT_EQ(store(map, 1, occupant), 0);
    struct sock_case {
        const char* name;
        // Changes a fresh, storable socket just before the store, so that each refusal can be
        // traced to that change or to the index and flags.
        void (*spoil)(sock* sk);
        u32 index;
        u64 flags;
        int expect;
    };
    // Some cases fix the order of checks. flags_before_socket_kind has both an unsupported
    // protocol and BPF_ELEM_NOEXIST on the occupied slot; -EEXIST rather than -ENOTSUPP shows that
    // the slot is judged before the socket kind. Index 4 is the first one past a four-slot array.
    const sock_case cases[] = {
        {"fits", [](sock*) {}, 0, 0, 0},
        {"tcp_over_ipv6", [](sock* sk) { sk->sk_protocol = IPPROTO_TCP, sk->sk_family = AF_INET6, sk->sk_type = SOCK_STREAM; }, 0, 0, 0},
        {"index_past_end", [](sock*) {}, 4, 0, -E2BIG},
        {"flags_3", [](sock*) {}, 0, 3, -EINVAL},
        {"flags_high_word", [](sock*) {}, 0, 1ull << 32, -EINVAL},
        {"noexist_on_occupied", [](sock*) {}, 1, BPF_ELEM_NOEXIST, -EEXIST},
        {"exist_on_empty", [](sock*) {}, 0, BPF_ELEM_EXIST, -ENOENT},
        {"exist_on_occupied", [](sock*) {}, 1, BPF_ELEM_EXIST, 0},
        {"unix_domain", [](sock* sk) { sk->sk_protocol = 0, sk->sk_family = AF_UNIX; }, 0, 0, -ENOTSUPP},
        {"other_family", [](sock* sk) { sk->sk_family = AF_UNIX; }, 0, 0, -ENOTSUPP},
        {"raw_type", [](sock* sk) { sk->sk_type = SOCK_RAW; }, 0, 0, -ENOTSUPP},
        {"flags_before_socket_kind", [](sock* sk) { sk->sk_protocol = 0; }, 1, BPF_ELEM_NOEXIST, -EEXIST},
        {"not_rcu_freed", [](sock* sk) { sock_reset_flag(sk, SOCK_RCU_FREE); }, 0, 0, -EINVAL},
        {"not_hashed", [](sock* sk) { hlist_unlink_init(&sk->sk_node); }, 0, 0, -EINVAL},
        {"no_group", [](sock* sk) { reuseport_detach_sock(sk); }, 0, 0, -EINVAL},
        {"in_a_slot_already", [](sock* sk) { sk->sk_user_data = sk; }, 0, 0, -EBUSY},
    };
    for (const auto& c : cases) {
        sock* sk = member(occupant);
        c.spoil(sk);
        EXPECT_EQ(store(map, c.index, sk, c.flags), c.expect) << c.name;
        // The in_a_slot_already case plants a back-pointer to the socket itself, which is no slot.
        // It must be cleared before TearDown detaches the socket, because leaving a group empties
        // whatever slot the back-pointer names.
        if (sk->sk_user_data == sk)
            sk->sk_user_data = nullptr;
        if (c.expect == 0) {
            EXPECT_EQ(slot(map, c.index), sk) << c.name;
            EXPECT_TRUE(points_back(sk)) << c.name;
            // Restores the starting state after a success: in slot 1 the new socket has replaced
            // the old and becomes the occupant, while slot 0 is emptied for the next case.
            if (c.index == 1)
                occupant = sk;
            else
                ASSERT_EQ(del(map, c.index), 0);
        }
    }
}

TEST_F(ReuseportArray, ASocketSitsInOneSlotAndReplacementFreesTheOld)
{
    bpf_map* map = array();
    bpf_map* other = array();
    sock* a = member();
    sock* b = member(a);
    ASSERT_EQ(store(map, 0, a), 0);
    EXPECT_TRUE(points_back(a));
    EXPECT_NE(static_cast<reuseport_group*>(a->sk_reuseport_cb)->group_id, 0u) << "the group got an id";
    // The back-pointer can name one slot only, so a second store is refused even though slot 2 is
    // empty.
    EXPECT_EQ(store(map, 2, a), -EBUSY);
    EXPECT_EQ(store(other, 0, a), -EBUSY) << "nor in another map";
    ASSERT_EQ(del(map, 0), 0);
    EXPECT_EQ(a->sk_user_data, nullptr);
    EXPECT_EQ(slot(map, 0), nullptr);
    ASSERT_EQ(store(map, 2, a), 0) << "free again after the delete";

    // Replacing a slot's socket releases the old one for another slot.
    ASSERT_EQ(store(map, 2, b), 0);
    EXPECT_EQ(slot(map, 2), b);
    EXPECT_EQ(a->sk_user_data, nullptr);
    // Would return -EBUSY if the replacement had left a's back-pointer set.
    ASSERT_EQ(store(map, 3, a), 0);
    EXPECT_EQ(slot(map, 3), a);
    EXPECT_TRUE(points_back(a));
    EXPECT_TRUE(points_back(b));

    // Slot 0 has been empty since the delete above, giving -ENOENT, while index 4 is out of range,
    // giving -E2BIG. Lookup does not tell the two apart and returns null for both.
    EXPECT_EQ(del(map, 0), -ENOENT);
    EXPECT_EQ(del(map, 4), -E2BIG);
    u32 past = 4;
    EXPECT_EQ(map->ops->lookup(map, &past), nullptr);
}

TEST_F(ReuseportArray, LeavingTheGroupEmptiesTheSlot)
{
    bpf_map* map = array();
    sock* a = member();
    sock* b = member(a);
    ASSERT_EQ(store(map, 1, a), 0);
    ASSERT_EQ(store(map, 2, b), 0);
    u64 c = 0;
    ASSERT_EQ(cookie(map, 1, &c), 0);
    EXPECT_NE(c, 0u);
    // Asking the socket for its cookie again must give the same number, so the map lookup reports
    // the socket's own cookie and not a value made up per call.
    EXPECT_EQ(c, sock_cookie_assign(a));
    u64 cb = 0;
    ASSERT_EQ(cookie(map, 2, &cb), 0);
    EXPECT_NE(cb, c);

    // The map is not touched here: the detach itself has to find slot 1 through a's back-pointer
    // and clear both ends.
    reuseport_detach_sock(a);  // as closing or unhashing the socket does
    EXPECT_EQ(slot(map, 1), nullptr);
    EXPECT_EQ(a->sk_user_data, nullptr);
    EXPECT_EQ(cookie(map, 1, &c), -ENOENT);
    EXPECT_EQ(slot(map, 2), b) << "the other member stays";
    // Past the end the cookie lookup answers -ENOENT, unlike delete, which answers -E2BIG.
    EXPECT_EQ(cookie(map, 4, &c), -ENOENT);

    bpf_map* narrow = array(4);
    // A 4-byte value cannot hold a 64-bit cookie. Slot 0 is empty too, so -ENOSPC instead of
    // -ENOENT shows that the value size is checked first.
    EXPECT_EQ(cookie(narrow, 0, &c), -ENOSPC);
}

TEST_F(ReuseportArray, FreeingTheMapReleasesItsSockets)
{
    bpf_map* map = array();
    sock* a = member();
    sock* b = member(a);
    ASSERT_EQ(store(map, 0, a), 0);
    ASSERT_EQ(store(map, 3, b), 0);
    free_map(map);
    EXPECT_EQ(a->sk_user_data, nullptr);
    EXPECT_EQ(b->sk_user_data, nullptr);
    // A back-pointer left aimed into the freed map would make this store fail with -EBUSY.
    bpf_map* again = array();
    EXPECT_EQ(store(again, 0, a), 0) << "free to be stored elsewhere";
}

TEST_F(ReuseportArray, UpdateByDescriptor)
{
    bpf_map* wide = array(8);
    bpf_map* narrow = array(4);
    u32 key = 0;
    int pipe_fd = pipe_descriptor();
    ASSERT_GE(pipe_fd, 0);
    // An 8-byte value is range-checked before it is used as a descriptor: 1ull << 31 is one more
    // than the largest int. In high_word the low half is the open pipe, so cutting the value to 32
    // bits would give -ENOTSOCK instead of -EINVAL. A 4-byte 0xffffffff is -1 as an int and is
    // expected to fail as a bad descriptor, with -EBADF.
    const struct {
        const char* name;
        bpf_map* map;
        u64 value;
        int expect;
    } cases[] = {
        {"two_to_the_31", wide, 1ull << 31, -EINVAL},
        {"high_word", wide, (1ull << 32) | u64(pipe_fd), -EINVAL},
        {"closed_descriptor", wide, 1000, -EBADF},
        {"not_a_socket", wide, u64(pipe_fd), -ENOTSOCK},
        {"not_a_socket_u32", narrow, u64(pipe_fd), -ENOTSOCK},
        {"negative_u32", narrow, 0xffffffffull, -EBADF},
    };
    for (const auto& c : cases) {
        // Holds the value at the map's own width; for the narrow map the number is cut to u32
        // first and just four bytes are filled.
        u8 value[8];
        if (c.map->value_size == 8)
            memcpy(value, &c.value, 8);
        else {
            u32 v = u32(c.value);
            memcpy(value, &v, 4);
        }
        EXPECT_EQ(reuseport_array_update_fd(c.map, &key, value, 0), c.expect) << c.name;
    }
}

}  // namespace
}  // namespace varnu
