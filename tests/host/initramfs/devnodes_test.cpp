// What the first process does with the unpacked device nodes: /dev/null, /dev/zero, /dev/full,
// /dev/urandom from an initrd open through the character-device map to their drivers and read
// and write as the programs expect.
#include "initramfs_fixture.h"

#include <varnu/cdev.h>
#include <varnu/random.h>

#include "../../../drivers/char/mem.h"

namespace varnu::initramfs_test {
namespace {

struct DevNodes : initramfs_fixture {
    void SetUp() override
    {
        chrdev_init();  // the map lives for the whole run: made before the fixture counts
        initramfs_fixture::SetUp();
        ASSERT_EQ(__register_chrdev(1, 0, 256, "mem", &memory_fops), 0);
    }
    void TearDown() override
    {
        __unregister_chrdev(1, 0, 256, "mem");
        initramfs_fixture::TearDown();
    }
    static ssize_t write_to(const char* name, const std::string& data)
    {
        filp* f = filp_open(name, O_WRONLY, 0);
        if (IS_ERR(f))
            return PTR_ERR(f);
        s64 pos = 0;
        ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
        (void)filp_close(f, nullptr);
        flush_delayed_fput();
        return n;
    }
    static std::string read_from(const char* name, size_t len)
    {
        filp* f = filp_open(name, O_RDONLY, 0);
        if (IS_ERR(f))
            return "<open error " + std::to_string(PTR_ERR(f)) + ">";
        std::string buf(len, 'x');
        s64 pos = 0;
        ssize_t n = kernel_read(f, buf.data(), len, &pos);
        (void)filp_close(f, nullptr);
        flush_delayed_fput();
        if (n < 0)
            return "<read error " + std::to_string(n) + ">";
        buf.resize(size_t(n));
        return buf;
    }
};

TEST_F(DevNodes, TheUnpackedNodesReachTheirDrivers)
{
    ASSERT_EQ(unpack(std::string(reinterpret_cast<const char*>(builtin_initramfs.bytes),
                                 builtin_initramfs_size)),
              "");
    ASSERT_EQ(unpack(newc({
                  {"dev/null", S_IFCHR | 0666, "", 0, 1, 1, 0, 0, 1, 3},
                  {"dev/zero", S_IFCHR | 0666, "", 0, 1, 1, 0, 0, 1, 5},
                  {"dev/full", S_IFCHR | 0666, "", 0, 1, 1, 0, 0, 1, 7},
                  {"dev/urandom", S_IFCHR | 0666, "", 0, 1, 1, 0, 0, 1, 9},
                  {"dev/mem", S_IFCHR | 0640, "", 0, 1, 1, 0, 0, 1, 1},
              })),
              "");

    EXPECT_EQ(write_to("/dev/null", "gone"), 4);
    EXPECT_EQ(read_from("/dev/null", 10), "");
    EXPECT_EQ(read_from("/dev/zero", 5000), std::string(5000, '\0'));
    EXPECT_EQ(write_to("/dev/zero", "ok"), 2);
    EXPECT_EQ(read_from("/dev/full", 3), std::string(3, '\0'));
    EXPECT_EQ(write_to("/dev/full", "x"), -ENOSPC);
    EXPECT_EQ(read_from("/dev/urandom", 100).size(), 100u);
    EXPECT_EQ(read_from("/dev/mem", 4), "<open error " + std::to_string(-ENXIO) + ">");
}

}  // namespace
}  // namespace varnu::initramfs_test
