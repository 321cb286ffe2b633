// sysfs directories, links, groups and mounts: an object's directory and its duplicate
// report, links and their renames, groups with visibility, permission masks, updates and
// unwinding, and the superblocks of the "sysfs" type.
#include "sysfs_fixture.h"

namespace varnu::sysfs_test {
namespace {

using sysfs_tree = sysfs_fixture;

sysfs_attr one = {"one", 0444};
sysfs_attr two = {"two", 0644};
sysfs_attr wide = {"wide", 0777};
sysfs_attr fastro = {"fastro", 0444 | SYSFS_PREALLOC};

TEST_F(sysfs_tree, objects_get_directories_and_a_taken_name_is_reported_with_its_path)
{
    host::console_capture log;
    test_object* par = object("par");
    test_object* kid = object("kid", &rw_type, par);
    ASSERT_NE(kid->kobj.sd, nullptr);
    EXPECT_EQ(sysfs_lookup(nullptr, "par/kid"), kid->kobj.sd);
    EXPECT_EQ(kid->kobj.sd->priv, &kid->kobj);
    EXPECT_EQ(kid->kobj.sd->mode, S_IFDIR | 0755);

    kobject twin{};
    kobject_init(&twin, &rw_type);
    EXPECT_EQ(kobject_add(&twin, &par->kobj, "kid"), -EEXIST);
    EXPECT_TRUE(log.has("sysfs: cannot create duplicate filename '/par/kid'\n")) << log.text();
    kobject_put(&twin);
}

TEST_F(sysfs_tree, links_point_at_directories_and_rename_only_their_own_target)
{
    test_object* a = object("a");
    test_object* b = object("b");
    test_object* c = object("c");
    ASSERT_EQ(sysfs_create_link(&a->kobj, &b->kobj, "to_b"), 0);
    kernfs_node* link = child(a, "to_b");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(kernfs_type(link), KERNFS_LINK);
    EXPECT_EQ(sysfs_link_target(link), &b->kobj);

    host::console_capture log;
    EXPECT_EQ(sysfs_create_link_nowarn(&a->kobj, &c->kobj, "to_b"), -EEXIST);
    EXPECT_FALSE(log.has("duplicate")) << "the quiet form reports nothing";
    EXPECT_EQ(sysfs_create_link(&a->kobj, &c->kobj, "to_b"), -EEXIST);
    EXPECT_TRUE(log.has("sysfs: cannot create duplicate filename '/a/to_b'\n")) << log.text();

    EXPECT_EQ(sysfs_rename_link_ns(&a->kobj, &c->kobj, "to_b", "x", nullptr), -EINVAL);
    EXPECT_EQ(sysfs_rename_link_ns(&a->kobj, &b->kobj, "none", "x", nullptr), -ENOENT);
    EXPECT_EQ(sysfs_rename_link_ns(&a->kobj, &b->kobj, "to_b", "bee", nullptr), 0);
    EXPECT_EQ(sysfs_link_target(child(a, "bee")), &b->kobj);

    kobject bare{};
    kobject_init(&bare, &rw_type);
    EXPECT_EQ(sysfs_create_link(&bare, &b->kobj, "x"), -EFAULT) << "no directory to put it in";
    EXPECT_EQ(sysfs_create_link(&a->kobj, &bare, "x"), -ENOENT) << "no directory to point at";
    kobject_put(&bare);

    ASSERT_EQ(sysfs_create_file(&b->kobj, &one), 0);
    ASSERT_EQ(__compat_only_sysfs_link_entry_to_kobj(&a->kobj, &b->kobj, "one"), 0);
    EXPECT_EQ(child(a, "one")->symlink.target_kn, child(b, "one"));
    sysfs_remove_link(&a->kobj, "bee");
    sysfs_remove_link(&a->kobj, "one");
    EXPECT_EQ(child(a, "bee"), nullptr);
}

// A group whose visibility a case sets per attribute (by index).
umode_t shown_modes[4];
umode_t visible(kobject*, sysfs_attr*, int index) { return shown_modes[index]; }

TEST_F(sysfs_tree, visibility_and_the_mode_mask_decide_each_group_file)
{
    host::console_capture log;
    test_object* o = object("obj");
    sysfs_attr* attrs[] = {&one, &two, &wide, &fastro, nullptr};
    sysfs_attr_group named = {"grp", visible, nullptr, attrs, nullptr};
    for (umode_t& m : shown_modes)
        m = 0;
    ASSERT_EQ(sysfs_create_group(&o->kobj, &named), 0);
    kernfs_node* dir = child(o, "grp");
    ASSERT_NE(dir, nullptr) << "a named group with nothing visible is an empty directory";
    EXPECT_EQ(rb_first(&dir->dir.children), nullptr);
    sysfs_remove_group(&o->kobj, &named);

    sysfs_attr_group plain = {nullptr, nullptr, nullptr, attrs, nullptr};
    ASSERT_EQ(sysfs_create_group(&o->kobj, &plain), 0);
    EXPECT_EQ(child(o, "wide")->mode, S_IFREG | 0664);
    EXPECT_TRUE(log.has("Attribute wide: Invalid permissions 0777\n")) << log.text();
    EXPECT_EQ(child(o, "fastro")->attr.ops->prealloc, true) << "the preallocation bit is kept";
    EXPECT_EQ(child(o, "fastro")->mode, S_IFREG | 0444);

    // An update re-creates what is visible and takes away what is hidden now.
    sysfs_attr_group updated = {nullptr, visible, nullptr, attrs, nullptr};
    shown_modes[0] = 0400;
    shown_modes[1] = 0;
    shown_modes[2] = 0444;
    shown_modes[3] = 0;
    ASSERT_EQ(sysfs_update_group(&o->kobj, &updated), 0);
    EXPECT_EQ(child(o, "one")->mode, S_IFREG | 0400);
    EXPECT_EQ(child(o, "two"), nullptr);
    EXPECT_EQ(child(o, "wide")->mode, S_IFREG | 0444);
    EXPECT_EQ(child(o, "fastro"), nullptr);
    sysfs_remove_group(&o->kobj, &plain);
    EXPECT_EQ(child(o, "one"), nullptr);
}

TEST_F(sysfs_tree, a_failing_group_list_removes_the_groups_before_it_only)
{
    host::console_capture log;
    test_object* o = object("obj");
    sysfs_attr* first_attrs[] = {&one, nullptr};
    sysfs_attr* second_attrs[] = {&two, nullptr};
    sysfs_attr_group first = {"first", nullptr, nullptr, first_attrs, nullptr};
    sysfs_attr_group second = {nullptr, nullptr, nullptr, second_attrs, nullptr};
    sysfs_attr_group third = {"third", nullptr, nullptr, first_attrs, nullptr};
    test_object* squatter = object("third", &rw_type, o);  // the third group's directory name
    ASSERT_EQ(sysfs_create_file(&squatter->kobj, &two), 0);

    const sysfs_attr_group* groups[] = {&first, &second, &third, nullptr};
    EXPECT_EQ(sysfs_create_groups(&o->kobj, groups), -EEXIST);
    EXPECT_EQ(child(o, "first"), nullptr);
    EXPECT_EQ(child(o, "two"), nullptr);
    EXPECT_NE(child(o, "third/two"), nullptr) << "what the third group collided with stays";
    EXPECT_EQ(sysfs_create_groups(&o->kobj, nullptr), 0);
}

TEST_F(sysfs_tree, group_mistakes_are_refused_with_warnings)
{
    host::console_capture log;
    test_object* o = object("obj");
    sysfs_attr_group ghost = {"ghost", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(sysfs_create_group(&o->kobj, &ghost), -EINVAL);
    EXPECT_TRUE(log.has("sysfs: (bin_)attrs not set by subsystem for group: obj/ghost\n")) << log.text();

    sysfs_attr* attrs[] = {&one, nullptr};
    sysfs_attr_group never = {"never", nullptr, nullptr, attrs, nullptr};
    sysfs_remove_group(&o->kobj, &never);
    EXPECT_TRUE(log.has("sysfs group 'never' not found for kobject 'obj'\n")) << log.text();
    EXPECT_EQ(sysfs_update_group(&o->kobj, &never), -EINVAL);
    EXPECT_TRUE(log.has("Can't update unknown attr grp name: obj/never\n")) << log.text();
}

TEST_F(sysfs_tree, merged_groups_and_group_links_need_the_group_directory)
{
    test_object* o = object("obj");
    test_object* t = object("target");
    sysfs_attr* base_attrs[] = {&one, nullptr};
    sysfs_attr* extra_attrs[] = {&two, nullptr};
    sysfs_attr_group base = {"grp", nullptr, nullptr, base_attrs, nullptr};
    sysfs_attr_group extra = {"grp", nullptr, nullptr, extra_attrs, nullptr};
    EXPECT_EQ(sysfs_merge_group(&o->kobj, &extra), -ENOENT);
    EXPECT_EQ(sysfs_add_link_to_group(&o->kobj, "grp", &t->kobj, "t"), -ENOENT);
    ASSERT_EQ(sysfs_create_group(&o->kobj, &base), 0);
    ASSERT_EQ(sysfs_merge_group(&o->kobj, &extra), 0);
    ASSERT_EQ(sysfs_add_link_to_group(&o->kobj, "grp", &t->kobj, "t"), 0);
    EXPECT_NE(child(o, "grp/two"), nullptr);
    EXPECT_EQ(sysfs_link_target(child(o, "grp/t")), &t->kobj);
    sysfs_unmerge_group(&o->kobj, &extra);
    sysfs_remove_link_from_group(&o->kobj, "grp", "t");
    EXPECT_EQ(child(o, "grp/two"), nullptr);
    EXPECT_EQ(child(o, "grp/t"), nullptr);
    EXPECT_NE(child(o, "grp/one"), nullptr);
}

TEST_F(sysfs_tree, mount_points_are_permanently_empty)
{
    test_object* o = object("obj");
    ASSERT_EQ(sysfs_create_mount_point(&o->kobj, "mnt"), 0);
    kernfs_node* kn = child(o, "mnt");
    ASSERT_NE(kn, nullptr);
    EXPECT_TRUE(kn->flags & KERNFS_EMPTY_DIR);
    EXPECT_EQ(kn->mode, S_IFDIR | 0555);
    kobject bare{};
    kobject_init(&bare, &rw_type);
    EXPECT_EQ(sysfs_create_mount_point(&bare, "mnt"), -ENOENT);
    kobject_put(&bare);
    sysfs_remove_mount_point(&o->kobj, "mnt");
    EXPECT_EQ(child(o, "mnt"), nullptr);
}

TEST_F(sysfs_tree, mounts_of_one_namespace_share_a_visible_superblock)
{
    mount_public* again = kern_mount(&sysfs_fs_type);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->mnt_sb, mnt->mnt_sb);
    EXPECT_EQ(mnt->mnt_sb->s_magic, SYSFS_MAGIC);
    EXPECT_TRUE(mnt->mnt_sb->s_iflags & 0x10) << "fully visible to user-namespace mounts";
    EXPECT_EQ(sysfs_fs_type.fs_flags, 0x8u);
    kern_unmount(again);
}

}  // namespace
}  // namespace varnu::sysfs_test
