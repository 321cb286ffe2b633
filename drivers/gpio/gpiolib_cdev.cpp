// The chip device files /dev/gpiochipN: chip and line information, line handles (a set of
// lines requested together and read or driven through a file of their own) and line events
// (one input line whose edges are queued as timestamped records for readers).
//
// Every file holds a reference on the chip's device, so a removed chip's files stay safe to
// use: their ioctls find the chip gone. Event records have one producer (the line's interrupt
// thread) and readers serialised by read_lock, so the FIFO itself needs no lock.
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/gpio.h>
#include <varnu/anon_inodes.h>
#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/interrupt.h>
#include <varnu/kfifo.h>
#include <varnu/lock_guard.h>
#include <varnu/mutex.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "gpiolib.h"

namespace varnu {

// The user records are a fixed interface: their layout is the same on every build.
static_assert(sizeof(gpio_chip_info_arg) == 68);
// The consumer text starts at 40 because two 4-byte words and a 32-byte name come before it: 4 + 4
// + 32. Its own 32 bytes bring the record to 72.
static_assert(sizeof(gpio_line_info_arg) == 72 && offsetof(gpio_line_info_arg, consumer) == 40);
// Each offset is the running sum of what precedes it: 64 line offsets of 4 bytes end at 256, the
// flags word at 260, 64 one-byte default values at 324, the 32-byte label at 356, the line count
// at 360 and the returned file number at 364.
static_assert(sizeof(gpio_handle_request_arg) == 364 && offsetof(gpio_handle_request_arg, flags) == 256 &&
              offsetof(gpio_handle_request_arg, default_values) == 260 &&
              offsetof(gpio_handle_request_arg, consumer_label) == 324 &&
              offsetof(gpio_handle_request_arg, lines) == 356 && offsetof(gpio_handle_request_arg, fd) == 360);
static_assert(sizeof(gpio_handle_values_arg) == 64);
// Three 4-byte words (line offset, handle flags, event flags) put the label at 12; its 32 bytes
// end at 44, where the returned file number completes the 48.
static_assert(sizeof(gpio_event_request_arg) == 48 && offsetof(gpio_event_request_arg, consumer_label) == 12 &&
              offsetof(gpio_event_request_arg, fd) == 44);
// The size is also the stride of the queue and of read(): line_event_read rounds a reader's count
// down to multiples of these 16 bytes.
static_assert(sizeof(gpio_event_record) == 16 && offsetof(gpio_event_record, id) == 8);

// State of one handle file, reached through its private_data. line_handle_create builds it; once
// the file exists only its release frees it, through line_handle_free.
struct line_handle_state {
    gpiochip_device* chipdev;  // a device reference is held
    const char* label;         // owned, or absent
    gpio_desc* descs[GPIO_HANDLES_MAX];
    // Counts only the lines already requested. It grows one by one during creation, so
    // line_handle_free gives back exactly those when a later line fails.
    u32 numdescs;
};

// A power of two, as a kfifo needs to use its whole buffer: 16 records of 16 bytes make the 256
// bytes of event_buf.
constexpr unsigned LINE_EVENT_FIFO_SIZE = 16;

// State of one event file and also the cookie of its interrupt, so the interrupt has to be freed
// before this memory is.
struct line_event_state {
    gpiochip_device* chipdev;  // a device reference is held
    const char* label;         // owned, or absent
    gpio_desc* desc;
    // The edges asked for, in logical terms; the interrupt thread derives each record's id from
    // them.
    u32 eflags;
    // Stays zero until request_threaded_irq has succeeded; line_event_free takes a non-zero value
    // to mean that there is an interrupt to give back.
    unsigned irq;
    wait_queue_head wait;
    kfifo events;  // of gpio_event_record, filled by the interrupt thread only
    // Serialises readers with each other only. The interrupt thread never takes it, so a reader
    // stalled on a user page does not hold up new events.
    mutex read_lock;
    // Written by the hard handler; a nested interrupt has none and keeps the last one.
    u64 timestamp;
    gpio_event_record event_buf[LINE_EVENT_FIFO_SIZE];
};

namespace {

constexpr u32 GPIO_HANDLE_REQUEST_VALID = GPIO_HANDLE_INPUT | GPIO_HANDLE_OUTPUT | GPIO_HANDLE_ACTIVE_LOW |
                                          GPIO_HANDLE_OPEN_DRAIN | GPIO_HANDLE_OPEN_SOURCE;
// An event line is an input, so output, open drain and open source are refused here, although a
// line handle accepts them.
constexpr u32 GPIO_EVENT_REQUEST_HANDLE_VALID = GPIO_HANDLE_INPUT | GPIO_HANDLE_ACTIVE_LOW;
// Used both for the number and for the file. O_NONBLOCK is not among them, so event reads block
// until user space sets that flag on the file itself.
constexpr int NEW_FILE_FLAGS = O_RDONLY | O_CLOEXEC;

void __user* user_ptr(unsigned long arg) { return reinterpret_cast<void __user*>(arg); }

// A label from user memory: the last byte is forced to NUL; empty means none.
[[nodiscard]] int copy_label(char* text, size_t size, const char** label)
{
    // User space need not terminate its text: a label that fills all 32 bytes loses its last one
    // here, and kstrdup stops inside the buffer.
    text[size - 1] = '\0';
    *label = nullptr;
    if (!text[0])
        return 0;
    *label = kstrdup(text, GFP_KERNEL);
    return *label ? 0 : -ENOMEM;
}

// Hands a new anonymous file on `priv` to user space: reserves a number, makes the file,
// copies the record (now holding the number) back and installs the file. Before the file
// exists a failure leaves the state to the caller; after, the file's release has freed it
// (*state_gone) and a fault is -EFAULT.
template <typename Record>
[[nodiscard]] int hand_out_file(const char* name, const file_operations* fops, void* priv, Record* record,
                                void __user* ip, bool* state_gone)
{
    *state_gone = false;
    // The number is reserved first because it has to be written into the record before the file
    // becomes reachable through it; until fd_install the number leads nowhere.
    int fd = get_unused_fd_flags(NEW_FILE_FLAGS);
    if (fd < 0)
        return fd;
    filp* file = anon_inode_getfile(name, fops, priv, NEW_FILE_FLAGS);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(file));
    }
    // The number reaches user space inside the record; the ioctl's own return value is just 0 on
    // success.
    record->fd = fd;
    if (user_copy_out(ip, record, sizeof(*record))) {
        *state_gone = true;
        // Dropping the only reference runs the file's release, which frees `priv`. The record is
        // the caller's own local copy, not part of that state, so it outlives this.
        fput(file);
        put_unused_fd(unsigned(fd));
        return -EFAULT;
    }
    // Nothing may fail after this point: another thread can use or close the number at once, so
    // `priv` must not be touched by the caller again.
    fd_install(unsigned(fd), file);
    return 0;
}

// ---- line handles ----

void line_handle_free(line_handle_state* lh)
{
    // Serves both the file's release and a creation that failed half way. With kzalloc'd state
    // numdescs starts at 0, so a failure before the first request frees no line.
    for (u32 i = 0; i < lh->numdescs; i++)
        gpiod_free(lh->descs[i]);
    kfree(lh->label);
    // The descriptors belong to the chip's device record, so its reference is dropped only after
    // the lines have been given back.
    put_device(&lh->chipdev->dev);
    kfree(lh);
}

long line_handle_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* lh = static_cast<line_handle_state*>(file->private_data);
    void __user* ip = user_ptr(arg);
    gpio_handle_values_arg ghd;
    // One bit per line, 64 / 32 = 2 words. Bit i stands for the handle's i-th line in request
    // order, not for its offset on the chip. Starting from zero matters for setting, where only
    // the ones are written.
    u32 bits[GPIO_HANDLES_MAX / 32] = {};
    if (cmd == GPIO_IOC_GET_LINE_VALUES) {
        int ret = gpiod_get_array_value_cansleep(lh->numdescs, lh->descs, nullptr, bits);
        if (ret)
            return ret;
        // The whole record is copied out whatever the number of lines, so the bytes past numdescs
        // have to be cleared or they would carry old stack contents to user space.
        memset(&ghd, 0, sizeof(ghd));
        for (u32 i = 0; i < lh->numdescs; i++)
            ghd.values[i] = test_bit(i, bits);
        return user_copy_out(ip, &ghd, sizeof(ghd)) ? -EFAULT : 0;
    }
    if (cmd == GPIO_IOC_SET_LINE_VALUES) {
        // The direction of the whole handle was set from its first line's request.
        if (!test_bit(GPIOD_IS_OUT, &lh->descs[0]->flags))
            return -EPERM;
        if (user_copy_in(&ghd, ip, sizeof(ghd)))
            return -EFAULT;
        // Any non-zero byte counts as 1, and bytes beyond the handle's lines are ignored: with
        // three lines, values 1, 0, 7 give the bits 101 in binary.
        for (u32 i = 0; i < lh->numdescs; i++)
            if (ghd.values[i])
                set_bit(i, bits);
        return gpiod_set_array_value_cansleep(lh->numdescs, lh->descs, nullptr, bits);
    }
    return -EINVAL;
}

int line_handle_release(inode*, filp* file)
{
    line_handle_free(static_cast<line_handle_state*>(file->private_data));
    return 0;
}

const file_operations line_handle_fileops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = line_handle_ioctl,
    .release = line_handle_release,
};

// Zero passes: a handle that names no direction takes its lines as they are. Open drain alone
// fails, open drain with output passes, and open drain with open source fails even with output.
bool handle_flags_valid(u32 lflags)
{
    if (lflags & ~GPIO_HANDLE_REQUEST_VALID)
        return false;
    if ((lflags & GPIO_HANDLE_INPUT) && (lflags & GPIO_HANDLE_OUTPUT))
        return false;
    if ((lflags & GPIO_HANDLE_OPEN_DRAIN) && (lflags & GPIO_HANDLE_OPEN_SOURCE))
        return false;
    // Open drain and open source only describe how an output drives.
    if ((lflags & (GPIO_HANDLE_OPEN_DRAIN | GPIO_HANDLE_OPEN_SOURCE)) && !(lflags & GPIO_HANDLE_OUTPUT))
        return false;
    return true;
}

int line_handle_create(gpiochip_device* chipdev, void __user* ip)
{
    gpio_handle_request_arg handlereq;
    if (user_copy_in(&handlereq, ip, sizeof(handlereq)))
        return -EFAULT;
    // Bounds the loop below, which indexes line_offsets, default_values and descs by line number.
    // It also ensures that descs[0], which the set ioctl reads, exists.
    if (handlereq.lines == 0 || handlereq.lines > GPIO_HANDLES_MAX)
        return -EINVAL;
    u32 lflags = handlereq.flags;
    if (!handle_flags_valid(lflags))
        return -EINVAL;

    auto* lh = static_cast<line_handle_state*>(kzalloc(sizeof(line_handle_state), GFP_KERNEL));
    if (!lh)
        return -ENOMEM;
    // The device reference is taken before the first jump to out_free, since line_handle_free
    // drops it unconditionally.
    lh->chipdev = chipdev;
    (void)get_device(&chipdev->dev);
    int ret = copy_label(handlereq.consumer_label, sizeof(handlereq.consumer_label), &lh->label);
    if (ret)
        goto out_free;

    for (u32 i = 0; i < handlereq.lines; i++) {
        u32 offset = handlereq.line_offsets[i];
        if (offset >= chipdev->ngpio) {
            ret = -EINVAL;
            goto out_free;
        }
        gpio_desc* desc = &chipdev->descs[offset];
        ret = gpiod_request(desc, lh->label);
        if (ret)
            goto out_free;
        // Recorded right after the request succeeded, so that a failure in any step below still
        // gives this line back together with the earlier ones.
        lh->descs[i] = desc;
        lh->numdescs = i + 1;
        // The polarity and drive bits go in before the direction call, because that call takes a
        // logical value: a default of 1 on an active-low line has to come out as a physical 0.
        if (lflags & GPIO_HANDLE_ACTIVE_LOW)
            set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
        if (lflags & GPIO_HANDLE_OPEN_DRAIN)
            set_bit(GPIOD_OPEN_DRAIN, &desc->flags);
        if (lflags & GPIO_HANDLE_OPEN_SOURCE)
            set_bit(GPIOD_OPEN_SOURCE, &desc->flags);
        ret = gpiod_set_transitory(desc, false);
        if (ret < 0)
            goto out_free;
        // Lines are set up one at a time, so when a later one fails the earlier ones have already
        // been switched and are then merely freed. With neither flag, the direction is left alone
        // and default_values is not read.
        if (lflags & GPIO_HANDLE_OUTPUT)
            ret = gpiod_direction_output(desc, handlereq.default_values[i] != 0);
        else if (lflags & GPIO_HANDLE_INPUT)
            ret = gpiod_direction_input(desc);
        if (ret)
            goto out_free;
    }

    {
        bool gone;
        ret = hand_out_file("gpio-linehandle", &line_handle_fileops, lh, &handlereq, ip, &gone);
        // In both cases `lh` is no longer ours: on success the file owns it, and on a failed copy
        // the file's release has already freed it. Only a failure before the file existed falls
        // through to the free.
        if (!ret || gone)
            return ret;
    }

out_free:
    line_handle_free(lh);
    return ret;
}

// ---- line events ----

void line_event_free(line_event_state* le)
{
    // The interrupt goes first: free_irq waits for a running handler and thread, both of which use
    // the line, the queue and `le` itself.
    if (le->irq)
        (void)free_irq(le->irq, le);
    gpiod_free(le->desc);
    kfree(le->label);
    put_device(&le->chipdev->dev);
    kfree(le);
}

unsigned line_event_poll(filp* file, poll_table* wait)
{
    auto* le = static_cast<line_event_state*>(file->private_data);
    // Registers on the wait queue before looking at the FIFO, so an event that arrives between the
    // two still wakes the poller.
    poll_wait(file, &le->wait, wait);
    return kfifo_is_empty(&le->events) ? 0 : EPOLLIN | EPOLLRDNORM;
}

ssize_t line_event_read(filp* file, char __user* buf, size_t count, s64*)
{
    auto* le = static_cast<line_event_state*>(file->private_data);
    // A buffer too small for one record is an error rather than a read of 0, which callers would
    // take for end of file. A count of 40 becomes 40 - 40 % 16 = 32, two records.
    if (count < sizeof(gpio_event_record))
        return -EINVAL;
    // Whole records only.
    unsigned long want = count - count % sizeof(gpio_event_record);
    for (;;) {
        if (kfifo_is_empty(&le->events)) {
            if (file->f_flags & O_NONBLOCK)
                return -EAGAIN;
            // Waiting happens without read_lock, so several readers can sleep here together. One
            // event may wake them all; those that then find the queue empty go round the loop
            // again.
            int ret = wait_event_interruptible(&le->wait, [le] { return !kfifo_is_empty(&le->events); });
            if (ret)
                return ret;
        }
        if (mutex_lock_interruptible(&le->read_lock))
            return -ERESTARTSYS;
        unsigned copied = 0;
        int ret = __kfifo_to_user(&le->events, buf, want, &copied);
        mutex_unlock(&le->read_lock);
        if (ret)
            return ret;
        if (copied)
            return ssize_t(copied);
        // Another reader took the records first.
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
    }
}

long line_event_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* le = static_cast<line_event_state*>(file->private_data);
    if (cmd != GPIO_IOC_GET_LINE_VALUES)
        return -EINVAL;
    // An error has to be caught before the value is narrowed to a byte, where a negative number
    // would look like a level.
    int val = gpiod_get_value_cansleep(le->desc);
    if (val < 0)
        return val;
    gpio_handle_values_arg ghd;
    memset(&ghd, 0, sizeof(ghd));
    ghd.values[0] = u8(val);
    return user_copy_out(user_ptr(arg), &ghd, sizeof(ghd)) ? -EFAULT : 0;
}

int line_event_release(inode*, filp* file)
{
    line_event_free(static_cast<line_event_state*>(file->private_data));
    return 0;
}

const file_operations line_event_fileops = {
    .llseek = noop_llseek,
    .read = line_event_read,
    .poll = line_event_poll,
    .unlocked_ioctl = line_event_ioctl,
    .release = line_event_release,
};

}  // namespace

// Runs in hard interrupt context, where a line that may sleep cannot be read: it notes the time
// close to the edge and leaves the rest to the thread.
irqreturn_t line_event_irq_handler(int, void* p)
{
    auto* le = static_cast<line_event_state*>(p);
    WRITE_ONCE(le->timestamp, u64(ktime_get_real()));
    return IRQ_WAKE_THREAD;
}

irqreturn_t line_event_irq_thread(int, void* p)
{
    auto* le = static_cast<line_event_state*>(p);
    gpio_event_record ge = {};
    u64 stamp = READ_ONCE(le->timestamp);
    // Zero means that the hard handler has never run for this line, as with a nested interrupt;
    // the record then carries the thread's own, slightly later time.
    ge.timestamp = stamp ? stamp : u64(ktime_get_real());
    // When both edges are wanted the interrupt does not tell which one came, so the level read now
    // decides: high is taken as rising, low as falling. The value is logical, which agrees with
    // the edges swapped for active-low lines. With a single edge the request settles it and the
    // line is not read.
    if (le->eflags == (GPIO_EVENT_RISING | GPIO_EVENT_FALLING)) {
        int level = gpiod_get_value_cansleep(le->desc);
        if (level < 0)
            return IRQ_UNCLAIMED;
        ge.id = level ? GPIO_EVENT_RISING : GPIO_EVENT_FALLING;
    } else if (le->eflags & GPIO_EVENT_RISING) {
        ge.id = GPIO_EVENT_RISING;
    } else if (le->eflags & GPIO_EVENT_FALLING) {
        ge.id = GPIO_EVENT_FALLING;
    } else {
        return IRQ_UNCLAIMED;
    }
    // A full queue loses the new record: readers see the oldest ones.
    if (!kfifo_is_full(&le->events) && __kfifo_in(&le->events, &ge, 1))
        wake_up_poll(&le->wait, EPOLLIN);
    // Claimed even when the queue was full: the interrupt was ours, and only the record is lost.
    return IRQ_CLAIMED;
}

namespace {

int line_event_create(gpiochip_device* chipdev, void __user* ip)
{
    gpio_event_request_arg eventreq;
    if (user_copy_in(&eventreq, ip, sizeof(eventreq)))
        return -EFAULT;
    auto* le = static_cast<line_event_state*>(kzalloc(sizeof(line_event_state), GFP_KERNEL));
    if (!le)
        return -ENOMEM;
    le->chipdev = chipdev;
    (void)get_device(&chipdev->dev);
    init_waitqueue_head(&le->wait);
    mutex_init(&le->read_lock);
    // The queue must be ready before the interrupt is requested, since the thread may push a
    // record before this function has returned.
    int ret = __kfifo_init(&le->events, le->event_buf, sizeof(le->event_buf), sizeof(gpio_event_record));
    if (!ret)
        ret = copy_label(eventreq.consumer_label, sizeof(eventreq.consumer_label), &le->label);
    if (ret)
        goto out_free;

    {
        // The inner block keeps these initialised locals out of scope at out_free: C++ rejects a
        // forward goto that enters the scope of an initialised variable.
        u32 offset = eventreq.line_offset;
        u32 lflags = eventreq.handle_flags;
        u32 eflags = eventreq.event_flags;
        if (offset >= chipdev->ngpio || (lflags & ~GPIO_EVENT_REQUEST_HANDLE_VALID) || (eflags & ~GPIO_EVENT_BOTH)) {
            ret = -EINVAL;
            goto out_free;
        }
        gpio_desc* desc = &chipdev->descs[offset];
        ret = gpiod_request(desc, le->label);
        if (ret)
            goto out_free;
        le->desc = desc;
        le->eflags = eflags;
        if (lflags & GPIO_HANDLE_ACTIVE_LOW)
            set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
        // Made an input before its interrupt is requested: for chips using the core's resource
        // hooks, gpiochip_lock_as_irq refuses a line that is a plain output.
        ret = gpiod_direction_input(desc);
        if (ret)
            goto out_free;
        int irq = gpiod_to_irq(desc);
        // Zero is a failure too: gpiochip_to_irq passes on the 0 that irq_create_mapping returns
        // when it can make no mapping.
        if (irq <= 0) {
            ret = -ENODEV;
            goto out_free;
        }
        // Edges are asked in logical terms: an active-low line's rising edge is a falling level.
        bool low = test_bit(GPIOD_ACTIVE_LOW, &desc->flags);
        // ONESHOT keeps the line masked until the thread is done, so a second edge cannot
        // overwrite the timestamp in between. As for the edges, a rising request on an active-low
        // line asks for the falling edge; a request for both gives both either way.
        unsigned long irqflags = IRQA_ONESHOT;
        if (eflags & GPIO_EVENT_RISING)
            irqflags |= low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
        if (eflags & GPIO_EVENT_FALLING)
            irqflags |= low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
        ret = request_threaded_irq(unsigned(irq), line_event_irq_handler, line_event_irq_thread, irqflags,
                                   le->label ? le->label : gpiod_no_label, le);
        if (ret)
            goto out_free;
        // Set only now: had it been set before a failed request, line_event_free would free an
        // interrupt that was never ours.
        le->irq = unsigned(irq);
    }

    {
        bool gone;
        ret = hand_out_file("gpio-event", &line_event_fileops, le, &eventreq, ip, &gone);
        if (!ret || gone)
            return ret;
    }

out_free:
    line_event_free(le);
    return ret;
}

// ---- the chip device file ----

int get_chip_info(gpiochip_device* chipdev, void __user* ip)
{
    gpio_chip_info_arg info;
    memset(&info, 0, sizeof(info));
    // Longer texts are cut: the record only has room for 31 characters.
    (void)strscpy(info.name, dev_name(&chipdev->dev), sizeof(info.name));
    (void)strscpy(info.label, chipdev->label, sizeof(info.label));
    info.lines = chipdev->ngpio;
    return user_copy_out(ip, &info, sizeof(info)) ? -EFAULT : 0;
}

int get_line_info(gpiochip_device* chipdev, void __user* ip)
{
    gpio_line_info_arg info;
    // The record goes both ways: the caller's line_offset selects the line, and everything else is
    // overwritten before it is copied back.
    if (user_copy_in(&info, ip, sizeof(info)))
        return -EFAULT;
    if (info.line_offset >= chipdev->ngpio)
        return -EINVAL;
    gpio_desc* desc = &chipdev->descs[info.line_offset];
    // Cleared in full because strscpy need not fill the rest of the buffer, and because the
    // caller's own bytes would otherwise come back for an unnamed line.
    memset(info.name, 0, sizeof(info.name));
    memset(info.consumer, 0, sizeof(info.consumer));
    if (desc->name)
        (void)strscpy(info.name, desc->name, sizeof(info.name));
    u32 f;
    {
        // The label changes under this lock; the flags are read at the same moment.
        spin_lock_irqsave_guard g(&gpio_global_lock);
        if (desc->label)
            (void)strscpy(info.consumer, desc->label, sizeof(info.consumer));
        // A copy is enough: the tests below work on this one snapshot, and the copy to user space,
        // which may fault and sleep, happens after the spinlock is dropped.
        f = desc->flags;
    }
    u32 flags = 0;
    auto has = [f](unsigned bit) { return (f >> bit) & 1; };
    if (has(GPIOD_REQUESTED) || has(GPIOD_IS_HOGGED) || has(GPIOD_USED_AS_IRQ) || has(GPIOD_EXPORT) ||
        has(GPIOD_SYSFS))
        flags |= GPIO_LINE_KERNEL;
    if (has(GPIOD_IS_OUT))
        flags |= GPIO_LINE_IS_OUT;
    if (has(GPIOD_ACTIVE_LOW))
        flags |= GPIO_LINE_ACTIVE_LOW;
    // Both drive modes describe an output, so such a line is reported as one even while its own
    // direction bit is clear.
    if (has(GPIOD_OPEN_DRAIN))
        flags |= GPIO_LINE_OPEN_DRAIN | GPIO_LINE_IS_OUT;
    if (has(GPIOD_OPEN_SOURCE))
        flags |= GPIO_LINE_OPEN_SOURCE | GPIO_LINE_IS_OUT;
    info.flags = flags;
    return user_copy_out(ip, &info, sizeof(info)) ? -EFAULT : 0;
}

}  // namespace

long gpio_chrdev_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* chipdev = static_cast<gpiochip_device*>(file->private_data);
    // An open file keeps the device record alive but not the chip, so this is checked on each call
    // and not just at open.
    if (!chipdev->chip)
        return -ENODEV;
    void __user* ip = user_ptr(arg);
    switch (cmd) {
    case GPIO_IOC_GET_CHIP_INFO:
        return get_chip_info(chipdev, ip);
    case GPIO_IOC_GET_LINE_INFO:
        return get_line_info(chipdev, ip);
    case GPIO_IOC_GET_LINE_HANDLE:
        return line_handle_create(chipdev, ip);
    case GPIO_IOC_GET_LINE_EVENT:
        return line_event_create(chipdev, ip);
    default:
        return -EINVAL;
    }
}

int gpio_chrdev_open(inode* in, filp* file)
{
    // The character device is embedded in the chip's device record, so the inode's cdev leads
    // straight back to it without a table lookup.
    gpiochip_device* chipdev = container_of(in->i_cdev, &gpiochip_device::chrdev);
    if (!chipdev->chip)
        return -ENODEV;
    (void)get_device(&chipdev->dev);
    file->private_data = chipdev;
    int ret = nonseekable_open(in, file);
    // A failed open gets no release call, so the reference has to be dropped here; after a
    // successful one gpio_chrdev_release does it.
    if (ret)
        put_device(&chipdev->dev);
    return ret;
}

int gpio_chrdev_release(inode*, filp* file)
{
    put_device(&static_cast<gpiochip_device*>(file->private_data)->dev);
    return 0;
}

const file_operations gpio_fileops = {
    .llseek = no_llseek,
    .unlocked_ioctl = gpio_chrdev_ioctl,
    .open = gpio_chrdev_open,
    .release = gpio_chrdev_release,
};

}  // namespace varnu
