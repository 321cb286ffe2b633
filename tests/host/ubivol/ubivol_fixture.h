// Shared set-up of the volume tests: an attached UBI device on a RAM flash of 32 blocks of
// 128 KiB (tests/host/ubi's fixture: kernel threads, media, attach), and the nodes a user
// program would open, driven through their file operations.
#pragma once

#include "../ubi/ubi_fixture.h"

#include <uapi/mtd/ubi-user.h>
#include <varnu/devnum.h>
#include <varnu/file.h>
#include <varnu/inode.h>

#include <host_sysfs.h>

namespace varnu::ubitest {

// One open node: the UBI device's (minor 0) or a volume's (minor vol_id + 1).
struct Node {
    inode ino{};
    filp file{};
    const file_operations* fops;
    int err = 0;
    Node(dev_t devt, const file_operations* ops, u32 mode = FM_READ | FM_WRITE) : fops(ops)
    {
        ino.i_rdev = devt;
        init_rwsem(&ino.i_rwsem);
        file.f_inode = &ino;
        file.f_mode = mode;
        if (fops->open)
            err = fops->open(&ino, &file);
    }
    ~Node() { close(); }
    void close()
    {
        if (!err && fops->release)
            fops->release(&ino, &file);
        err = -EBADF;
    }
    long ioctl(unsigned cmd, const void* arg) { return fops->unlocked_ioctl(&file, cmd, (unsigned long)arg); }
    ssize_t read(void* buf, size_t n) { return fops->read(&file, static_cast<char*>(buf), n, &file.f_pos); }
    ssize_t write(const void* buf, size_t n) { return fops->write(&file, static_cast<const char*>(buf), n, &file.f_pos); }
    s64 seek(s64 off) { return fops->llseek(&file, off, 0); }
};

struct UbiVolTest : UbiTest {
    mtd_device* mtd = nullptr;
    int ubi_num = -1;

    void SetUp() override
    {
        UbiTest::SetUp();
        // NOR that programs single bits, as UBI expects when it invalidates a PEB's headers
        // before erasing it.
        mtd = ram(32);
        rams.back()->mtd.flags |= MTD_BIT_WRITEABLE;
        body([&] { ubi_num = attach(mtd); });
        ASSERT_GE(ubi_num, 0) << log;
        self_checks();
    }
    void TearDown() override
    {
        EXPECT_FALSE(logged("self-check failed")) << log;
        UbiTest::TearDown();
    }
    // The volume self-checks run after every change: a record and its volume that disagree
    // show in the log.
    void self_checks()
    {
        if (ubi_device* u = ubi_get_device(ubi_num)) {
            u->dbg.chk_gen = 1;
            ubi_device_put(u);
        }
    }
    void reattach()
    {
        ASSERT_EQ(detach(ubi_num), 0);
        ubi_num = attach(mtd);
        ASSERT_GE(ubi_num, 0) << log;
        self_checks();
    }
    ubi_device* ubi()
    {
        ubi_device* u = ubi_get_device(ubi_num);
        if (u)
            ubi_device_put(u);
        return u;
    }
    dev_t dev_node() { return ubi()->cdev.dev; }
    dev_t vol_node(int vol_id) { return MKDEV(MAJOR(ubi()->cdev.dev), unsigned(vol_id + 1)); }
    int leb_size() { return ubi()->leb_size; }

    // Creates a volume through the device node; the ID (or the error).
    int mkvol(const char* name, s64 bytes, int type = UBI_DYNAMIC_VOLUME, int vol_id = UBI_VOL_NUM_AUTO)
    {
        ubi_mkvol_req req{};
        req.vol_id = vol_id;
        req.alignment = 1;
        req.bytes = bytes;
        req.vol_type = s8(type);
        req.name_len = s16(strlen(name));
        strcpy(req.name, name);
        Node n(dev_node(), &ubi_cdev_operations);
        long err = n.ioctl(UBI_IOCMKVOL, &req);
        return err ? int(err) : req.vol_id;
    }
    // Runs a whole update through the volume node in pieces of `chunk` bytes.
    void update(int vol_id, const std::vector<u8>& data, size_t chunk)
    {
        Node v(vol_node(vol_id), &ubi_vol_cdev_operations);
        ASSERT_EQ(v.err, 0);
        s64 bytes = s64(data.size());
        ASSERT_EQ(v.ioctl(UBI_IOCVOLUP, &bytes), 0) << log;
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            ASSERT_EQ(v.write(data.data() + at, n), ssize_t(n)) << log;
        }
    }
    std::vector<u8> read_volume(int vol_id, size_t n)
    {
        Node v(vol_node(vol_id), &ubi_vol_cdev_operations, FM_READ);
        std::vector<u8> out(n);
        ssize_t got = v.read(out.data(), n);
        out.resize(got < 0 ? 0 : size_t(got));
        return out;
    }
    // A sysfs attribute of a volume's device.
    std::string attr(int vol_id, const char* name)
    {
        alignas(4096) static char buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = sysfs_lookup(ubi()->volumes[vol_id]->dev.kobj.sd, name);
        if (!kn)
            return "missing";
        ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

}  // namespace varnu::ubitest
