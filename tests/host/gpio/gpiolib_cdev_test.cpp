// The chip device files over model chips: chip and line information, line-handle requests
// (their checks, and that a refused request leaves no line claimed), handle values in logical
// terms, line events from a chip whose interrupts are nested threaded ones (queued records,
// whole-record reads, the 16-record queue, edges of active-low lines) and a removed chip.
#include <gtest/gtest.h>

#include <cstring>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/gpio.h>
#include <uapi/varnu/stat.h>
#include <varnu/anon_inodes.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/poll.h>

#include <host_uaccess.h>

#include "../fs_context/file_caches.h"
#include "gpio_irq_fixture.h"

using namespace varnu;
using varnu::test::GpioIrqTest;
using varnu::test::gpio_model;
using varnu::test::test_log;

namespace {

class GpioCdevTest : public GpioIrqTest {
protected:
    files_table* saved_files = nullptr;
    struct chip_file {
        inode in{};
        filp f{};
    };
    std::deque<chip_file> opened;

    void SetUp() override
    {
        GpioIrqTest::SetUp();
        static bool started;
        if (!started) {
            ASSERT_TRUE(ctx_test::fs_core_ready());
            anon_inode_init();
            started = true;
        }
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
    }
    void TearDown() override
    {
        for (chip_file& c : opened)
            c.f.f_op->release(&c.in, &c.f);
        exit_task_files(current);  // closes the handles and events the case left open
        current->files = saved_files;
        ctx_test::settle_files();
        GpioIrqTest::TearDown();
    }
    // /dev/gpiochipN of a registered model: the open's result in `*ret`.
    filp* open_chip(gpio_model& m, int* ret = nullptr)
    {
        chip_file& c = opened.emplace_back();
        c.in.i_mode = S_IFCHR | 0600;
        c.in.i_cdev = &m.chip.gpiodev->chrdev;
        c.f.f_op = &gpio_fileops;
        c.f.f_inode = &c.in;
        c.f.f_mode = FM_READ | FM_WRITE;
        int r = c.f.f_op->open(&c.in, &c.f);
        if (ret)
            *ret = r;
        if (r) {
            opened.pop_back();
            return nullptr;
        }
        return &c.f;
    }
    // A registered model of `n` lines and its open chip file.
    filp* chip_file_of_new(unsigned n, gpio_model** made)
    {
        gpio_model& m = model(n);
        *made = &m;
        EXPECT_EQ(add(m), 0);
        return m.chip.gpiodev ? open_chip(m) : nullptr;
    }
    static long ioctl(filp* f, unsigned cmd, void* arg)
    {
        return f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
    }
    // Runs `op` on the file behind a descriptor the kernel handed out.
    template <typename Op>
    static auto on_fd(int fd, Op op)
    {
        filp* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        auto r = op(f);
        fput(f);
        return r;
    }
    static void close_fd(int fd)
    {
        ASSERT_EQ(__close_fd(current->files, unsigned(fd)), 0);
        ctx_test::settle_files();
    }
    static gpio_handle_request_arg handle_req(std::initializer_list<unsigned> offsets, u32 flags,
                                              const char* label = "test")
    {
        gpio_handle_request_arg r{};
        for (unsigned o : offsets)
            r.line_offsets[r.lines++] = o;
        r.flags = flags;
        strcpy(r.consumer_label, label);
        r.fd = -1;
        return r;
    }
    bool any_requested(gpio_model& m)
    {
        for (unsigned i = 0; i < m.chip.ngpio; i++)
            if (flag(line(m, i), GPIOD_REQUESTED))
                return true;
        return false;
    }
};

TEST_F(GpioCdevTest, ChipAndLineInformation)
{
    gpio_model& m = model(8, -1, "a-chip-label-that-is-longer-than-thirty-one");
    static const char* const names[8] = {"reset", nullptr, "a-line-name-much-longer-than-the-31-limit"};
    m.chip.names = names;
    ASSERT_EQ(add(m), 0);
    filp* f = open_chip(m);
    ASSERT_NE(f, nullptr);

    gpio_chip_info_arg info;
    memset(&info, 0x5a, sizeof(info));
    ASSERT_EQ(ioctl(f, GPIO_IOC_GET_CHIP_INFO, &info), 0);
    EXPECT_EQ(std::string(info.name), "gpiochip" + std::to_string(m.chip.gpiodev->id));
    EXPECT_STREQ(info.label, "a-chip-label-that-is-longer-tha");
    EXPECT_EQ(info.lines, 8u);

    m.is_out[1] = true;
    ASSERT_EQ(gpiod_direction_output(line(m, 1), 0), 0);  // unrequested: direction only
    gpio_handle_request_arg req = handle_req({4}, GPIO_HANDLE_OUTPUT | GPIO_HANDLE_OPEN_DRAIN, "drainer");
    ASSERT_EQ(ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &req), 0);
    gpio_handle_request_arg low = handle_req({5}, GPIO_HANDLE_INPUT | GPIO_HANDLE_ACTIVE_LOW, "");
    ASSERT_EQ(ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &low), 0);

    struct {
        u32 offset;
        long result;
        u32 flags;
        const char* name;
        const char* consumer;
    } cases[] = {
        {0, 0, 0, "reset", ""},
        {1, 0, GPIO_LINE_IS_OUT, "", ""},
        {2, 0, 0, "a-line-name-much-longer-than-th", ""},
        {4, 0, GPIO_LINE_KERNEL | GPIO_LINE_IS_OUT | GPIO_LINE_OPEN_DRAIN, "", "drainer"},
        {5, 0, GPIO_LINE_KERNEL | GPIO_LINE_ACTIVE_LOW, "", "?"},  // no label: the library's
        {8, -EINVAL, 0, "", ""},
    };
    for (auto& c : cases) {
        gpio_line_info_arg li;
        memset(&li, 0x5a, sizeof(li));
        li.line_offset = c.offset;
        ASSERT_EQ(ioctl(f, GPIO_IOC_GET_LINE_INFO, &li), c.result) << c.offset;
        if (c.result)
            continue;
        EXPECT_EQ(li.flags, c.flags) << c.offset;
        EXPECT_STREQ(li.name, c.name) << c.offset;
        EXPECT_STREQ(li.consumer, c.consumer) << c.offset;
    }
    EXPECT_EQ(ioctl(f, 0xc048b499u, &info), -EINVAL) << "a command outside the table";
    close_fd(req.fd);
    close_fd(low.fd);
    EXPECT_FALSE(any_requested(m));
}

TEST_F(GpioCdevTest, RefusedHandleRequestsLeaveNoLineClaimed)
{
    gpio_model* made = nullptr;
    filp* f = chip_file_of_new(8, &made);
    ASSERT_NE(f, nullptr);
    gpio_model& m = *made;
    struct {
        const char* what;
        gpio_handle_request_arg req;
        long result;
    } cases[] = {
        {"no lines", handle_req({}, GPIO_HANDLE_INPUT), -EINVAL},
        {"output and open drain", handle_req({1}, GPIO_HANDLE_OUTPUT | GPIO_HANDLE_OPEN_DRAIN), 0},
        {"open drain without output", handle_req({1}, GPIO_HANDLE_OPEN_DRAIN), -EINVAL},
        {"open source on an input", handle_req({1}, GPIO_HANDLE_INPUT | GPIO_HANDLE_OPEN_SOURCE), -EINVAL},
        {"both drives", handle_req({1}, GPIO_HANDLE_OUTPUT | GPIO_HANDLE_OPEN_DRAIN | GPIO_HANDLE_OPEN_SOURCE),
         -EINVAL},
        {"input and output", handle_req({1}, GPIO_HANDLE_INPUT | GPIO_HANDLE_OUTPUT), -EINVAL},
        {"unknown flag", handle_req({1}, GPIO_HANDLE_INPUT | 0x20), -EINVAL},
        {"offset past the chip after a good one", handle_req({2, 8}, GPIO_HANDLE_INPUT), -EINVAL},
        {"one line twice", handle_req({3, 3}, GPIO_HANDLE_INPUT), -EBUSY},
    };
    gpio_handle_request_arg too_many = handle_req({}, GPIO_HANDLE_INPUT);
    too_many.lines = 65;
    for (auto& c : cases) {
        long r = ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &c.req);
        EXPECT_EQ(r, c.result) << c.what;
        if (r == 0) {
            EXPECT_GE(c.req.fd, 0) << c.what;
            EXPECT_TRUE(flag(line(m, 1), GPIOD_OPEN_DRAIN)) << c.what;
            close_fd(c.req.fd);
        } else {
            EXPECT_EQ(c.req.fd, -1) << c.what << ": nothing copied back";
        }
        EXPECT_FALSE(any_requested(m)) << c.what;
    }
    EXPECT_EQ(ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &too_many), -EINVAL);
    EXPECT_FALSE(any_requested(m));
}

TEST_F(GpioCdevTest, HandleValuesAreLogicalAndOnlyOutputsAreDriven)
{
    gpio_model* made = nullptr;
    filp* f = chip_file_of_new(8, &made);
    ASSERT_NE(f, nullptr);
    gpio_model& m = *made;

    gpio_handle_request_arg out = handle_req({1, 2, 6}, GPIO_HANDLE_OUTPUT | GPIO_HANDLE_ACTIVE_LOW);
    out.default_values[0] = 7;  // non-zero: logical 1, so low on an active-low line
    ASSERT_EQ(ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &out), 0);
    EXPECT_EQ(m.level[1], 0);
    EXPECT_EQ(m.level[2], 1);
    EXPECT_EQ(m.level[6], 1);
    gpio_handle_values_arg v{};
    v.values[0] = 0;
    v.values[1] = 9;
    v.values[2] = 0;
    v.values[5] = 1;  // beyond the handle's lines: ignored
    EXPECT_EQ(on_fd(out.fd, [&](filp* h) { return ioctl(h, GPIO_IOC_SET_LINE_VALUES, &v); }), 0);
    EXPECT_EQ(m.level[1], 1);
    EXPECT_EQ(m.level[2], 0);
    EXPECT_EQ(m.level[6], 1);
    memset(&v, 0x5a, sizeof(v));
    EXPECT_EQ(on_fd(out.fd, [&](filp* h) { return ioctl(h, GPIO_IOC_GET_LINE_VALUES, &v); }), 0);
    EXPECT_EQ(v.values[0], 0);
    EXPECT_EQ(v.values[1], 1);
    EXPECT_EQ(v.values[2], 0);
    EXPECT_EQ(v.values[3], 0) << "entries past the lines are zero";
    EXPECT_EQ(on_fd(out.fd, [&](filp* h) { return ioctl(h, GPIO_IOC_GET_LINE_INFO, &v); }), -EINVAL);

    // A handle without direction flags keeps each line's own: the first decides.
    m.is_out[4] = true;
    ASSERT_EQ(gpiod_direction_output(line(m, 4), 0), 0);
    gpio_handle_request_arg mixed = handle_req({3, 4}, 0);
    ASSERT_EQ(ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &mixed), 0);
    m.calls.clear();
    EXPECT_EQ(on_fd(mixed.fd, [&](filp* h) { return ioctl(h, GPIO_IOC_SET_LINE_VALUES, &v); }), -EPERM);
    EXPECT_TRUE(m.calls.empty());
    m.input[3] = 1;
    EXPECT_EQ(on_fd(mixed.fd, [&](filp* h) { return ioctl(h, GPIO_IOC_GET_LINE_VALUES, &v); }), 0);
    EXPECT_EQ(v.values[0], 1);

    close_fd(out.fd);
    close_fd(mixed.fd);
    EXPECT_FALSE(any_requested(m));
    EXPECT_FALSE(flag(line(m, 1), GPIOD_ACTIVE_LOW)) << "closing frees the lines";
}

TEST_F(GpioCdevTest, RemovedChipKeepsItsOpenFilesSafe)
{
    gpio_model* made = nullptr;
    filp* f = chip_file_of_new(4, &made);
    ASSERT_NE(f, nullptr);
    gpio_model& m = *made;
    gpio_handle_request_arg req = handle_req({0}, GPIO_HANDLE_INPUT);
    ASSERT_EQ(ioctl(f, GPIO_IOC_GET_LINE_HANDLE, &req), 0);
    cdev* chrdev = &m.chip.gpiodev->chrdev;
    close_fd(req.fd);  // before removal, as a driver unbinding would want
    remove(m);
    gpio_chip_info_arg info{};
    EXPECT_EQ(ioctl(f, GPIO_IOC_GET_CHIP_INFO, &info), -ENODEV);
    // A new open of the node finds the chip gone too.
    chip_file late;
    late.in.i_cdev = chrdev;
    late.f.f_op = &gpio_fileops;
    EXPECT_EQ(late.f.f_op->open(&late.in, &late.f), -ENODEV);
}

class GpioEventTest : public GpioCdevTest {
protected:
    gpio_model* m = nullptr;
    filp* chip = nullptr;

    void SetUp() override
    {
        GpioCdevTest::SetUp();
        // Nested threaded interrupts: the handler thread runs in the caller of
        // handle_nested_irq, the way a chip behind a slow bus delivers them.
        m = &irq_model(8, true);
        ASSERT_EQ(add(*m), 0);
        chip = open_chip(*m);
        ASSERT_NE(chip, nullptr);
    }
    int request_event(unsigned offset, u32 eflags, u32 hflags = GPIO_HANDLE_INPUT, long* result = nullptr)
    {
        gpio_event_request_arg r{};
        r.line_offset = offset;
        r.handle_flags = hflags;
        r.event_flags = eflags;
        strcpy(r.consumer_label, "watcher");
        r.fd = -1;
        long ret = ioctl(chip, GPIO_IOC_GET_LINE_EVENT, &r);
        if (result)
            *result = ret;
        else
            EXPECT_EQ(ret, 0);
        return r.fd;
    }
    // The board moves the line to `level` and the chip reports the edge.
    void edge(unsigned offset, int level)
    {
        m->input[offset] = level;
        handle_nested_irq(unsigned(gpiod_to_irq(line(*m, offset))));
    }
    static varnu::ssize_t read_events(int fd, gpio_event_record* buf, size_t bytes)
    {
        return on_fd(fd, [&](filp* f) { return f->f_op->read(f, reinterpret_cast<char*>(buf), bytes, nullptr); });
    }
};

TEST_F(GpioEventTest, EdgesOfAnActiveLowLineAreReportedInLogicalTerms)
{
    int fd = request_event(2, GPIO_EVENT_BOTH, GPIO_HANDLE_INPUT | GPIO_HANDLE_ACTIVE_LOW);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(flag(line(*m, 2), GPIOD_USED_AS_IRQ));
    EXPECT_STREQ(line(*m, 2)->label, "watcher");
    EXPECT_NE(varnu::test::irq_calls.find("type=3 2"), std::string::npos) << varnu::test::irq_calls;

    edge(2, 0);  // physical low: logical 1
    edge(2, 1);
    gpio_event_record ev[2];
    memset(ev, 0x5a, sizeof(ev));
    ASSERT_EQ(read_events(fd, ev, sizeof(ev)), varnu::ssize_t(sizeof(ev)));
    EXPECT_EQ(ev[0].id, u32(GPIO_EVENT_RISING));
    EXPECT_EQ(ev[1].id, u32(GPIO_EVENT_FALLING));
    EXPECT_EQ(ev[0].pad, 0u);
    EXPECT_LE(ev[0].timestamp, ev[1].timestamp);

    gpio_handle_values_arg v;
    memset(&v, 0x5a, sizeof(v));
    m->input[2] = 0;
    EXPECT_EQ(on_fd(fd, [&](filp* f) { return ioctl(f, GPIO_IOC_GET_LINE_VALUES, &v); }), 0);
    EXPECT_EQ(v.values[0], 1);
    EXPECT_EQ(v.values[1], 0);
    EXPECT_EQ(on_fd(fd, [&](filp* f) { return ioctl(f, GPIO_IOC_SET_LINE_VALUES, &v); }), -EINVAL);

    close_fd(fd);
    EXPECT_FALSE(flag(line(*m, 2), GPIOD_REQUESTED));
    EXPECT_FALSE(flag(line(*m, 2), GPIOD_USED_AS_IRQ)) << "the interrupt went with the file";
}

TEST_F(GpioEventTest, SingleEdgeRequestsPickTheTriggerByPolarity)
{
    struct {
        u32 eflags;
        u32 hflags;
        const char* type;
        u32 id;
    } cases[] = {
        {GPIO_EVENT_RISING, GPIO_HANDLE_INPUT, "type=1", GPIO_EVENT_RISING},
        {GPIO_EVENT_RISING, GPIO_HANDLE_ACTIVE_LOW, "type=2", GPIO_EVENT_RISING},
        {GPIO_EVENT_FALLING, GPIO_HANDLE_INPUT, "type=2", GPIO_EVENT_FALLING},
        {GPIO_EVENT_FALLING, GPIO_HANDLE_INPUT | GPIO_HANDLE_ACTIVE_LOW, "type=1", GPIO_EVENT_FALLING},
    };
    for (auto& c : cases) {
        varnu::test::irq_calls.clear();
        int fd = request_event(0, c.eflags, c.hflags);
        ASSERT_GE(fd, 0);
        EXPECT_NE(varnu::test::irq_calls.find(c.type), std::string::npos) << varnu::test::irq_calls;
        edge(0, 1);  // the record says which edge was asked for, whatever the level
        gpio_event_record ev{};
        ASSERT_EQ(read_events(fd, &ev, sizeof(ev)), 16);
        EXPECT_EQ(ev.id, c.id);
        close_fd(fd);
    }
}

TEST_F(GpioEventTest, QueueHoldsSixteenRecordsAndReadsTakeWholeOnes)
{
    int fd = request_event(1, GPIO_EVENT_RISING);
    ASSERT_GE(fd, 0);
    gpio_event_record ev[20];
    on_fd(fd, [](filp* f) { return f->f_flags |= O_NONBLOCK, 0; });
    EXPECT_EQ(read_events(fd, ev, sizeof(ev)), -EAGAIN);
    EXPECT_EQ(on_fd(fd, [](filp* f) { return f->f_op->poll(f, nullptr); }), 0u);

    for (int i = 0; i < 3; i++)
        edge(1, i & 1);
    EXPECT_EQ(on_fd(fd, [](filp* f) { return f->f_op->poll(f, nullptr); }), EPOLLIN | EPOLLRDNORM);
    EXPECT_EQ(read_events(fd, ev, 15), -EINVAL);
    EXPECT_EQ(read_events(fd, ev, 40), 32) << "two whole records fit";
    EXPECT_EQ(read_events(fd, ev, sizeof(ev)), 16);

    for (int i = 0; i < 17; i++)
        edge(1, i & 1);
    EXPECT_EQ(read_events(fd, ev, sizeof(ev)), 16 * 16) << "the seventeenth is lost";
    EXPECT_EQ(read_events(fd, ev, sizeof(ev)), -EAGAIN);
    close_fd(fd);
}

TEST_F(GpioEventTest, RefusedEventRequestsLeaveTheLineFree)
{
    gpio_model& plain = model(4, -1, "no-irq");
    ASSERT_EQ(add(plain), 0);
    filp* noirq = open_chip(plain);
    ASSERT_NE(noirq, nullptr);
    struct {
        const char* what;
        u32 offset;
        u32 hflags;
        u32 eflags;
        long result;
    } cases[] = {
        {"offset past the chip", 8, GPIO_HANDLE_INPUT, GPIO_EVENT_RISING, -EINVAL},
        {"output", 1, GPIO_HANDLE_OUTPUT, GPIO_EVENT_RISING, -EINVAL},
        {"open drain", 1, GPIO_HANDLE_INPUT | GPIO_HANDLE_OPEN_DRAIN, GPIO_EVENT_RISING, -EINVAL},
        {"unknown edge", 1, GPIO_HANDLE_INPUT, 0x4, -EINVAL},
    };
    for (auto& c : cases) {
        long r = 0;
        int fd = request_event(c.offset, c.eflags, c.hflags, &r);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(fd, -1) << c.what;
        EXPECT_FALSE(any_requested(*m)) << c.what;
    }
    // A line that is already someone's.
    int first = request_event(3, GPIO_EVENT_RISING);
    long r = 0;
    EXPECT_EQ(request_event(3, GPIO_EVENT_RISING, GPIO_HANDLE_INPUT, &r), -1);
    EXPECT_EQ(r, -EBUSY);
    close_fd(first);

    // A chip without interrupts.
    gpio_event_request_arg req{};
    req.line_offset = 1;
    req.handle_flags = GPIO_HANDLE_INPUT;
    req.event_flags = GPIO_EVENT_RISING;
    EXPECT_EQ(ioctl(noirq, GPIO_IOC_GET_LINE_EVENT, &req), -ENODEV);
    EXPECT_FALSE(any_requested(plain));
}

TEST_F(GpioEventTest, ARecordThatCannotBeCopiedBackLeavesNothingBehind)
{
    // The request reads fine but cannot be written: the file made for it is released again,
    // and with it the lines, the interrupt and the descriptor number.
    struct {
        const char* what;
        unsigned cmd;
    } cases[] = {{"handle", GPIO_IOC_GET_LINE_HANDLE}, {"event", GPIO_IOC_GET_LINE_EVENT}};
    for (auto& c : cases) {
        gpio_handle_request_arg hreq = handle_req({5, 6}, GPIO_HANDLE_INPUT);
        gpio_event_request_arg ereq{};
        ereq.line_offset = 5;
        ereq.handle_flags = GPIO_HANDLE_INPUT;
        ereq.event_flags = GPIO_EVENT_RISING;
        void* rec = c.cmd == GPIO_IOC_GET_LINE_HANDLE ? static_cast<void*>(&hreq) : static_cast<void*>(&ereq);
        host::user_unwritable = static_cast<const char*>(rec);
        host::user_unwritable_len = sizeof(hreq);
        long r = ioctl(chip, c.cmd, rec);
        host::user_unwritable = nullptr;
        host::user_unwritable_len = 0;
        EXPECT_EQ(r, -EFAULT) << c.what;
        ctx_test::settle_files();
        EXPECT_FALSE(any_requested(*m)) << c.what;
        EXPECT_FALSE(flag(line(*m, 5), GPIOD_USED_AS_IRQ)) << c.what;
        EXPECT_EQ(irq_to_desc(unsigned(gpiod_to_irq(line(*m, 5))))->action, nullptr) << c.what;
        // The number reserved for the file is free again: the next file gets the lowest one.
        int fd = request_event(7, GPIO_EVENT_RISING);
        EXPECT_EQ(fd, 0) << c.what;
        close_fd(fd);
    }
}

}  // namespace
