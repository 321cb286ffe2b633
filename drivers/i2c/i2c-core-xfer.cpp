// Moving messages over an adapter: the bus lock around each transfer (trylock only, late in
// shutdown with interrupts off), the adapter's quirk limits checked before the controller
// driver sees a message, the retry loop on arbitration loss, bounce buffers for DMA-capable
// controllers, bus recovery by clocking SCL, and the bus timing properties of the tree.
//
// Lock rule: the retry loop and every call into the algorithm run with the adapter's bus lock
// held through its lock operations (flag I2C_LOCK_SEGMENT); __i2c_transfer expects the caller
// to hold it.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/i2c.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/property.h>
#include <varnu/ratelimit.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/string.h>

#include <asm/delay.h>

namespace varnu {

// Quirk violations are a driver's or a client's bug that repeats on every transfer: say it a
// few times, not once per message.
ratelimit_state i2c_quirk_error = ratelimit_state_of(1250, 10);

bool i2c_in_atomic_xfer_mode() { return system_state > SYSTEM_RUNNING && irqs_disabled(); }

int i2c_lock_for_transfer(i2c_adapter* adap)
{
    if (i2c_in_atomic_xfer_mode()) {
        // Late in shutdown nothing may sleep: a controller without an atomic path will still be
        // tried, which is better than losing the last transfer (a PMIC's power-off) outright.
        WARN(!adap->algo->master_xfer_atomic && !adap->algo->smbus_xfer_atomic,
             "No atomic I2C transfer handler for '%s'\n", dev_name(&adap->dev));
        return adap->lock_ops->trylock_bus(adap, I2C_LOCK_SEGMENT) ? 0 : -EAGAIN;
    }
    adap->lock_ops->lock_bus(adap, I2C_LOCK_SEGMENT);
    return 0;
}

void i2c_unlock_after_transfer(i2c_adapter* adap) { adap->lock_ops->unlock_bus(adap, I2C_LOCK_SEGMENT); }

int i2c_check_suspended(i2c_adapter* adap)
{
    if (!test_bit(I2C_ADAPTER_SUSPENDED, &adap->locked_flags))
        return 0;
    // Bit 1 makes the warning once per adapter, not once per system.
    if (!test_and_set_bit(I2C_ADAPTER_SUSPEND_WARNED, &adap->locked_flags))
        WARN(true, "%s %s: Transfer while suspended\n", dev_driver_string(&adap->dev), dev_name(&adap->dev));
    return -ESHUTDOWN;
}

namespace {

int quirk_error(i2c_adapter* adap, const i2c_msg* msg, const char* reason)
{
    if (__ratelimit(&i2c_quirk_error))
        dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", reason, msg->addr, msg->len,
                (msg->flags & I2C_MSG_READ) ? "read" : "write");
    return -EOPNOTSUPP;
}

bool is_read(const i2c_msg& m) { return m.flags & I2C_MSG_READ; }

int check_quirks(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    const i2c_adapter_quirks* q = adap->quirks;
    int max_num = q->max_num_msgs;
    bool length_checks = true;
    u32 flags = u32(q->flags);

    if (flags & I2C_AQ_COMB) {
        max_num = 2;
        if (num == 2) {
            if ((flags & I2C_AQ_COMB_WRITE_FIRST) && is_read(msgs[0]))
                return quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((flags & I2C_AQ_COMB_READ_SECOND) && !is_read(msgs[1]))
                return quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            if ((flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
                return quirk_error(adap, &msgs[0], "comb msg only to same addr");
            if (q->max_comb_1st_msg_len && msgs[0].len > q->max_comb_1st_msg_len)
                return quirk_error(adap, &msgs[0], "msg too long");
            if (q->max_comb_2nd_msg_len && msgs[1].len > q->max_comb_2nd_msg_len)
                return quirk_error(adap, &msgs[1], "msg too long");
            length_checks = false;
        }
    }
    if (max_num && num > max_num)
        return quirk_error(adap, &msgs[0], "too many messages");

    for (int i = 0; i < num; i++) {
        const i2c_msg& m = msgs[i];
        if (is_read(m)) {
            if (length_checks && q->max_read_len && m.len > q->max_read_len)
                return quirk_error(adap, &m, "msg too long");
            if ((flags & I2C_AQ_NO_ZERO_LEN_READ) && m.len == 0)
                return quirk_error(adap, &m, "no zero length");
        } else {
            if (length_checks && q->max_write_len && m.len > q->max_write_len)
                return quirk_error(adap, &m, "msg too long");
            if ((flags & I2C_AQ_NO_ZERO_LEN_WRITE) && m.len == 0)
                return quirk_error(adap, &m, "no zero length");
        }
    }
    return 0;
}

}  // namespace

int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    if (WARN_ON(!msgs || num < 1))
        return -EINVAL;

    int ret = i2c_check_suspended(adap);
    if (ret)
        return ret;

    if (adap->quirks && check_quirks(adap, msgs, num))
        return -EOPNOTSUPP;

    const i2c_algorithm* algo = adap->algo;
    bool atomic = i2c_in_atomic_xfer_mode() && algo->master_xfer_atomic;
    if (!atomic && !algo->master_xfer)
        return -EOPNOTSUPP;

    // Arbitration lost (-EAGAIN) is retried, at most `retries` more times and no longer than
    // the adapter's timeout from the first attempt.
    unsigned long start = jiffies;
    for (int attempt = 0; attempt <= adap->retries; attempt++) {
        ret = atomic ? algo->master_xfer_atomic(adap, msgs, num) : algo->master_xfer(adap, msgs, num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, start + adap->timeout))
            break;
    }
    return ret;
}

int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    if (!adap->algo->master_xfer)
        return -EOPNOTSUPP;
    int ret = i2c_lock_for_transfer(adap);
    if (ret)
        return ret;
    ret = __i2c_transfer(adap, msgs, num);
    i2c_unlock_after_transfer(adap);
    return ret;
}

int i2c_transfer_buffer_flags(const i2c_client* client, char* buf, int count, u16 flags)
{
    i2c_msg msg = {
        .addr = client->addr,
        .flags = u16((client->flags & I2C_MSG_TEN_BIT) | flags),
        .len = u16(count),
        .buf = reinterpret_cast<u8*>(buf),
    };
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}

u8* i2c_get_dma_safe_msg_buf(i2c_msg* msg, unsigned threshold)
{
    if (msg->len == 0 || msg->len < threshold)
        return nullptr;
    if (msg->flags & I2C_MSG_DMA_SAFE)
        return msg->buf;
    if (msg->flags & I2C_MSG_READ)
        return static_cast<u8*>(kzalloc(msg->len, GFP_KERNEL));
    return static_cast<u8*>(kmemdup(msg->buf, msg->len, GFP_KERNEL));
}

void i2c_put_dma_safe_msg_buf(u8* buf, i2c_msg* msg, bool xferred)
{
    if (!buf || buf == msg->buf)
        return;
    if (xferred && (msg->flags & I2C_MSG_READ))
        memcpy(msg->buf, buf, msg->len);
    kfree(buf);
}

// ---- bus recovery ----

int i2c_recover_bus(i2c_adapter* adap)
{
    if (!adap->bus_recovery_info)
        return -EOPNOTSUPP;
    dev_dbg(&adap->dev, "Trying i2c bus recovery\n");
    return adap->bus_recovery_info->recover_bus(adap);
}

namespace {

// Half a 100 kHz clock cycle, and a quarter rounded up.
constexpr unsigned RECOVERY_HALF_US = 5;
constexpr unsigned RECOVERY_QUARTER_US = 3;
// Nine clocks release any device that was in the middle of sending a byte and its
// acknowledge bit.
constexpr int RECOVERY_CLK_COUNT = 9;

void recovery_set_sda(i2c_bus_recovery_info* bri, i2c_adapter* adap, int val)
{
    if (bri->set_sda)
        bri->set_sda(adap, val);
}

int bus_free(i2c_bus_recovery_info* bri, i2c_adapter* adap)
{
    int ret = -EOPNOTSUPP;
    if (bri->get_bus_free)
        ret = bri->get_bus_free(adap);
    else if (bri->get_sda)
        ret = bri->get_sda(adap);
    if (ret < 0)
        return ret;
    return ret ? 0 : -EBUSY;
}

}  // namespace

int i2c_generic_scl_recovery(i2c_adapter* adap)
{
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    int ret = 0;

    if (bri->prepare_recovery)
        bri->prepare_recovery(adap);

    // Start from SCL high, SDA released, and keep SDA following SCL so that no pulse can be
    // read as a START or STOP while a device still drives SDA.
    bri->set_scl(adap, 1);
    udelay(RECOVERY_HALF_US);
    recovery_set_sda(bri, adap, 1);
    udelay(RECOVERY_QUARTER_US);

    for (int i = 0; i < RECOVERY_CLK_COUNT; i++) {
        if (bri->get_scl && !bri->get_scl(adap)) {
            dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
            ret = -EBUSY;
            break;
        }
        bri->set_scl(adap, 0);
        udelay(RECOVERY_QUARTER_US);
        recovery_set_sda(bri, adap, 0);
        udelay(RECOVERY_QUARTER_US);

        bri->set_scl(adap, 1);
        udelay(RECOVERY_HALF_US);
        recovery_set_sda(bri, adap, 1);
        udelay(RECOVERY_QUARTER_US);

        ret = bus_free(bri, adap);
        if (ret == 0)
            break;
    }
    // Nothing can tell whether the bus is free: the nine pulses are all that can be done.
    if (ret == -EOPNOTSUPP)
        ret = 0;

    if (bri->unprepare_recovery)
        bri->unprepare_recovery(adap);
    return ret;
}

namespace {

int get_scl_gpio_value(i2c_adapter* adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->scl_gpiod); }

void set_scl_gpio_value(i2c_adapter* adap, int val)
{
    gpiod_set_value_cansleep(adap->bus_recovery_info->scl_gpiod, val);
}

int get_sda_gpio_value(i2c_adapter* adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->sda_gpiod); }

void set_sda_gpio_value(i2c_adapter* adap, int val)
{
    gpiod_set_value_cansleep(adap->bus_recovery_info->sda_gpiod, val);
}

}  // namespace

void i2c_init_recovery(i2c_adapter* adap)
{
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    if (!bri)
        return;

    const char* err = nullptr;
    bool debug_only = false;
    if (!bri->recover_bus) {
        err = "no suitable method provided";
        debug_only = true;
    } else if (bri->scl_gpiod && bri->recover_bus == i2c_generic_scl_recovery) {
        bri->get_scl = get_scl_gpio_value;
        bri->set_scl = set_scl_gpio_value;
        if (bri->sda_gpiod) {
            bri->get_sda = get_sda_gpio_value;
            // An input-only SDA line can be watched but not driven.
            if (gpiod_get_direction(bri->sda_gpiod) == 0)
                bri->set_sda = set_sda_gpio_value;
        }
    } else if (bri->recover_bus == i2c_generic_scl_recovery) {
        if (!bri->set_scl || !bri->get_scl)
            err = "no {get|set}_scl() found";
        else if (!bri->set_sda && !bri->get_sda)
            err = "either get_sda() or set_sda() needed";
    }

    if (err) {
        if (debug_only)
            dev_dbg(&adap->dev, "Not using recovery: %s\n", err);
        else
            dev_err(&adap->dev, "Not using recovery: %s\n", err);
        adap->bus_recovery_info = nullptr;
    }
}

// ---- bus timings ----

namespace {

void timing_property(device* dev, const char* name, u32* out, bool use_defaults, u32 def)
{
    if (device_property_read_u32(dev, name, out) && use_defaults)
        *out = def;
}

}  // namespace

void i2c_parse_fw_timings(device* dev, i2c_timings* t, bool use_defaults)
{
    *t = {};
    timing_property(dev, "clock-frequency", &t->bus_freq_hz, use_defaults, I2C_MAX_STANDARD_MODE_FREQ);

    u32 rise = t->bus_freq_hz <= I2C_MAX_STANDARD_MODE_FREQ ? 1000 : t->bus_freq_hz <= I2C_MAX_FAST_MODE_FREQ ? 300 : 120;
    timing_property(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns, use_defaults, rise);

    u32 fall = t->bus_freq_hz <= I2C_MAX_FAST_MODE_FREQ ? 300 : 120;
    timing_property(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns, use_defaults, fall);

    timing_property(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, false, 0);
    timing_property(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns, use_defaults, t->scl_fall_ns);
    timing_property(dev, "i2c-sda-hold-time-ns", &t->sda_hold_ns, false, 0);
}

}  // namespace varnu
