// Device offload over test devices whose driver has a BPF operation and an offload device of
// the test's own: program binding refusals, the verifier's calls into the driver (each
// visited instruction, the finish, rewrites until one fails), the translation and the host
// run's warning, offloaded maps with their element commands forwarded to the driver, the
// unbinding when the last device goes, and the move to a sibling device.
#include "netdev_fixture.h"

#include <algorithm>
#include <map>

#include <host_cred.h>
#include <host_vmalloc.h>

#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/bpf_offload.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/vmalloc.h>

#include "../../../kernel/bpf/verifier_internal.h"

namespace varnu::netdevtest {
namespace {

using namespace bpf_asm;

// What the driver saw and how it answers.
struct driver_record {
    std::vector<std::pair<int, int>> insns;  // (index, previous index) per instruction check
    int finalizes = 0, prepares = 0, translates = 0, destroys = 0;
    std::vector<u32> replaced;                   // offsets
    std::vector<std::pair<u32, u32>> removed;    // (offset, count)
    // The default of -1 matches no instruction index, so nothing is refused unless a case sets it.
    int insn_refuse_at = -1;                     // this index answers -EOPNOTSUPP
    // Handed back by prepare as it stands. Any nonzero value makes the driver refuse the program
    // before its instructions are walked.
    int prepare_result = 0;
    std::vector<u32> commands;                   // the BPF operation's commands
    std::map<u32, u32> store;                    // the device's map elements
    std::vector<std::string> map_calls;
};
// The callbacks get no context of the test's own, so they reach the running case's record through
// this pointer. They use it without a null check: SetUp has to point it at the fixture's record
// before a driver call can happen.
driver_record* rec;

// The visit is recorded before the answer is chosen, so a refused instruction is in the list too.
// With insn_refuse_at = 1 the list ends with two entries, for indexes 0 and 1.
int insn_hook(verifier_env*, int idx, int prev)
{
    rec->insns.emplace_back(idx, prev);
    return idx == rec->insn_refuse_at ? -EOPNOTSUPP : 0;
}
// The comma operator counts the call and then yields 0, which is success. The one-line callbacks
// below work the same way.
int finalize(verifier_env*) { return rec->finalizes++, 0; }
int replace_insn(verifier_env*, u32 off, bpf_insn*) { return rec->replaced.push_back(off), 0; }
int remove_insns(verifier_env*, u32 off, u32 cnt) { return rec->removed.emplace_back(off, cnt), 0; }
// Counts the call even when the answer is a refusal, so prepares tells how often the driver was
// asked, not how often it agreed.
int prepare(bpf_prog*) { return rec->prepares++, rec->prepare_result; }
int translate(bpf_prog*) { return rec->translates++, 0; }
void destroy(bpf_prog*) { rec->destroys++; }

// The initialisers are positional, so their order must follow the members of bpf_prog_offload_ops.
constexpr bpf_prog_offload_ops full_ops = {insn_hook, finalize, replace_insn, remove_insns, prepare, translate, destroy};
// The finish and the replacement are null here, while the removal is still supplied. An empty
// removed list then shows that no removal was offered, not that the driver had no callback for it.
constexpr bpf_prog_offload_ops no_replace_ops = {insn_hook, nullptr, nullptr, remove_insns, prepare, translate, destroy};

// Reads the key as a u32, which holds because offloaded_map asks for 4-byte keys.
u32 key_of(void* k) { return *static_cast<u32*>(k); }

// Each callback logs its name before it looks at the store, so a call that answers -ENOENT is
// logged as well. The map argument is ignored: the maps of one case share a single store.
const bpf_map_dev_ops dev_map_ops = {
    .map_get_next_key = [](bpf_offloaded_map*, void* key, void* next) {
        rec->map_calls.push_back("next");
        // A null key asks for the first element. Otherwise upper_bound finds the next larger key,
        // whether or not the given one is still present. With only key 3 stored, null gives 3 and
        // key 3 gives -ENOENT.
        auto it = key ? rec->store.upper_bound(key_of(key)) : rec->store.begin();
        if (it == rec->store.end())
            return -ENOENT;
        *static_cast<u32*>(next) = it->first;
        return 0;
    },
    .map_lookup_elem = [](bpf_offloaded_map*, void* key, void* value) {
        rec->map_calls.push_back("lookup");
        auto it = rec->store.find(key_of(key));
        if (it == rec->store.end())
            return -ENOENT;
        *static_cast<u32*>(value) = it->second;
        return 0;
    },
    .map_update_elem = [](bpf_offloaded_map*, void* key, void* value, u64) {
        rec->map_calls.push_back("update");
        // Inserts or overwrites without looking at the flags, so any refusal of flags seen by a
        // case comes from the code in front of the driver.
        rec->store[key_of(key)] = *static_cast<u32*>(value);
        return 0;
    },
    .map_delete_elem = [](bpf_offloaded_map*, void* key) {
        rec->map_calls.push_back("delete");
        // For a std::map, erase returns the number of elements removed, 0 or 1, which tells a
        // deleted key from an absent one.
        return rec->store.erase(key_of(key)) ? 0 : -ENOENT;
    },
};

int driver_bpf(net_device*, void* data)
{
    auto* cmd = static_cast<netdev_bpf*>(data);
    // Unregistration also asks the driver for its XDP programs (commands below the map
    // ones): none here, and not what these cases count.
    if (cmd->command < BPF_OFFLOAD_MAP_ALLOC)
        return 0;
    rec->commands.push_back(cmd->command);
    // The element callbacks are installed while the allocation command runs, since the later
    // lookups and updates go through dev_ops. A free command is only recorded: the store belongs
    // to the record, so there is nothing to release.
    if (cmd->command == BPF_OFFLOAD_MAP_ALLOC)
        cmd->offmap->dev_ops = &dev_map_ops;
    return 0;
}

// Fixture owning one offload device, with the lists that TearDown cleans up from. Maps are not
// tracked, so a case that allocates one has to free it through bpf_map_offload_ops. The same goes
// for a second offload device and for devices obtained straight from registered().
class Offload : public NetdevTest {
protected:
    driver_record r;
    bpf_offload_dev* offdev = nullptr;
    // Holds the devices made by offload_dev that are still registered. The first one is the device
    // verify_bound binds to.
    std::vector<net_device*> devs;
    // The programs TearDown unbinds and frees. An entry must follow its program when verification
    // puts another one in its place.
    std::vector<bpf_prog*> progs;

    void SetUp() override
    {
        // The device table lives from the first offload device on: made before the fixture
        // counts the heap.
        static bool table_made;
        // The flag is static, so the throwaway device is made once per process, by whichever case
        // runs first.
        if (!table_made) {
            bpf_offload_dev_destroy(bpf_offload_dev_create(&full_ops, nullptr));
            table_made = true;
        }
        NetdevTest::SetUp();
        // The verifier's instruction records come from virtual memory: the window's own
        // records are not the cases' to count.
        (void)host::vmalloc_boot_once();
        // The baseline is taken again here so that the virtual-memory records just made belong to
        // it. What a case allocates from this point on, the offload device included, counts
        // against that case.
        live_before = host::alloc_live;
        rec = &r;
        // Set before a case registers its devices, so that they come up with a BPF operation.
        // ProgramBindRefusals clears it in a copy for the one device that must lack it.
        drv.ops.bpf = driver_bpf;
        offdev = bpf_offload_dev_create(&full_ops, &r);
        ASSERT_FALSE(IS_ERR(offdev));
    }
    void TearDown() override
    {
        // Programs go first, while their devices and the offload device still exist. The unbinding
        // also meets programs whose binding was refused, was already undone by the case, or went
        // with its device, so it has to accept a program without one.
        for (bpf_prog* p : progs) {
            bpf_prog_offload_unbind(p);
            bpf_prog_free_memory(p);
        }
        // The unregistration from the offload device runs under the rtnl lock, which is released
        // again before the devices are dropped.
        rtnl_lock();
        for (net_device* d : devs)
            bpf_offload_dev_netdev_unregister(offdev, d);
        rtnl_unlock();
        for (net_device* d : devs)
            drop(d);
        // The offload device goes after the last of its devices has been unregistered from it.
        bpf_offload_dev_destroy(offdev);
        // The device table shrinks by deferred work, which frees the old buckets after a
        // grace period; freed areas go lazily.
        workqueue_host_run_pending();
        // The order matters: the work run above may queue frees for after a grace period, the
        // barrier waits for those, and only then can the lazily freed areas be flushed. All of it
        // must be done before the base fixture's TearDown.
        rcu_barrier();
        vm_unmap_aliases();
        NetdevTest::TearDown();
    }
    // A registered device made known to the offload device.
    net_device* offload_dev()
    {
        net_device* d = registered("eth%d");
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(bpf_offload_dev_netdev_register(offdev, d), 0);
        devs.push_back(d);
        return d;
    }
    // Takes a device away in the middle of a case. It must be one from offload_dev, because the
    // erase needs the iterator of an entry that exists. Removing the entry keeps TearDown from
    // unregistering and dropping the device a second time.
    void unregister(net_device* d)
    {
        rtnl_lock();
        bpf_offload_dev_netdev_unregister(offdev, d);
        rtnl_unlock();
        devs.erase(std::find(devs.begin(), devs.end(), d));
        drop(d);
    }
    // A program record with `insns`, asking for `ifindex`.
    bpf_prog* prog_for(const std::vector<bpf_insn>& insns)
    {
        bpf_prog* p = bpf_prog_alloc(bpf_prog_size(u32(insns.size())), 0);
        EXPECT_NE(p, nullptr);
        p->len = u32(insns.size());
        memcpy(p->insns, insns.data(), insns.size() * sizeof(bpf_insn));
        p->aux->offload_requested = 1;
        progs.push_back(p);
        return p;
    }
    // Fills in what the binding is tested with and leaves the rest zero. The flags default to 0
    // because a nonzero value is refused, as ProgramBindRefusals checks.
    static ::bpf_attr_prog_load load_attr(u32 type, int ifindex, u32 flags = 0)
    {
        ::bpf_attr_prog_load a{};
        a.prog_type = type;
        a.prog_ifindex = u32(ifindex);
        a.prog_flags = flags;
        return a;
    }
    // Verification as a socket filter (a type the verifier always has) of a program bound as XDP.
    int verify_bound(bpf_prog*& p)
    {
        ::bpf_attr_prog_load a = load_attr(BPF_PROGTYPE_XDP, devs.front()->ifindex);
        // Binds to the first tracked device, so a case must have called offload_dev before.
        EXPECT_EQ(bpf_prog_offload_bind(p, &a), 0);
        // The type changes only after the binding, which answers -EINVAL for a socket filter.
        p->type = BPF_PROGTYPE_SOCKET_FILTER;
        ::bpf_attr attr{};
        // The verifier gets the address of the pointer and may leave a different program there.
        // The old pointer is kept so that its entry in progs can be swapped for the new one;
        // otherwise TearDown would work on a stale program.
        bpf_prog* before = p;
        int err = bpf_verify_program(&p, &attr, nullptr);
        std::replace(progs.begin(), progs.end(), before, p);
        return err;
    }
    // Returns the map, or null with the error code in err. On success err is 0 and the caller owns
    // the map.
    bpf_map* offloaded_map(u32 type, int ifindex, long* err)
    {
        ::bpf_attr attr{};
        attr.map_create.map_type = type;
        // Key and value are 4 bytes because the driver callbacks read and write both as u32.
        attr.map_create.key_size = 4;
        attr.map_create.value_size = 4;
        attr.map_create.max_entries = 8;
        attr.map_create.map_ifindex = u32(ifindex);
        bpf_map* m = bpf_map_offload_ops.alloc(&attr);
        *err = IS_ERR(m) ? PTR_ERR(m) : 0;
        if (IS_ERR(m))
            return nullptr;
        // The allocation is called directly, so the operations pointer is filled in here by hand.
        m->ops = &bpf_map_offload_ops;
        return m;
    }
};

// Runs one fresh program through each row, and checks both the error and that a refused program is
// left without a binding.
TEST_F(Offload, ProgramBindRefusals)
{
    net_device* bound = offload_dev();
    net_device* never = registered("eth%d");
    // The device points at this local copy, so it has to be dropped before the test returns.
    netdev_driver_ops no_bpf_ops = drv.ops;
    no_bpf_ops.bpf = nullptr;
    net_device* plain = registered("eth%d");
    plain->ops = &no_bpf_ops;
    struct {
        const char* what;
        ::bpf_attr_prog_load attr;
        int err;
    } cases[] = {
        {"socket filter", load_attr(BPF_PROGTYPE_SOCKET_FILTER, bound->ifindex), -EINVAL},
        {"XDP with load flags", load_attr(BPF_PROGTYPE_XDP, bound->ifindex, 1), -EINVAL},
        {"no such device", load_attr(BPF_PROGTYPE_XDP, 999), -EINVAL},
        {"driver without BPF operation", load_attr(BPF_PROGTYPE_XDP, plain->ifindex), -EOPNOTSUPP},
        {"device never registered for offload", load_attr(BPF_PROGTYPE_XDP, never->ifindex), -EINVAL},
        {"traffic classifier", load_attr(BPF_PROGTYPE_TC_CLASSIFIER, bound->ifindex), 0},
    };
    // Read after the setup, so that a reference kept by a refused binding would show as a
    // difference below.
    int refs = netdev_refcnt_read(never);
    for (auto& c : cases) {
        bpf_prog* p = prog_for({mov64_imm(BPF_R0, 0), exit()});
        EXPECT_EQ(bpf_prog_offload_bind(p, &c.attr), c.err) << c.what;
        EXPECT_EQ(p->aux->offload != nullptr, c.err == 0) << c.what;
    }
    EXPECT_EQ(netdev_refcnt_read(never), refs) << "refusals give the device back";
    // progs.back() is the program of the last row, the only one that binds. A row added after it
    // would break these two checks.
    EXPECT_TRUE(bpf_offload_dev_match(progs.back(), bound));
    EXPECT_FALSE(bpf_offload_dev_match(progs.back(), never));
    drop(never);
    drop(plain);
}

TEST_F(Offload, VerifierCallsTheDriver)
{
    offload_dev();
    // Instructions 3 and 4 are never reached: the branch at 1 is wired to fall through, then
    // the dead code and the wired jump go.
    bpf_prog* p = prog_for({mov64_imm(BPF_R0, 0), jmp_imm(BPF_OP_JEQ, BPF_R0, 1, 1), exit(), mov64_imm(BPF_R0, 2), exit()});
    ASSERT_EQ(verify_bound(p), 0);
    EXPECT_EQ(r.prepares, 1);
    // R0 is 0, so the comparison with 1 at index 1 fails and the walk goes 0, 1, 2. The first
    // instruction has no predecessor, which is reported as -1.
    EXPECT_EQ(r.insns, (std::vector<std::pair<int, int>>{{0, -1}, {1, 0}, {2, 1}}));
    EXPECT_EQ(r.finalizes, 1);
    EXPECT_EQ(r.replaced, (std::vector<u32>{1}));
    // The two unreached instructions at 3 go first, then the single jump at 1, which leads nowhere
    // but to its successor. That leaves 5 - 2 - 1 = 2 instructions: the move and the exit.
    EXPECT_EQ(r.removed, (std::vector<std::pair<u32, u32>>{{3, 2}, {1, 1}}));
    EXPECT_EQ(p->len, 2u);
}

TEST_F(Offload, FailedRewriteStopsFurtherOnes)
{
    // A second offload device is needed because the fixture's own has the full set of callbacks.
    // Neither it nor its network device is tracked, so the case takes both down itself.
    bpf_offload_dev* other = bpf_offload_dev_create(&no_replace_ops, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    net_device* d = registered("eth%d");
    ASSERT_EQ(bpf_offload_dev_netdev_register(other, d), 0);
    bpf_prog* p = prog_for({mov64_imm(BPF_R0, 0), jmp_imm(BPF_OP_JEQ, BPF_R0, 1, 1), exit(), mov64_imm(BPF_R0, 2), exit()});
    ::bpf_attr_prog_load a = load_attr(BPF_PROGTYPE_XDP, d->ifindex);
    ASSERT_EQ(bpf_prog_offload_bind(p, &a), 0);
    p->type = BPF_PROGTYPE_SOCKET_FILTER;
    ::bpf_attr attr{};
    // The same pointer swap as in verify_bound, which cannot be used here because it binds to a
    // device of the fixture.
    bpf_prog* before = p;
    EXPECT_EQ(bpf_verify_program(&p, &attr, nullptr), 0) << "the finish is optional";
    std::replace(progs.begin(), progs.end(), before, p);
    // A rewrite the driver cannot follow does not fail the verification. It is remembered in the
    // binding, and the later removals are then withheld from the driver.
    EXPECT_TRUE(static_cast<bpf_prog_offload*>(p->aux->offload)->opt_failed) << "no replace callback";
    EXPECT_TRUE(r.removed.empty()) << "no removal is offered after a failed rewrite";
    // Unbound before its device leaves the offload device. The program stays in progs, and
    // TearDown still frees its memory.
    bpf_prog_offload_unbind(p);
    rtnl_lock();
    bpf_offload_dev_netdev_unregister(other, d);
    rtnl_unlock();
    bpf_offload_dev_destroy(other);
    drop(d);
}

TEST_F(Offload, RefusedInstructionEndsVerification)
{
    offload_dev();
    bpf_prog* p = prog_for({mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 1), exit()});
    r.insn_refuse_at = 1;
    EXPECT_EQ(verify_bound(p), -EOPNOTSUPP);
    // Instructions 0 and 1 were shown to the driver. The refusal at 1 ended the walk, so the exit
    // at 2 was not.
    EXPECT_EQ(r.insns.size(), 2u);
    EXPECT_EQ(r.finalizes, 0);
}

// (One verification per case: the virtual-memory records of a second one would count.)
TEST_F(Offload, RefusedPreparationSkipsTheWalk)
{
    offload_dev();
    bpf_prog* q = prog_for({mov64_imm(BPF_R0, 0), exit()});
    r.prepare_result = -EIO;
    EXPECT_EQ(verify_bound(q), -EIO);
    EXPECT_TRUE(r.insns.empty()) << "a refused preparation skips the walk";
    // The binding itself still exists after the refusal, but it is not marked as holding driver
    // state.
    EXPECT_FALSE(static_cast<bpf_prog_offload*>(q->aux->offload)->dev_state);
}

TEST_F(Offload, TranslatedProgramNeverRunsOnTheHost)
{
    net_device* d = offload_dev();
    bpf_prog* p = prog_for({mov64_imm(BPF_R0, 7), exit()});
    ::bpf_attr_prog_load a = load_attr(BPF_PROGTYPE_XDP, d->ifindex);
    ASSERT_EQ(bpf_prog_offload_bind(p, &a), 0);
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int err = -1;
    p = bpf_prog_select_runtime(p, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(r.translates, 1);
    // Run on the host, the instructions would return 7. The 0 shows that they were not executed
    // and that the warning took their place.
    EXPECT_EQ(bpf_prog_run(p, nullptr), 0u);
    EXPECT_EQ(count_in(log, "attempt to execute device eBPF program on the host!"), 1) << log;

    // Asks for a device but was never bound to one, so neither the translation nor the verifier's
    // start has a driver to call.
    bpf_prog* unbound = prog_for({mov64_imm(BPF_R0, 7), exit()});
    EXPECT_EQ(bpf_prog_offload_translate_image(unbound), -ENODEV);
    EXPECT_EQ(bpf_offload_verify_begin(unbound), -ENODEV);
}

TEST_F(Offload, MapsForwardToTheDriverUntilTheDeviceGoes)
{
    net_device* d = offload_dev();
    long err = 0;
    EXPECT_EQ(offloaded_map(BPF_MAPTYPE_LPM_TRIE, d->ifindex, &err), nullptr);
    EXPECT_EQ(err, -EINVAL) << "a prefix trie cannot be offloaded";
    EXPECT_EQ(offloaded_map(BPF_MAPTYPE_ARRAY, 999, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    {
        // The inner block limits the lowered credentials to this one allocation. The hash map
        // below needs the capability back.
        host::cred_scope creds;
        creds.unprivileged();
        EXPECT_EQ(offloaded_map(BPF_MAPTYPE_ARRAY, d->ifindex, &err), nullptr);
        EXPECT_EQ(err, -EPERM) << "offloaded maps need CAP_SYS_ADMIN";
    }
    bpf_map* m = offloaded_map(BPF_MAPTYPE_HASH, d->ifindex, &err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_TRUE(bpf_map_is_dev_bound(m));
    // A single allocation command: the refused maps above were turned away before the driver heard
    // of them.
    EXPECT_EQ(r.commands, (std::vector<u32>{BPF_OFFLOAD_MAP_ALLOC}));

    u32 key = 3, value = 30, out = 0, next = 0;
    EXPECT_EQ(bpf_map_offload_update(m, &key, &value, BPF_ELEM_EXIST + 1), -EINVAL);
    // Cut to 32 bits, this flag would be 0 and pass, so the check has to look at the full 64-bit
    // value.
    EXPECT_EQ(bpf_map_offload_update(m, &key, &value, 1ull << 32), -EINVAL);
    EXPECT_TRUE(r.map_calls.empty()) << "refused flags never reach the driver";
    EXPECT_EQ(bpf_map_offload_update(m, &key, &value, 0), 0);
    EXPECT_EQ(bpf_map_offload_lookup(m, &key, &out), 0);
    EXPECT_EQ(out, 30u);
    EXPECT_EQ(bpf_map_offload_next_key(m, nullptr, &next), 0);
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(bpf_map_offload_delete(m, &key), 0);
    EXPECT_EQ(bpf_map_offload_lookup(m, &key, &out), -ENOENT) << "the driver's own answer";
    // The failed lookup at the end is listed because it did reach the driver, unlike the two
    // refused updates.
    EXPECT_EQ(r.map_calls, (std::vector<std::string>{"update", "lookup", "next", "delete", "lookup"}));

    // A bound program goes with the device as well.
    bpf_prog* p = prog_for({mov64_imm(BPF_R0, 0), exit()});
    ::bpf_attr_prog_load a = load_attr(BPF_PROGTYPE_XDP, d->ifindex);
    ASSERT_EQ(bpf_prog_offload_bind(p, &a), 0);
    // Begins the verification so that the driver has prepared the program. This is what gives it
    // something to destroy when the device goes.
    ASSERT_EQ(bpf_offload_verify_begin(p), 0);
    EXPECT_TRUE(bpf_offload_prog_map_compatible(p, m));

    // This is the only device of the offload device, so there is no sibling to move to and both
    // the map and the program lose their binding.
    unregister(d);
    EXPECT_EQ(r.commands, (std::vector<u32>{BPF_OFFLOAD_MAP_ALLOC, BPF_OFFLOAD_MAP_FREE}));
    EXPECT_EQ(bpf_map_offload_lookup(m, &key, &out), -ENODEV);
    EXPECT_EQ(bpf_map_offload_update(m, &key, &value, 0), -ENODEV);
    EXPECT_EQ(p->aux->offload, nullptr);
    EXPECT_EQ(r.destroys, 1) << "a prepared program's binding is destroyed by the driver";
    ::bpf_prog_info info{};
    EXPECT_EQ(bpf_prog_offload_fill_info(&info, p), -ENODEV);
    EXPECT_EQ(info.ifindex, 0u);
    ::bpf_map_info minfo{};
    EXPECT_EQ(bpf_map_offload_fill_info(&minfo, m), -ENODEV);
    EXPECT_FALSE(bpf_offload_prog_map_compatible(p, m));
    // Losing the device released the driver's side only. The host's map record still exists and
    // has to be freed here.
    bpf_map_offload_ops.free(m);
    EXPECT_EQ(r.commands.size(), 2u) << "an unbound map is not freed twice in the driver";
}

TEST_F(Offload, SiblingDeviceTakesOverProgramsAndMaps)
{
    net_device* a = offload_dev();
    net_device* b = offload_dev();
    net_device* stranger = registered("eth%d");
    bpf_offload_dev* other = bpf_offload_dev_create(&full_ops, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(bpf_offload_dev_netdev_register(other, stranger), 0);
    // A device can be registered for offload once. The second attempt fails and leaves one line in
    // the log.
    EXPECT_EQ(bpf_offload_dev_netdev_register(other, stranger), -EEXIST);
    EXPECT_EQ(count_in(log, "failed to register for BPF offload"), 1);

    long err = 0;
    bpf_map* m = offloaded_map(BPF_MAPTYPE_ARRAY, a->ifindex, &err);
    ASSERT_NE(m, nullptr) << err;
    bpf_prog* p = prog_for({mov64_imm(BPF_R0, 0), exit()});
    ::bpf_attr_prog_load la = load_attr(BPF_PROGTYPE_XDP, a->ifindex);
    ASSERT_EQ(bpf_prog_offload_bind(p, &la), 0);
    EXPECT_TRUE(bpf_offload_dev_match(p, b)) << "devices of one offload device match";
    EXPECT_FALSE(bpf_offload_dev_match(p, stranger));

    // The offload device still has b, so the program and the map are moved there and not unbound.
    unregister(a);
    ASSERT_NE(p->aux->offload, nullptr);
    EXPECT_EQ(static_cast<bpf_prog_offload*>(p->aux->offload)->netdev, b);
    EXPECT_EQ(map_to_offmap(m)->netdev, b);
    u32 key = 1, value = 11, out = 0;
    EXPECT_EQ(bpf_map_offload_update(m, &key, &value, 0), 0) << "the map still reaches the driver";
    EXPECT_EQ(bpf_map_offload_lookup(m, &key, &out), 0);
    EXPECT_EQ(out, 11u);
    EXPECT_EQ(r.commands, (std::vector<u32>{BPF_OFFLOAD_MAP_ALLOC})) << "a move frees nothing";

    // Freed while b is still registered, so this time the free command does reach the driver: one
    // allocation and one free over the map's life, despite the move.
    bpf_map_offload_ops.free(m);
    EXPECT_EQ(r.commands, (std::vector<u32>{BPF_OFFLOAD_MAP_ALLOC, BPF_OFFLOAD_MAP_FREE}));
    rtnl_lock();
    bpf_offload_dev_netdev_unregister(other, stranger);
    rtnl_unlock();
    bpf_offload_dev_destroy(other);
    drop(stranger);
}

TEST_F(Offload, WhichMapsABoundProgramMayUse)
{
    net_device* a = offload_dev();
    net_device* sibling = offload_dev();
    net_device* stranger = registered("eth%d");
    bpf_offload_dev* other = bpf_offload_dev_create(&full_ops, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(bpf_offload_dev_netdev_register(other, stranger), 0);

    long err = 0;
    bpf_map* on_a = offloaded_map(BPF_MAPTYPE_ARRAY, a->ifindex, &err);
    bpf_map* on_sibling = offloaded_map(BPF_MAPTYPE_ARRAY, sibling->ifindex, &err);
    bpf_map* on_stranger = offloaded_map(BPF_MAPTYPE_ARRAY, stranger->ifindex, &err);
    // err holds the result of the last allocation only, so the message is no guide to a failure of
    // the first two.
    ASSERT_TRUE(on_a && on_sibling && on_stranger) << err;
    // Host maps: the type decides (a record is enough, its operations are not the offload's).
    bpf_map host_array{}, host_perf{};
    host_array.map_type = BPF_MAPTYPE_ARRAY;
    host_perf.map_type = BPF_MAPTYPE_PERF_EVENT_ARRAY;

    bpf_prog* bound = prog_for({mov64_imm(BPF_R0, 0), exit()});
    ::bpf_attr_prog_load la = load_attr(BPF_PROGTYPE_XDP, a->ifindex);
    ASSERT_EQ(bpf_prog_offload_bind(bound, &la), 0);
    bpf_prog* host_prog = prog_for({mov64_imm(BPF_R0, 0), exit()});
    // With the request cleared, this is an ordinary host program. It must not use a map that lives
    // on a device.
    host_prog->aux->offload_requested = 0;

    struct {
        const char* what;
        bpf_prog* prog;
        bpf_map* map;
        bool ok;
    } cases[] = {
        {"map on the program's device", bound, on_a, true},
        {"map on a sibling device", bound, on_sibling, true},
        {"map of another offload device", bound, on_stranger, false},
        {"host array", bound, &host_array, false},
        {"host performance-event array", bound, &host_perf, true},
        {"host program, offloaded map", host_prog, on_a, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(bpf_offload_prog_map_compatible(c.prog, c.map), c.ok) << c.what;

    // The maps are freed before their devices go, so each is still bound at that point. The two
    // host maps are plain locals and need no freeing.
    for (bpf_map* m : {on_a, on_sibling, on_stranger})
        bpf_map_offload_ops.free(m);
    rtnl_lock();
    bpf_offload_dev_netdev_unregister(other, stranger);
    rtnl_unlock();
    bpf_offload_dev_destroy(other);
    drop(stranger);
}

}  // namespace
}  // namespace varnu::netdevtest
