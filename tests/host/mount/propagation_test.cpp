// Mount propagation: where a new mount shows up for each propagation type of the receiving
// mount, the changes between the types, the refusal of a full namespace, the unmount of the
// copies (with a topper moved down) and the dominating peer group of mountinfo.
#include "mount_fixture.h"
#include <host_hooks.h>

namespace varnu::mount_test {
namespace {

using propagation = mount_fixture;

// A root R of the caller's namespace and a bind B of R's "a" on R's "b"; B is set to the
// type under test after R is made shared (or not). Then a new mount on R's "a/x", and one on
// B's "a/y".
TEST_F(propagation, a_new_mount_reaches_the_receivers_that_the_types_say)
{
    struct type_case {
        const char* what;
        bool root_shared;
        int bind_type;  // 0: as the bind leaves it
        bool r_to_b;    // the mount on R shows up in B
        bool b_to_r;    // the mount on B shows up in R
        bool copy_is_peer;
    };
    for (type_case c : {type_case{"peers", true, 0, true, true, true},
                        {"slave of a shared mount", true, PROPAGATION_SLAVE, true, false, false},
                        {"private bind of a shared mount", true, PROPAGATION_PRIVATE, false, false,
                         false},
                        {"both private", false, 0, false, false, false}}) {
        SCOPED_TRACE(c.what);
        mount* r = new_namespace();
        proxy.mnt_ns = r->mnt_ns;
        if (c.root_shared)
            ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
        mount* b = nullptr;
        ASSERT_EQ(bind(r, "a", r, "b", false, &b), 0);
        EXPECT_EQ(mounts_are_peers(r, b), c.root_shared);
        if (c.bind_type)
            ASSERT_EQ(set_propagation(b, c.bind_type), 0);

        mount* on_r = nullptr;
        ASSERT_EQ(mount_on(r, "a/x", "2:", 0, &on_r), 0);
        mount* copy = child_on(b, "a/x");
        EXPECT_EQ(copy != nullptr, c.r_to_b);
        if (copy) {
            EXPECT_EQ(copy->mnt.mnt_root, on_r->mnt.mnt_root);
            EXPECT_EQ(copy->mnt_ns, r->mnt_ns);
            EXPECT_EQ(mounts_are_peers(copy, on_r), c.copy_is_peer);
            if (!c.copy_is_peer)
                EXPECT_EQ(copy->mnt_master, on_r) << "a slave copy receives from the new mount";
        }
        mount* on_b = nullptr;
        ASSERT_EQ(mount_on(b, "a/y", "2:x", 0, &on_b), 0);
        EXPECT_EQ(child_on(r, "a/y") != nullptr, c.b_to_r);
        unsigned expected = 1 + 1 + 2 + (c.r_to_b ? 1 : 0) + (c.b_to_r ? 1 : 0);
        EXPECT_EQ(r->mnt_ns->mounts, expected);

        // Unmounting the first new mount takes its copy along.
        mntget(&on_r->mnt);
        EXPECT_EQ(umount(on_r, 0), 0);
        EXPECT_EQ(child_on(r, "a/x"), nullptr);
        EXPECT_EQ(child_on(b, "a/x"), nullptr);
        EXPECT_EQ(r->mnt_ns->mounts, expected - 1 - (c.r_to_b ? 1 : 0));
        mntput(&on_r->mnt);

        mount_drop_collected(r);
        namespaces.back().root = nullptr;
        flush_deferred_mount_cleanups();
        rcu_barrier();
        EXPECT_TRUE(list_empty(&sb.s_mounts));
        EXPECT_TRUE(list_empty(&sb2.s_mounts));
    }
}

TEST_F(propagation, leaving_a_group_frees_its_id_and_a_new_master_shows_the_same_directory)
{
    mount* r = new_namespace();
    ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
    int group = r->mnt_group_id;
    EXPECT_GT(group, 0);
    mount *in_a = nullptr, *same_root = nullptr;
    ASSERT_EQ(bind(r, "a", r, "n", false, &in_a), 0);
    ASSERT_EQ(bind(r, "", r, "m", false, &same_root), 0);
    ASSERT_EQ(peers_of(r).size(), 2u);

    // The slave's master is the peer that shows what it showed, not merely the next one.
    ASSERT_EQ(set_propagation(same_root, PROPAGATION_SLAVE), 0);
    EXPECT_EQ(same_root->mnt_master, r);
    EXPECT_EQ(same_root->mnt_group_id, 0);
    EXPECT_FALSE(mount_is_shared(same_root));
    EXPECT_EQ(peers_of(r).size(), 1u);

    ASSERT_EQ(set_propagation(in_a, PROPAGATION_PRIVATE), 0);
    EXPECT_EQ(in_a->mnt_master, nullptr);
    EXPECT_TRUE(peers_of(r).empty());
    // The last member going private gives the ID back; its slave is cut loose.
    ASSERT_EQ(set_propagation(r, PROPAGATION_PRIVATE), 0);
    EXPECT_EQ(r->mnt_group_id, 0);
    EXPECT_FALSE(mount_is_shared(r));
    EXPECT_EQ(same_root->mnt_master, nullptr);
    EXPECT_TRUE(list_empty(&r->mnt_slaves));
    ASSERT_EQ(set_propagation(in_a, PROPAGATION_SHARED), 0);
    EXPECT_EQ(in_a->mnt_group_id, group) << "the freed ID is the lowest free one again";

    // Unbindable is private and refuses binds; shared again clears it.
    ASSERT_EQ(set_propagation(same_root, PROPAGATION_UNBINDABLE), 0);
    EXPECT_EQ(bind(same_root, "a", r, "b"), -EINVAL);
    ASSERT_EQ(set_propagation(same_root, PROPAGATION_SHARED), 0);
    EXPECT_FALSE(same_root->mnt.mnt_flags & MFLAG_UNBINDABLE);
}

TEST_F(propagation, a_detached_tree_or_an_anonymous_namespace_receives_nothing)
{
    mount* r = new_namespace();
    ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
    mount* anon = adopt(detached(sb.s_root), true);
    join_peer_group(anon, r);
    mount* on_r = nullptr;
    ASSERT_EQ(mount_on(r, "a", "2:", 0, &on_r), 0);
    EXPECT_EQ(child_on(anon, "a"), nullptr);
    EXPECT_EQ(anon->mnt_ns->mounts, 1u);
}

TEST_F(propagation, a_full_receiving_namespace_fails_the_whole_mount)
{
    mount* r = new_namespace();
    mount* s = new_namespace();  // a second namespace: its own limit
    proxy.mnt_ns = s->mnt_ns;
    ASSERT_EQ(mount_on(s, "b", "2:"), 0);
    proxy.mnt_ns = r->mnt_ns;
    ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
    join_peer_group(s, r);

    sysctl_mount_max = 2;  // room in r's namespace, none in s's
    EXPECT_EQ(mount_on(r, "a/x", "2:"), -ENOSPC);
    EXPECT_EQ(child_on(r, "a/x"), nullptr);
    EXPECT_EQ(child_on(s, "a/x"), nullptr);
    EXPECT_FALSE(at("a/x")->d_flags & DENTRY_MOUNTED);
    for (mount* root : {r, s})
        EXPECT_EQ(root->mnt_ns->pending_mounts, 0u);
    EXPECT_EQ(r->mnt_ns->mounts, 1u);
    EXPECT_EQ(s->mnt_ns->mounts, 2u);
    flush_deferred_mount_cleanups();
    rcu_barrier();
    EXPECT_TRUE(list_is_singular(&sb2.s_mounts)) << "the copies made so far are gone";

    sysctl_mount_max = 3;
    EXPECT_EQ(mount_on(r, "a/x", "2:"), 0);
    EXPECT_NE(child_on(s, "a/x"), nullptr);
}

TEST_F(propagation, unmounting_a_copy_with_a_topper_moves_the_topper_down)
{
    mount* r = new_namespace();
    mount* s = new_namespace();
    ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
    join_peer_group(s, r);
    ASSERT_EQ(set_propagation(s, PROPAGATION_SLAVE), 0);
    ASSERT_EQ(s->mnt_master, r);

    mount* m = nullptr;
    ASSERT_EQ(mount_on(r, "a", "2:", 0, &m), 0);
    mount* copy = child_on(s, "a");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->mnt_master, m);
    // In the slave's namespace something goes on top of the copy; nothing goes back.
    proxy.mnt_ns = s->mnt_ns;
    mount* topper = nullptr;
    ASSERT_EQ(mount_on(s, "a", "m", 0, &topper), 0);
    EXPECT_EQ(topper->mnt_parent, copy);
    EXPECT_EQ(m->mnt_children.next, &m->mnt_children);
    proxy.mnt_ns = r->mnt_ns;

    mntget(&m->mnt);
    EXPECT_EQ(umount(m, 0), 0);
    mntput(&m->mnt);
    EXPECT_EQ(child_on(r, "a"), nullptr);
    EXPECT_EQ(child_on(s, "a"), topper) << "the topper takes the copy's place";
    EXPECT_EQ(topper->mnt_parent, s);
    EXPECT_EQ(s->mnt_ns->mounts, 2u);
    EXPECT_EQ(r->mnt_ns->mounts, 1u);
}

TEST_F(propagation, a_copy_with_other_mounts_inside_stays_and_the_busy_check_counts_copies)
{
    mount* r = new_namespace();
    mount* s = new_namespace();
    ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
    join_peer_group(s, r);
    ASSERT_EQ(set_propagation(s, PROPAGATION_SLAVE), 0);
    mount* m = nullptr;
    ASSERT_EQ(mount_on(r, "b", "2:", 0, &m), 0);
    mount* copy = child_on(s, "b");
    ASSERT_NE(copy, nullptr);

    // A holder of the copy makes the original busy.
    mntget(&copy->mnt);
    mntget(&m->mnt);
    EXPECT_EQ(umount(m, 0), -EBUSY);
    mntput(&copy->mnt);

    // Something mounted inside the copy (not on its root) keeps the copy on a lazy unmount.
    proxy.mnt_ns = s->mnt_ns;
    ASSERT_EQ(mount_on(copy, "2:x", "n"), 0);
    proxy.mnt_ns = r->mnt_ns;
    EXPECT_EQ(umount(m, UMOUNT_REQ_DETACH), 0);
    EXPECT_EQ(child_on(r, "b"), nullptr);
    EXPECT_EQ(child_on(s, "b"), copy);
    EXPECT_EQ(s->mnt_ns->mounts, 3u);
    mntput(&m->mnt);
}

TEST_F(propagation, the_dominating_group_is_the_nearest_master_group_seen_from_the_root)
{
    mount* r = new_namespace();
    ASSERT_EQ(set_propagation(r, PROPAGATION_SHARED), 0);
    mount* b = nullptr;
    ASSERT_EQ(bind(r, "a", r, "b", false, &b), 0);
    ASSERT_EQ(set_propagation(b, PROPAGATION_SLAVE), 0);
    path whole = {&r->mnt, at("")};
    EXPECT_EQ(propagation_dominating_id(b, &whole), r->mnt_group_id);
    // From a root that does not reach the master, there is none.
    path inside = {&b->mnt, at("a")};
    EXPECT_EQ(propagation_dominating_id(b, &inside), 0);
    EXPECT_EQ(propagation_dominating_id(r, &whole), 0) << "no master at all";
}

}  // namespace
}  // namespace varnu::mount_test
