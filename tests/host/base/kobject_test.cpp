// Kernel objects and sets: names, paths, references and release, sysfs placement, lookups,
// renaming, namespace types, and the uevents they send.
#include "fixture.h"

#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// An object embedded in a record, whose release counts and frees nothing (the test owns it).
struct counted {
    kobject kobj{};
    // Points to the test's own counter, so several objects can add to one total.
    int* releases;
};

// The release gets just the embedded kobject and finds the counter through the record around it.
void counted_release(kobject* kobj) { (*container_of(kobj, &counted::kobj)->releases)++; }
const ktype counted_ktype = {.release = counted_release, .sysfs_ops = &kobj_sysfs_ops};

class KobjectTest : public DeviceModelTest {};

TEST_F(KobjectTest, NamesWithSlashesAndPaths)
{
    int releases = 0;
    counted top{{}, &releases}, child{{}, &releases};
    kobject_init(&top.kobj, &counted_ktype);
    ASSERT_EQ(kobject_add(&top.kobj, nullptr, "devices-%d", 1), 0);
    kobject_init(&child.kobj, &counted_ktype);
    ASSERT_EQ(kobject_add(&child.kobj, &top.kobj, "%s", "a/b"), 0);
    // A slash would read as a path separator, so it is stored as an exclamation mark and the
    // object remains a single directory.
    EXPECT_STREQ(kobject_name(&child.kobj), "a!b");
    EXPECT_NE(node("devices-1/a!b"), nullptr);

    char* path = kobject_get_path(&child.kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/devices-1/a!b");
    kfree(path);
    path = kobject_get_path(&top.kobj, GFP_KERNEL);
    EXPECT_STREQ(path, "/devices-1");
    kfree(path);

    // A nameless ancestor has no path.
    kobject nameless{};
    // The parent is swapped by hand without taking a reference, just to give the path walk an
    // ancestor with no name.
    child.kobj.parent = &nameless;
    EXPECT_EQ(kobject_get_path(&child.kobj, GFP_KERNEL), nullptr);
    // Must be restored before the put below, because releasing the child drops a reference on
    // whatever parent points to.
    child.kobj.parent = &top.kobj;

    // Setting no new name keeps the old one.
    EXPECT_EQ(kobject_set_name_va(&child.kobj, nullptr, nullptr), 0);
    EXPECT_STREQ(kobject_name(&child.kobj), "a!b");

    kobject_put(&child.kobj);
    // top is not released along with its child: its creator's reference is still there.
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(node("devices-1/a!b"), nullptr);
    kobject_put(&top.kobj);
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(node("devices-1"), nullptr);
}

TEST_F(KobjectTest, LastPutReleasesAndDropsTheParentChain)
{
    int releases = 0;
    counted parent{{}, &releases}, child{{}, &releases};
    ASSERT_EQ(kobject_init_and_add(&parent.kobj, &counted_ktype, nullptr, "p"), 0);
    ASSERT_EQ(kobject_init_and_add(&child.kobj, &counted_ktype, &parent.kobj, "c"), 0);
    // One reference from the creator and one from the child.
    EXPECT_EQ(atomic_read(&parent.kobj.kref.refcount), 2) << "the child holds its parent";

    kobject_put(&parent.kobj);  // the creator's reference; the child still holds one
    EXPECT_EQ(releases, 0);
    EXPECT_NE(node("p/c"), nullptr);

    kobject_get(&child.kobj);
    kobject_put(&child.kobj);
    EXPECT_EQ(releases, 0);
    kobject_put(&child.kobj);  // last: child released, then the parent it held
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(node("p"), nullptr);

    // Null is accepted by both get and put.
    EXPECT_EQ(kobject_get(nullptr), nullptr);
    kobject_put(nullptr);
}

TEST_F(KobjectTest, ReleaseSendsRemoveOnlyAfterAnAnnouncedAdd)
{
    kset* set = kset_create_and_add("kobj-events", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    int releases = 0;
    counted quiet{{}, &releases}, loud{{}, &releases};
    // The set is assigned before the add, because an object without a parent takes its place from
    // the set. Both objects are set up alike; only loud is announced afterwards.
    for (counted* c : {&quiet, &loud}) {
        c->kobj.kset = set;
        ASSERT_EQ(kobject_init_and_add(&c->kobj, &counted_ktype, nullptr, c == &quiet ? "quiet" : "loud"), 0);
    }
    ASSERT_EQ(kobject_uevent(&loud.kobj, UEVENT_ADD), 0);
    // Drops the "add" event so that what follows shows the releases alone.
    events.clear();
    kobject_put(&quiet.kobj);
    EXPECT_TRUE(events.empty());
    kobject_put(&loud.kobj);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "remove@/kobj-events/loud");
    EXPECT_EQ(releases, 2);

    // A suppressed "remove" is not sent, and none is sent at release either.
    counted hushed{{}, &releases};
    hushed.kobj.kset = set;
    ASSERT_EQ(kobject_init_and_add(&hushed.kobj, &counted_ktype, nullptr, "hushed"), 0);
    ASSERT_EQ(kobject_uevent(&hushed.kobj, UEVENT_ADD), 0);
    hushed.kobj.kobject_state.uevent_suppress = 1;
    EXPECT_EQ(kobject_uevent(&hushed.kobj, UEVENT_REMOVE), 0);
    // Suppression is lifted before the put, so silence at release can only mean that the earlier
    // "remove" request was noted as done although nothing was sent.
    hushed.kobj.kobject_state.uevent_suppress = 0;
    events.clear();
    kobject_put(&hushed.kobj);
    EXPECT_TRUE(events.empty());
    kset_unregister(set);
}

TEST_F(KobjectTest, AddFailuresLeaveNoTrace)
{
    kset* set = kset_create_and_add("kobj-dups", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    int releases = 0;
    counted a{{}, &releases}, b{{}, &releases};
    a.kobj.kset = set;
    ASSERT_EQ(kobject_init_and_add(&a.kobj, &counted_ktype, nullptr, "same"), 0);
    // A member without a parent of its own sits in the set's directory, holding the set.
    EXPECT_EQ(a.kobj.parent, &set->kobj);
    EXPECT_NE(node("kobj-dups/same"), nullptr);
    // Taken with a as the sole member; the failed add of b must bring the count back to this.
    int set_refs = atomic_read(&set->kobj.kref.refcount);

    b.kobj.kset = set;
    EXPECT_EQ(kobject_init_and_add(&b.kobj, &counted_ktype, nullptr, "same"), -EEXIST);
    EXPECT_TRUE(logged("kobject_add_internal failed for same with -EEXIST, don't try to register things with the same name in the same directory."));
    // A failed add undoes its partial work: no parent, not on the set's list and no extra
    // reference on the set.
    EXPECT_EQ(b.kobj.parent, nullptr);
    EXPECT_TRUE(list_empty(&b.kobj.entry));
    EXPECT_EQ(atomic_read(&set->kobj.kref.refcount), set_refs);
    // A failed add still leaves the object holding its initial reference, so the caller has to put
    // it, and the release runs.
    kobject_put(&b.kobj);

    counted empty{{}, &releases};
    EXPECT_EQ(kobject_init_and_add(&empty.kobj, &counted_ktype, nullptr, "%s", ""), -EINVAL);
    EXPECT_TRUE(logged("attempted to be registered with empty name!"));
    kobject_put(&empty.kobj);

    counted uninit{{}, &releases};
    EXPECT_EQ(kobject_add(&uninit.kobj, nullptr, "x"), -EINVAL);
    EXPECT_TRUE(logged("tried to add an uninitialized object, something is seriously wrong."));
    EXPECT_EQ(kobject_add(nullptr, nullptr, "x"), -EINVAL);

    kobject_put(&a.kobj);
    // a, b and empty. uninit was never initialised, so it has no reference to put.
    EXPECT_EQ(releases, 3);
    kset_unregister(set);
}

TEST_F(KobjectTest, MisuseIsReportedAndSurvived)
{
    // Cleared so that the taint check below reflects this test alone.
    taint_mask = 0;
    int releases = 0;
    counted c{{}, &releases};
    kobject_init(&c.kobj, &counted_ktype);
    // Raises the count to 2, which makes the reset to 1 by the second initialisation visible.
    kobject_get(&c.kobj);
    kobject_init(&c.kobj, &counted_ktype);
    EXPECT_TRUE(logged("tried to init an initialized object, something is seriously wrong."));
    EXPECT_EQ(atomic_read(&c.kobj.kref.refcount), 1) << "initialisation goes ahead";
    // A stack dump follows the message; misuse is no warning and leaves no taint.
    EXPECT_TRUE(logged("Call Trace:"));
    EXPECT_FALSE(logged("WARNING:"));
    EXPECT_EQ(test_taint(TAINT_WARN), 0);

    kobject_init(&c.kobj, nullptr);
    EXPECT_TRUE(logged("must have a ktype to be initialized properly!"));
    kobject_init(nullptr, &counted_ktype);
    EXPECT_TRUE(logged("invalid kobject pointer!"));

    // Its count starts at 0, so the get reports the misuse and still raises it to 1.
    kobject never{};
    kobject_get(&never);
    EXPECT_TRUE(logged("is not initialized, yet kobject_get() is being called."));
    EXPECT_EQ(atomic_read(&never.kref.refcount), 1) << "still counted";

    kobject_put(&c.kobj);
    // Shows that the call with a null ktype did not replace the type set before: the release still
    // reaches counted_release.
    EXPECT_EQ(releases, 1);
}

TEST_F(KobjectTest, KsetFindObjSkipsDyingMembers)
{
    kset* set = kset_create_and_add("kobj-find", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    int releases = 0;
    counted m{{}, &releases};
    m.kobj.kset = set;
    ASSERT_EQ(kobject_init_and_add(&m.kobj, &counted_ktype, nullptr, "member"), 0);

    kobject* found = kset_find_obj(set, "member");
    EXPECT_EQ(found, &m.kobj);
    // The lookup returns the object with a reference of its own, which the caller must put.
    EXPECT_EQ(atomic_read(&m.kobj.kref.refcount), 2);
    kobject_put(found);
    // The whole name has to match; a prefix is not enough.
    EXPECT_EQ(kset_find_obj(set, "membe"), nullptr);

    // Imitates an object whose last reference is gone but which is still listed in the set. The
    // lookup must not bring it back to life.
    atomic_set(&m.kobj.kref.refcount, 0);  // on its way to release
    EXPECT_EQ(kset_find_obj(set, "member"), nullptr);
    // Gives the reference back so that the put below is a proper last put.
    atomic_set(&m.kobj.kref.refcount, 1);
    kobject_put(&m.kobj);
    EXPECT_EQ(releases, 1);
    kset_unregister(set);
}

TEST_F(KobjectTest, RenameAndMove)
{
    kset* set = kset_create_and_add("kobj-move", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    kobject* a = set_member(set, "a");
    kobject* b = set_member(set, "b");
    ASSERT_TRUE(a && b);

    // The set was created without a parent, and renaming needs one; the name must be unchanged
    // afterwards.
    EXPECT_EQ(kobject_rename(&set->kobj, "other"), -EINVAL) << "a top-level object has no parent";
    EXPECT_STREQ(kobject_name(&set->kobj), "kobj-move");

    events.clear();
    ASSERT_EQ(kobject_rename(a, "a2"), 0);
    EXPECT_STREQ(kobject_name(a), "a2");
    EXPECT_NE(node("kobj-move/a2"), nullptr);
    EXPECT_EQ(node("kobj-move/a"), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "move@/kobj-move/a2");
    EXPECT_TRUE(events[0].has("DEVPATH_OLD=/kobj-move/a"));
    // b already has that name in the same directory. The move below still finds the object as a2,
    // so the failed rename changed nothing.
    EXPECT_EQ(kobject_rename(a, "b"), -EEXIST);

    events.clear();
    ASSERT_EQ(kobject_move(a, b), 0);
    // The object moves under b while both remain members of the same set.
    EXPECT_EQ(a->parent, b);
    EXPECT_NE(node("kobj-move/b/a2"), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].has("DEVPATH=/kobj-move/b/a2"));
    EXPECT_TRUE(events[0].has("DEVPATH_OLD=/kobj-move/a2"));

    // a goes first: its release drops the reference it holds on b, and the next put is then b's
    // last.
    kobject_put(a);
    kobject_put(b);
    EXPECT_EQ(node("kobj-move/b"), nullptr);
    kset_unregister(set);
    EXPECT_EQ(node("kobj-move"), nullptr);
}

TEST_F(KobjectTest, AttributesReadAndWriteThroughTheirHandlers)
{
    // Static so that the handlers, lambdas without captures, can reach it.
    static int stored;
    static kobject_attribute value = {
        {"value", 0644},
        [](kobject*, kobject_attribute*, char* buf) -> varnu::ssize_t { return varnu::sprintf(buf, "%d\n", stored); },
        [](kobject*, kobject_attribute*, const char* buf, size_t count) -> varnu::ssize_t {
            stored = int(simple_strtol(buf, nullptr, 10));
            return varnu::ssize_t(count);
        },
    };
    // The mode allows reading and writing, but both handlers are null, so the errors below come
    // from the missing handlers and not from the permissions.
    static kobject_attribute readonly = {{"readonly", 0644}, nullptr, nullptr};
    kobject* k = kobject_create_and_add("kobj-attrs", nullptr);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(sysfs_create_file(k, &value.attr), 0);
    ASSERT_EQ(sysfs_create_file(k, &readonly.attr), 0);
    // The result is the count returned by the store handler: two characters.
    EXPECT_EQ(write("kobj-attrs/value", "42"), 2);
    EXPECT_EQ(read("kobj-attrs/value"), "42\n");
    EXPECT_EQ(read("kobj-attrs/readonly"), "error -5") << "a missing handler is -EIO";
    EXPECT_EQ(write("kobj-attrs/readonly", "1"), -EIO);
    kobject_put(k);
}

TEST_F(KobjectTest, NamespaceTypeRegistry)
{
    static const kobject_ns_ops none_ops = {.type = KOBJ_NS_TYPE_NONE};
    // Has a mount check that refuses and no other handler, so registering it changes the answer
    // for this type from true to false.
    static const kobject_ns_ops net_ops = {
        .type = KOBJ_NS_TYPE_NET,
        .current_may_mount = [] { return false; },
    };
    // The table lasts as long as the process, as a boot's does, and has no removal: only the
    // first run of this case in a process sees it empty.
    static bool registered_here;
    if (!registered_here) {
        EXPECT_TRUE(kobject_ns_may_mount(KOBJ_NS_TYPE_NET)) << "nothing registered yet";
        EXPECT_EQ(kobject_ns_type_add(&net_ops), 0);
        registered_here = true;
    }
    EXPECT_EQ(kobject_ns_type_add(&none_ops), -EINVAL);
    // A type can be registered once; even the same table is refused the second time.
    EXPECT_EQ(kobject_ns_type_add(&net_ops), -EBUSY);
    EXPECT_FALSE(kobject_ns_may_mount(KOBJ_NS_TYPE_NET));
    // The type that stands for no namespace cannot be registered, as shown above, and mounting it
    // is allowed.
    EXPECT_TRUE(kobject_ns_may_mount(KOBJ_NS_TYPE_NONE));
    // The registered table has no handler for this, and the result is null.
    EXPECT_EQ(kobj_ns_grab_current(KOBJ_NS_TYPE_NET), nullptr);
}

}  // namespace
