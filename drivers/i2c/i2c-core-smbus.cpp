// SMBus transactions: handed to an algorithm that speaks SMBus itself, otherwise built as one
// or two I2C messages with the packet error code computed and checked here.
#include "i2c-core.h"

#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Message buffers: a write carries the command, a count, 32 bytes and a PEC; a read a count,
// 32 bytes and a PEC.
constexpr unsigned WRITE_BUF_SIZE = SMBUS_BLOCK_MAX + 3;
constexpr unsigned READ_BUF_SIZE = SMBUS_BLOCK_MAX + 2;

// One CRC-8 step (x^8 + x^2 + x + 1, most significant bit first) over the 16-bit value
// (crc ^ byte) << 8.
u8 crc8(u16 data)
{
    for (int i = 0; i < 8; i++) {
        if (data & 0x8000)
            data ^= 0x8380;
        data = u16(data << 1);
    }
    return u8(data >> 8);
}

u8 i2c_smbus_msg_pec(u8 pec, const i2c_msg* msg)
{
    u8 addr = u8((msg->addr << 1) | (msg->flags & I2C_MSG_READ));
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buf, msg->len);
}

void i2c_smbus_add_pec(i2c_msg* msg)
{
    msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
    msg->len++;
}

// Takes the received PEC off the end of `msg` and compares it with the computed one.
int i2c_smbus_check_pec(u8 cpec, i2c_msg* msg)
{
    msg->len--;
    u8 rpec = msg->buf[msg->len];
    cpec = i2c_smbus_msg_pec(cpec, msg);
    if (rpec != cpec) {
        pr_debug("Bad PEC 0x%02x vs. 0x%02x\n", rpec, cpec);
        return -EBADMSG;
    }
    return 0;
}

// A separate buffer for a block message so that a DMA-capable controller may use it directly;
// when none can be had the message keeps its stack buffer.
void i2c_smbus_try_get_dmabuf(i2c_msg* msg, u8 init_val)
{
    bool is_read = msg->flags & I2C_MSG_READ;
    auto* buf = static_cast<u8*>(kzalloc(is_read ? READ_BUF_SIZE : WRITE_BUF_SIZE, GFP_KERNEL));
    if (!buf)
        return;
    msg->buf = buf;
    msg->buf[0] = init_val;
    msg->flags |= I2C_MSG_DMA_SAFE;
}

// A block write's first message: the command, the count and the count's bytes, or -EINVAL
// for a count beyond the protocol's limit.
int smbus_write_block(i2c_adapter* adapter, i2c_msg* msg, u8 command, const u8* block)
{
    if (block[0] > SMBUS_BLOCK_MAX) {
        dev_err(&adapter->dev, "Invalid block write size %d\n", block[0]);
        return -EINVAL;
    }
    msg->len = u16(block[0] + 2);
    i2c_smbus_try_get_dmabuf(msg, command);
    for (unsigned i = 1; i < msg->len; i++)
        msg->buf[i] = block[i - 1];
    return 0;
}

int i2c_smbus_xfer_emulated(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                            int size, i2c_smbus_data* data)
{
    u8 msgbuf0[WRITE_BUF_SIZE];
    u8 msgbuf1[READ_BUF_SIZE];
    int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
    u8 partial_pec = 0;
    i2c_msg msg[2] = {
        {addr, flags, 1, msgbuf0},
        {addr, u16(flags | I2C_MSG_READ), 0, msgbuf1},
    };
    bool wants_pec = (flags & I2C_CLIENT_PEC) && size != SMBUS_PROTO_QUICK && size != SMBUS_PROTO_I2C_BLOCK_DATA;
    int status;

    msgbuf0[0] = command;
    switch (size) {
    case SMBUS_PROTO_QUICK:
        msg[0].len = 0;
        msg[0].flags = u16(flags | (read_write == I2C_SMBUS_READ ? I2C_MSG_READ : 0));
        nmsgs = 1;
        break;
    case SMBUS_PROTO_BYTE:
        if (read_write == I2C_SMBUS_READ) {
            msg[0].flags = u16(I2C_MSG_READ | flags);
            nmsgs = 1;
        }
        break;
    case SMBUS_PROTO_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 1;
        } else {
            msg[0].len = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case SMBUS_PROTO_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 2;
        } else {
            msg[0].len = 3;
            msgbuf0[1] = u8(data->word & 0xff);
            msgbuf0[2] = u8(data->word >> 8);
        }
        break;
    case SMBUS_PROTO_PROC_CALL:
        nmsgs = 2;  // always answered by a word
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        msgbuf0[1] = u8(data->word & 0xff);
        msgbuf0[2] = u8(data->word >> 8);
        break;
    case SMBUS_PROTO_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].flags |= I2C_MSG_RECV_LEN;
            msg[1].len = 1;  // the controller extends it by the count it receives
            i2c_smbus_try_get_dmabuf(&msg[1], 0);
        } else if (int ret = smbus_write_block(adapter, &msg[0], command, data->block)) {
            return ret;
        }
        break;
    case SMBUS_PROTO_BLOCK_PROC_CALL:
        nmsgs = 2;  // always answered by a block
        read_write = I2C_SMBUS_READ;
        if (int ret = smbus_write_block(adapter, &msg[0], command, data->block))
            return ret;
        msg[1].flags |= I2C_MSG_RECV_LEN;
        msg[1].len = 1;
        i2c_smbus_try_get_dmabuf(&msg[1], 0);
        break;
    case SMBUS_PROTO_I2C_BLOCK_DATA:
        if (data->block[0] > SMBUS_BLOCK_MAX) {
            dev_err(&adapter->dev, "Invalid block %s size %d\n", read_write == I2C_SMBUS_READ ? "read" : "write",
                    data->block[0]);
            return -EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = data->block[0];
            i2c_smbus_try_get_dmabuf(&msg[1], 0);
        } else {
            msg[0].len = u16(data->block[0] + 1);
            i2c_smbus_try_get_dmabuf(&msg[0], command);
            for (unsigned i = 1; i <= data->block[0]; i++)
                msg[0].buf[i] = data->block[i];
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
        return -EOPNOTSUPP;
    }

    if (wants_pec) {
        // A write first: its PEC goes out with it, or starts the one the read answers with.
        if (!(msg[0].flags & I2C_MSG_READ)) {
            if (nmsgs == 1)
                i2c_smbus_add_pec(&msg[0]);
            else
                partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
        }
        if (msg[nmsgs - 1].flags & I2C_MSG_READ)
            msg[nmsgs - 1].len++;
    }

    status = __i2c_transfer(adapter, msg, nmsgs);
    if (status < 0)
        goto cleanup;
    if (status != nmsgs) {
        status = -EIO;
        goto cleanup;
    }
    status = 0;

    if (wants_pec && (msg[nmsgs - 1].flags & I2C_MSG_READ)) {
        status = i2c_smbus_check_pec(partial_pec, &msg[nmsgs - 1]);
        if (status < 0)
            goto cleanup;
    }

    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case SMBUS_PROTO_BYTE:
            data->byte = msgbuf0[0];
            break;
        case SMBUS_PROTO_BYTE_DATA:
            data->byte = msgbuf1[0];
            break;
        case SMBUS_PROTO_WORD_DATA:
        case SMBUS_PROTO_PROC_CALL:
            data->word = u16(msgbuf1[0] | (msgbuf1[1] << 8));
            break;
        case SMBUS_PROTO_I2C_BLOCK_DATA:
            for (unsigned i = 0; i < data->block[0]; i++)
                data->block[i + 1] = msg[1].buf[i];
            break;
        case SMBUS_PROTO_BLOCK_DATA:
        case SMBUS_PROTO_BLOCK_PROC_CALL:
            if (msg[1].buf[0] > SMBUS_BLOCK_MAX) {
                dev_err(&adapter->dev, "Invalid block size returned: %d\n", msg[1].buf[0]);
                status = -EPROTO;
                goto cleanup;
            }
            for (unsigned i = 0; i < unsigned(msg[1].buf[0]) + 1; i++)
                data->block[i] = msg[1].buf[i];
            break;
        }
    }

cleanup:
    if (msg[0].flags & I2C_MSG_DMA_SAFE)
        kfree(msg[0].buf);
    if (msg[1].flags & I2C_MSG_DMA_SAFE)
        kfree(msg[1].buf);
    return status;
}

int smbus_read(const i2c_client* client, u8 command, int protocol, i2c_smbus_data* data)
{
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command, protocol, data);
}

int smbus_write(const i2c_client* client, u8 command, int protocol, i2c_smbus_data* data)
{
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command, protocol, data);
}

// A byte or word read: the value, or the transfer's error.
template <auto Member>
int smbus_read_value(const i2c_client* client, u8 command, int protocol)
{
    i2c_smbus_data data;
    int status = smbus_read(client, command, protocol, &data);
    return status < 0 ? status : int(data.*Member);
}

template <auto Member, typename T>
int smbus_write_value(const i2c_client* client, u8 command, int protocol, T value)
{
    i2c_smbus_data data;
    data.*Member = value;
    return smbus_write(client, command, protocol, &data);
}

// Block writes send at most SMBUS_BLOCK_MAX bytes, whatever the caller asks.
int smbus_write_block(const i2c_client* client, u8 command, int protocol, u8 length, const u8* values)
{
    i2c_smbus_data data;
    if (length > SMBUS_BLOCK_MAX)
        length = SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return smbus_write(client, command, protocol, &data);
}

}  // namespace

u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        crc = crc8(u16((crc ^ p[i]) << 8));
    return crc;
}

int __i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                     int protocol, i2c_smbus_data* data)
{
    int res = i2c_check_suspended(adapter);
    if (res)
        return res;

    flags &= SMBUS_FLAGS_MASK;

    auto xfer_func = adapter->algo->smbus_xfer;
    if (i2c_in_atomic_xfer_mode()) {
        if (adapter->algo->smbus_xfer_atomic)
            xfer_func = adapter->algo->smbus_xfer_atomic;
        else if (adapter->algo->master_xfer_atomic)
            xfer_func = nullptr;  // the atomic master transfer serves through emulation
    }

    if (xfer_func) {
        // Retried while arbitration is lost, within the adapter's time limit.
        unsigned long orig_jiffies = jiffies;
        for (int tries = 0; tries <= adapter->retries; tries++) {
            res = xfer_func(adapter, addr, flags, read_write, command, protocol, data);
            if (res != -EAGAIN)
                break;
            if (time_after(jiffies, orig_jiffies + (unsigned long)adapter->timeout))
                break;
        }
        if (res != -EOPNOTSUPP || !adapter->algo->master_xfer)
            return res;
        // The algorithm declined this protocol: build it from plain messages instead.
    }
    return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

int i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, i2c_smbus_data* data)
{
    int res = i2c_lock_for_transfer(adapter);
    if (res)
        return res;
    res = __i2c_smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
    i2c_unlock_after_transfer(adapter);
    return res;
}

int i2c_smbus_read_byte(const i2c_client* client)
{
    return smbus_read_value<&i2c_smbus_data::byte>(client, 0, SMBUS_PROTO_BYTE);
}

int i2c_smbus_write_byte(const i2c_client* client, u8 value)
{
    return smbus_write(client, value, SMBUS_PROTO_BYTE, nullptr);
}

int i2c_smbus_read_byte_data(const i2c_client* client, u8 command)
{
    return smbus_read_value<&i2c_smbus_data::byte>(client, command, SMBUS_PROTO_BYTE_DATA);
}

int i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value)
{
    return smbus_write_value<&i2c_smbus_data::byte>(client, command, SMBUS_PROTO_BYTE_DATA, value);
}

int i2c_smbus_read_word_data(const i2c_client* client, u8 command)
{
    return smbus_read_value<&i2c_smbus_data::word>(client, command, SMBUS_PROTO_WORD_DATA);
}

int i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value)
{
    return smbus_write_value<&i2c_smbus_data::word>(client, command, SMBUS_PROTO_WORD_DATA, value);
}

int i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values)
{
    i2c_smbus_data data;
    int status = smbus_read(client, command, SMBUS_PROTO_BLOCK_DATA, &data);
    if (status)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

int i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values)
{
    return smbus_write_block(client, command, SMBUS_PROTO_BLOCK_DATA, length, values);
}

int i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values)
{
    i2c_smbus_data data;
    if (length > SMBUS_BLOCK_MAX)
        length = SMBUS_BLOCK_MAX;
    data.block[0] = length;
    int status = smbus_read(client, command, SMBUS_PROTO_I2C_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    // A native routine may answer with fewer bytes than asked for.
    unsigned count = data.block[0] > length ? length : data.block[0];
    memcpy(values, &data.block[1], count);
    return int(count);
}

int i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values)
{
    return smbus_write_block(client, command, SMBUS_PROTO_I2C_BLOCK_DATA, length, values);
}

int i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client* client, u8 command, u8 length, u8* values)
{
    i2c_adapter* adapter = client->adapter;
    if (length > SMBUS_BLOCK_MAX)
        length = SMBUS_BLOCK_MAX;
    if (i2c_check_functionality(adapter, I2C_CAP_SMBUS_READ_I2C_BLOCK))
        return i2c_smbus_read_i2c_block_data(client, command, length, values);
    if (!i2c_check_functionality(adapter, I2C_CAP_SMBUS_READ_BYTE_DATA))
        return -EOPNOTSUPP;

    unsigned i = 0;
    if (i2c_check_functionality(adapter, I2C_CAP_SMBUS_READ_WORD_DATA)) {
        while (i + 2 <= length) {
            int status = i2c_smbus_read_word_data(client, u8(command + i));
            if (status < 0)
                return status;
            values[i] = u8(status & 0xff);
            values[i + 1] = u8(status >> 8);
            i += 2;
        }
    }
    while (i < length) {
        int status = i2c_smbus_read_byte_data(client, u8(command + i));
        if (status < 0)
            return status;
        values[i] = u8(status);
        i++;
    }
    return int(i);
}

i2c_client* i2c_setup_smbus_alert(i2c_adapter* adapter, void* setup)
{
    i2c_board_info info{};
    memcpy(info.type, "smbus_alert", sizeof("smbus_alert"));
    info.addr = 0x0c;
    info.platform_data = setup;
    return i2c_new_device(adapter, &info);
}

int of_i2c_setup_smbus_alert(i2c_adapter* adapter)
{
    of_node* np = adapter->dev.of_node;
    if (!np)
        return 0;
    int irq = of_property_match_string(np, "interrupt-names", "smbus_alert");
    if (irq == -EINVAL || irq == -ENODATA)
        return 0;
    if (irq < 0)
        return irq;
    return i2c_setup_smbus_alert(adapter, nullptr) ? 0 : -ENODEV;
}

}  // namespace varnu
