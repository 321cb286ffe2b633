// The I2C core in the booted kernel, over an adapter of this suite's own (a register-file
// chip at 0x50 behind a master transfer in memory): the bus and the adapter's sysfs
// directory, new_device and delete_device written through a sysfs mount, the refusal of
// invalid 7- and 10-bit addresses, and SMBus byte, word and block transactions built from
// plain messages, with a packet error code.
#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/i2c.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "../ktest.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

constexpr u16 CHIP_ADDR = 0x50;

// The chip: 256 registers behind a pointer that the first written byte sets; with PEC on,
// the last byte of a read is the code over the whole transaction.
struct ram_bus {
    i2c_adapter adap{};
    i2c_algorithm algo{};
    u8 regs[256] = {};
    u8 pointer = 0;
    bool pec = false;
};

ram_bus* bus_of(i2c_adapter* a) { return container_of(a, &ram_bus::adap); }

int ram_xfer(i2c_adapter* a, i2c_msg* msgs, int num)
{
    ram_bus* b = bus_of(a);
    u8 pec = 0;
    for (int i = 0; i < num; i++) {
        i2c_msg* m = &msgs[i];
        if (m->addr != CHIP_ADDR)
            return -ENXIO;
        bool read = m->flags & I2C_MSG_READ;
        u8 addr_byte = u8((m->addr << 1) | (read ? 1 : 0));
        pec = i2c_smbus_pec(pec, &addr_byte, 1);
        if (!read) {
            for (u16 k = 0; k < m->len; k++) {
                if (k == 0)
                    b->pointer = m->buf[0];
                else
                    b->regs[b->pointer++] = m->buf[k];
            }
            pec = i2c_smbus_pec(pec, m->buf, m->len);
            continue;
        }
        u16 data_len = b->pec ? u16(m->len - 1) : m->len;
        for (u16 k = 0; k < data_len; k++)
            m->buf[k] = b->regs[b->pointer++];
        if (b->pec)
            m->buf[data_len] = i2c_smbus_pec(pec, m->buf, data_len);
    }
    return num;
}

u32 ram_functionality(i2c_adapter*) { return I2C_CAP_PLAIN | 0x0fff0000; }

bool add_bus(ram_bus* b)
{
    (void)strscpy(b->adap.name, "ktest ram", sizeof(b->adap.name));
    b->algo.master_xfer = ram_xfer;
    b->algo.functionality = ram_functionality;
    b->adap.algo = &b->algo;
    b->adap.nr = -1;
    int res = i2c_add_adapter(&b->adap);
    KTEST_EXPECT(res == 0);
    return res == 0;
}

// Writes `text` to a sysfs file: the write's result.
int sysfs_put(const char* path, const char* text)
{
    mount_public* mnt = sysfs_probe_mount();
    if (!mnt)
        return -ENODEV;
    filp* f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return int(n);
}

void bus_and_adapter_directory()
{
    KTEST_EXPECT(sysfs_exists("bus/i2c"));
    static ram_bus bus;  // this case's own
    ram_bus* b = &bus;
    if (!add_bus(b))
        return;
    char path[64];
    snprintf(path, sizeof(path), "bus/i2c/devices/i2c-%d/name", b->adap.nr);
    KTEST_EXPECT(sysfs_reads(path, "ktest ram\n"));
    i2c_adapter* got = i2c_get_adapter(b->adap.nr);
    KTEST_EXPECT(got == &b->adap);
    i2c_put_adapter(got);
    int nr = b->adap.nr;
    i2c_del_adapter(&b->adap);
    snprintf(path, sizeof(path), "bus/i2c/devices/i2c-%d", nr);
    KTEST_EXPECT(!sysfs_exists(path));
    KTEST_EXPECT(i2c_get_adapter(nr) == nullptr);
}

void new_device_and_delete_device()
{
    static ram_bus bus;  // this case's own
    ram_bus* b = &bus;
    if (!add_bus(b))
        return;
    char dir[48], file[80], client[80];
    snprintf(dir, sizeof(dir), "bus/i2c/devices/i2c-%d", b->adap.nr);
    snprintf(file, sizeof(file), "%s/new_device", dir);
    struct {
        const char* text;
        int result;  // 0: the text's length
    } adds[] = {
        {"eeprom24 0x50\n", 0},
        {"eeprom24 0x50\n", -EBUSY},
        {"wide 0xa050\n", 0},     // ten-bit 0x050 beside the seven-bit 0x50
        {"chip 0x80\n", -EINVAL},  // not a 7-bit address
        {"chip 0x00\n", -EINVAL},
        {"chip 0xa400\n", -EINVAL},  // not a 10-bit address
        {"chip\n", -EINVAL},
        {"chip 0x10 0x11\n", -EINVAL},
    };
    for (const auto& a : adds) {
        int expect = a.result ? a.result : int(strlen(a.text));
        int got = sysfs_put(file, a.text);
        if (!KTEST_EXPECT(got == expect))
            printk(KERN_ERR "ktest: new_device \"%s\": %d\n", a.text, got);
    }
    snprintf(client, sizeof(client), "%s/%d-0050/name", dir, b->adap.nr);
    KTEST_EXPECT(sysfs_reads(client, "eeprom24\n"));
    snprintf(client, sizeof(client), "%s/%d-0050/modalias", dir, b->adap.nr);
    KTEST_EXPECT(sysfs_reads(client, "i2c:eeprom24\n"));
    snprintf(client, sizeof(client), "%s/%d-a050/name", dir, b->adap.nr);
    KTEST_EXPECT(sysfs_reads(client, "wide\n"));

    snprintf(file, sizeof(file), "%s/delete_device", dir);
    KTEST_EXPECT(sysfs_put(file, "0x51\n") == -ENOENT);
    KTEST_EXPECT(sysfs_put(file, "0x50\n") == 5);
    KTEST_EXPECT(sysfs_put(file, "0x50\n") == -ENOENT);
    snprintf(client, sizeof(client), "%s/%d-0050", dir, b->adap.nr);
    KTEST_EXPECT(!sysfs_exists(client));
    // The ten-bit client goes with its adapter.
    i2c_del_adapter(&b->adap);
}

void smbus_over_plain_messages()
{
    static ram_bus bus;  // this case's own
    ram_bus* b = &bus;
    if (!add_bus(b))
        return;
    i2c_board_info info{};
    (void)strscpy(info.type, "ramchip", sizeof(info.type));
    info.addr = CHIP_ADDR;
    i2c_client* c = i2c_new_client_device(&b->adap, &info);
    KTEST_EXPECT(!IS_ERR(c));
    if (!IS_ERR(c)) {
        KTEST_EXPECT(i2c_smbus_write_byte_data(c, 0x10, 0x5a) == 0);
        KTEST_EXPECT(b->regs[0x10] == 0x5a);
        KTEST_EXPECT(i2c_smbus_read_byte_data(c, 0x10) == 0x5a);
        KTEST_EXPECT(i2c_smbus_write_word_data(c, 0x20, 0x1234) == 0);
        KTEST_EXPECT(b->regs[0x20] == 0x34 && b->regs[0x21] == 0x12);  // low byte first
        KTEST_EXPECT(i2c_smbus_read_word_data(c, 0x20) == 0x1234);
        const u8 out[4] = {1, 2, 3, 4};
        u8 in[4] = {};
        KTEST_EXPECT(i2c_smbus_write_i2c_block_data(c, 0x30, 4, out) == 0);
        KTEST_EXPECT(i2c_smbus_read_i2c_block_data(c, 0x30, 4, in) == 4);
        KTEST_EXPECT(!memcmp(in, out, 4));
        // With packet error checking the chip's code is verified.
        c->flags |= I2C_CLIENT_PEC;
        b->pec = true;
        KTEST_EXPECT(i2c_smbus_read_byte_data(c, 0x10) == 0x5a);
        // A chip that sends no code: the byte after the value is taken as one, and it is wrong
        // (the code over 0xa0 0x10 0xa1 0x5b is 0xd6, not 0).
        b->pec = false;
        b->regs[0x10] = 0x5b;
        b->regs[0x11] = 0x00;
        KTEST_EXPECT(i2c_smbus_read_byte_data(c, 0x10) == -EBADMSG);
        i2c_unregister_device(c);
    }
    i2c_del_adapter(&b->adap);
}

}  // namespace

extern const test_case i2c_core_cases[] = {
    {"i2c: the bus and an adapter's directory", bus_and_adapter_directory},
    {"i2c: new_device and delete_device", new_device_and_delete_device},
    {"i2c: SMBus over plain messages", smbus_over_plain_messages},
};
extern const unsigned i2c_core_case_count = sizeof(i2c_core_cases) / sizeof(i2c_core_cases[0]);

}  // namespace varnu::ktest
