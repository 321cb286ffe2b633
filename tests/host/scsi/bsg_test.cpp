// bsg over the fake SCSI device: registration of a queue and its node's name, opening and the
// shared open record, the version-4 SG_IO exchange with its checks, sense and residue, the
// command-queue and compatibility ioctls, and unregistration under open files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_console.h>
#include <host_cred.h>
#include <host_alloc.h>
#include <host_sysfs.h>
#include <varnu/bitops.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bsg.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/scsi_ioctl.h>
#include <varnu/slab.h>
#include <varnu/stat.h>

#include "passthrough_device.h"
#include "../block/block_fixture.h"

namespace varnu {
namespace {

constexpr u8 INQUIRY = 0x12;
const blk_mq_ops no_ops = {};

using host::bsg_node;

struct Bsg : ::testing::Test {
    // Start-up once per process, as the boot does it once.
    static void SetUpTestSuite()
    {
        blktest::block_host_setup();
        ASSERT_EQ(host::bsg_host_boot(), 0);
    }

    host::user_task_scope user;
    host::passthrough_device device;
    // Members are initialised in declaration order and this reference is bound by reading
    // device.queue, so device has to stay declared above it.
    request_queue& q = *device.queue;
    ::varnu::device* parent = nullptr;

    Bsg()
    {
        parent = root_device_register("0:0:0:0");
    }
    ~Bsg() override
    {
        // The destructor body runs before the members are destroyed, so the queue still exists
        // here. The case that unregisters its own queue makes this a second call for it. The
        // parent goes last, since the class device was registered under it.
        bsg_unregister_queue(&q);
        root_device_unregister(parent);
    }

    host::passthrough_device& dev() { return device; }
    // Usable once registration has set class_dev. A case that still needs the number after
    // unregistration has to copy it first.
    dev_t devt() { return q.bsg_dev.class_dev->devt; }

    // Fields not set here stay zero, so a bare header carries no data in either direction, no
    // response buffer and no timeout. The command is passed by address, so the caller's array must
    // outlive the ioctl.
    static sg_io_v4_header header(u8* cmd, unsigned cmd_len)
    {
        sg_io_v4_header h{};
        h.guard = 'Q';
        h.request = reinterpret_cast<uintptr_t>(cmd);
        h.request_len = cmd_len;
        return h;
    }
};

TEST_F(Bsg, AScsiQueueRegistersUnderItsParentsName)
{
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    ASSERT_EQ(bsg_scsi_register_queue(&q, parent), 0);
    ASSERT_NE(q.bsg_dev.class_dev, nullptr);
    EXPECT_STREQ(dev_name(q.bsg_dev.class_dev), "0:0:0:0");
    umode_t mode = 0;
    // The class callback returns an allocated string that belongs to the caller, hence the kfree
    // below.
    char* node = q.bsg_dev.class_dev->class_->devnode(q.bsg_dev.class_dev, &mode);
    EXPECT_STREQ(node, "bsg/0:0:0:0");
    kfree(node);

    // This queue has operations but lacks the QF_SCSI_PASSTHROUGH flag that passthrough_device
    // sets on its own queue. Registration must refuse it and leave class_dev null.
    request_queue plain{};
    plain.mq_ops = &no_ops;
    std::string log;
    {
        host::console_capture capture(&log);
        EXPECT_EQ(bsg_scsi_register_queue(&plain, parent), -EINVAL);
    }
    EXPECT_EQ(plain.bsg_dev.class_dev, nullptr);
}

TEST_F(Bsg, OpenersShareOneRecordAndUnregistrationEndsTheExchange)
{
    ASSERT_EQ(bsg_scsi_register_queue(&q, parent), 0);
    dev_t rdev = devt();
    {
        // The two nodes have separate inodes and files and share just the device number, so equal
        // private_data means that the second open found the record of the first.
        bsg_node a(rdev), b(rdev);
        ASSERT_EQ(a.open_result, 0);
        ASSERT_EQ(b.open_result, 0);
        EXPECT_EQ(a.file.private_data, b.file.private_data);

        int depth = 0;
        EXPECT_EQ(a.ioctl(SG_GET_COMMAND_Q, &depth), 0);
        EXPECT_EQ(depth, BSG_DEFAULT_MAX_QUEUE);
        depth = 0;
        EXPECT_EQ(a.ioctl(SG_SET_COMMAND_Q, &depth), -EINVAL);
        depth = 5;
        EXPECT_EQ(a.ioctl(SG_SET_COMMAND_Q, &depth), 0);
        EXPECT_EQ(b.ioctl(SG_GET_COMMAND_Q, &depth), 0);
        EXPECT_EQ(depth, 5) << "the record is shared";

        // Both nodes are still open here and are released at the end of the block, after the queue
        // has left bsg. The record therefore has to outlive the registration, and an exchange on
        // it must fail without reaching the device.
        bsg_unregister_queue(&q);
        u8 cmd[6] = {INQUIRY};
        sg_io_v4_header h = header(cmd, 6);
        EXPECT_EQ(a.ioctl(SG_IO, &h), -ENXIO);
    }
    // The queue's node no longer opens.
    bsg_node late(rdev);
    EXPECT_EQ(late.open_result, -ENODEV);
}

TEST_F(Bsg, SgIoVersion4ReadsDataAndReportsSense)
{
    ASSERT_EQ(bsg_scsi_register_queue(&q, parent), 0);
    bsg_node n(devt());
    ASSERT_EQ(n.open_result, 0);

    dev().answer.data_in = {1, 2, 3, 4};
    // The driver passes this residue on without computing it, so the case keeps it consistent by
    // hand: 16 bytes asked for less 4 answered leaves 12.
    dev().answer.resid = 12;
    u8 cmd[6] = {INQUIRY, 0, 0, 0, 16, 0};
    u8 buf[16] = {};
    sg_io_v4_header h = header(cmd, 6);
    h.din_xferp = reinterpret_cast<uintptr_t>(buf);
    h.din_xfer_len = sizeof(buf);
    // Taken after the open, so what the open allocated is already in the count. It is compared
    // after both exchanges, which covers the one with data and the one with sense.
    const long before = host::alloc_live;
    ASSERT_EQ(n.ioctl(SG_IO, &h), 0);
    EXPECT_EQ(std::memcmp(buf, "\1\2\3\4", 4), 0);
    EXPECT_EQ(h.din_resid, 12);
    EXPECT_EQ(h.info, 0u);
    ASSERT_EQ(dev().sent.size(), 1u);
    EXPECT_EQ(dev().sent[0].op, BIO_OP_SCSI_IN);
    // Without a timeout in the header the exchange gets 60 seconds. The 1 ms asked for further
    // down is raised to 7 seconds.
    EXPECT_EQ(dev().sent[0].timeout, 60u * HZ);
    EXPECT_EQ(dev().sent[0].cmd, std::vector<u8>(cmd, cmd + 6));

    // A check condition: status fields, and as much sense as the response buffer takes.
    dev().answer.result = 0x02 | (0x01 << 24);
    dev().answer.sense = std::vector<u8>(18, 0x70);
    u8 sense[10] = {};
    // Building the header afresh drops the first exchange's data buffer and its results, so the
    // values checked below come from this call.
    h = header(cmd, 6);
    h.response = reinterpret_cast<uintptr_t>(sense);
    h.max_response_len = sizeof(sense);
    h.flags = BSG_FLAG_Q_AT_TAIL;
    h.timeout = 1;
    ASSERT_EQ(n.ioctl(SG_IO, &h), 0);
    // The result 0x01000002 is split by bytes: the lowest, 0x02, is the device status and the
    // highest, 0x01, the driver status. The ioctl itself still returns 0.
    EXPECT_EQ(h.device_status, 0x02u);
    EXPECT_EQ(h.driver_status, 0x01u);
    EXPECT_EQ(h.info, u32(BSG_INFO_CHECK));
    // The device offers 18 bytes of sense and the buffer takes 10, so sense[9] is the last byte
    // written.
    EXPECT_EQ(h.response_len, 10u);
    EXPECT_EQ(sense[9], 0x70);
    ASSERT_EQ(dev().sent.size(), 2u);
    EXPECT_EQ(dev().sent[1].timeout, 7u * HZ);
    EXPECT_EQ(dev().live(), 0);
    EXPECT_EQ(host::alloc_live, before) << "the mapping is undone";
}

TEST_F(Bsg, SgIoVersion4Refusals)
{
    ASSERT_EQ(bsg_scsi_register_queue(&q, parent), 0);
    bsg_node n(devt());
    ASSERT_EQ(n.open_result, 0);
    u8 read10[10] = {0x28};
    u8 write10[10] = {0x2a};
    u8 buf[512];
    struct refusal {
        const char* what;
        sg_io_v4_header h;
        long expect;
    };
    sg_io_v4_header wrong_guard = header(read10, 10);
    wrong_guard.guard = 'S';
    sg_io_v4_header transport = header(read10, 10);
    transport.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
    sg_io_v4_header bidi = header(read10, 10);
    bidi.dout_xfer_len = bidi.din_xfer_len = sizeof(buf);
    bidi.dout_xferp = bidi.din_xferp = reinterpret_cast<uintptr_t>(buf);
    sg_io_v4_header write = header(write10, 10);
    // The node was opened with FM_READ, and WRITE(10) is not a command the filter grants to
    // readers.
    write.dout_xfer_len = sizeof(buf);
    write.dout_xferp = reinterpret_cast<uintptr_t>(buf);
    const refusal cases[] = {
        {"a guard other than 'Q'", wrong_guard, -EINVAL},
        {"a transport header on a SCSI queue", transport, -EINVAL},
        {"both directions", bidi, -EOPNOTSUPP},
        {"WRITE(10) by a reader", write, -EPERM},
    };
    // Privileges are dropped after the open. A privileged caller passes the command filter
    // whatever the file mode, so the write case would not be refused without this.
    host::cred_scope creds;
    creds.unprivileged();
    std::string log;
    {
        host::console_capture capture(&log);
        for (const refusal& c : cases) {
            SCOPED_TRACE(c.what);
            // The ioctl may write results into the header, so each case runs on a copy.
            sg_io_v4_header h = c.h;
            EXPECT_EQ(n.ioctl(SG_IO, &h), c.expect);
        }
        // A second two-way request gives the warning a chance to repeat, which the search of the
        // log below would notice.
        sg_io_v4_header again = bidi;
        EXPECT_EQ(n.ioctl(SG_IO, &again), -EOPNOTSUPP);
    }
    EXPECT_TRUE(dev().sent.empty());
    // A refusal has to give back any request it had already taken, so no tag may remain held.
    EXPECT_EQ(dev().live(), 0);
    // The warning comes once per boot: at most once here (none when an earlier case of the
    // process gave it already).
    size_t first = log.find("BIDI support in bsg has been removed.\n");
    if (first != std::string::npos)
        EXPECT_EQ(log.find("BIDI support", first + 1), std::string::npos) << log;
}

TEST_F(Bsg, CompatibilityIoctlsReachTheQueueAndOthersAreRefused)
{
    ASSERT_EQ(bsg_scsi_register_queue(&q, parent), 0);
    bsg_node n(devt());
    ASSERT_EQ(n.open_result, 0);
    int v = 0;
    EXPECT_EQ(n.ioctl(SG_GET_VERSION_NUM, &v), 0);
    EXPECT_EQ(v, SG_VERSION_NUM);
    v = 4096;
    EXPECT_EQ(n.ioctl(SG_SET_RESERVED_SIZE, &v), 0);
    // 4096 is below the queue's limit of 128 sectors, or 65536 bytes, so it is stored unchanged.
    // Reading the field directly shows that the ioctl reached this queue.
    EXPECT_EQ(q.sg_reserved_size, 4096);
    std::string log;
    {
        host::console_capture capture(&log);
        EXPECT_EQ(n.ioctl(SCSI_IOCTL_SEND_COMMAND, &v), -EINVAL);
    }
    EXPECT_NE(log.find("calling unsupported SCSI_IOCTL_SEND_COMMAND"), std::string::npos) << log;
    // Eject is accepted by scsi_cmd_ioctl on a block queue, but bsg does not forward it.
    EXPECT_EQ(n.ioctl(CDROMEJECT, nullptr), -ENOTTY);
}

}  // namespace
}  // namespace varnu
