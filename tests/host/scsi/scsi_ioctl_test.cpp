// The SCSI ioctls on a fake pass-through device: the command filter, SG_IO's header checks,
// timeouts, data and sense, the legacy send command, CD-ROM packets and eject, the
// sg-compatibility ioctls, and the partition check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host_cred.h>
#include <host_alloc.h>
#include <varnu/blkdev.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/genhd.h>
#include <varnu/iov_iter.h>
#include <varnu/jiffies.h>
#include <varnu/scsi_ioctl.h>
#include <varnu/time.h>

#include "passthrough_device.h"
#include "../block/block_fixture.h"

namespace varnu {
namespace {

constexpr u8 INQUIRY = 0x12;
constexpr u8 WRITE_10 = 0x2a;
constexpr u8 MODE_SELECT_10 = 0x55;

struct ScsiIoctl : ::testing::Test {
    static void SetUpTestSuite()
    {
        blktest::block_host_setup();
        // The filter's maps must be filled before a case runs an unprivileged command, since the
        // verdicts below come from them.
        ASSERT_EQ(scsi_cmd_filter_init(), 0);
    }

    host::user_task_scope user;
    host::passthrough_device device;
    // Bound by reading device.queue, so device must be declared above it.
    request_queue& q = *device.queue;

    host::passthrough_device& dev() { return device; }

    // The caller is a reader by default, and cases that send data to the device pass FM_WRITE as
    // well. No disk is given, so the queue alone serves these calls.
    int ioctl(unsigned cmd, void* arg, u32 mode = FM_READ) { return scsi_cmd_ioctl(&q, nullptr, mode, cmd, arg); }

    // A header for a command of `cmd` with `len` bytes from the device into `buf`.
    static sg_io_header header(u8* cmd, unsigned cmd_len, void* buf, unsigned len, int direction)
    {
        sg_io_header h{};
        h.interface_id = 'S';
        h.dxfer_direction = direction;
        h.cmd_len = u8(cmd_len);
        h.cmdp = cmd;
        h.dxferp = buf;
        h.dxfer_len = len;
        return h;
    }
};

TEST_F(ScsiIoctl, TheFilterLetsReadersReadAndWritersWrite)
{
    struct filter_case {
        u8 opcode;
        u32 mode;
        bool privileged;
        int expect;
    };
    // The table pairs opcodes with file modes. WRITE(10) and MODE SELECT(10) need a writable file,
    // while 0xff is in neither map, so no mode admits it and privilege alone does.
    const filter_case cases[] = {
        {INQUIRY, FM_READ, false, 0},
        {WRITE_10, FM_READ, false, -EPERM},
        {WRITE_10, FM_READ | FM_WRITE, false, 0},
        {MODE_SELECT_10, FM_READ, false, -EPERM},
        {MODE_SELECT_10, FM_WRITE, false, 0},
        {0xa3, FM_READ, false, 0},   // in both maps
        {0xea, FM_WRITE, false, 0},  // the last of the write map
        {0xbe, FM_READ, false, 0},   // the last of the read map
        {0xff, FM_READ | FM_WRITE, false, -EPERM},
        {0xff, FM_READ, true, 0},
        {WRITE_10, FM_READ, true, 0},
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode) << " mode " << c.mode << " privileged "
                                        << c.privileged);
        // Scoped to one pass of the loop, so dropped privileges are back before the privileged
        // cases near the end of the table.
        host::cred_scope creds;
        if (!c.privileged)
            creds.unprivileged();
        u8 cmd[16] = {c.opcode};
        EXPECT_EQ(blk_verify_command(cmd, c.mode), c.expect);
    }
}

TEST_F(ScsiIoctl, SgIoReadsDataAndReportsTheOutcome)
{
    dev().answer.data_in = {0x00, 0x80, 0x05, 0x02, 0x1f, 'V', 'N'};
    // Chosen to match the answer: 36 bytes asked for less the 7 in data_in leaves 29. The driver
    // hands the number on without computing it.
    dev().answer.resid = 29;
    u8 cmd[6] = {INQUIRY, 0, 0, 0, 36, 0};
    u8 buf[36] = {};
    sg_io_header h = header(cmd, 6, buf, sizeof(buf), SG_DXFER_FROM_DEV);
    h.flags = SG_FLAG_Q_AT_HEAD;
    const long before = host::alloc_live;
    ASSERT_EQ(ioctl(SG_IO, &h), 0);
    EXPECT_EQ(std::memcmp(buf, dev().answer.data_in.data(), dev().answer.data_in.size()), 0);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.info, 0u);
    EXPECT_EQ(h.resid, 29);
    EXPECT_EQ(h.sb_len_wr, 0);
    ASSERT_EQ(dev().sent.size(), 1u);
    const host::passthrough_sent& s = dev().sent[0];
    EXPECT_EQ(s.op, BIO_OP_SCSI_IN);
    EXPECT_EQ(s.cmd, std::vector<u8>(cmd, cmd + 6));
    EXPECT_EQ(s.mapped, sizeof(buf));
    // SG_IO leaves retrying to the caller, whereas the legacy send command below asks for 5
    // retries.
    EXPECT_EQ(s.retries, 0);
    EXPECT_EQ(dev().live(), 0);
    EXPECT_EQ(host::alloc_live, before) << "the mapping is undone";
}

TEST_F(ScsiIoctl, SgIoTimeouts)
{
    struct timeout_case {
        const char* what;
        unsigned ms;
        // Counted in user clock ticks, the unit of SG_SET_TIMEOUT. The expected value beside it is
        // in jiffies, and the header's timeout in milliseconds.
        int sg_timeout_ticks;  // SG_SET_TIMEOUT first when nonzero
        u32 jiffies;
    };
    const timeout_case cases[] = {
        {"none set: 60 seconds", 0, 0, 60 * HZ},
        {"1 ms: at least 7 seconds", 1, 0, 7 * HZ},
        {"the header's milliseconds", 20000, 0, 20 * HZ},
        {"the queue's default when the header has none", 0, int(jiffies_to_clock_t(30 * HZ)), 30 * HZ},
        {"the header's over the queue's", 9000, int(jiffies_to_clock_t(30 * HZ)), 9 * HZ},
    };
    for (const timeout_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The timeout set by ioctl stays on the queue, so without this reset one case's default
        // would leak into the next. Clearing sent makes index 0 the current case's request.
        q.sg_timeout = 0;
        dev().sent.clear();
        if (c.sg_timeout_ticks) {
            int ticks = c.sg_timeout_ticks;
            ASSERT_EQ(ioctl(SG_SET_TIMEOUT, &ticks), 0);
            // The timeout comes back as the ioctl's return value and not through the argument,
            // hence the null pointer.
            EXPECT_EQ(ioctl(SG_GET_TIMEOUT, nullptr), ticks);
        }
        u8 cmd[6] = {0x00};  // TEST UNIT READY
        sg_io_header h = header(cmd, 6, nullptr, 0, SG_DXFER_NONE);
        h.timeout = c.ms;
        ASSERT_EQ(ioctl(SG_IO, &h), 0);
        ASSERT_EQ(dev().sent.size(), 1u);
        EXPECT_EQ(dev().sent[0].timeout, c.jiffies);
    }
}

TEST_F(ScsiIoctl, SgIoRefusesBadHeadersBeforeTakingARequest)
{
    u8 read10[10] = {0x28};
    u8 write10[10] = {WRITE_10};
    u8 buf[512];
    struct bad_case {
        const char* what;
        sg_io_header h;
        int expect;
        // Tells where the refusal happens. Header faults are found before a request is taken,
        // while the command filter turns WRITE(10) down after one was handed out, so that path has
        // to give it back.
        bool took_request;
    };
    sg_io_header wrong_id = header(read10, 10, buf, 512, SG_DXFER_FROM_DEV);
    wrong_id.interface_id = 'Q';
    // 256 * 512 + 1 is 131073 bytes, one past the hardware limit of 256 sectors. The buffer holds
    // only 512, which does no harm because the length is refused before data is touched.
    sg_io_header too_long = header(read10, 10, buf, 256 * 512 + 1, SG_DXFER_FROM_DEV);
    const bad_case cases[] = {
        {"interface id other than 'S'", wrong_id, -EINVAL, false},
        {"more than the queue's hardware sectors", too_long, -EIO, false},
        {"data with no direction", header(read10, 10, buf, 512, SG_DXFER_NONE), -EINVAL, false},
        {"data in an unknown direction", header(read10, 10, buf, 512, SG_DXFER_UNKNOWN), -EINVAL, false},
        {"WRITE(10) by a reader", header(write10, 10, buf, 512, SG_DXFER_TO_DEV), -EPERM, true},
    };
    host::cred_scope creds;
    // A privileged caller would pass the filter, and the WRITE(10) case would reach the device.
    creds.unprivileged();
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter runs for the device's lifetime, so it is restarted to count this case alone.
        dev().got = 0;
        sg_io_header h = c.h;
        EXPECT_EQ(ioctl(SG_IO, &h), c.expect);
        EXPECT_EQ(dev().got, c.took_request ? 1 : 0);
        EXPECT_TRUE(dev().sent.empty());
        EXPECT_EQ(dev().live(), 0);
    }
    // Without data any direction is accepted.
    sg_io_header h = header(read10, 10, nullptr, 0, SG_DXFER_UNKNOWN);
    EXPECT_EQ(ioctl(SG_IO, &h), 0);
    // A device that is going away refuses the request: that is the call's error.
    dev().remove();
    // Kept at the end because a dying queue takes no further requests. The same header succeeded
    // just above, so the error comes from the device's state.
    EXPECT_EQ(ioctl(SG_IO, &h), -ENODEV);
}

TEST_F(ScsiIoctl, SgIoCheckConditionCopiesAsMuchSenseAsTheCallerTakes)
{
    // As one number this is 0x00070002: the lowest byte becomes status and the third byte
    // host_status.
    dev().answer.result = 0x02 | (0x07 << 16);  // CHECK CONDITION, a host error
    dev().answer.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    u8 cmd[6] = {INQUIRY};
    u8 sense[8] = {};
    sg_io_header h = header(cmd, 6, nullptr, 0, SG_DXFER_NONE);
    h.sbp = sense;
    h.mx_sb_len = sizeof(sense);
    EXPECT_EQ(ioctl(SG_IO, &h), 0) << "a SCSI status is no error of the call";
    EXPECT_EQ(h.status, 0x02);
    // The masked status is the status shifted right by one bit, so 0x02 gives 0x01.
    EXPECT_EQ(h.masked_status, 0x01);
    EXPECT_EQ(h.host_status, 0x07);
    EXPECT_EQ(h.info, u32(SG_INFO_CHECK));
    // The device has 14 bytes of sense and the caller takes 8, so 8 are written and reported.
    EXPECT_EQ(h.sb_len_wr, 8);
    EXPECT_EQ(std::memcmp(sense, dev().answer.sense.data(), 8), 0);

    // No sense buffer: nothing written.
    h.sbp = nullptr;
    EXPECT_EQ(ioctl(SG_IO, &h), 0);
    EXPECT_EQ(h.sb_len_wr, 0);
}

TEST_F(ScsiIoctl, SgIoWritesAVectorTruncatedToTheTransferLength)
{
    u8 a[4] = {1, 2, 3, 4};
    u8 b[8] = {5, 6, 7, 8, 9, 10, 11, 12};
    iovec vec[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    u8 cmd[10] = {WRITE_10};
    // With an iovec_count the data pointer names the vector and not the bytes. The pieces hold 4 +
    // 8 = 12 bytes but the transfer length is 10, so a goes out whole and b loses its last two.
    sg_io_header h = header(cmd, 10, vec, 10, SG_DXFER_TO_DEV);
    h.iovec_count = 2;
    const long before = host::alloc_live;
    ASSERT_EQ(ioctl(SG_IO, &h, FM_READ | FM_WRITE), 0);
    ASSERT_EQ(dev().sent.size(), 1u);
    EXPECT_EQ(dev().sent[0].op, BIO_OP_SCSI_OUT);
    EXPECT_EQ(dev().sent[0].data_out, (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(host::alloc_live, before) << "the mapping is undone";
}

TEST_F(ScsiIoctl, ALongCommandBlockIsSentWhole)
{
    u8 cmd[32] = {INQUIRY};
    // Each byte after the opcode holds its own index, so a block cut short, shifted or padded with
    // zeros would differ in the comparison.
    for (unsigned i = 1; i < sizeof(cmd); i++)
        cmd[i] = u8(i);
    sg_io_header h = header(cmd, sizeof(cmd), nullptr, 0, SG_DXFER_NONE);
    ASSERT_EQ(ioctl(SG_IO, &h), 0);
    ASSERT_EQ(dev().sent.size(), 1u);
    EXPECT_EQ(dev().sent[0].cmd, std::vector<u8>(cmd, cmd + sizeof(cmd)));
}

TEST_F(ScsiIoctl, CompatibilityIoctls)
{
    int v = 0;
    EXPECT_EQ(ioctl(SG_GET_VERSION_NUM, &v), 0);
    EXPECT_EQ(v, 30527);
    EXPECT_EQ(ioctl(SG_EMULATED_HOST, &v), 0);
    EXPECT_EQ(v, 1);
    // A nonzero start shows that the 0 checked below was really written by the ioctl.
    v = 7;
    EXPECT_EQ(ioctl(SCSI_IOCTL_GET_IDLUN, &v), 0);
    EXPECT_EQ(v, 0);

    // The reserved size is capped by the queue's transfer size (128 sectors).
    v = -1;
    EXPECT_EQ(ioctl(SG_SET_RESERVED_SIZE, &v), -EINVAL);
    v = 1 << 20;
    EXPECT_EQ(ioctl(SG_SET_RESERVED_SIZE, &v), 0);
    EXPECT_EQ(ioctl(SG_GET_RESERVED_SIZE, &v), 0);
    // 1 << 20 is 1048576 bytes, cut to 128 * 512 = 65536. The cap follows max_sectors and not the
    // larger hardware limit of 256 sectors.
    EXPECT_EQ(v, 128 * 512);
    v = 4096;
    EXPECT_EQ(ioctl(SG_SET_RESERVED_SIZE, &v), 0);
    EXPECT_EQ(ioctl(SG_GET_RESERVED_SIZE, &v), 0);
    EXPECT_EQ(v, 4096);

    EXPECT_EQ(ioctl(0x1234, &v), -ENOTTY);
    // A missing queue is reported even for a command that needs nothing from the device.
    EXPECT_EQ(scsi_cmd_ioctl(nullptr, nullptr, FM_READ, SG_GET_VERSION_NUM, &v), -ENXIO);
}

TEST_F(ScsiIoctl, LegacySendCommand)
{
    // The record's lengths and its data area.
    struct record {
        struct {
            unsigned inlen, outlen;
        } head;
        u8 data[64];
    };
    // The ioctl finds the command directly behind the two lengths, so data must start exactly
    // where the real record's header ends.
    static_assert(sizeof(record::head) == sizeof(scsi_send_command_record));
    // INQUIRY is a 6-byte command (group 0) reading 36 bytes.
    dev().answer.data_in = std::vector<u8>(36, 0xab);
    record r{};
    r.head.outlen = 36;
    // The command's length is not passed but follows from the opcode's top three bits: 0x12 >> 5
    // is group 0, which means 6 bytes.
    r.data[0] = INQUIRY;
    r.data[4] = 36;
    EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, &r), 0);
    ASSERT_EQ(dev().sent.size(), 1u);
    EXPECT_EQ(dev().sent[0].cmd.size(), 6u);
    EXPECT_EQ(dev().sent[0].op, BIO_OP_SCSI_IN);
    EXPECT_EQ(dev().sent[0].retries, 5);
    EXPECT_EQ(dev().sent[0].timeout, 60u * HZ);
    // The answer is written from the start of the data area, over the command that was there.
    // Index 35 is the last of the 36 bytes.
    EXPECT_EQ(r.data[0], 0xab);
    EXPECT_EQ(r.data[35], 0xab);

    // A write carries inlen bytes after the command; FORMAT UNIT waits two hours, one retry.
    record w{};
    w.head.inlen = 4;
    w.data[0] = 0x04;
    // Opcode 0x04 is also in group 0, so the data to send begins at offset 6, right after the
    // command.
    std::memcpy(w.data + 6, "\x01\x02\x03\x04", 4);
    EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, &w, FM_READ | FM_WRITE), 0);
    ASSERT_EQ(dev().sent.size(), 2u);
    EXPECT_EQ(dev().sent[1].op, BIO_OP_SCSI_OUT);
    EXPECT_EQ(dev().sent[1].timeout, 2u * 60 * 60 * HZ);
    EXPECT_EQ(dev().sent[1].retries, 1);
    EXPECT_EQ(dev().sent[1].data_out, (std::vector<u8>{1, 2, 3, 4}));

    // A SCSI status is the result, with the first 16 bytes of sense in the data area.
    dev().answer.result = 0x02;
    dev().answer.sense = std::vector<u8>(20, 0x5e);
    record e{};
    e.head.outlen = 36;
    e.data[0] = INQUIRY;
    EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, &e), 0x02);
    // Of 20 sense bytes 16 are copied, so index 15 is the last one written. Index 16 staying 0
    // also shows that the 0xab data, still set as the answer, was not copied back.
    EXPECT_EQ(e.data[15], 0x5e);
    EXPECT_EQ(e.data[16], 0);

    record big{};
    // One byte over the limit of 4096. The record has far less data than it claims, so the length
    // must be refused before the copy.
    big.head.inlen = 4097;
    EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, &big), -EINVAL);
    EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, nullptr), -EINVAL);
    EXPECT_EQ(dev().live(), 0);
}

TEST_F(ScsiIoctl, EjectAndCloseTraySendStartStopUnit)
{
    EXPECT_EQ(ioctl(CDROMEJECT, nullptr), 0);
    EXPECT_EQ(ioctl(CDROMCLOSETRAY, nullptr), 0);
    ASSERT_EQ(dev().sent.size(), 2u);
    // The two commands differ in byte 4 alone: 2 asks for the medium to be ejected, and 3 adds the
    // start bit, which loads it.
    EXPECT_EQ(dev().sent[0].cmd, (std::vector<u8>{0x1b, 0, 0, 0, 2, 0}));
    EXPECT_EQ(dev().sent[1].cmd, (std::vector<u8>{0x1b, 0, 0, 0, 3, 0}));
    EXPECT_EQ(dev().sent[0].op, BIO_OP_SCSI_OUT);
    EXPECT_EQ(dev().sent[0].timeout, 60u * HZ);
    dev().answer.result = 0x02;
    // There is no header to carry a SCSI status here, so it turns into an error of the call,
    // unlike with SG_IO.
    EXPECT_EQ(ioctl(CDROMEJECT, nullptr), -EIO);
}

TEST_F(ScsiIoctl, CdromPacketsRunAsSgIo)
{
    u8 buf[8] = {};
    dev().answer.data_in = {9, 8, 7};
    dev().answer.resid = 5;
    cdrom_packet_record p{};
    p.cmd[0] = 0x43;  // READ TOC
    p.buffer = buf;
    p.buflen = sizeof(buf);
    p.data_direction = CDROM_PACKET_READ;
    p.timeout = int(jiffies_to_clock_t(10 * HZ));
    EXPECT_EQ(ioctl(CDROM_SEND_PACKET, &p), 0);
    ASSERT_EQ(dev().sent.size(), 1u);
    // The packet record has no length field, so its whole 12-byte command is sent although just
    // the first byte is set.
    EXPECT_EQ(dev().sent[0].cmd.size(), 12u);
    EXPECT_EQ(dev().sent[0].timeout, 10u * HZ);
    EXPECT_EQ(buf[0], 9);
    // buflen goes in as the buffer's size and comes back as the residue: 8 bytes asked for less 3
    // answered leaves 5. The next call on the same record therefore transfers 5.
    EXPECT_EQ(p.buflen, 5u);
    EXPECT_EQ(p.stat, 0);

    dev().answer.result = 0x02;
    EXPECT_EQ(ioctl(CDROM_SEND_PACKET, &p), -EIO);
    EXPECT_EQ(p.stat, -EIO);

    p.data_direction = 7;
    EXPECT_EQ(ioctl(CDROM_SEND_PACKET, &p), -EINVAL);
}

TEST_F(ScsiIoctl, PartitionsPassScsiIoctlsOnlyForPrivilegedCallers)
{
    block_device whole;
    // A device that is its own bd_whole counts as the whole disk, and one that points elsewhere as
    // a partition.
    whole.bd_whole = &whole;
    block_device part;
    part.bd_whole = &whole;
    EXPECT_EQ(scsi_verify_blk_ioctl(&whole, SG_IO), 0);
    EXPECT_EQ(scsi_verify_blk_ioctl(&part, SG_IO), 0);
    host::cred_scope creds;
    // Dropped midway, so the same two devices are tried with and without privilege, and the
    // partition's answer alone changes.
    creds.unprivileged();
    EXPECT_EQ(scsi_verify_blk_ioctl(&whole, SG_IO), 0);
    EXPECT_EQ(scsi_verify_blk_ioctl(&part, SG_IO), -ENOIOCTLCMD);
}

}  // namespace
}  // namespace varnu
