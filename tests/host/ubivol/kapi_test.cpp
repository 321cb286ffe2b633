// The kernel interface: open modes that exclude each other, refusals without a message, the
// checks of LEB I/O against the volume, and the notification chain.
#include "ubivol_fixture.h"

namespace varnu::ubitest {
namespace {

using KapiTest = UbiVolTest;

// Order matters in a row: held is opened first and must succeed, and result is what the second
// open, with wanted, returns.
struct ModeCase {
    int held;      // mode of an open descriptor (0: none)
    int wanted;
    int result;    // 0 or the error
};

TEST_F(KapiTest, OpenModesExcludeEachOther)
{
    // The exclusion is not a simple ranking: a metadata-only holder may join a writer, yet refuses
    // a second metadata-only or an exclusive open. Exclusive is refused beside any holder tried
    // here and refuses both later opens tried, so it succeeds only in the row with nothing held.
    const ModeCase cases[] = {
        {UBI_READONLY, UBI_READONLY, 0},     {UBI_READONLY, UBI_READWRITE, 0},
        {UBI_READWRITE, UBI_READWRITE, -EBUSY}, {UBI_READWRITE, UBI_METAONLY, 0},
        {UBI_READONLY, UBI_EXCLUSIVE, -EBUSY},  {UBI_METAONLY, UBI_EXCLUSIVE, -EBUSY},
        {UBI_EXCLUSIVE, UBI_READONLY, -EBUSY},  {UBI_EXCLUSIVE, UBI_METAONLY, -EBUSY},
        {UBI_METAONLY, UBI_METAONLY, -EBUSY},   {0, UBI_EXCLUSIVE, 0},
    };
    body([&] {
        ASSERT_EQ(mkvol("v", 4096), 0);
        for (const ModeCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.held) + " then " + std::to_string(c.wanted));
            // The row with held 0 leaves a null pointer, which IS_ERR does not count as an error,
            // so the assertion below passes for it too.
            ubi_volume_desc* held = c.held ? ubi_open_volume(ubi_num, 0, c.held) : nullptr;
            ASSERT_FALSE(IS_ERR(held));
            ubi_volume_desc* d = ubi_open_volume(ubi_num, 0, c.wanted);
            EXPECT_EQ(IS_ERR(d) ? int(PTR_ERR(d)) : 0, c.result);
            if (!IS_ERR(d))
                ubi_close_volume(d);
            if (held)
                ubi_close_volume(held);
            ubi_volume* vol = ubi()->volumes[0];
            // A refused open must take back whatever it counted. A counter or reference left over
            // here would also make later rows fail, since all of them share volume 0.
            EXPECT_EQ(vol->readers + vol->writers + vol->exclusive + vol->metaonly, 0);
            EXPECT_EQ(vol->ref_count, 0);
        }
    });
}

TEST_F(KapiTest, BadArgumentsAreRefusedQuietly)
{
    body([&] {
        ASSERT_EQ(mkvol("v", 4096), 0);
        log.clear();
        // The log stays empty through the next five opens, so these refusals must print nothing;
        // the open of volume 3 is the first that may.
        for (int mode : {0, 5})
            EXPECT_EQ(PTR_ERR(ubi_open_volume(ubi_num, 0, mode)), -EINVAL);
        for (int num : {32, -1})
            EXPECT_EQ(PTR_ERR(ubi_open_volume(num, 0, UBI_READONLY)), -EINVAL);
        // A device number in range with nothing attached gives -ENODEV, while 32 and -1 above are
        // out of range and give -EINVAL.
        EXPECT_EQ(PTR_ERR(ubi_open_volume(ubi_num + 1, 0, UBI_READONLY)), -ENODEV);
        EXPECT_EQ(log, "");
        EXPECT_EQ(PTR_ERR(ubi_open_volume(ubi_num, 3, UBI_READONLY)), -ENODEV);
        EXPECT_TRUE(logged("cannot open device " + std::to_string(ubi_num) + ", volume 3, error -19")) << log;
        // The layout volume holds the volume table itself, so its ID is an invalid argument here
        // rather than a missing volume.
        EXPECT_EQ(PTR_ERR(ubi_open_volume(ubi_num, UBI_LAYOUT_VOLUME_ID, UBI_READONLY)), -EINVAL);
        EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(ubi_num, "nope", UBI_READONLY)), -ENODEV);
        EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(ubi_num, nullptr, UBI_READONLY)), -EINVAL);
        ubi_volume_desc* d = ubi_open_volume_nm(ubi_num, "v", UBI_READONLY);
        ASSERT_FALSE(IS_ERR(d));
        EXPECT_EQ(d->vol->vol_id, 0);
        ubi_close_volume(d);
        EXPECT_EQ(PTR_ERR(ubi_open_volume_path("", UBI_READONLY)), -EINVAL);
    });
}

TEST_F(KapiTest, LebCallsCheckTheVolume)
{
    body([&] {
        ASSERT_EQ(mkvol("st", 3 * s64(leb_size()), UBI_STATIC_VOLUME), 0);
        ASSERT_EQ(mkvol("dyn", 2 * s64(leb_size())), 1);
        // One LEB and 50 bytes: LEB 0 is full, LEB 1 holds 50 bytes and LEB 2 is reserved but
        // empty. The static reads below depend on these sizes.
        update(0, pattern(size_t(leb_size()) + 50, 3), 65536);
        ubi_volume_desc* st = ubi_open_volume(ubi_num, 0, UBI_READWRITE);
        ubi_volume_desc* dyn = ubi_open_volume(ubi_num, 1, UBI_READWRITE);
        // A reader may join the writer on volume 1, which lets the same volume be tried through
        // both kinds of descriptor.
        ubi_volume_desc* ro = ubi_open_volume(ubi_num, 1, UBI_READONLY);
        ASSERT_FALSE(IS_ERR(st) || IS_ERR(dyn) || IS_ERR(ro));
        char buf[100];
        // A static volume reads only where it holds data, though 3 LEBs are reserved.
        EXPECT_EQ(ubi_leb_read(st, 2, buf, 0, 1, 0), -EINVAL);
        // 40 + 11 = 51 runs one byte past the 50 that LEB 1 holds; 40 + 10 on the next line ends
        // exactly at them.
        EXPECT_EQ(ubi_leb_read(st, 1, buf, 40, 11, 0), -EINVAL);
        EXPECT_EQ(ubi_leb_read(st, 1, buf, 40, 10, 0), 0);
        EXPECT_EQ(ubi_leb_read(st, 1, buf, 0, 50, 1), 0);  // the whole last LEB, its CRC checked
        EXPECT_EQ(ubi_leb_read(dyn, 1, buf, 0, 0, 0), 0);
        EXPECT_EQ(ubi_leb_read(dyn, 2, buf, 0, 1, 0), -EINVAL);
        // Two different reasons for -EROFS: here the volume is static although the descriptor may
        // write, next the volume is dynamic but the descriptor is read-only.
        EXPECT_EQ(ubi_leb_write(st, 0, buf, 0, 10), -EROFS);
        EXPECT_EQ(ubi_leb_write(ro, 0, buf, 0, 10), -EROFS);
        EXPECT_EQ(ubi_leb_write(dyn, 0, buf, -1, 10), -EINVAL);
        // The offset itself is inside the LEB, but the write would end 5 bytes beyond it.
        EXPECT_EQ(ubi_leb_write(dyn, 0, buf, leb_size() - 5, 10), -EINVAL);
        // This write maps LEB 0, and the steps down to the erase rely on that: mapping it again
        // must fail with -EBADMSG.
        EXPECT_EQ(ubi_leb_write(dyn, 0, buf, 0, 10), 0);
        EXPECT_EQ(ubi_is_mapped(dyn, 0), 1);
        EXPECT_EQ(ubi_is_mapped(dyn, 2), -EINVAL);
        EXPECT_EQ(ubi_leb_map(dyn, 0), -EBADMSG);
        EXPECT_EQ(ubi_leb_change(dyn, 0, buf, 0), 0);
        EXPECT_EQ(ubi_is_mapped(dyn, 0), 1);  // a zero-length change leaves the LEB alone
        EXPECT_EQ(ubi_leb_unmap(ro, 0), -EROFS);
        // The erase must come after the read-only descriptor's refused unmap, which has to leave
        // the LEB mapped.
        EXPECT_EQ(ubi_leb_erase(dyn, 0), 0);
        EXPECT_EQ(ubi_is_mapped(dyn, 0), 0);
        ubi_close_volume(ro);
        ubi_close_volume(dyn);
        ubi_close_volume(st);
    });
}

// Counts per event type, indexed by the type itself, so types must stay below 5. It is global
// because the callback is a plain function, and the test clears it before each registration.
int heard[5];
// NOTIFY_OK lets the chain go on to its other listeners.
int note(notifier_block*, unsigned long type, void* arg)
{
    heard[type]++;
    return NOTIFY_OK;
}

TEST_F(KapiTest, ListenersHearEveryVolumeChange)
{
    body([&] {
        ASSERT_EQ(mkvol("a", 4096), 0);
        ASSERT_EQ(mkvol("b", 4096), 1);
        memset(heard, 0, sizeof(heard));
        notifier_block nb{};
        nb.notifier_call = note;
        // With 0 as the last argument, registration replays an added event for each volume already
        // there, here a and b.
        ASSERT_EQ(ubi_register_volume_notifier(&nb, 0), 0);
        EXPECT_EQ(heard[UBI_VOLUME_ADDED], 2);  // the existing volumes, at once
        ASSERT_EQ(mkvol("c", 4096), 2);
        EXPECT_EQ(heard[UBI_VOLUME_ADDED], 3);
        // The whole update counts as one event, sent when its last byte is in.
        update(2, pattern(100, 1), 100);
        EXPECT_EQ(heard[UBI_VOLUME_UPDATED], 1);
        Node n(dev_node(), &ubi_cdev_operations);
        s32 id = 2;
        EXPECT_EQ(n.ioctl(UBI_IOCRMVOL, &id), 0);
        EXPECT_EQ(heard[UBI_VOLUME_REMOVED], 1);
        EXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
        memset(heard, 0, sizeof(heard));
        // With 1 the replay is skipped: a and b still exist, but no added event arrives.
        ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
        EXPECT_EQ(heard[UBI_VOLUME_ADDED], 0);
        // The chain links to nb itself, which lives on this stack frame, so it must be
        // unregistered before the scope ends.
        EXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
    });
}

}  // namespace
}  // namespace varnu::ubitest

namespace varnu::ubitest {
namespace {

// On NAND the write unit is a 2048-byte page: LEB writes and direct writes through the node
// must start and end on one.
TEST_F(UbiTest, NandWritesMustBePageAligned)
{
    sim_nand* s = nand();
    body([&] {
        int num = attach(s->mtd());
        ASSERT_GE(num, 0) << log;
        // This takes a reference on the device; the ubi_device_put at the end gives it back.
        ubi_device* ubi = ubi_get_device(num);
        ubi_mkvol_req req{};
        req.vol_id = 0;
        req.alignment = 1;
        req.bytes = 2 * s64(ubi->leb_size);
        req.vol_type = UBI_DYNAMIC_VOLUME;
        req.name_len = 1;
        strcpy(req.name, "d");
        {
            // create_volume is called directly, so the test takes device_mutex itself. The inner
            // scope releases it before the volume is opened.
            mutex_guard m(&ubi->device_mutex);
            ASSERT_EQ(create_volume(ubi, &req), 0);
        }
        ubi_volume_desc* d = ubi_open_volume(num, 0, UBI_READWRITE);
        ASSERT_FALSE(IS_ERR(d));
        std::vector<u8> page = pattern(PAGE, 5);
        // Offset 1 plus PAGE - 1 bytes ends on a page boundary, so only the start is wrong; the
        // next call starts on a page and only its length is wrong.
        EXPECT_EQ(ubi_leb_write(d, 0, page.data(), 1, PAGE - 1), -EINVAL);
        EXPECT_EQ(ubi_leb_write(d, 0, page.data(), 0, 100), -EINVAL);
        EXPECT_EQ(ubi_leb_write(d, 0, page.data(), 0, PAGE), 0);
        // A volume takes one writer at a time, so this descriptor goes before the node is opened
        // for writing.
        ubi_close_volume(d);

        // Minor 0 is the UBI device, so volume 0 has minor 1.
        Node v(MKDEV(MAJOR(ubi->cdev.dev), 1), &ubi_vol_cdev_operations);
        ubi_set_vol_prop_req prop{};
        prop.property = UBI_VOL_PROP_DIRECT_WRITE;
        prop.value = 1;
        // Without this property a plain write to the node is refused unless an update is under
        // way.
        ASSERT_EQ(v.ioctl(UBI_IOC_SET_PROP, &prop), 0);
        v.file.f_pos = 1;
        EXPECT_EQ(v.write(page.data(), PAGE), -EINVAL);
        EXPECT_TRUE(logged("unaligned position")) << log;
        // Page 0 of LEB 0 was programmed above, so the write that succeeds goes to page 1. The
        // refused write of 100 bytes must leave the position here.
        v.file.f_pos = PAGE;
        EXPECT_EQ(v.write(page.data(), 100), -EINVAL);
        EXPECT_TRUE(logged("unaligned write length")) << log;
        EXPECT_EQ(v.write(page.data(), PAGE), PAGE);
        v.close();
        ubi_device_put(ubi);
    });
}

}  // namespace
}  // namespace varnu::ubitest
