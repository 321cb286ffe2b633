// Misc devices: dynamic minors from 63 down and their reuse, the busy cases, opens routed to
// the newest record of a minor (or a module request and ENODEV), the node's name and mode,
// and the /proc/misc text.
#include "../base/fixture.h"

#include <host_kmod.h>

#include <uapi/varnu/stat.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/miscdevice.h>
#include <varnu/seq_file.h>

#include "../../../drivers/char/misc.h"

namespace varnu {
namespace {

// Counts calls of misc_test_open; SetUp clears it, so a test can compare it with an absolute
// number.
int opens;
// Reads its record from private_data, so misc_chr_open must have stored it there before calling
// in. Minor 200 is the one that fails, which lets a test see a driver's error passed back.
int misc_test_open(inode*, filp* file)
{
    opens++;
    return static_cast<misc_device*>(file->private_data)->minor == 200 ? -EIO : 0;
}
const file_operations misc_test_fops = {.open = misc_test_open};

struct Misc : test::DeviceModelTest {
    std::vector<misc_device*> made;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        misc_class = class_create(nullptr, "misc");
        ASSERT_FALSE(IS_ERR(misc_class));
        // The hook misc_class_devnode supplies node names and modes for this class, so it is set
        // before a test registers a record.
        misc_class->devnode = misc_class_devnode;
        opens = 0;
    }
    void TearDown() override
    {
        for (misc_device* m : made) {
            // A link that points to itself counts as empty, so records still on misc_device_list
            // are deregistered before they are deleted and self-linked ones are only deleted.
            if (!list_empty(&m->link))
                misc_deregister(m);
            delete m;
        }
        // By now each record has been given back, so a leftover entry or a set bit means a
        // register or deregister path leaked. The class goes last because the nodes were created
        // under it.
        EXPECT_TRUE(list_empty(&misc_device_list));
        EXPECT_EQ(misc_dynamic_map, 0u);
        class_destroy(misc_class);
        misc_class = nullptr;
        DeviceModelTest::TearDown();
    }
    // Only builds the record; the caller registers it. The fixture owns it and deletes it in
    // TearDown, so a test must not.
    misc_device* dev(int minor, const char* name)
    {
        auto* m = new misc_device{};
        m->minor = minor;
        m->name = name;
        m->file_ops = &misc_test_fops;
        made.push_back(m);
        return m;
    }
    // The text length comes from m.count, so the static buffer needs no clearing between calls.
    static std::string proc_misc()
    {
        static char buf[4096];
        seq_file m{buf, sizeof(buf), 0, 0};
        misc_seq_show(&m);
        return std::string(buf, m.count);
    }
    // Starts the file on misc_fops, as a first open would, so a caller can tell afterwards whether
    // the open swapped in the driver's table.
    static int open_minor(int minor, filp* f)
    {
        inode in{};
        in.i_mode = S_IFCHR | 0600;
        in.i_rdev = MKDEV(MISC_MAJOR, unsigned(minor));
        f->f_op = &misc_fops;
        return misc_chr_open(&in, f);
    }
};

TEST_F(Misc, DynamicMinorsComeFrom63DownAndAreReused)
{
    misc_device* a = dev(MISC_MINOR_AUTO, "a");
    misc_device* b = dev(MISC_MINOR_AUTO, "b");
    ASSERT_EQ(misc_register(a), 0);
    ASSERT_EQ(misc_register(b), 0);
    EXPECT_EQ(a->minor, 63);
    EXPECT_EQ(b->minor, 62);
    // Frees 63 while 62 is still held: the next request takes the highest free minor, not the one
    // below the last given. The newest record is listed first, hence c before b.
    misc_deregister(a);
    misc_device* c = dev(MISC_MINOR_AUTO, "c");
    ASSERT_EQ(misc_register(c), 0);
    EXPECT_EQ(c->minor, 63);
    EXPECT_EQ(proc_misc(), " 63 c\n 62 b\n");
}

TEST_F(Misc, The65thDynamicRequestIsBusy)
{
    // Static because TearDown runs after the body returns, and the records were given c_str()
    // pointers into these strings.
    static std::string names[64];
    for (int i = 0; i < 64; i++) {
        names[i] = "dyn" + std::to_string(i);
        ASSERT_EQ(misc_register(dev(MISC_MINOR_AUTO, names[i].c_str())), 0) << i;
    }
    misc_device* extra = dev(MISC_MINOR_AUTO, "extra");
    EXPECT_EQ(misc_register(extra), -EBUSY);
    // 64 requests use up minors 63 down to 0, one bit each in the u64 map; the refused one leaves
    // it full.
    EXPECT_EQ(misc_dynamic_map, ~u64(0));
}

TEST_F(Misc, AFixedMinorAlreadyTakenIsBusyAndChangesNothing)
{
    ASSERT_EQ(misc_register(dev(130, "first")), 0);
    std::string before = proc_misc();
    misc_device* again = dev(130, "second");
    EXPECT_EQ(misc_register(again), -EBUSY);
    EXPECT_EQ(proc_misc(), before);
    EXPECT_EQ(proc_misc(), "130 first\n");
}

TEST_F(Misc, AFailedNodeCreationGivesTheDynamicMinorBack)
{
    // Same name twice under one class: the second device cannot be added.
    ASSERT_EQ(misc_register(dev(140, "twin")), 0);
    // Minor 140 is fixed and sets no bit in the map, so the final 0 shows that the bit taken for
    // this record was cleared. Its minor returns to MISC_MINOR_AUTO, so the record could be
    // registered again.
    misc_device* d = dev(MISC_MINOR_AUTO, "twin");
    EXPECT_NE(misc_register(d), 0);
    EXPECT_EQ(d->minor, MISC_MINOR_AUTO);
    EXPECT_EQ(misc_dynamic_map, 0u);
    EXPECT_EQ(proc_misc(), "140 twin\n");
}

TEST_F(Misc, OpensReachTheDriverOrAskForItsModuleOnce)
{
    misc_device* d = dev(150, "drv");
    ASSERT_EQ(misc_register(d), 0);
    filp f{};
    EXPECT_EQ(open_minor(150, &f), 0);
    EXPECT_EQ(f.f_op, &misc_test_fops);
    EXPECT_EQ(f.private_data, d);
    EXPECT_EQ(opens, 1);

    // The driver's own error comes back.
    ASSERT_EQ(misc_register(dev(200, "failing")), 0);
    filp g{};
    EXPECT_EQ(open_minor(200, &g), -EIO);

    // The host's counter is not reset here, so the test compares the difference.
    int before = host::module_requests;
    filp h{};
    EXPECT_EQ(open_minor(151, &h), -ENODEV);
    EXPECT_EQ(host::module_requests - before, 1);
    EXPECT_STREQ(host::last_module_request, "char-major-10-151");
    EXPECT_EQ(h.f_op, &misc_fops);
}

TEST_F(Misc, NodesTakeTheRecordsNameAndMode)
{
    misc_device* named = dev(160, "plain");
    named->node_name = "sub/other";
    named->mode = 0640;
    ASSERT_EQ(misc_register(named), 0);
    // Starts at 0 so that the 0640 read back can only come from the record. The name returned is
    // allocated, and the caller frees it.
    umode_t mode = 0;
    char* name = misc_class_devnode(named->node_device, &mode);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "sub/other");
    EXPECT_EQ(mode, 0640);
    kfree(name);

    misc_device* plain = dev(161, "noname");
    ASSERT_EQ(misc_register(plain), 0);
    mode = 0;
    EXPECT_EQ(misc_class_devnode(plain->node_device, &mode), nullptr);
    EXPECT_EQ(mode, 0);
}

TEST_F(Misc, DeregisteringARecordNeverRegisteredOnlyWarns)
{
    misc_device* d = dev(170, "never");
    // dev() leaves the link zeroed, which list_empty would not take as empty; pointing it to
    // itself marks the record as unregistered and makes TearDown skip it.
    list_init(&d->link);
    misc_deregister(d);
    EXPECT_TRUE(logged("WARNING"));
    EXPECT_TRUE(list_empty(&misc_device_list));
}

}  // namespace
}  // namespace varnu
