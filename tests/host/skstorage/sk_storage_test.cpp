// The socket-local storage map on socket records of the test's making: creation checks, the
// helpers' get-with-create and delete, the update flags, charging to the option memory,
// values of several maps on one socket (cache slots shared), copies for clones, and frees
// with the socket and with the map.
#include "../bpf/map_env.h"

#include <host_alloc.h>
#include <host_bpf.h>
#include <host_cred.h>
#include <net/bpf_sk_storage.h>
#include <net/sock.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include <cstring>
#include <memory>
#include <vector>

namespace varnu {
namespace {

// The cases call the map's operations and the storage helpers directly on plain socket records,
// then read back the value, the socket's storage pointer and its option-memory charge. A value
// costs its size plus HDR, and the first one on a socket adds STORAGE, so a single 8-byte value is
// charged 64 + 8 + 80 = 152. The fixture owns the sockets and the maps. Its teardown destroys the
// socket storages first, then frees the maps, settles, and expects no charge and no allocation to
// remain.
constexpr u32 HDR = 64;      // the charged element header
constexpr u32 STORAGE = 80;  // the charged socket storage

::bpf_attr create_attr(u32 value_size, u32 flags = BPF_MAPF_NO_PREALLOC, u32 max_entries = 0, u32 key_size = 4,
                       u32 btf_key = 1, u32 btf_value = 2)
{
    ::bpf_attr attr{};
    // The default arguments describe a request that is accepted, so a case can change one of them
    // and put the refusal down to that change.
    attr.map_create.map_type = BPF_MAPTYPE_SK_STORAGE;
    attr.map_create.key_size = key_size;
    attr.map_create.value_size = value_size;
    attr.map_create.max_entries = max_entries;
    attr.map_create.map_flags = flags;
    attr.map_create.btf_key_type_id = btf_key;
    attr.map_create.btf_value_type_id = btf_value;
    return attr;
}

// Runs the attribute check and then the allocation, and returns the first error as a negative
// number. On success the caller owns the map if it passed `out`; otherwise the map is freed here
// at once.
long create_result(const ::bpf_attr& attr, bpf_map** out = nullptr)
{
    if (int err = sock_storage_map_ops.alloc_check(&attr))
        return err;
    bpf_map* map = sock_storage_map_ops.alloc(&attr);
    if (IS_ERR(map))
        return PTR_ERR(map);
    // What the map core sets after the type's allocation (no type information attached here).
    map->ops = &sock_storage_map_ops;
    // A negative offset means that the value holds no lock, which the BPF_ELEM_LOCK row of
    // UpdateFlags relies on.
    map->spin_lock_off = -EINVAL;
    atomic_set(&map->refcnt, 1);
    atomic_set(&map->usercnt, 1);
    if (out)
        *out = map;
    else
        host::bpf_map_free_unowned(map);
    return 0;
}

struct SkStorage : ::testing::Test {
    host::map_env env;
    // Held by pointer so that a socket keeps its address when the vector grows; tests and storages
    // keep raw pointers to it.
    std::vector<std::unique_ptr<sock>> socks;
    std::vector<bpf_map*> maps;
    long live_before = 0;

    void SetUp() override
    {
        // Settling comes before the count is read, here and in TearDown, so that the two readings
        // can be compared.
        host::host_bpf_settle();
        live_before = host::alloc_live;
    }

    sock* new_sock()
    {
        socks.push_back(std::make_unique<sock>());
        sock* sk = socks.back().get();
        // A count of 1 marks the socket as alive; DyingSocketGetsNoNewValue sets it to 0 to have a
        // new value refused.
        refcount_set(&sk->sk_refcnt, 1);
        return sk;
    }
    // The map is recorded for TearDown, so a test that wants it gone earlier must use free_map and
    // not free it directly.
    bpf_map* map(u32 value_size = 8, u32 flags = BPF_MAPF_NO_PREALLOC)
    {
        bpf_map* m = nullptr;
        EXPECT_EQ(create_result(create_attr(value_size, flags), &m), 0);
        maps.push_back(m);
        return m;
    }
    void free_map(bpf_map* m)
    {
        // Taken off the list first, or TearDown would free the same map a second time.
        std::erase(maps, m);
        host::bpf_map_free_unowned(m);
    }
    void TearDown() override
    {
        // This also runs on sockets that have no storage, such as one whose values were deleted or
        // already destroyed by the test, so a null storage pointer must be accepted.
        for (auto& sk : socks)
            sock_storage_destroy_all(sk.get());
        for (bpf_map* m : maps)
            host::bpf_map_free_unowned(m);
        host::host_bpf_settle();
        // The socket records live on in the vector after their storage is gone, which is why their
        // charge can still be read.
        for (auto& sk : socks)
            EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "charges left behind";
        EXPECT_EQ(host::alloc_live, live_before) << "storages, elements or maps leaked";
    }
    static int omem(const sock* sk) { return atomic_read(&sk->sk_omem_alloc); }
    // Reads the first 8 bytes, so the pointer must not be null and the map's values must be at
    // least that long. The copy makes no demand on alignment.
    static u64 value_of(void* v)
    {
        u64 x;
        memcpy(&x, v, sizeof(x));
        return x;
    }
};

TEST_F(SkStorage, CreationChecks)
{
    // BPF_MAPF_NO_PREALLOC is required and BPF_MAPF_CLONE may only be added to it. The size limit
    // includes the element header: 65471 + 64 = 65535 is accepted, while one byte more makes 65536
    // and is refused.
    const struct {
        const char* name;
        ::bpf_attr attr;
        long expect;
    } cases[] = {
        {"plain", create_attr(8), 0},
        {"with the clone flag", create_attr(8, BPF_MAPF_NO_PREALLOC | BPF_MAPF_CLONE), 0},
        {"flags 0", create_attr(8, 0), -EINVAL},
        {"clone flag alone", create_attr(8, BPF_MAPF_CLONE), -EINVAL},
        {"another flag", create_attr(8, BPF_MAPF_NO_PREALLOC | BPF_MAPF_NUMA_NODE), -EINVAL},
        {"max entries 1", create_attr(8, BPF_MAPF_NO_PREALLOC, 1), -EINVAL},
        {"key of 8 bytes", create_attr(8, BPF_MAPF_NO_PREALLOC, 0, 8), -EINVAL},
        {"value size 0", create_attr(0), -EINVAL},
        {"no key type", create_attr(8, BPF_MAPF_NO_PREALLOC, 0, 4, 0, 2), -EINVAL},
        {"no value type", create_attr(8, BPF_MAPF_NO_PREALLOC, 0, 4, 1, 0), -EINVAL},
        {"largest value", create_attr(65471), 0},
        {"value of 65472 bytes", create_attr(65472), -E2BIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create_result(c.attr), c.expect);
    }
    host::cred_scope cred;
    cred.unprivileged();
    // The same attributes pass in the "plain" row, so only the changed credentials can explain
    // this refusal.
    EXPECT_EQ(create_result(create_attr(8)), -EPERM);
}

TEST_F(SkStorage, KeysCannotBeWalked)
{
    bpf_map* m = map();
    int key = 3, next = 0;
    EXPECT_EQ(m->ops->get_next_key(m, &key, &next), -ENOTSUPP);
    // A null key asks for the first key, and even that is refused.
    EXPECT_EQ(m->ops->get_next_key(m, nullptr, &next), -ENOTSUPP);
}

TEST_F(SkStorage, GetCreatesOnceAndDeleteGivesEverythingBack)
{
    bpf_map* m = map(8);
    sock* sk = new_sock();
    EXPECT_EQ(bpf_sk_storage_get(m, sk, nullptr, 0), nullptr) << "no create flag, no value";
    EXPECT_EQ(bpf_sk_storage_get(m, sk, nullptr, 2), nullptr) << "unknown flags";
    // Neither refused call may leave a charge behind.
    EXPECT_EQ(omem(sk), 0);

    u64 init = 0x1122334455667788ull;
    void* v = bpf_sk_storage_get(m, sk, &init, BPF_SK_STORAGE_GET_F_CREATE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(value_of(v), init);
    // The first value pays for the storage as well: 64 + 8 + 80 = 152.
    EXPECT_EQ(omem(sk), int(HDR + 8 + STORAGE));
    EXPECT_NE(sk->sk_bpf_storage, nullptr);
    // Found again, with or without the create flag; the initial value is not applied twice.
    u64 other = 5;
    // The same pointer must come back, and `other` must not overwrite the value.
    EXPECT_EQ(bpf_sk_storage_get(m, sk, &other, BPF_SK_STORAGE_GET_F_CREATE), v);
    EXPECT_EQ(bpf_sk_storage_get(m, sk, nullptr, 0), v);
    EXPECT_EQ(value_of(v), init);

    EXPECT_EQ(bpf_sk_storage_delete(m, sk), 0);
    EXPECT_EQ(sk->sk_bpf_storage, nullptr) << "the last value takes the storage with it";
    EXPECT_EQ(omem(sk), 0);
    EXPECT_EQ(bpf_sk_storage_delete(m, sk), -ENOENT);

    // Created without an initial value: zeros.
    void* z = bpf_sk_storage_get(m, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE);
    // The delete above removed the storage too, so this call had to build both storage and value
    // again on the same socket.
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(value_of(z), 0u);
}

TEST_F(SkStorage, UpdateFlags)
{
    bpf_map* m = map(8);
    sock* sk = new_sock();
    u64 a = 1, b = 2;
    // Flags 3 asks for "only if absent" and "only if present" at once. The row with bit 32 set
    // catches a check that looks at the lower 32 bits alone.
    const struct {
        const char* name;
        u64 flags;
        bool present_before;
        long expect;
    } cases[] = {
        {"flags 3", 3, false, -EINVAL},
        {"upper half", 1ull << 32, false, -EINVAL},
        {"lock without a lock in the value", BPF_ELEM_LOCK, false, -EINVAL},
        {"only if present, absent", BPF_ELEM_EXIST, false, -ENOENT},
        {"only if absent, present", BPF_ELEM_NOEXIST, true, -EEXIST},
        {"only if present, present", BPF_ELEM_EXIST, true, 0},
        {"any, absent", BPF_ELEM_ANY, false, 0},
        {"any, present", BPF_ELEM_ANY, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)sock_storage_remove(sk, m);
        // The row starts from a socket emptied just above; the result of that removal is ignored
        // because there may be nothing to remove. The old value is 1 and the update writes 2, so
        // the read-back tells which of them survived.
        if (c.present_before)
            ASSERT_FALSE(IS_ERR(sock_storage_set(sk, m, &a, 0)));
        void* v = sock_storage_set(sk, m, &b, c.flags);
        EXPECT_EQ(IS_ERR(v) ? PTR_ERR(v) : 0, c.expect);
        // Looked up without the create flag, so that the check cannot itself make the value it is
        // looking for.
        void* now = bpf_sk_storage_get(m, sk, nullptr, 0);
        if (c.expect == 0) {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(value_of(now), b);
        } else if (c.present_before) {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(value_of(now), a) << "a failed update keeps the old value";
        } else {
            EXPECT_EQ(now, nullptr);
        }
        // One value, one charge, whether it was created or replaced.
        EXPECT_EQ(omem(sk), now ? int(HDR + 8 + STORAGE) : 0);
    }
}

TEST_F(SkStorage, OptionMemoryLimitsTheFirstValue)
{
    bpf_map* m = map(16);
    const int saved = sysctl_optmem_max;
    const int needed = int(HDR + 16 + STORAGE);
    // The sum must stay strictly below the limit.
    sysctl_optmem_max = needed;
    sock* sk = new_sock();
    EXPECT_EQ(bpf_sk_storage_get(m, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    EXPECT_EQ(omem(sk), 0) << "a refused value leaves no charge";
    EXPECT_EQ(sk->sk_bpf_storage, nullptr);
    sysctl_optmem_max = needed + 1;
    EXPECT_NE(bpf_sk_storage_get(m, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    // The limit is global, so it must be put back for later tests. The checks above are EXPECTs,
    // which do not leave the function on failure, so this line is still reached.
    sysctl_optmem_max = saved;
}

TEST_F(SkStorage, ManyMapsOnOneSocketKeepTheirOwnValues)
{
    // More maps than cache slots: slots are shared, lookups still find each map's own value.
    std::vector<bpf_map*> ms;
    sock* sk = new_sock();
    // Each map's value is its index, so a lookup that returned another map's value would show at
    // once. The loop variable changes afterwards, so the value must be a copy of it.
    for (u64 i = 0; i < 20; i++) {
        ms.push_back(map(8));
        ASSERT_NE(bpf_sk_storage_get(ms.back(), sk, &i, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    }
    // The second round repeats the lookups after the first has gone through all the maps and may
    // have refilled the shared slots.
    for (int round = 0; round < 2; round++)
        for (u64 i = 0; i < 20; i++)
            EXPECT_EQ(value_of(bpf_sk_storage_get(ms[i], sk, nullptr, 0)), i);
    // Twenty elements share one storage: 20 * 72 + 80 = 1520.
    EXPECT_EQ(omem(sk), int(20 * (HDR + 8) + STORAGE));
    // Deleting one leaves the others and the storage.
    EXPECT_EQ(bpf_sk_storage_delete(ms[7], sk), 0);
    // This value was looked up before it was deleted, so a cache slot must not bring it back.
    EXPECT_EQ(bpf_sk_storage_get(ms[7], sk, nullptr, 0), nullptr);
    EXPECT_EQ(value_of(bpf_sk_storage_get(ms[8], sk, nullptr, 0)), 8u);
    EXPECT_NE(sk->sk_bpf_storage, nullptr);
}

TEST_F(SkStorage, ClonesCopyOnlyValuesOfCloneMaps)
{
    bpf_map* cloned = map(8, BPF_MAPF_NO_PREALLOC | BPF_MAPF_CLONE);
    bpf_map* kept = map(8);
    sock* parent = new_sock();
    u64 a = 0xaa, b = 0xbb;
    ASSERT_NE(bpf_sk_storage_get(cloned, parent, &a, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    ASSERT_NE(bpf_sk_storage_get(kept, parent, &b, BPF_SK_STORAGE_GET_F_CREATE), nullptr);

    sock* child = new_sock();
    child->sk_bpf_storage = parent->sk_bpf_storage;  // as the record copy leaves it
    // Until this call the child points at the parent's own storage. The call must replace that
    // pointer, or destroying both sockets would work on the same storage twice.
    ASSERT_EQ(sock_storage_copy_to_clone(parent, child), 0);
    void* cv = bpf_sk_storage_get(cloned, child, nullptr, 0);
    ASSERT_NE(cv, nullptr);
    EXPECT_NE(cv, bpf_sk_storage_get(cloned, parent, nullptr, 0)) << "a copy, not the parent's value";
    EXPECT_EQ(value_of(cv), a);
    EXPECT_EQ(bpf_sk_storage_get(kept, child, nullptr, 0), nullptr);
    // Only one of the parent's two values is copied, so the child pays for one element and a
    // storage of its own, 152, where the parent pays 2 * 72 + 80 = 224.
    EXPECT_EQ(omem(child), int(HDR + 8 + STORAGE));

    // A parent without clone maps leaves the child without storage.
    sock* plain = new_sock();
    ASSERT_NE(bpf_sk_storage_get(kept, plain, &b, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    sock* child2 = new_sock();
    child2->sk_bpf_storage = plain->sk_bpf_storage;
    ASSERT_EQ(sock_storage_copy_to_clone(plain, child2), 0);
    // The borrowed pointer must be cleared even though nothing was copied; otherwise the child
    // would still reach the other socket's storage at teardown.
    EXPECT_EQ(child2->sk_bpf_storage, nullptr);
}

TEST_F(SkStorage, SocketDestructionFreesItsValues)
{
    bpf_map* m1 = map(8);
    // The second value has another size, so the charge to give back is (64 + 8) + (64 + 32) + 80 =
    // 248, made up of unequal parts.
    bpf_map* m2 = map(32);
    sock* sk = new_sock();
    ASSERT_NE(bpf_sk_storage_get(m1, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    ASSERT_NE(bpf_sk_storage_get(m2, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    sock_storage_destroy_all(sk);
    EXPECT_EQ(sk->sk_bpf_storage, nullptr);
    EXPECT_EQ(omem(sk), 0);
    // The maps no longer hold the socket's elements: freeing them touches nothing of it.
    free_map(m1);
    free_map(m2);
}

TEST_F(SkStorage, MapFreeTakesItsValuesOffTheSockets)
{
    bpf_map* doomed = map(8);
    bpf_map* stays = map(8);
    sock* a = new_sock();
    sock* b = new_sock();
    for (sock* sk : {a, b})
        ASSERT_NE(bpf_sk_storage_get(doomed, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    // One socket now holds a value of the doomed map alone and the other holds one of each map, so
    // freeing the map must remove a whole storage in one place and a single element in the other.
    ASSERT_NE(bpf_sk_storage_get(stays, b, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    free_map(doomed);
    // The results are read only after settling, so that work still pending from the map's free
    // does not affect them.
    host::host_bpf_settle();
    EXPECT_EQ(a->sk_bpf_storage, nullptr) << "its only value went with the map";
    EXPECT_EQ(omem(a), 0);
    EXPECT_NE(bpf_sk_storage_get(stays, b, nullptr, 0), nullptr);
    // The charge falls from 224 to 152: the doomed element's 72 is returned, while the storage
    // stays charged for the remaining value.
    EXPECT_EQ(omem(b), int(HDR + 8 + STORAGE));
}

TEST_F(SkStorage, DyingSocketGetsNoNewValue)
{
    bpf_map* m = map(8);
    sock* sk = new_sock();
    // A count of zero stands for a socket already being torn down. A value attached now could miss
    // the cleanup, so creation is refused, and a delete reports that there is nothing to remove.
    refcount_set(&sk->sk_refcnt, 0);
    EXPECT_EQ(bpf_sk_storage_get(m, sk, nullptr, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    EXPECT_EQ(bpf_sk_storage_delete(m, sk), -ENOENT);
    EXPECT_EQ(sk->sk_bpf_storage, nullptr);
}

}  // namespace
}  // namespace varnu
