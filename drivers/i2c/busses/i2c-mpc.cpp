// The "mpc-i2c" platform driver: one I2C adapter per SoC I2C controller of the MPC52xx,
// MPC512x, MPC83xx and MPC85xx/P10xx family. The master transfer drives the controller one
// byte at a time, waiting for each byte either on the controller's interrupt or by polling the
// status register; a bus that stays busy is recovered by clocking it through the controller
// (or by the erratum A-004447 sequence on the SoCs that need it).
//
// Concurrency: the I2C core serialises transfers on the adapter. The interrupt handler (on a
// possibly shared line) and the waiting task share `interrupt` and `queue`: the handler
// stores the status and wakes; the waiter takes the status and clears it after every byte.
#include "i2c-mpc.h"

#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/fsl_soc.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/irqdomain.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include <asm/delay.h>
#include <asm/io.h>
#include <asm/pvr.h>

namespace varnu {

namespace {

// What every controller's adapter starts from. It is read, never written: a controller's
// "fsl,timeout" changes its own adapter only, not the controllers probed after it.
struct mpc_adapter_template {
    u32 class_;
    const i2c_algorithm* algo;
    int timeout;
    int retries;
};

constexpr mpc_adapter_template mpc_ops = {
    .class_ = 0,
    .algo = &mpc_i2c_algorithm,
    .timeout = HZ,
    .retries = 0,
};

u8 read_reg(const mpc_i2c* i2c, unsigned reg) { return ioread8(i2c->base + reg); }
void write_reg(mpc_i2c* i2c, unsigned reg, u8 v) { iowrite8(v, i2c->base + reg); }
void writeccr(mpc_i2c* i2c, u8 v) { write_reg(i2c, MPC_I2C_CR, v); }

mpc_i2c* adapter_to_mpc(i2c_adapter* adap) { return static_cast<mpc_i2c*>(dev_get_drvdata(&adap->dev)); }

// ---- bus recovery ----

// Without the erratum: nine SCL pulses made by START and repeated START, the repeated START
// with interrupts off so that its half-cycle is not stretched.
void mpc_i2c_fixup(mpc_i2c* i2c)
{
    for (int k = 9; k; k--) {
        writeccr(i2c, 0);
        write_reg(i2c, MPC_I2C_SR, 0);
        writeccr(i2c, CCR_MSTA | CCR_MEN);
        (void)read_reg(i2c, MPC_I2C_DR);
        udelay(15);
        irq_save_guard irq;
        writeccr(i2c, CCR_MSTA | CCR_MEN | CCR_RSTA);
        (void)read_reg(i2c, MPC_I2C_DR);
        if (k != 1)
            udelay(5);
    }
    writeccr(i2c, CCR_MEN);
    (void)read_reg(i2c, MPC_I2C_DR);
    udelay(15);
    writeccr(i2c, 0);
}

// Busy polling, bounded by 100 us: the recovery may run where sleeping is not allowed.
bool wait_for_status(mpc_i2c* i2c, u8 mask)
{
    for (int us = 0; us <= 100; us++) {
        if (read_reg(i2c, MPC_I2C_SR) & mask)
            return true;
        udelay(1);
    }
    return false;
}

bool wait_or_report(mpc_i2c* i2c, u8 mask, const char* what)
{
    if (wait_for_status(i2c, mask))
        return true;
    dev_err(i2c->dev, "timeout waiting for %s\n", what);
    return false;
}

// Erratum A-004447: the controller may hold the bus after an arbitration loss; a START with
// the reserved bit set, a dummy read and the byte's interrupt release it.
void fsl_i2c_fixup_A004447(mpc_i2c* i2c)
{
    writeccr(i2c, CCR_MEN | CCR_MSTA);
    if (!wait_or_report(i2c, CSR_MBB, "CSR_MBB"))
        return;
    if (read_reg(i2c, MPC_I2C_SR) & CSR_MAL) {
        writeccr(i2c, 0);
        writeccr(i2c, CCR_MSTA | CCR_RSVD);
        writeccr(i2c, CCR_MEN | CCR_MSTA | CCR_RSVD);
        if (!wait_or_report(i2c, CSR_MBB, "CSR_MBB"))
            return;
        (void)read_reg(i2c, MPC_I2C_DR);
        if (!wait_or_report(i2c, CSR_MIF, "CSR_MIF"))
            return;
        writeccr(i2c, CCR_MEN | CCR_RSVD);
    } else {
        (void)read_reg(i2c, MPC_I2C_DR);
        if (!wait_or_report(i2c, CSR_MIF, "CSR_MIF"))
            return;
        writeccr(i2c, CCR_MEN);
    }
}

// ---- the clock divider ----

struct fdr_pair {
    u16 divider;
    u16 fdr;  // DFSRR in the high byte, FDR in the low byte
};

constexpr fdr_pair mpc_i2c_dividers_8xxx[] = {
    {160, 0x0120},   {192, 0x0121},   {224, 0x0122},   {256, 0x0123},   {288, 0x0100},   {320, 0x0101},
    {352, 0x0601},   {384, 0x0102},   {416, 0x0602},   {448, 0x0126},   {480, 0x0103},   {512, 0x0127},
    {544, 0x0b03},   {576, 0x0104},   {608, 0x1603},   {640, 0x0105},   {672, 0x2003},   {704, 0x0b05},
    {736, 0x2b03},   {768, 0x0106},   {800, 0x3603},   {832, 0x0b06},   {896, 0x012a},   {960, 0x0107},
    {1024, 0x012b},  {1088, 0x1607},  {1152, 0x0108},  {1216, 0x2b07},  {1280, 0x0109},  {1408, 0x1609},
    {1536, 0x010a},  {1664, 0x160a},  {1792, 0x012e},  {1920, 0x010b},  {2048, 0x012f},  {2176, 0x2b0b},
    {2304, 0x010c},  {2560, 0x010d},  {2816, 0x2b0d},  {3072, 0x010e},  {3328, 0x2b0e},  {3584, 0x0132},
    {3840, 0x010f},  {4096, 0x0133},  {4608, 0x0110},  {5120, 0x0111},  {6144, 0x0112},  {7168, 0x0136},
    {7680, 0x0113},  {8192, 0x0137},  {9216, 0x0114},  {10240, 0x0115}, {12288, 0x0116}, {14336, 0x013a},
    {15360, 0x0117}, {16384, 0x013b}, {18432, 0x0118}, {20480, 0x0119}, {24576, 0x011a}, {28672, 0x013e},
    {30720, 0x011b}, {32768, 0x013f}, {36864, 0x011c}, {40960, 0x011d}, {49152, 0x011e}, {61440, 0x011f},
};
static_assert(sizeof(mpc_i2c_dividers_8xxx) / sizeof(mpc_i2c_dividers_8xxx[0]) == 66);

constexpr bool dividers_ascend()
{
    for (size_t i = 1; i < sizeof(mpc_i2c_dividers_8xxx) / sizeof(mpc_i2c_dividers_8xxx[0]); i++)
        if (mpc_i2c_dividers_8xxx[i - 1].divider >= mpc_i2c_dividers_8xxx[i].divider)
            return false;
    return true;
}
static_assert(dividers_ascend(), "the first pair at or above a divider is the closest one");

// PORDEVSR2's security-engine clock bit, on the SoCs whose I2C clock it halves or thirds.
bool sec_cfg_set()
{
    constexpr unsigned PORDEVSR2 = 0x14;
    constexpr u32 PORDEVSR2_SEC_CFG = 0x20;
    of_node* node = of_find_node_by_name(nullptr, "global-utilities");
    if (!node)
        return false;
    bool set = false;
    int len = 0;
    const auto* reg = static_cast<const u32*>(of_get_property(node, "reg", &len));
    if (reg && len >= int(sizeof(u32))) {
        void* p = ioremap(get_immrbase() + be32_to_cpu(reg[0]) + PORDEVSR2, 4);
        if (!p) {
            printk(KERN_ERR "Error: couldn't map PORDEVSR2\n");
        } else {
            set = ioread32be(p) & PORDEVSR2_SEC_CFG;
            iounmap(p);
        }
    }
    of_node_put(node);
    return set;
}

u32 mpc_i2c_get_prescaler_8xxx()
{
    switch (pvr_version(mfpvr())) {
    case 0x8020:
    case 0x8021:
    case 0x8023:
    case 0x8024:
    case 0x8040:
        break;
    default:
        return 1;
    }
    switch ((mfsvr() >> 8) & ~u32(0x800)) {
    case 0x803000:
    case 0x807000:
    case 0x807100:
    case 0x807200:
    case 0x80a000:
        return 1;
    case 0x803400:
    case 0x803401:
        return sec_cfg_set() ? 3 : 2;
    default:
        return 2;
    }
}

}  // namespace

void mpc_i2c_setup_8xxx(of_node* node, mpc_i2c* i2c, u32 clock)
{
    if (clock == MPC_I2C_CLOCK_PRESERVE) {
        dev_dbg(i2c->dev, "using dfsrr %d, fdr %d\n", read_reg(i2c, MPC_I2C_DFSRR), read_reg(i2c, MPC_I2C_FDR));
        return;
    }
    u32 prescaler = mpc_i2c_get_prescaler_8xxx();
    u32 sys = fsl_get_sys_freq();
    u16 code;
    if (!clock) {
        // The legacy value the boot loaders used, and no message.
        code = 0x1031;
        i2c->real_clk = sys / prescaler / (16 * 3072);
    } else {
        u32 divider = sys / clock / prescaler;
        const fdr_pair* pick = &mpc_i2c_dividers_8xxx[sizeof(mpc_i2c_dividers_8xxx) / sizeof(mpc_i2c_dividers_8xxx[0]) - 1];
        for (const fdr_pair& p : mpc_i2c_dividers_8xxx) {
            if (p.divider >= divider) {
                pick = &p;
                break;
            }
        }
        code = pick->fdr;
        i2c->real_clk = sys / prescaler / pick->divider;
    }
    write_reg(i2c, MPC_I2C_DFSRR, u8(code >> 8));
    write_reg(i2c, MPC_I2C_FDR, u8(code));
    if (clock)
        dev_info(i2c->dev, "clock %d Hz (dfsrr=%d fdr=%d)\n", int(i2c->real_clk), code >> 8, code & 0xff);
}

namespace {

void mpc_i2c_setup_none(of_node*, mpc_i2c*, u32) {}

// "fsl-i2c" names no family: only a "dfsrr" property says the divider is the 8xxx one.
void mpc_i2c_setup_generic(of_node* node, mpc_i2c* i2c, u32 clock)
{
    if (of_get_property(node, "dfsrr", nullptr) && clock != MPC_I2C_CLOCK_PRESERVE)
        mpc_i2c_setup_8xxx(node, i2c, clock);
}

struct mpc_i2c_data {
    void (*setup)(of_node* node, mpc_i2c* i2c, u32 clock);
};

constexpr mpc_i2c_data mpc_i2c_data_none = {mpc_i2c_setup_none};
constexpr mpc_i2c_data mpc_i2c_data_8xxx = {mpc_i2c_setup_8xxx};
constexpr mpc_i2c_data mpc_i2c_data_generic = {mpc_i2c_setup_generic};

OF_MATCH_TABLE(mpc_i2c_of_match, {
    {.compatible = "mpc5200-i2c", .data = &mpc_i2c_data_none},
    {.compatible = "fsl,mpc5200b-i2c", .data = &mpc_i2c_data_none},
    {.compatible = "fsl,mpc5200-i2c", .data = &mpc_i2c_data_none},
    {.compatible = "fsl,mpc5121-i2c", .data = &mpc_i2c_data_none},
    {.compatible = "fsl,mpc8313-i2c", .data = &mpc_i2c_data_8xxx},
    {.compatible = "fsl,mpc8543-i2c", .data = &mpc_i2c_data_8xxx},
    {.compatible = "fsl,mpc8544-i2c", .data = &mpc_i2c_data_8xxx},
    {.compatible = "fsl-i2c", .data = &mpc_i2c_data_generic},
    {},
});

// ---- transfers ----

// After a byte's time ran out: a write whose acknowledge slot passed unanswered, though the
// pending flag (and so its interrupt) never rose. The emulator's controller ends an unanswered
// address so (MBB | RXAK); the silicon raises the flag with RXAK. Looked at only once the wait
// has timed out, so it never cuts a byte short: the lost event is recovered as the no-device
// answer it is, not as a timeout.
bool nak_without_flag(u8 sr) { return (sr & (CSR_RXAK | CSR_MIF)) == CSR_RXAK; }

void mpc_i2c_start(mpc_i2c* i2c)
{
    write_reg(i2c, MPC_I2C_SR, 0);
    writeccr(i2c, CCR_MEN);
}

void mpc_i2c_stop(mpc_i2c* i2c) { writeccr(i2c, CCR_MEN); }

// A bus still busy a second after we asked for it or released it: clear the status and
// clock it free when anything is left pending on it.
int bus_stuck(mpc_i2c* i2c)
{
    u8 status = read_reg(i2c, MPC_I2C_SR);
    dev_dbg(i2c->dev, "timeout waiting for the bus (status 0x%02x)\n", status);
    if (status & (CSR_MCF | CSR_MBB | CSR_RXAK)) {
        write_reg(i2c, MPC_I2C_SR, status & ~CSR_MAL);
        (void)i2c_recover_bus(&i2c->adap);
    }
    return -EIO;
}

int mpc_write(mpc_i2c* i2c, int target, const u8* data, int length, int restart)
{
    int timeout = i2c->adap.timeout;
    u8 flags = restart ? CCR_RSTA : 0;
    writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_MTX | flags);
    write_reg(i2c, MPC_I2C_DR, u8(target << 1));
    int result = mpc_i2c_wait_byte(i2c, timeout, true);
    if (result < 0)
        return result;
    for (int i = 0; i < length; i++) {
        write_reg(i2c, MPC_I2C_DR, data[i]);
        result = mpc_i2c_wait_byte(i2c, timeout, true);
        if (result < 0)
            return result;
    }
    return 0;
}

int mpc_read(mpc_i2c* i2c, int target, u8* data, int length, int restart, bool recv_len)
{
    int timeout = i2c->adap.timeout;
    u8 flags = restart ? CCR_RSTA : 0;
    writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_MTX | flags);
    write_reg(i2c, MPC_I2C_DR, u8((target << 1) | 1));
    // Writing: a device that does not acknowledge its address fails here with -ENXIO.
    int result = mpc_i2c_wait_byte(i2c, timeout, true);
    if (result < 0)
        return result;
    if (length == 0)
        return 0;

    // A single byte is not acknowledged, so that the device lets go of SDA for the STOP.
    if (length == 1 && !recv_len)
        writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_TXAK);
    else
        writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA);
    // The dummy read starts the first byte's reception.
    (void)read_reg(i2c, MPC_I2C_DR);

    for (int i = 0; i < length; i++) {
        result = mpc_i2c_wait_byte(i2c, timeout, false);
        if (result < 0)
            return result;
        bool count_byte = recv_len && i == 0;
        // Reading DR starts the next byte: the last but one reception turns the acknowledge
        // off, the last one switches to transmit so that no further byte is clocked in.
        if (!count_byte) {
            if (i == length - 2)
                writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_TXAK);
            if (i == length - 1)
                writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_MTX);
        }
        u8 byte = read_reg(i2c, MPC_I2C_DR);
        if (count_byte) {
            if (byte == 0 || byte > SMBUS_BLOCK_MAX)
                return -EPROTO;
            length += byte;
            // One data byte follows the count: it is the last, and is not acknowledged.
            if (length == 2)
                writeccr(i2c, CCR_MIEN | CCR_MEN | CCR_MSTA | CCR_TXAK);
        }
        data[i] = byte;
    }
    return length;
}

// Plain messages and every SMBus transaction by emulation, PEC and block process call
// included; no ten-bit addresses, no Host Notify.
constexpr u32 MPC_I2C_FUNCTIONALITY =
    I2C_CAP_PLAIN | I2C_CAP_SMBUS_PEC | I2C_CAP_SMBUS_BLOCK_PROC_CALL | I2C_CAP_SMBUS_QUICK |
    I2C_CAP_SMBUS_READ_BYTE | I2C_CAP_SMBUS_WRITE_BYTE | I2C_CAP_SMBUS_READ_BYTE_DATA |
    I2C_CAP_SMBUS_WRITE_BYTE_DATA | I2C_CAP_SMBUS_READ_WORD_DATA | I2C_CAP_SMBUS_WRITE_WORD_DATA |
    I2C_CAP_SMBUS_PROC_CALL | I2C_CAP_SMBUS_READ_BLOCK | I2C_CAP_SMBUS_WRITE_BLOCK | I2C_CAP_SMBUS_READ_I2C_BLOCK |
    I2C_CAP_SMBUS_WRITE_I2C_BLOCK;
static_assert(MPC_I2C_FUNCTIONALITY == 0x0FFF8009);

u32 mpc_functionality(i2c_adapter*) { return MPC_I2C_FUNCTIONALITY; }

i2c_bus_recovery_info fsl_i2c_recovery_info = {
    .recover_bus = mpc_i2c_recover_bus,
};

}  // namespace

const i2c_algorithm mpc_i2c_algorithm = {
    .master_xfer = mpc_i2c_xfer,
    .functionality = mpc_functionality,
};

int mpc_i2c_wait_byte(mpc_i2c* i2c, int timeout, bool writing)
{
    unsigned long orig_jiffies = jiffies;
    u32 cmd_err;
    int result = 0;

    if (!i2c->irq) {
        // Give the processor to whoever wants it between status reads, not spin.
        while (!(read_reg(i2c, MPC_I2C_SR) & CSR_MIF)) {
            cond_resched();
            if (time_after(jiffies, orig_jiffies + timeout)) {
                result = -ETIMEDOUT;
                break;
            }
        }
        cmd_err = read_reg(i2c, MPC_I2C_SR);
        write_reg(i2c, MPC_I2C_SR, 0);
    } else {
        (void)wait_event_timeout(&i2c->queue, [i2c] { return (READ_ONCE(i2c->interrupt) & CSR_MIF) != 0; },
                                 timeout);
        cmd_err = READ_ONCE(i2c->interrupt);
        WRITE_ONCE(i2c->interrupt, 0u);
        if (!(cmd_err & CSR_MIF)) {
            cmd_err = read_reg(i2c, MPC_I2C_SR);
            result = -ETIMEDOUT;
        }
    }

    if (result == -ETIMEDOUT) {
        if (writing && nak_without_flag(u8(cmd_err))) {
            dev_dbg(i2c->dev, "No RXAK, no interrupt flag\n");
            writeccr(i2c, CCR_MEN);
            return -ENXIO;
        }
        dev_dbg(i2c->dev, "timeout\n");
        writeccr(i2c, 0);
        return result;
    }
    if (!(cmd_err & CSR_MCF)) {
        dev_dbg(i2c->dev, "unfinished\n");
        return -EIO;
    }
    if (cmd_err & CSR_MAL) {
        dev_dbg(i2c->dev, "MAL\n");
        return -EAGAIN;
    }
    if (writing && (cmd_err & CSR_RXAK)) {
        dev_dbg(i2c->dev, "No RXAK\n");
        // Generate STOP: the device is not there.
        writeccr(i2c, CCR_MEN);
        return -ENXIO;
    }
    return 0;
}

irqreturn_t mpc_i2c_isr(int, void* dev_id)
{
    auto* i2c = static_cast<mpc_i2c*>(dev_id);
    u8 status = read_reg(i2c, MPC_I2C_SR);
    // The line may be shared: only our own pending byte is ours.
    if (!(status & CSR_MIF))
        return IRQ_UNCLAIMED;
    WRITE_ONCE(i2c->interrupt, u32(status));
    write_reg(i2c, MPC_I2C_SR, 0);
    wake_up(&i2c->queue);
    return IRQ_CLAIMED;
}

int mpc_i2c_xfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    mpc_i2c* i2c = adapter_to_mpc(adap);
    mpc_i2c_start(i2c);

    unsigned long orig_jiffies = jiffies;
    while (read_reg(i2c, MPC_I2C_SR) & CSR_MBB) {
        if (signal_pending(current)) {
            dev_dbg(i2c->dev, "Interrupted\n");
            writeccr(i2c, 0);
            return -EINTR;
        }
        if (time_after(jiffies, orig_jiffies + HZ))
            return bus_stuck(i2c);
        cond_resched();
    }

    int ret = 0;
    for (int i = 0; ret >= 0 && i < num; i++) {
        i2c_msg* pmsg = &msgs[i];
        if (pmsg->flags & I2C_MSG_READ) {
            bool recv_len = pmsg->flags & I2C_MSG_RECV_LEN;
            ret = mpc_read(i2c, pmsg->addr, pmsg->buf, pmsg->len, i, recv_len);
            if (recv_len && ret > 0)
                pmsg->len = u16(ret);
        } else {
            ret = mpc_write(i2c, pmsg->addr, pmsg->buf, pmsg->len, i);
        }
    }

    // One STOP ends the whole transfer, also after an error.
    mpc_i2c_stop(i2c);
    orig_jiffies = jiffies;
    while (read_reg(i2c, MPC_I2C_SR) & CSR_MBB) {
        if (time_after(jiffies, orig_jiffies + HZ)) {
            int stuck = bus_stuck(i2c);
            if (ret >= 0)
                ret = stuck;
            break;
        }
        cond_resched();
    }
    return ret < 0 ? ret : num;
}

int mpc_i2c_recover_bus(i2c_adapter* adap)
{
    mpc_i2c* i2c = adapter_to_mpc(adap);
    if (i2c->has_errata_A004447)
        fsl_i2c_fixup_A004447(i2c);
    else
        mpc_i2c_fixup(i2c);
    return 0;
}

int mpc_i2c_probe(platform_device* op)
{
    of_node* np = op->dev.of_node;
    const of_device_id* match = of_match_node(mpc_i2c_of_match, np);
    if (!match)
        return -EINVAL;

    auto* i2c = static_cast<mpc_i2c*>(kzalloc(sizeof(mpc_i2c), GFP_KERNEL));
    if (!i2c)
        return -ENOMEM;
    i2c->dev = &op->dev;
    init_waitqueue_head(&i2c->queue);

    // The region must hold every register the driver touches: up to DR, and DFSRR too when
    // the 8xxx divider set-up may run (the emulator's tree states 0x14 bytes and no "dfsrr").
    const auto* data = static_cast<const mpc_i2c_data*>(match->data);
    bool dfsrr_used = data == &mpc_i2c_data_8xxx ||
                      (data == &mpc_i2c_data_generic && of_get_property(np, "dfsrr", nullptr));
    resource_size_t need = dfsrr_used ? MPC_I2C_DFSRR + 1 : MPC_I2C_DR + 1;
    resource res;
    if (!of_address_to_resource(np, 0, &res)) {
        if (resource_size(&res) < need) {
            dev_err(i2c->dev, "register region of %llu bytes, %llu needed\n",
                    static_cast<unsigned long long>(resource_size(&res)), static_cast<unsigned long long>(need));
            kfree(i2c);
            return -EINVAL;
        }
        i2c->base = static_cast<u8 __iomem*>(of_iomap(np, 0));
    }
    if (!i2c->base) {
        dev_err(i2c->dev, "failed to map controller\n");
        kfree(i2c);
        return -ENOMEM;
    }

    i2c->irq = int(irq_of_parse_and_map(np, 0));
    int result;
    if (i2c->irq) {
        result = request_irq(unsigned(i2c->irq), mpc_i2c_isr, IRQA_SHARED, "i2c-mpc", i2c);
        if (result < 0) {
            dev_err(i2c->dev, "failed to attach interrupt\n");
            irq_dispose_mapping(unsigned(i2c->irq));
            iounmap(i2c->base);
            kfree(i2c);
            return result;
        }
    }

    u32 clock = 0;
    if (of_property_read_bool(np, "fsl,preserve-clocking")) {
        clock = MPC_I2C_CLOCK_PRESERVE;
    } else {
        int len = 0;
        const auto* prop = static_cast<const u32*>(of_get_property(np, "clock-frequency", &len));
        if (prop && len == int(sizeof(u32)))
            clock = be32_to_cpu(*prop);
    }
    data->setup(np, i2c, clock);

    i2c->adap.class_ = mpc_ops.class_;
    i2c->adap.algo = mpc_ops.algo;
    i2c->adap.timeout = mpc_ops.timeout;
    i2c->adap.retries = mpc_ops.retries;
    {
        int len = 0;
        const auto* prop = static_cast<const u32*>(of_get_property(np, "fsl,timeout", &len));
        if (prop && len == int(sizeof(u32))) {
            // Microseconds to jiffies: 10^6 / HZ microseconds make one jiffy.
            u32 jiffies_value = be32_to_cpu(*prop) / (1000000 / HZ);
            i2c->adap.timeout = int(jiffies_value < 5 ? 5 : jiffies_value);
        }
    }
    dev_info(i2c->dev, "timeout %u us\n", u32(i2c->adap.timeout) * u32(1000000 / HZ));

    platform_set_drvdata(op, i2c);
    i2c->has_errata_A004447 = of_property_read_bool(np, "fsl,i2c-erratum-a004447");

    (void)snprintf(i2c->adap.name, sizeof(i2c->adap.name), "MPC adapter at 0x%llx",
                   static_cast<unsigned long long>(res.start));
    dev_set_drvdata(&i2c->adap.dev, i2c);
    i2c->adap.dev.parent = &op->dev;
    i2c->adap.dev.of_node = np;
    i2c->adap.bus_recovery_info = &fsl_i2c_recovery_info;

    result = i2c_add_adapter(&i2c->adap);
    if (result < 0) {
        platform_set_drvdata(op, nullptr);
        if (i2c->irq) {
            free_irq(unsigned(i2c->irq), i2c);
            irq_dispose_mapping(unsigned(i2c->irq));
        }
        iounmap(i2c->base);
        kfree(i2c);
        return result;
    }
    return 0;
}

int mpc_i2c_remove(platform_device* op)
{
    auto* i2c = static_cast<mpc_i2c*>(platform_get_drvdata(op));
    i2c_del_adapter(&i2c->adap);
    if (i2c->irq) {
        free_irq(unsigned(i2c->irq), i2c);
        irq_dispose_mapping(unsigned(i2c->irq));
    }
    iounmap(i2c->base);
    platform_set_drvdata(op, nullptr);
    kfree(i2c);
    return 0;
}

platform_driver mpc_i2c_driver = {
    .probe = mpc_i2c_probe,
    .remove = mpc_i2c_remove,
    .driver = {.name = "mpc-i2c", .of_match_table = mpc_i2c_of_match},
};

namespace {

int mpc_i2c_driver_start() { return platform_driver_register(&mpc_i2c_driver); }

}  // namespace

device_initcall(mpc_i2c_driver_start);

}  // namespace varnu
