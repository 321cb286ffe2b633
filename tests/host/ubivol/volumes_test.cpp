// Volumes on an attached device, end to end through the device and volume nodes: creation
// and its checks, the volume table on flash, updates, atomic LEB changes, renames, removal,
// re-size, the sysfs attributes and what survives a detach and a new attach.
#include "ubivol_fixture.h"

#include <varnu/byteorder.h>
#include <varnu/crc32.h>

namespace varnu::ubitest {
namespace {

using VolumesTest = UbiVolTest;

// Checks the volume table that attaching a blank flash leaves behind: the layout volume stores it
// twice, in LEB 0 and LEB 1, and both copies are read through the EBA layer and compared byte by
// byte.
TEST_F(VolumesTest, EmptyFlashGetsTwoIdenticalEmptyTables)
{
    body([&] {
        ASSERT_GE(ubi_num, 0) << log;
        ubi_device* u = ubi();
        EXPECT_EQ(u->vtbl_slots, 128);  // a 130944-byte LEB holds more than 128 records
        EXPECT_EQ(u->vol_count, 1);     // the layout volume
        // Both copies hold the same all-empty table.
        ubi_volume* layout = u->volumes[vol_id2idx(u, UBI_LAYOUT_VOLUME_ID)];
        // The layout volume's ID is not an index into volumes[], so vol_id2idx has to translate it
        // before the lookup. A null entry must stop the test here, because the reads below need
        // the volume.
        ASSERT_NE(layout, nullptr);
        std::vector<u8> c0(size_t(u->vtbl_size)), c1(size_t(u->vtbl_size));
        ASSERT_EQ(ubi_eba_read_leb(u, layout, 0, c0.data(), 0, u->vtbl_size, 0), 0);
        ASSERT_EQ(ubi_eba_read_leb(u, layout, 1, c1.data(), 0, u->vtbl_size, 0), 0);
        EXPECT_EQ(c0, c1);
        auto* r = reinterpret_cast<const ubi_vtbl_record*>(c0.data());
        EXPECT_EQ(r[5].reserved_pebs, 0u);
        // An unused record is not all zero bytes: it still carries a CRC. Records are 172 bytes
        // long, so record 5 starts at byte 860, and the CRC covers the first 168 bytes, up to the
        // crc field itself. It is stored big-endian, hence the conversion before comparing.
        EXPECT_EQ(be32_to_cpu(r[5].crc), crc32_le(0xFFFFFFFF, c0.data() + 5 * 172, 168));
    });
}

// Automatic IDs take the lowest free slot. The volumes "a" and "b" get 0 and 1, "c" asks for 7,
// and "d" then gets 2, not 8.
TEST_F(VolumesTest, CreationChoosesIdsAndKeepsThemAcrossAttach)
{
    body([&] {
        EXPECT_EQ(mkvol("a", 1), 0);
        EXPECT_EQ(mkvol("b", 3 * s64(leb_size()), UBI_STATIC_VOLUME), 1);
        EXPECT_EQ(mkvol("c", 10, UBI_DYNAMIC_VOLUME, 7), 7);
        EXPECT_EQ(mkvol("d", 10), 2);
        ubi_volume* b = ubi()->volumes[1];
        // Three full LEBs need exactly three PEBs at alignment 1, where no part of a LEB is lost
        // to padding.
        EXPECT_EQ(b->reserved_pebs, 3);
        EXPECT_EQ(ubi()->volumes[0]->reserved_pebs, 1);  // one byte still takes a PEB
        // A new static volume counts its whole requested size as used. The size here is an exact
        // multiple of the LEB size, so the last LEB is full.
        EXPECT_EQ(b->used_ebs, 3);
        EXPECT_EQ(b->last_eb_bytes, b->usable_leb_size);
        // Taken after the last creation, so that the comparison after the new attach shows that
        // the reservations are rebuilt from flash with the same total.
        int avail = ubi()->avail_pebs;

        reattach();
        // Four created volumes and the layout volume, which vol_count includes.
        EXPECT_EQ(ubi()->vol_count, 5);
        EXPECT_STREQ(ubi()->volumes[7]->name, "c");
        EXPECT_EQ(ubi()->volumes[1]->vol_type, UBI_STATIC_VOLUME);
        EXPECT_EQ(ubi()->avail_pebs, avail);
    });
}

// One way to break a valid creation request. The lambdas capture nothing, so they convert to the
// plain function pointer, and spoil changes the request in place.
struct BadRequest {
    const char* what;
    void (*spoil)(ubi_mkvol_req* r);
    long error;
};

TEST_F(VolumesTest, BadCreationRequestsAreRefused)
{
    body([&] {
        // The cases sit at the edges of what is accepted. The table has 128 slots, so 127 is the
        // last valid ID and 128 the first refused, and -1 is the one negative ID with a meaning
        // (automatic choice). A name may have 127 bytes, and 128 gives its own error number. The
        // flag value 1 is refused only because the volume is dynamic, while 2 is refused on a
        // static volume too.
        const BadRequest cases[] = {
            {"negative size", [](ubi_mkvol_req* r) { r->bytes = -1; }, -EINVAL},
            {"ID beyond the table", [](ubi_mkvol_req* r) { r->vol_id = 128; }, -EINVAL},
            {"negative ID other than -1", [](ubi_mkvol_req* r) { r->vol_id = -2; }, -EINVAL},
            {"zero alignment", [](ubi_mkvol_req* r) { r->alignment = 0; }, -EINVAL},
            {"unknown type", [](ubi_mkvol_req* r) { r->vol_type = 1; }, -EINVAL},
            {"skip-check on a dynamic volume", [](ubi_mkvol_req* r) { r->flags = 1; }, -EINVAL},
            {"unknown flag", [](ubi_mkvol_req* r) { r->vol_type = UBI_STATIC_VOLUME; r->flags = 2; }, -EINVAL},
            {"name of 128 bytes", [](ubi_mkvol_req* r) { memset(r->name, 'n', 128); r->name_len = 128; }, -ENAMETOOLONG},
            {"name length differs", [](ubi_mkvol_req* r) { r->name_len = 2; }, -EINVAL},
        };
        for (const BadRequest& c : cases) {
            SCOPED_TRACE(c.what);
            // All cases expect the same message, so the one left by the previous case would
            // satisfy the check below if the log were kept.
            log.clear();
            ubi_mkvol_req req{};
            // The request is valid up to the call of spoil, so the error can only come from the
            // field that the case changes.
            req.vol_id = UBI_VOL_NUM_AUTO;
            req.alignment = 1;
            req.bytes = 4096;
            req.vol_type = UBI_DYNAMIC_VOLUME;
            req.name_len = 4;
            strcpy(req.name, "vol1");
            c.spoil(&req);
            Node n(dev_node(), &ubi_cdev_operations);
            EXPECT_EQ(n.ioctl(UBI_IOCMKVOL, &req), c.error);
            EXPECT_TRUE(logged("bad volume creation request")) << log;
        }
        // Only the layout volume is there: no refused request left a volume behind.
        EXPECT_EQ(ubi()->vol_count, 1);
    });
}

TEST_F(VolumesTest, CreationConflictsAndLackOfSpace)
{
    body([&] {
        ASSERT_EQ(mkvol("rootfs", 4096), 0);
        log.clear();
        // The name is compared even though the ID is left to UBI. The second message still shows
        // -1, the requested automatic ID, and -17 is -EEXIST.
        EXPECT_EQ(mkvol("rootfs", 4096), -EEXIST);
        EXPECT_TRUE(logged("volume \"rootfs\" exists (ID 0)")) << log;
        EXPECT_TRUE(logged("cannot create volume -1, error -17")) << log;
        // The opposite conflict: the name is free, but ID 0 is taken by "rootfs".
        EXPECT_EQ(mkvol("other", 4096, UBI_DYNAMIC_VOLUME, 0), -EEXIST);
        EXPECT_TRUE(logged("volume 0 already exists"));
        int avail = ubi()->avail_pebs;
        // Asks for exactly one PEB more than is available, the smallest request that must fail.
        // The count is compared again afterwards, because a refused creation must not keep any
        // PEBs reserved.
        EXPECT_EQ(mkvol("huge", s64(avail + 1) * leb_size()), -ENOSPC);
        EXPECT_TRUE(logged("not enough PEBs, only " + std::to_string(avail) + " available")) << log;
        EXPECT_EQ(ubi()->avail_pebs, avail);
    });
}

TEST_F(VolumesTest, SysfsAttributesOfAVolume)
{
    body([&] {
        ASSERT_EQ(mkvol("st", 5000, UBI_STATIC_VOLUME), 0);
        ASSERT_EQ(mkvol("dyn", 5 * s64(leb_size())), 1);
        // The two volumes differ in what data_bytes means. The static one reports the 5000 bytes
        // of its data, the dynamic one its whole capacity of five LEBs, whatever has been written.
        EXPECT_EQ(attr(0, "type"), "static\n");
        EXPECT_EQ(attr(1, "type"), "dynamic\n");
        EXPECT_EQ(attr(1, "data_bytes"), std::to_string(5 * leb_size()) + "\n");
        EXPECT_EQ(attr(0, "data_bytes"), "5000\n");
        EXPECT_EQ(attr(1, "name"), "dyn\n");
        EXPECT_EQ(attr(1, "reserved_ebs"), "5\n");
        EXPECT_EQ(attr(1, "usable_eb_size"), std::to_string(leb_size()) + "\n");
        EXPECT_EQ(attr(1, "upd_marker"), "0\n");
        EXPECT_EQ(attr(1, "corrupted"), "0\n");
        EXPECT_EQ(attr(1, "alignment"), "1\n");
        EXPECT_EQ(kobject_name(&ubi()->volumes[1]->dev.kobj), std::string("ubi") + std::to_string(ubi_num) + "_1");
    });
}

TEST_F(VolumesTest, UpdateInSmallWritesReadsBackAndSurvivesAttach)
{
    body([&] {
        ASSERT_EQ(mkvol("img", 4 * s64(leb_size())), 0);
        // Two and a half LEBs in writes of 1000 bytes. With LEBs of 130944 bytes that is 327360
        // bytes: 327 full writes and a last one of 360. The LEB size is no multiple of 1000, so
        // write 131, which starts at byte 130000, runs over the end of LEB 0 and has to be split.
        std::vector<u8> data = pattern(size_t(leb_size()) * 5 / 2, 3);
        update(0, data, 1000);
        EXPECT_EQ(read_volume(0, data.size()), data);
        // The marker is set while an update runs and must be clear once the last announced byte
        // has arrived, or the volume would count as damaged.
        EXPECT_EQ(ubi()->volumes[0]->upd_marker, 0u);
        reattach();
        EXPECT_EQ(read_volume(0, data.size()), data);
    });
}

TEST_F(VolumesTest, LastWriteOfAnUpdateIsCutToWhatWasAnnounced)
{
    body([&] {
        ASSERT_EQ(mkvol("img", 2 * s64(leb_size())), 0);
        Node v(vol_node(0), &ubi_vol_cdev_operations);
        // The ioctl announces 3000 bytes and two writes offer 4000. The first takes 2000, the
        // second only the 1000 that are left, and its short count tells the caller so.
        s64 bytes = 3000;
        ASSERT_EQ(v.ioctl(UBI_IOCVOLUP, &bytes), 0);
        std::vector<u8> data = pattern(4000, 9);
        EXPECT_EQ(v.write(data.data(), 2000), 2000);
        EXPECT_EQ(v.write(data.data() + 2000, 2000), 1000);  // the surplus is not taken
        v.close();
        data.resize(3000);
        std::vector<u8> back = read_volume(0, 3000);
        EXPECT_EQ(back, data);
    });
}

TEST_F(VolumesTest, StaticUpdateSetsItsSize)
{
    body([&] {
        ASSERT_EQ(mkvol("st", 3 * s64(leb_size()), UBI_STATIC_VOLUME), 0);
        // One full LEB and 904 bytes more, so two of the three reserved LEBs are used and the last
        // holds 904 bytes.
        std::vector<u8> data = pattern(size_t(leb_size()) + 904, 1);
        update(0, data, 4096);
        ubi_volume* vol = ubi()->volumes[0];
        EXPECT_EQ(vol->used_ebs, 2);
        EXPECT_EQ(vol->last_eb_bytes, 904);
        EXPECT_EQ(vol->used_bytes, s64(data.size()));
        reattach();
        // The pointer is fetched again because the attach builds new volume objects; the old one
        // must not be used after the detach.
        vol = ubi()->volumes[0];
        EXPECT_EQ(vol->used_bytes, s64(data.size()));
        EXPECT_EQ(vol->corrupted, 0u);
        // Asks for 10 bytes more than the volume holds. Reading a static volume stops at
        // used_bytes, and read_volume shrinks its vector to the count it got, so equality also
        // proves that nothing extra came back.
        EXPECT_EQ(read_volume(0, data.size() + 10), data);
    });
}

TEST_F(VolumesTest, ZeroByteUpdateEmptiesTheVolume)
{
    body([&] {
        ASSERT_EQ(mkvol("st", 2 * s64(leb_size()), UBI_STATIC_VOLUME), 0);
        // Gives the volume some contents first, so that the zero size seen below is the work of
        // the empty update.
        update(0, pattern(5000, 2), 5000);
        Node v(vol_node(0), &ubi_vol_cdev_operations);
        s64 bytes = 0;
        // With nothing to wait for, the ioctl finishes the update itself. No write follows, and
        // the same descriptor can read at once and gets 0, the end of the data.
        EXPECT_EQ(v.ioctl(UBI_IOCVOLUP, &bytes), 0);
        EXPECT_EQ(ubi()->volumes[0]->updating, 0u);
        EXPECT_EQ(ubi()->volumes[0]->used_bytes, 0);
        char c;
        EXPECT_EQ(v.read(&c, 1), 0);
    });
}

TEST_F(VolumesTest, InterruptedUpdateLeavesTheMarkerUntilACompleteOne)
{
    body([&] {
        ASSERT_EQ(mkvol("img", 2 * s64(leb_size())), 0);
        {
            // The block bounds the life of the descriptor: leaving it runs the Node destructor,
            // whose release ends the update with 4000 of 10000 bytes written.
            Node v(vol_node(0), &ubi_vol_cdev_operations);
            s64 bytes = 10000;
            ASSERT_EQ(v.ioctl(UBI_IOCVOLUP, &bytes), 0);
            std::vector<u8> part = pattern(4000, 5);
            EXPECT_EQ(v.write(part.data(), part.size()), 4000);
            // While its update runs, the descriptor takes only writes; seeking and reading would
            // disturb the position or show half-written data.
            EXPECT_EQ(v.seek(0), -EBUSY);
            char c;
            EXPECT_EQ(v.read(&c, 1), -EBUSY);
        }
        EXPECT_TRUE(logged("update of volume 0 not finished, volume is damaged")) << log;
        char c;
        {
            Node v(vol_node(0), &ubi_vol_cdev_operations, FM_READ);
            // The volume can still be opened, but reading is refused as long as the update marker
            // is set. This is -EBADF, unlike the -EBUSY of an update in progress.
            EXPECT_EQ(v.read(&c, 1), -EBADF);
        }
        reattach();
        // The marker is kept in the volume table on flash, so a new attach must find it again and
        // still refuse to read.
        EXPECT_EQ(ubi()->volumes[0]->upd_marker, 1u);
        {
            Node v(vol_node(0), &ubi_vol_cdev_operations, FM_READ);
            EXPECT_EQ(v.read(&c, 1), -EBADF);
        }
        std::vector<u8> data = pattern(6000, 8);
        // A complete update is the way out of the damaged state: it replaces the contents and
        // clears the marker, after which reading works again.
        update(0, data, 6000);
        EXPECT_EQ(read_volume(0, 6000), data);
    });
}

TEST_F(VolumesTest, UpdateNeedsTheOnlyDescriptor)
{
    body([&] {
        ASSERT_EQ(mkvol("img", 4096), 0);
        Node a(vol_node(0), &ubi_vol_cdev_operations);
        Node b(vol_node(0), &ubi_vol_cdev_operations, FM_READ);
        s64 bytes = 100;
        // The count of 2 in the message includes the caller's own descriptor, so an update needs a
        // count of 1.
        EXPECT_EQ(a.ioctl(UBI_IOCVOLUP, &bytes), -EBUSY);
        EXPECT_TRUE(logged("2 users for volume 0")) << log;
        // Descriptor b was opened without FM_WRITE, which gives -EROFS even though the second user
        // would be a reason to refuse as well.
        EXPECT_EQ(b.ioctl(UBI_IOCVOLUP, &bytes), -EROFS);
        bytes = s64(leb_size()) + 1;
        // The volume has one LEB, so one byte more than a LEB cannot fit. The result is -EINVAL
        // and not -EBUSY although b is still open, so the size is checked before the number of
        // users.
        EXPECT_EQ(a.ioctl(UBI_IOCVOLUP, &bytes), -EINVAL);
    });
}

TEST_F(VolumesTest, AtomicLebChangeAndSingleLebCalls)
{
    body([&] {
        ASSERT_EQ(mkvol("d", 3 * s64(leb_size())), 0);
        Node v(vol_node(0), &ubi_vol_cdev_operations);
        s32 lnum = 1;
        EXPECT_EQ(v.ioctl(UBI_IOC_IS_MAPPED, &lnum), 0);
        ubi_leb_change_req req{};
        // Announces new contents for LEB 1. The two writes that follow add up to the 3000 bytes
        // announced, and the LEB, unmapped until then, is mapped once the last of them is in.
        req.lnum = 1;
        req.bytes = 3000;
        ASSERT_EQ(v.ioctl(UBI_IOC_LEB_CHANGE, &req), 0);
        std::vector<u8> data = pattern(3000, 4);
        EXPECT_EQ(v.write(data.data(), 1000), 1000);
        EXPECT_EQ(v.write(data.data() + 1000, 2000), 2000);
        EXPECT_EQ(v.ioctl(UBI_IOC_IS_MAPPED, &lnum), 1);
        std::vector<u8> back(3000);
        // Volume positions run on over the LEBs, so LEB 1 starts at one LEB size. The position is
        // set again before each read because reading moves it.
        v.file.f_pos = leb_size();
        EXPECT_EQ(v.read(back.data(), 3000), 3000);
        EXPECT_EQ(back, data);

        // An empty change replaces the LEB by an empty one at once, collecting nothing.
        req.bytes = 0;
        EXPECT_EQ(v.ioctl(UBI_IOC_LEB_CHANGE, &req), 0);
        EXPECT_EQ(ubi()->volumes[0]->changing_leb, 0u);
        EXPECT_EQ(v.ioctl(UBI_IOC_IS_MAPPED, &lnum), 1);
        v.file.f_pos = leb_size();
        EXPECT_EQ(v.read(back.data(), 3000), 3000);
        EXPECT_EQ(back, std::vector<u8>(3000, 0xFF));

        ubi_map_req map{};
        map.lnum = 2;
        EXPECT_EQ(v.ioctl(UBI_IOC_LEB_MAP, &map), 0);
        // Mapping is not repeatable: a LEB that already has a PEB is refused with -EBADMSG.
        // Erasing it below takes the mapping away again.
        EXPECT_EQ(v.ioctl(UBI_IOC_LEB_MAP, &map), -EBADMSG);
        s32 two = 2;
        EXPECT_EQ(v.ioctl(UBI_IOC_LEB_ERASE, &two), 0);
        EXPECT_EQ(v.ioctl(UBI_IOC_IS_MAPPED, &two), 0);
        // The volume has LEBs 0 to 2, so 3 is the first number out of range.
        s32 beyond = 3;
        EXPECT_EQ(v.ioctl(UBI_IOC_LEB_ERASE, &beyond), -EINVAL);
        EXPECT_EQ(v.ioctl(0x4F7F, nullptr), -ENOTTY);
    });
}

TEST_F(VolumesTest, DirectWritesNeedTheProperty)
{
    body([&] {
        ASSERT_EQ(mkvol("d", 2 * s64(leb_size())), 0);
        Node v(vol_node(0), &ubi_vol_cdev_operations);
        std::vector<u8> data = pattern(512, 6);
        v.file.f_pos = 1;
        // By default, data reaches a volume only through an update or a LEB change; a plain write
        // is refused until the property is set on the volume.
        EXPECT_EQ(v.write(data.data(), 512), -EPERM);
        ubi_set_vol_prop_req prop{};
        prop.property = UBI_VOL_PROP_DIRECT_WRITE;
        prop.value = 1;
        ASSERT_EQ(v.ioctl(UBI_IOC_SET_PROP, &prop), 0);
        // NOR: a write unit of one byte, so any position and length are aligned.
        v.file.f_pos = 1;
        EXPECT_EQ(v.write(data.data(), 512), 512);
        std::vector<u8> back(512);
        v.file.f_pos = 1;
        EXPECT_EQ(v.read(back.data(), 512), 512);
        EXPECT_EQ(back, data);
        prop.property = 2;
        EXPECT_EQ(v.ioctl(UBI_IOC_SET_PROP, &prop), -EINVAL);
    });
}

// Sends one rename request with the given ID and name pairs and returns what the ioctl returns.
// Nothing here checks the count or the name lengths, so callers must stay within the arrays of the
// request.
int rename(UbiVolTest* t, std::initializer_list<std::pair<int, const char*>> ents)
{
    auto* req = new ubi_rnvol_req{};
    req->count = int(ents.size());
    int i = 0;
    for (auto& [id, name] : ents) {
        req->ents[i].vol_id = id;
        req->ents[i].name_len = s16(strlen(name));
        strcpy(req->ents[i].name, name);
        i++;
    }
    Node n(t->dev_node(), &ubi_cdev_operations);
    int err = int(n.ioctl(UBI_IOCRNVOL, req));
    delete req;
    return err;
}

TEST_F(VolumesTest, RenameSwapsOrTakesOverNames)
{
    body([&] {
        ASSERT_EQ(mkvol("one", 4096), 0);
        ASSERT_EQ(mkvol("two", 4096), 1);
        ASSERT_EQ(mkvol("three", 4096), 2);
        EXPECT_EQ(rename(this, {}), 0);

        // Both new names are in use when the request arrives, but by volumes that the same request
        // renames. Neither volume is removed, and the count stays at three plus the layout volume.
        EXPECT_EQ(rename(this, {{0, "two"}, {1, "one"}}), 0);
        EXPECT_STREQ(ubi()->volumes[0]->name, "two");
        EXPECT_STREQ(ubi()->volumes[1]->name, "one");
        EXPECT_EQ(ubi()->vol_count, 4);

        // Volume 2 takes the name of volume 0, which is removed.
        EXPECT_EQ(rename(this, {{2, "two"}}), 0);
        EXPECT_EQ(ubi()->volumes[0], nullptr);
        EXPECT_STREQ(ubi()->volumes[2]->name, "two");

        // A volume or a name that appears twice refuses the whole request. The names checked after
        // the new attach are those from before these two calls, so no part of them was applied.
        EXPECT_EQ(rename(this, {{1, "x"}, {1, "y"}}), -EINVAL);
        EXPECT_TRUE(logged("duplicated volume id 1"));
        EXPECT_EQ(rename(this, {{1, "x"}, {2, "x"}}), -EINVAL);
        EXPECT_TRUE(logged("duplicated volume name \"x\""));

        reattach();
        EXPECT_EQ(ubi()->volumes[0], nullptr);
        EXPECT_STREQ(ubi()->volumes[1]->name, "one");
        EXPECT_STREQ(ubi()->volumes[2]->name, "two");
    });
}

TEST_F(VolumesTest, RemoveAndResize)
{
    body([&] {
        ASSERT_EQ(mkvol("d", 2 * s64(leb_size())), 0);
        ASSERT_EQ(mkvol("s", 2 * s64(leb_size()), UBI_STATIC_VOLUME), 1);
        // Fills one LEB and 10 bytes of a second, so volume 1 has data in both its LEBs and cannot
        // shrink below two.
        update(1, pattern(leb_size() + 10, 1), 65536);
        int avail = ubi()->avail_pebs;
        Node dn(dev_node(), &ubi_cdev_operations);
        s32 id = 0;
        {
            // An open descriptor, even a read-only one, blocks removal. The block ends before the
            // later calls so that volume 0 is free again.
            Node held(vol_node(0), &ubi_vol_cdev_operations, FM_READ);
            EXPECT_EQ(dn.ioctl(UBI_IOCRMVOL, &id), -EBUSY);
        }
        ubi_rsvol_req rs{};
        rs.vol_id = 0;
        // Growing from two LEBs to four takes two PEBs from the available ones, hence avail - 2.
        rs.bytes = 4 * s64(leb_size());
        EXPECT_EQ(dn.ioctl(UBI_IOCRSVOL, &rs), 0);
        EXPECT_EQ(ubi()->volumes[0]->reserved_pebs, 4);
        EXPECT_EQ(ubi()->avail_pebs, avail - 2);
        rs.vol_id = 1;
        // One byte rounds up to one LEB, fewer than the two that hold data. A size of zero is
        // refused too; it is no way to remove a volume.
        rs.bytes = 1;
        EXPECT_EQ(dn.ioctl(UBI_IOCRSVOL, &rs), -EINVAL);
        EXPECT_TRUE(logged("too small size 1, 2 LEBs contain data")) << log;
        rs.bytes = 0;
        EXPECT_EQ(dn.ioctl(UBI_IOCRSVOL, &rs), -EINVAL);

        EXPECT_EQ(dn.ioctl(UBI_IOCRMVOL, &id), 0);
        // The volume had grown to four PEBs. Removing it turns avail - 2 into avail + 2, as avail
        // was taken while the volume still held two.
        EXPECT_EQ(ubi()->avail_pebs, avail + 2);
        EXPECT_EQ(ubi()->volumes[0], nullptr);
        reattach();
        EXPECT_EQ(ubi()->volumes[0], nullptr);
        EXPECT_EQ(ubi()->volumes[1]->used_bytes, s64(leb_size()) + 10);
    });
}

}  // namespace
}  // namespace varnu::ubitest
