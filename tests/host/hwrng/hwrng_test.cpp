// The hardware random-number framework without its fill thread (every source here has
// quality 0 and the default quality stays 0, so no thread starts): /dev/hwrng reads, the
// registration errors, the choice of the current source and the attributes.
#include "../base/fixture.h"

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hw_random.h>
#include <varnu/inode.h>
#include <varnu/miscdevice.h>

#include "../../../drivers/char/misc.h"

namespace varnu {
namespace {

// A source whose bytes count up from `next`; it has `ready` bytes now, and one block of 32
// more each time the reader may wait.
struct fake_rng {
    hwrng rng{};
    u8 next = 0;
    size_t ready = 1000;
    int error = 0;
    int inits = 0, cleanups = 0;
    int init_result = 0;

    fake_rng(const char* name, bool word = false)
    {
        rng.name = name;
        if (word)
            rng.read_word = read_word;
        else
            rng.read = read;
        rng.init = init;
        rng.cleanup = cleanup;
    }
    static fake_rng* of(hwrng* r) { return container_of(r, &fake_rng::rng); }
    static int read(hwrng* r, void* data, size_t max, bool wait)
    {
        fake_rng* f = of(r);
        if (f->error)
            return f->error;
        if (!f->ready && wait)
            f->ready = 32;
        size_t n = max < f->ready ? max : f->ready;
        for (size_t i = 0; i < n; i++)
            static_cast<u8*>(data)[i] = f->next++;
        f->ready -= n;
        return int(n);
    }
    static int read_word(hwrng* r, u32* data)
    {
        u8 b[4];
        int n = read(r, b, 4, true);
        memcpy(data, b, 4);
        return n;
    }
    static int init(hwrng* r)
    {
        of(r)->inits++;
        return of(r)->init_result;
    }
    static void cleanup(hwrng* r) { of(r)->cleanups++; }
};

struct Hwrng : test::DeviceModelTest {
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        misc_class = class_create(nullptr, "misc");
        ASSERT_FALSE(IS_ERR(misc_class));
        misc_class->devnode = misc_class_devnode;
        ASSERT_EQ(hwrng_subsys_init(), 0);
    }
    void TearDown() override
    {
        hwrng_subsys_exit();
        class_destroy(misc_class);
        misc_class = nullptr;
        DeviceModelTest::TearDown();
    }
    static std::string attr(const char* name)
    {
        return read((std::string("devices/virtual/misc/hw_random/") + name).c_str());
    }
    static ssize_t set_current(const char* text)
    {
        return write("devices/virtual/misc/hw_random/rng_current", text);
    }
    // Opens /dev/hwrng (10:183) with the given flags.
    static int open_dev(filp* f, unsigned mode, unsigned flags = 0)
    {
        inode in{};
        in.i_mode = S_IFCHR | 0600;
        in.i_rdev = MKDEV(MISC_MAJOR, HWRNG_MINOR);
        f->f_op = &misc_fops;
        f->f_mode = mode;
        f->f_flags = flags;
        return misc_chr_open(&in, f);
    }
    // Reads n bytes from a read-only open: the bytes, or the error as a one-element vector.
    static std::vector<int> read_dev(size_t n, unsigned flags = 0)
    {
        filp f{};
        int err = open_dev(&f, FM_READ, flags);
        if (err)
            return {err};
        std::vector<char> buf(n);
        ssize_t got = f.f_op->read(&f, buf.data(), n, nullptr);
        if (got < 0)
            return {int(got)};
        std::vector<int> out;
        for (ssize_t i = 0; i < got; i++)
            out.push_back(u8(buf[size_t(i)]));
        return out;
    }
    static std::vector<int> range(int from, int to)
    {
        std::vector<int> v;
        for (int i = from; i < to; i++)
            v.push_back(i);
        return v;
    }
};

TEST_F(Hwrng, without_a_source)
{
    EXPECT_EQ(read_dev(4), std::vector<int>{-ENODEV});
    EXPECT_EQ(attr("rng_current"), "none\n");
    EXPECT_EQ(attr("rng_available"), "\n");
    EXPECT_EQ(attr("rng_selected"), "0\n");
}

TEST_F(Hwrng, only_read_only_opens)
{
    struct {
        unsigned mode;
        int expect;
    } cases[] = {{FM_READ, 0}, {FM_READ | FM_WRITE, -EINVAL}, {FM_WRITE, -EINVAL}, {0, -EINVAL}};
    for (auto& c : cases) {
        filp f{};
        EXPECT_EQ(open_dev(&f, c.mode), c.expect) << c.mode;
    }
}

TEST_F(Hwrng, registration_errors)
{
    fake_rng a("a"), dup("a"), nameless(nullptr), mute("mute");
    mute.rng.read = nullptr;
    EXPECT_EQ(hwrng_register(&nameless.rng), -EINVAL);
    EXPECT_EQ(hwrng_register(&mute.rng), -EINVAL);
    ASSERT_EQ(hwrng_register(&a.rng), 0);
    EXPECT_EQ(hwrng_register(&dup.rng), -EEXIST);
    EXPECT_EQ(attr("rng_available"), "a \n");
    // A source whose initialisation fails is not left behind.
    fake_rng broken("broken");
    broken.init_result = -EIO;
    hwrng_unregister(&a.rng);
    EXPECT_EQ(hwrng_register(&broken.rng), -EIO);
    EXPECT_EQ(attr("rng_available"), "\n");
    EXPECT_EQ(attr("rng_current"), "none\n");
    EXPECT_EQ(a.inits, 1);
    EXPECT_EQ(a.cleanups, 1);
    EXPECT_EQ(broken.cleanups, 0);
}

TEST_F(Hwrng, reads_take_the_buffer_from_its_end)
{
    fake_rng a("a");
    ASSERT_EQ(hwrng_register(&a.rng), 0);
    // Registration tasted 16 bytes for the device randomness: the reader starts at 16.
    EXPECT_EQ(read_dev(5), range(16 + 27, 16 + 32));
    std::vector<int> expect = range(16, 16 + 27);
    for (int i = 16 + 61; i < 16 + 64; i++)
        expect.push_back(i);
    EXPECT_EQ(read_dev(30), expect);
    hwrng_unregister(&a.rng);
}

TEST_F(Hwrng, word_sources_fill_four_bytes_at_a_time)
{
    fake_rng w("word", true);
    ASSERT_EQ(hwrng_register(&w.rng), 0);
    // Seeding took one word (bytes 0-3).
    EXPECT_EQ(read_dev(6), (std::vector<int>{4, 5, 6, 7, 10, 11}));
    hwrng_unregister(&w.rng);
}

TEST_F(Hwrng, waiting_and_errors)
{
    fake_rng a("a");
    a.ready = 0;
    ASSERT_EQ(hwrng_register(&a.rng), 0);
    EXPECT_EQ(read_dev(4, O_NONBLOCK), std::vector<int>{-EAGAIN});
    // A blocking reader waits for the source (which then has a block ready).
    EXPECT_EQ(read_dev(2), (std::vector<int>{30, 31}));
    a.error = -EIO;
    EXPECT_EQ(read_dev(31), range(0, 30));  // the 30 left in the buffer, then the error ends it
    EXPECT_EQ(read_dev(4), std::vector<int>{-EIO});
    hwrng_unregister(&a.rng);
}

TEST_F(Hwrng, user_choice_and_return_to_the_best)
{
    fake_rng a("a"), b("b"), c("c");
    ASSERT_EQ(hwrng_register(&a.rng), 0);
    ASSERT_EQ(hwrng_register(&b.rng), 0);
    EXPECT_EQ(attr("rng_current"), "a\n");
    EXPECT_EQ(set_current("b\n"), 2);
    EXPECT_EQ(attr("rng_current"), "b\n");
    EXPECT_EQ(attr("rng_selected"), "1\n");
    // A name that matches nothing is taken and changes nothing.
    EXPECT_EQ(set_current("zzz\n"), 4);
    EXPECT_EQ(attr("rng_current"), "b\n");
    ASSERT_EQ(hwrng_register(&c.rng), 0);
    EXPECT_EQ(attr("rng_current"), "b\n");
    EXPECT_EQ(attr("rng_available"), "a b c \n");
    EXPECT_EQ(set_current("\n"), 1);
    EXPECT_EQ(attr("rng_current"), "a\n");
    EXPECT_EQ(attr("rng_selected"), "0\n");
    // b was current once: its reference went with the switch back.
    EXPECT_EQ(b.cleanups, 1);
    // Unregistering the current source hands over to the best left.
    hwrng_unregister(&a.rng);
    EXPECT_EQ(attr("rng_current"), "b\n");
    EXPECT_EQ(a.inits, 2);
    EXPECT_EQ(a.cleanups, 2);
    hwrng_unregister(&c.rng);
    hwrng_unregister(&b.rng);
    EXPECT_EQ(attr("rng_current"), "none\n");
    EXPECT_EQ(b.inits, 2);
    EXPECT_EQ(b.cleanups, 2);
    EXPECT_EQ(c.inits, 0);
}

TEST_F(Hwrng, managed_registration_ends_with_the_device)
{
    device* dev = device_create(misc_class, nullptr, 0, nullptr, "rngdev");
    ASSERT_FALSE(IS_ERR(dev));
    fake_rng a("a");
    ASSERT_EQ(devm_hwrng_register(dev, &a.rng), 0);
    EXPECT_EQ(attr("rng_current"), "a\n");
    devm_hwrng_unregister(dev, &a.rng);
    EXPECT_EQ(attr("rng_current"), "none\n");
    EXPECT_EQ(a.cleanups, 1);
    ASSERT_EQ(devm_hwrng_register(dev, &a.rng), 0);
    device_unregister(dev);
    EXPECT_EQ(attr("rng_current"), "none\n");
    EXPECT_EQ(a.cleanups, 2);
}

}  // namespace
}  // namespace varnu
