// SPI memory operations over a controller whose message runner records what reaches the bus:
// the operation checks and bus-width rules, the message an operation becomes, dedicated
// controller operations and their fall-back, size trimming, direct mappings (mapped and
// emulated), the memory-driver wrappers and the DMA mapping's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_sysfs.h>
#include <varnu/device.h>
#include <varnu/ksysfs.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/spi.h>
#include <varnu/spi/spi-mem.h>

#include "../../../drivers/spi/spi_internal.h"

namespace varnu::test {
namespace {

// A copy of one transfer as the runner saw it. The bytes are copied because the transfers and the
// header buffer belong to the operation being run and need not outlive it.
struct sent_transfer {
    std::vector<u8> tx;  // empty for a receive transfer
    u32 len;
    unsigned tx_nbits, rx_nbits;
    bool rx;
};

// The controller and the device are built by hand and never registered, so a case sets their
// fields directly and no pump thread is involved. Only the "spi" bus is real, for the driver case.
struct SpiMem : ::testing::Test {
    // The callbacks are plain functions without a context argument for the fixture, so they find
    // the running case here. SetUp sets it and TearDown clears it.
    static inline SpiMem* active;
    spi_controller* ctlr = nullptr;
    spi_device* spi = nullptr;
    spi_mem mem{};
    // One entry per message, each a list of its transfers in bus order: messages[0][1] is the
    // second phase of the first operation. Entries pile up until a case clears them.
    std::vector<std::vector<sent_transfer>> messages;
    int short_by = 0;       // the runner reports this many bytes fewer than the message has
    int message_error = 0;  // the runner's status
    // Set by the controller callbacks from the state of the mutexes at the time of the call, since
    // the locks are free again by the time the case can look.
    bool locked_in_op = false;
    int exec_calls = 0;
    int exec_result = 0;
    int dirmap_destroys = 0;
    // Attached to the controller only by the cases that need it. While ctlr->mem_ops stays null,
    // operations take the generic message path.
    spi_controller_mem_ops ops{};

    static void SetUpTestSuite()
    {
        // The bus "spi", on which memory drivers register.
        static bool once = [] {
            // The device model and the bus can be set up only once per process, so the static
            // initialiser guards against a repeated suite setup.
            host_sysfs_setup();
            device_model_init();
            (void)kernel_sysfs_init();
            return spi_core_init() == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        active = this;
        // Zeroed memory is the records' initial state, as the core's allocation leaves them.
        ctlr = static_cast<spi_controller*>(kzalloc(sizeof(spi_controller), GFP_KERNEL));
        // Zeroed memory is not enough for the two mutexes. Memory operations and synchronous
        // messages take them, so they are initialised before any case runs.
        mutex_init(&ctlr->io_mutex);
        mutex_init(&ctlr->bus_lock_mutex);
        ctlr->transfer = run_message;  // an unqueued controller: messages reach it directly
        spi = new spi_device();
        // Initialised but not added: this gives the device its reference count and its list of
        // managed resources, which the devm cases use, without putting it on the bus.
        device_initialize(&spi->dev);
        spi->controller = spi->master = ctlr;
        spi->max_speed_hz = 1000000;
        spi->bits_per_word = 8;
        mem = {spi, nullptr, "spi0.0"};
    }
    void TearDown() override
    {
        (void)devres_release_device(&spi->dev);
        delete spi;
        kfree(ctlr);
        active = nullptr;
    }

    // Stands in for the bus. It completes the message before returning, so a synchronous caller
    // finds its result ready and needs no other thread.
    static int run_message(spi_device*, spi_message* m)
    {
        std::vector<sent_transfer> out;
        // Received bytes count up from 0xa0 across the whole message, so a case can tell both that
        // data arrived and in which order.
        u8 next = 0xa0;
        for (spi_transfer* t : list_entries(&m->transfers, &spi_transfer::transfer_list)) {
            sent_transfer s{{}, t->len, t->tx_nbits, t->rx_nbits, t->rx_buf != nullptr};
            if (t->tx_buf)
                s.tx.assign(static_cast<const u8*>(t->tx_buf), static_cast<const u8*>(t->tx_buf) + t->len);
            if (t->rx_buf)
                for (u32 i = 0; i < t->len; i++)
                    static_cast<u8*>(t->rx_buf)[i] = next++;
            out.push_back(s);
        }
        active->messages.push_back(out);
        // Length and status are stored before complete(), because the waiter may read them, and
        // let the message go, as soon as it is called. A bus error travels in the status; the
        // return value 0 only says that the message was accepted.
        m->actual_length = m->frame_length - active->short_by;
        m->status = active->message_error;
        m->complete(m->context);
        return 0;
    }
    // A dedicated operation as a controller driver would supply it. It moves no data and only
    // notes whether both bus locks are held, then answers with whatever the case has chosen.
    static int exec(spi_mem* m, const spi_mem_op*)
    {
        active->exec_calls++;
        active->locked_in_op = mutex_is_locked(&m->spi->controller->io_mutex) &&
                               mutex_is_locked(&m->spi->controller->bus_lock_mutex);
        return active->exec_result;
    }
};

// Builds a read whose empty phases are really absent: no address or dummy bytes gives that phase
// width 0. A length of 0 gives the direction SPI_MEM_NO_DATA, so callers that need a data template
// without a length set the data part again afterwards.
spi_mem_op read_op(u8 opcode, u8 addr_nbytes, u64 addr, u8 dummy, u32 len, void* buf, u8 width = 1)
{
    spi_mem_op op{};
    op.cmd = {1, opcode};
    op.addr = {addr_nbytes, u8(addr_nbytes ? 1 : 0), addr};
    op.dummy = {dummy, u8(dummy ? 1 : 0)};
    op.data = {width, len ? SPI_MEM_DATA_IN : SPI_MEM_NO_DATA, len, buf};
    return op;
}

TEST_F(SpiMem, MalformedOperationsAreRefusedBeforeAnythingIsSent)
{
    u8 buf[16];
    struct {
        const char* what;
        void (*spoil)(spi_mem_op*);
    } cases[] = {
        {"command width 0", [](spi_mem_op* op) { op->cmd.buswidth = 0; }},
        {"data without width", [](spi_mem_op* op) { op->data.buswidth = 0; }},
        {"address without width", [](spi_mem_op* op) { op->addr.buswidth = 0; }},
        {"dummy without width", [](spi_mem_op* op) { op->dummy.buswidth = 0; }},
        {"width 3", [](spi_mem_op* op) { op->data.buswidth = 3; }},
        {"width 16", [](spi_mem_op* op) { op->addr.buswidth = 16; }},
    };
    // Every width up to eight is allowed in both directions, so a refusal here comes from the
    // shape of the operation. Otherwise the result would be -ENOTSUPP for a missing mode and the
    // case would prove nothing.
    spi->mode = SPI_RX_OCTAL | SPI_TX_OCTAL;
    for (auto& c : cases) {
        // The operation starts out valid with all four phases present, so each change spoils
        // exactly one thing. Widths must be a power of two no greater than 8, which rules out both
        // 3 and 16.
        spi_mem_op op = read_op(0x0b, 3, 0, 1, 16, buf);
        c.spoil(&op);
        EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EINVAL) << c.what;
        EXPECT_FALSE(spi_mem_supports_op(&mem, &op)) << c.what;
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(SpiMem, EachPhaseNeedsTheDeviceModeForItsWidthAndDirection)
{
    u8 buf[4];
    // The command and address always go out, so they depend on the transmit modes; the data phase
    // depends on its own direction. A wider mode covers the narrower ones, so SPI_RX_QUAD also
    // allows two lines, but not eight.
    struct {
        u32 mode;
        u8 cmd_width, data_width;
        spi_mem_data_dir dir;
        bool ok;
        int exec = 0;  // the message path's result when supported
    } cases[] = {
        {0, 1, 1, SPI_MEM_DATA_IN, true},
        {0, 1, 4, SPI_MEM_DATA_IN, false},
        {SPI_TX_QUAD, 1, 4, SPI_MEM_DATA_IN, false},  // the flag of the other direction
        {SPI_RX_QUAD, 1, 4, SPI_MEM_DATA_IN, true},
        // Supported by the memory rules; the message core takes four receive lines only from a
        // device with SPI_RX_QUAD.
        {SPI_RX_OCTAL, 1, 4, SPI_MEM_DATA_IN, true, -EINVAL},
        {SPI_RX_QUAD, 1, 2, SPI_MEM_DATA_IN, true},
        {SPI_RX_QUAD, 1, 8, SPI_MEM_DATA_IN, false},
        {SPI_TX_DUAL, 1, 2, SPI_MEM_DATA_OUT, true},
        {SPI_TX_DUAL, 1, 4, SPI_MEM_DATA_OUT, false},
        {SPI_RX_DUAL, 2, 1, SPI_MEM_DATA_IN, false},  // the command is always sent
        {SPI_TX_QUAD, 2, 1, SPI_MEM_DATA_IN, true},
        // Supported by the memory rules; the message core runs no transfer on eight lines, and
        // the command's width reaches it as 8 rather than as a single line.
        {SPI_TX_OCTAL, 8, 1, SPI_MEM_DATA_IN, true, -EINVAL},
    };
    for (auto& c : cases) {
        spi->mode = c.mode;
        spi_mem_op op = read_op(0x6b, 3, 0, 0, 4, buf, c.data_width);
        op.cmd.buswidth = c.cmd_width;
        op.data.dir = c.dir;
        EXPECT_EQ(spi_mem_supports_op(&mem, &op), c.ok) << "mode " << c.mode << " cmd " << int(c.cmd_width)
                                                         << " data " << int(c.data_width);
        messages.clear();
        // Three outcomes are told apart: -ENOTSUPP when the memory rules refuse, the row's exec
        // value when the message core refuses, and 0 when the message ran. Only the last reaches
        // the runner, hence the count of one message or none below.
        EXPECT_EQ(spi_mem_exec_op(&mem, &op), c.ok ? c.exec : -ENOTSUPP) << "mode " << c.mode << " cmd " << int(c.cmd_width) << " data " << int(c.data_width);
        EXPECT_EQ(messages.size(), c.ok && !c.exec ? 1u : 0u);
    }
}

TEST_F(SpiMem, AnOperationBecomesOneMessageOfItsPhases)
{
    u8 buf[8] = {};
    // The address has four significant bytes but only three are sent, so the top byte 0xab must
    // disappear without an error.
    spi_mem_op op = read_op(0x0b, 3, 0xab123456, 1, 8, buf);
    ASSERT_EQ(spi_mem_exec_op(&mem, &op), 0);
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].tx, (std::vector<u8>{0x0b}));
    EXPECT_EQ(m[1].tx, (std::vector<u8>{0x12, 0x34, 0x56}));  // the low three bytes, most significant first
    EXPECT_EQ(m[2].tx, (std::vector<u8>{0xff}));
    EXPECT_TRUE(m[3].rx);
    EXPECT_EQ(m[3].len, 8u);
    EXPECT_EQ(m[0].tx_nbits, 1u);
    // The runner's pattern ends up in the caller's own buffer: eight bytes from 0xa0 to 0xa7.
    EXPECT_EQ(buf[0], 0xa0);
    EXPECT_EQ(buf[7], 0xa7);

    // A write on four lines with no address or dummy phase: command, then the data sent.
    spi->mode = SPI_TX_QUAD;
    u8 out[3] = {1, 2, 3};
    spi_mem_op w{};
    w.cmd = {1, 0x32};
    w.data = {4, SPI_MEM_DATA_OUT, 3, out};
    // The fixture's list still holds the read, so this message is at index 1 and the bare command
    // after it at index 2.
    ASSERT_EQ(spi_mem_exec_op(&mem, &w), 0);
    ASSERT_EQ(messages[1].size(), 2u);
    EXPECT_EQ(messages[1][1].tx, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(messages[1][1].tx_nbits, 4u);

    // A bare command is one transfer.
    spi_mem_op wren{};
    wren.cmd = {1, 0x06};
    ASSERT_EQ(spi_mem_exec_op(&mem, &wren), 0);
    EXPECT_EQ(messages[2].size(), 1u);
}

TEST_F(SpiMem, AShortOrFailedMessageIsTheOperationsError)
{
    u8 buf[8];
    spi_mem_op op = read_op(0x03, 3, 0, 0, 8, buf);
    // The message has 1 + 3 + 8 = 12 bytes and the runner reports 11 with status 0. The caller
    // must not take a partly filled buffer for a success, so the missing byte becomes -EIO.
    short_by = 1;
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EIO);
    short_by = 0;
    // A failed status is passed on as it is, so the caller can tell a timeout from a short
    // message.
    message_error = -ETIMEDOUT;
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -ETIMEDOUT);
}

TEST_F(SpiMem, DedicatedOperationsRunUnderTheBusLocksAndMayFallBack)
{
    ops.exec_op = exec;
    ctlr->mem_ops = &ops;
    u8 buf[4];
    spi_mem_op op = read_op(0x03, 3, 0, 0, 4, buf);
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(exec_calls, 1);
    // Both mutexes are held while the controller works, which keeps ordinary messages out of the
    // way. The next two checks show that they are released again afterwards.
    EXPECT_TRUE(locked_in_op);
    EXPECT_FALSE(mutex_is_locked(&ctlr->io_mutex));
    EXPECT_FALSE(mutex_is_locked(&ctlr->bus_lock_mutex));
    EXPECT_TRUE(messages.empty());

    // An ordinary error is final. Running the operation again as a message could repeat a command
    // that has already reached the device.
    exec_result = -EIO;
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), -EIO);
    EXPECT_TRUE(messages.empty());

    exec_result = -ENOTSUPP;  // this operation is left to the generic path
    EXPECT_EQ(spi_mem_exec_op(&mem, &op), 0);
    EXPECT_EQ(messages.size(), 1u);
}

size_t limit64(spi_device*) { return 64; }
size_t limit32(spi_device*) { return 32; }
size_t limit4(spi_device*) { return 4; }
size_t limit3(spi_device*) { return 3; }
// Ignores the requested size, so a result of 7 can only have come from this callback.
int adjust_to_7(spi_mem*, spi_mem_op* op)
{
    op->data.nbytes = 7;
    return 0;
}

TEST_F(SpiMem, TheDataPhaseIsTrimmedToTheControllerLimits)
{
    // The header is 1 command byte and 3 address bytes. It counts against the message limit
    // together with the data, while the data transfer has its own limit, and the smaller result
    // wins: with limits of 64 and 32, 256 becomes min(256, 32, 64 - 4) = 32. A null callback means
    // no limit. A size of 0 is refused, because a caller looping over the rest would never
    // advance.
    struct {
        size_t (*max_message)(spi_device*);
        size_t (*max_transfer)(spi_device*);
        u32 nbytes;
        int ret;
        u32 after;
    } cases[] = {
        {nullptr, nullptr, 256, 0, 256},
        {limit64, nullptr, 256, 0, 60},  // 64 less the four header bytes
        {limit64, nullptr, 16, 0, 16},
        {nullptr, limit32, 256, 0, 32},
        {limit64, limit32, 256, 0, 32},
        {limit4, nullptr, 256, -EINVAL, 0},  // the header fills the message
        {limit3, nullptr, 256, -EINVAL, 0},  // the header does not fit
        {nullptr, limit3, 256, -EINVAL, 0},
    };
    for (auto& c : cases) {
        ctlr->max_message_size = c.max_message;
        ctlr->max_transfer_size = c.max_transfer;
        spi_mem_op op = read_op(0x03, 3, 0, 0, c.nbytes, nullptr);
        EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), c.ret);
        // A refused row has no meaningful size, so the 0 in its last column is not compared.
        if (!c.ret)
            EXPECT_EQ(op.data.nbytes, c.after);
    }

    // A controller with its own operations answers for itself.
    ctlr->max_message_size = limit64;
    ops.exec_op = exec;
    ctlr->mem_ops = &ops;
    spi_mem_op op = read_op(0x03, 3, 0, 0, 256, nullptr);
    // With exec_op present and no adjust_op_size, the size is left alone: the message limit of 64
    // does not apply to operations that never become messages.
    EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data.nbytes, 256u);
    ops.adjust_op_size = adjust_to_7;
    EXPECT_EQ(spi_mem_adjust_op_size(&mem, &op), 0);
    EXPECT_EQ(op.data.nbytes, 7u);
}

TEST_F(SpiMem, ADirectMappingNeedsAnAddressedDataTemplate)
{
    spi_mem_dirmap_info info{read_op(0x03, 3, 0, 0, 0, nullptr), 0, 4096};
    // Set by hand because read_op with length 0 marks the phase as having no data, and a mapping
    // template must name a direction. The length stays 0, since each access brings its own.
    info.op_tmpl.data = {1, SPI_MEM_DATA_IN, 0, nullptr};
    // A mapping needs an address to add the offset to, and the address is a 64-bit value, so 1 to
    // 8 bytes are possible. 0 and 9 lie just outside, and the width is set to 1 so that it is not
    // the reason for the refusal.
    for (u8 n : {0, 9}) {
        info.op_tmpl.addr.nbytes = n;
        info.op_tmpl.addr.buswidth = 1;
        EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &info)), -EINVAL) << int(n);
    }
    info.op_tmpl.addr.nbytes = 3;
    info.op_tmpl.data.dir = SPI_MEM_NO_DATA;
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &info)), -EINVAL);
    info.op_tmpl.data.dir = SPI_MEM_DATA_IN;
    info.op_tmpl.data.buswidth = 4;  // the device cannot receive on four lines
    // The template is well formed but the device's mode lacks quad receive. The different error
    // shows that the template passed the shape checks and failed the support check.
    EXPECT_EQ(PTR_ERR(spi_mem_dirmap_create(&mem, &info)), -ENOTSUPP);
}

TEST_F(SpiMem, WithoutControllerMappingsWindowAccessesAreOperations)
{
    ctlr->max_message_size = limit64;
    spi_mem_dirmap_info info{read_op(0x03, 3, 0, 0, 0, nullptr), 0x1000, 4096};
    info.op_tmpl.data = {1, SPI_MEM_DATA_IN, 0, nullptr};
    spi_mem_dirmap_desc* desc = spi_mem_dirmap_create(&mem, &info);
    ASSERT_FALSE(IS_ERR(desc));
    // The controller has no memory operations, so creation still succeeds and the descriptor is
    // marked for emulation. Reads then run as ordinary operations built from the template.
    EXPECT_TRUE(desc->nodirmap);

    u8 buf[256];
    // A read may return fewer bytes than asked, here 64 less the 4 header bytes. A caller that
    // wants all 256 has to go on at offset 0x20 + 60 with the rest.
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0x20, 256, buf), 60);  // one trimmed operation
    ASSERT_EQ(messages.size(), 1u);
    // 0x1000 + 0x20 = 0x1020, sent as three bytes with the most significant first. There is no
    // dummy phase, so the data is the third transfer.
    EXPECT_EQ(messages[0][1].tx, (std::vector<u8>{0x00, 0x10, 0x20}));  // window start + offset
    EXPECT_EQ(messages[0][2].len, 60u);
    // An access of length 0 returns 0 without a message, and the write is refused by the direction
    // of the template; the unchanged message count covers both.
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0, 0, buf), 0);
    EXPECT_EQ(spi_mem_dirmap_write(desc, 0, 16, buf), -EINVAL);  // a read template
    EXPECT_EQ(messages.size(), 1u);
    spi_mem_dirmap_destroy(desc);
}

int dirmap_create(spi_mem_dirmap_desc*) { return 0; }
void dirmap_destroy(spi_mem_dirmap_desc*) { SpiMem::active->dirmap_destroys++; }
// Reports half the length as written, so that 64 coming back as 32 shows that the controller's own
// count is passed on unchanged.
varnu::ssize_t dirmap_write(spi_mem_dirmap_desc* desc, u64, size_t len, const void*)
{
    SpiMem::active->locked_in_op = mutex_is_locked(&desc->mem->spi->controller->io_mutex);
    return varnu::ssize_t(len / 2);
}

TEST_F(SpiMem, ControllerMappingsAreUsedAndDestroyed)
{
    // No dirmap_read and no exec_op are supplied. The read below must therefore be refused because
    // the template is for writing, before any read callback is needed.
    ops.dirmap_create = dirmap_create;
    ops.dirmap_destroy = dirmap_destroy;
    ops.dirmap_write = dirmap_write;
    ctlr->mem_ops = &ops;
    spi_mem_dirmap_info info{read_op(0x02, 3, 0, 0, 0, nullptr), 0, 4096};
    info.op_tmpl.data = {1, SPI_MEM_DATA_OUT, 0, nullptr};
    spi_mem_dirmap_desc* desc = spi_mem_dirmap_create(&mem, &info);
    ASSERT_FALSE(IS_ERR(desc));
    EXPECT_FALSE(desc->nodirmap);
    u8 buf[64] = {};
    EXPECT_EQ(spi_mem_dirmap_write(desc, 0, 64, buf), 32);
    EXPECT_TRUE(locked_in_op);
    EXPECT_EQ(spi_mem_dirmap_read(desc, 0, 64, buf), -EINVAL);
    EXPECT_TRUE(messages.empty());
    spi_mem_dirmap_destroy(desc);
    EXPECT_EQ(dirmap_destroys, 1);

    // The managed form goes with the device, or at once when destroyed by hand.
    desc = devm_spi_mem_dirmap_create(&spi->dev, &mem, &info);
    ASSERT_FALSE(IS_ERR(desc));
    // Destroying by hand must also take the entry off the device's list. Otherwise the release
    // further down would destroy this mapping a second time and count two entries instead of one.
    devm_spi_mem_dirmap_destroy(&spi->dev, desc);
    EXPECT_EQ(dirmap_destroys, 2);
    desc = devm_spi_mem_dirmap_create(&spi->dev, &mem, &info);
    ASSERT_FALSE(IS_ERR(desc));
    // The return value is the number of managed entries released: just the mapping created above,
    // as the earlier one is already gone.
    EXPECT_EQ(devres_release_device(&spi->dev), 1);
    EXPECT_EQ(dirmap_destroys, 3);
    info.op_tmpl.addr.nbytes = 0;
    EXPECT_EQ(PTR_ERR(devm_spi_mem_dirmap_create(&spi->dev, &mem, &info)), -EINVAL);
    EXPECT_EQ(devres_release_device(&spi->dev), 0);  // the failed creation left no entry
}

struct driver_calls {
    spi_mem* probed;
    int removes;
    int shutdowns;
};
// Shared by the callbacks below, which are plain functions, and reset at the start of the case
// that uses it.
driver_calls calls;
int mem_probe(spi_mem* m)
{
    calls.probed = m;
    return 0;
}
int mem_remove(spi_mem*)
{
    calls.removes++;
    // An unusual result on purpose, so the case can see that the wrapper hands the driver's answer
    // back instead of replacing it with 0.
    return -EBUSY;
}
void mem_shutdown(spi_mem*) { calls.shutdowns++; }
const char* name_error(spi_mem*) { return static_cast<const char*>(ERR_PTR(-EPROBE_DEFER)); }
const char* name_cs0(spi_mem*) { return "flash-cs0"; }

TEST_F(SpiMem, MemoryDriversGetOneMemoryPerDevice)
{
    calls = {};
    spi_mem_driver drv{};
    drv.spidrv.driver.name = "mem-test";
    drv.probe = mem_probe;
    drv.remove = mem_remove;
    drv.shutdown = mem_shutdown;
    // Registration fills in the probe, remove and shutdown callbacks of the embedded spi driver.
    // These wrappers turn a call for a device into a call for its memory, and the case calls them
    // directly.
    ASSERT_EQ(spi_mem_driver_register_with_owner(&drv, nullptr), 0);
    ASSERT_NE(drv.spidrv.probe, nullptr);
    // The device is not on the bus, so nothing binds it. The wrappers reach the memory driver
    // through this pointer, so it must be set before the first call.
    spi->dev.driver = &drv.spidrv.driver;
    // Gives the device a name without adding it; the memory takes this name when the controller
    // offers none.
    spi->dev.init_name = "spi3.1";

    ASSERT_EQ(drv.spidrv.probe(spi), 0);
    ASSERT_NE(calls.probed, nullptr);
    EXPECT_EQ(calls.probed->spi, spi);
    EXPECT_STREQ(spi_mem_get_name(calls.probed), "spi3.1");
    // Probe stores the memory as the device's driver data, which is where remove and shutdown can
    // find it again.
    EXPECT_EQ(spi_get_drvdata(spi), calls.probed);
    EXPECT_EQ(drv.spidrv.remove(spi), -EBUSY);
    drv.spidrv.shutdown(spi);
    EXPECT_EQ(calls.removes, 1);
    EXPECT_EQ(calls.shutdowns, 1);

    ops.get_name = name_cs0;
    ctlr->mem_ops = &ops;
    ASSERT_EQ(drv.spidrv.probe(spi), 0);
    EXPECT_STREQ(spi_mem_get_name(calls.probed), "flash-cs0");
    ops.get_name = name_error;
    // Cleared so that a null afterwards proves the driver's probe was not reached: an error from
    // get_name ends the wrapper first and becomes its result.
    calls.probed = nullptr;
    EXPECT_EQ(drv.spidrv.probe(spi), -EPROBE_DEFER);
    EXPECT_EQ(calls.probed, nullptr);

    // The remove callback is optional, and without it the wrapper reports success.
    drv.remove = nullptr;
    EXPECT_EQ(drv.spidrv.remove(spi), 0);
    // The driver is a local variable, so the device must not point to it once the case ends.
    spi->dev.driver = nullptr;
    spi_mem_driver_unregister(&drv);
}

TEST_F(SpiMem, DmaMappingNeedsDataAndADevice)
{
    u8 buf[8];
    // Length 0 means there is nothing to map, which is an error here and not an empty success.
    spi_mem_op op = read_op(0x03, 3, 0, 0, 0, nullptr);
    EXPECT_EQ(spi_controller_dma_map_mem_op_data(ctlr, &op, nullptr), -EINVAL);
    op = read_op(0x03, 3, 0, 0, 8, buf);
    // This time there is data, but the zeroed controller has neither a DMA channel nor a parent
    // device to map for, so the call fails before it needs the table, which is null.
    EXPECT_EQ(spi_controller_dma_map_mem_op_data(ctlr, &op, nullptr), -EINVAL);  // no parent, no channel
}

}  // namespace
}  // namespace varnu::test
