// The "rtc_cmos" driver: the board's MC146818-compatible clock as an RTC class device, with
// alarms when the board wires its interrupt.
//
// The driver binds one clock, once, at start-up (the board code makes the device before the
// driver level runs; a one-time probe then keeps later devices from binding). Its state is a
// single record. Disabling interrupts is the lock of the clock's index/data port pair: every
// register sequence below runs inside an irq_save_guard. Alarms are one-shot: the interrupt
// handler clears the alarm enable after each alarm.
#include <varnu/bcd.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/ioport.h>
#include <varnu/irqflags.h>
#include <varnu/mc146818rtc.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/reboot.h>
#include <varnu/rtc.h>
#include <varnu/seq_file.h>
#include <varnu/start.h>

namespace varnu {

using namespace mc146818;

namespace {

struct rtc_cmos_state {
    rtc_device* rtc;
    device* dev;  // non-null while bound: the driver handles one clock
    int irq;      // only values above 0 are an interrupt
    resource* iomem;  // the claimed port range
    s64 alarm_expires;  // seconds of the last alarm written, 0 if none
    u8 day_alrm;        // register indexes, 0: absent
    u8 mon_alrm;
    u8 century;  // only reported
};

rtc_cmos_state cmos_rtc = {.irq = -1};

bool is_valid_irq(int irq) { return irq > 0; }

// Reads and so acknowledges the flags; reports the enabled events that were pending.
void rtc_cmos_check_irq(u8 control)
{
    u8 flags = cmos_read(REG_C);
    flags &= (control & B_EVENTS) | C_IRQF;
    if ((flags & C_IRQF) && (flags & B_EVENTS))
        rtc_update_irq(cmos_rtc.rtc, 1, flags);
}

void rtc_cmos_irq_disable(u8 mask)
{
    u8 control = cmos_read(REG_B);
    control &= u8(~mask);
    cmos_write(control, REG_B);
    rtc_cmos_check_irq(control);
}

void rtc_cmos_irq_enable_alarm()
{
    u8 control = cmos_read(REG_B);
    // Flush an event of an earlier alarm before enabling, so that it is not taken for this one.
    rtc_cmos_check_irq(control);
    control |= B_AIE;
    cmos_write(control, REG_B);
    rtc_cmos_check_irq(control);
}

int rtc_cmos_read_time(device* dev, rtc_time* tm)
{
    mc146818_get_time(tm);
    return 0;
}

int rtc_cmos_set_time(device* dev, rtc_time* tm) { return mc146818_set_time(tm); }

// The alarm registers reach one day ahead; a day register one month, a month register too
// one year.
int rtc_cmos_check_alarm(device* dev, const rtc_wake_alarm* alarm)
{
    rtc_time now;
    rtc_cmos_read_time(dev, &now);
    s64 t_now = rtc_tm_to_time64(&now);
    s64 t_alarm = rtc_tm_to_time64(&alarm->time);

    if (!cmos_rtc.day_alrm) {
        if (t_alarm > t_now + 86399) {
            dev_err(dev, "Alarms can be up to one day in the future\n");
            return -EINVAL;
        }
        return 0;
    }
    rtc_time max = now;
    if (!cmos_rtc.mon_alrm) {
        if (++max.tm_mon == 12) {
            max.tm_mon = 0;
            max.tm_year++;
        }
    } else {
        max.tm_year++;
    }
    int days = rtc_month_days(unsigned(max.tm_mon), unsigned(max.tm_year + 1900));
    if (max.tm_mday > days)
        max.tm_mday = days;
    if (t_alarm > rtc_tm_to_time64(&max) - 1) {
        if (!cmos_rtc.mon_alrm)
            dev_err(dev, "Alarms can be up to one month in the future\n");
        else
            dev_err(dev, "Alarms can be up to one year in the future\n");
        return -EINVAL;
    }
    return 0;
}

// A register value as a field, or -1 when it is not a valid BCD value below `limit`. The
// comparison is unsigned, so a field that is already -1 stays -1.
int alarm_field(int value, unsigned limit)
{
    return unsigned(value) < limit ? int(_bcd2bin(u8(value))) : -1;
}

int rtc_cmos_read_alarm(device* dev, rtc_wake_alarm* t)
{
    if (!is_valid_irq(cmos_rtc.irq))
        return -EIO;
    u8 control;
    {
        irq_save_guard irq;
        t->time.tm_sec = cmos_read(SECONDS_ALARM);
        t->time.tm_min = cmos_read(MINUTES_ALARM);
        t->time.tm_hour = cmos_read(HOURS_ALARM);
        if (cmos_rtc.day_alrm) {
            // The upper bits of the day register carry other functions on some clocks.
            t->time.tm_mday = cmos_read(cmos_rtc.day_alrm) & 0x3f;
            if (!t->time.tm_mday)
                t->time.tm_mday = -1;
        }
        if (cmos_rtc.mon_alrm) {
            t->time.tm_mon = cmos_read(cmos_rtc.mon_alrm);
            if (!t->time.tm_mon)
                t->time.tm_mon = -1;
        }
        control = cmos_read(REG_B);
    }
    t->time.tm_sec = alarm_field(t->time.tm_sec, 0x60);
    t->time.tm_min = alarm_field(t->time.tm_min, 0x60);
    t->time.tm_hour = alarm_field(t->time.tm_hour, 0x24);
    if (cmos_rtc.day_alrm)
        t->time.tm_mday = alarm_field(t->time.tm_mday, 0x32);
    if (cmos_rtc.mon_alrm) {
        t->time.tm_mon = alarm_field(t->time.tm_mon, 0x13);
        if (t->time.tm_mon >= 0)
            t->time.tm_mon--;
    }
    t->enabled = (control & B_AIE) ? 1 : 0;
    t->pending = 0;
    return 0;
}

// A field as its alarm register byte: BCD when inside the range, else "any value".
u8 alarm_byte(int value, unsigned low, unsigned high)
{
    u8 v = u8(value);
    return v >= low && v <= high ? _bin2bcd(v) : ALARM_ANY;
}

int rtc_cmos_set_alarm(device* dev, rtc_wake_alarm* t)
{
    if (!is_valid_irq(cmos_rtc.irq))
        return -EIO;
    int err = rtc_cmos_check_alarm(dev, t);
    if (err)
        return err;
    {
        irq_save_guard irq;
        (void)cmos_read(REG_B);
    }
    u8 mon = alarm_byte(t->time.tm_mon + 1, 0, 12);
    u8 mday = alarm_byte(t->time.tm_mday, 1, 31);
    u8 hrs = alarm_byte(t->time.tm_hour, 0, 23);
    u8 min = alarm_byte(t->time.tm_min, 0, 59);
    u8 sec = alarm_byte(t->time.tm_sec, 0, 59);
    {
        irq_save_guard irq;
        // No interrupt of the previous alarm may be taken for this one.
        rtc_cmos_irq_disable(B_AIE);
        cmos_write(hrs, HOURS_ALARM);
        cmos_write(min, MINUTES_ALARM);
        cmos_write(sec, SECONDS_ALARM);
        if (cmos_rtc.day_alrm) {
            cmos_write(mday, cmos_rtc.day_alrm);
            if (cmos_rtc.mon_alrm)
                cmos_write(mon, cmos_rtc.mon_alrm);
        }
        if (t->enabled)
            rtc_cmos_irq_enable_alarm();
    }
    cmos_rtc.alarm_expires = rtc_tm_to_time64(&t->time);
    return 0;
}

int rtc_cmos_alarm_irq_enable(device* dev, unsigned enabled)
{
    irq_save_guard irq;
    if (enabled)
        rtc_cmos_irq_enable_alarm();
    else
        rtc_cmos_irq_disable(B_AIE);
    return 0;
}

int rtc_cmos_proc(device* dev, seq_file* seq)
{
    u8 control, valid;
    {
        irq_save_guard irq;
        control = cmos_read(REG_B);
        valid = cmos_read(REG_D);
    }
    seq_printf(seq,
               "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\n"
               "DST_enable\t: %s\nperiodic_freq\t: %d\nbatt_status\t: %s\n",
               (control & B_PIE) ? "yes" : "no", (control & B_UIE) ? "yes" : "no", "no",
               (control & B_BINARY) ? "no" : "yes", (control & B_DST) ? "yes" : "no",
               cmos_rtc.rtc ? cmos_rtc.rtc->irq_freq : 0, (valid & D_VALID) ? "okay" : "dead");
    return 0;
}

const rtc_ops rtc_cmos_ops = {
    .read_time = rtc_cmos_read_time,
    .set_time = rtc_cmos_set_time,
    .read_alarm = rtc_cmos_read_alarm,
    .set_alarm = rtc_cmos_set_alarm,
    .proc = rtc_cmos_proc,
    .alarm_irq_enable = rtc_cmos_alarm_irq_enable,
};

const rtc_ops rtc_cmos_ops_no_alarm = {
    .read_time = rtc_cmos_read_time,
    .set_time = rtc_cmos_set_time,
    .proc = rtc_cmos_proc,
};

irqreturn_t rtc_cmos_interrupt(int irq, void* p)
{
    u8 flags;
    {
        irq_save_guard guard;
        flags = cmos_read(REG_C);
        u8 control = cmos_read(REG_B);
        flags &= (control & B_EVENTS) | C_IRQF;
        if (flags & C_AF) {
            // One-shot: the next alarm is armed by whoever sets it.
            control &= u8(~B_AIE);
            cmos_write(control, REG_B);
            (void)cmos_read(REG_C);
        }
    }
    if ((flags & C_IRQF) && (flags & B_EVENTS)) {
        rtc_update_irq(static_cast<rtc_device*>(p), 1, flags);
        return IRQ_CLAIMED;
    }
    return IRQ_UNCLAIMED;
}

void rtc_cmos_release_ports()
{
    resource* ports = cmos_rtc.iomem;
    cmos_rtc.iomem = nullptr;
    if (ports)
        __release_region(&ioport_resource, ports->start, resource_size(ports));
}

int rtc_cmos_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    if (of_node* np = dev->of_node) {
        u32 val;
        if (!of_property_read_u32(np, "ctrl-reg", &val)) {
            irq_save_guard irq;
            cmos_write(u8(val), REG_B);
        }
        if (!of_property_read_u32(np, "freq-reg", &val)) {
            irq_save_guard irq;
            cmos_write(u8(val), REG_A);
        }
    }
    resource* ports = platform_get_resource(pdev, IORESOURCE_IO, 0);
    int rtc_irq = platform_get_irq_optional(pdev, 0);
    if (rtc_irq < 0)
        rtc_irq = -1;

    if (cmos_rtc.dev)
        return -EBUSY;
    if (!ports)
        return -ENODEV;
    resource* claimed = __request_region(&ioport_resource, ports->start, resource_size(ports), "rtc_cmos", 0);
    if (!claimed)
        return -EBUSY;

    cmos_rtc.irq = rtc_irq;
    cmos_rtc.iomem = claimed;
    int address_space = resource_size(ports) > 2 ? 256 : 128;
    u32 flags = 0;
    if (auto* info = static_cast<const rtc_cmos_board_info*>(dev_get_platdata(dev))) {
        flags = info->flags;
        if (info->address_space)
            address_space = info->address_space;
        if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
            cmos_rtc.day_alrm = info->rtc_day_alarm;
        if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
            cmos_rtc.mon_alrm = info->rtc_mon_alarm;
        if (info->rtc_century && info->rtc_century < 128)
            cmos_rtc.century = info->rtc_century;
    }

    cmos_rtc.dev = dev;
    dev_set_drvdata(dev, &cmos_rtc);
    rtc_device* rtc = devm_rtc_allocate_device(dev);
    int err;
    if (IS_ERR(rtc)) {
        err = int(PTR_ERR(rtc));
        goto cleanup;
    }
    cmos_rtc.rtc = rtc;
    claimed->name = dev_name(&rtc->dev);

    u8 control;
    {
        irq_save_guard irq;
        if (!(flags & RTC_CMOS_KEEP_FREQ)) {
            rtc->irq_freq = 1024;
            cmos_write(A_REF_32KHZ | A_RATE_1024HZ, REG_A);
        }
        if (is_valid_irq(rtc_irq))
            rtc_cmos_irq_disable(B_EVENTS);
        control = cmos_read(REG_B);
    }
    if (is_valid_irq(rtc_irq)) {
        // The alarm registers are compared in the clock's own hour format.
        if (!(control & B_24H)) {
            dev_warn(dev, "only 24-hr supported\n");
            err = -ENXIO;
            goto cleanup;
        }
        err = request_threaded_irq(unsigned(rtc_irq), rtc_cmos_interrupt, nullptr, 0, dev_name(&rtc->dev), rtc);
        if (err)
            goto cleanup;
        rtc->ops = &rtc_cmos_ops;
    } else {
        rtc->ops = &rtc_cmos_ops_no_alarm;
    }
    err = __rtc_register_device(nullptr, rtc);
    if (err) {
        if (is_valid_irq(rtc_irq))
            free_irq(unsigned(rtc_irq), rtc);
        goto cleanup;
    }
    dev_info(dev, "%s%s, %d bytes nvram%s\n",
             !is_valid_irq(rtc_irq) ? "no alarms"
             : cmos_rtc.mon_alrm    ? "alarms up to one year"
             : cmos_rtc.day_alrm    ? "alarms up to one month"
                                    : "alarms up to one day",
             cmos_rtc.century ? ", y3k" : "", address_space - CLOCK_REGISTERS, "");
    return 0;

cleanup:
    // A failed probe leaves nothing bound: a stale marker would point at a device that the
    // driver never held.
    cmos_rtc.dev = nullptr;
    cmos_rtc.rtc = nullptr;
    rtc_cmos_release_ports();
    return err;
}

int rtc_cmos_remove(platform_device* pdev)
{
    {
        irq_save_guard irq;
        if (is_valid_irq(cmos_rtc.irq))
            rtc_cmos_irq_disable(B_EVENTS);
    }
    if (is_valid_irq(cmos_rtc.irq))
        free_irq(unsigned(cmos_rtc.irq), cmos_rtc.rtc);
    cmos_rtc.rtc = nullptr;
    rtc_cmos_release_ports();
    cmos_rtc.dev = nullptr;
    return 0;
}

// A wake alarm one second ahead whose interrupt is off would fire while the machine powers
// down and wake it at once: move it into the past.
void rtc_cmos_shutdown(platform_device* pdev)
{
    device* dev = &pdev->dev;
    if (system_state == SYSTEM_POWER_OFF && cmos_rtc.alarm_expires) {
        u8 control;
        {
            irq_save_guard irq;
            control = cmos_read(REG_B);
        }
        if (!(control & B_AIE)) {
            rtc_time now;
            rtc_cmos_read_time(dev, &now);
            s64 t_now = rtc_tm_to_time64(&now);
            if (cmos_rtc.alarm_expires == t_now + 1) {
                rtc_wake_alarm alarm = {};
                alarm.enabled = 0;
                rtc_time64_to_tm(t_now - 1, &alarm.time);
                (void)rtc_cmos_set_alarm(dev, &alarm);
            }
        }
    }
    irq_save_guard irq;
    if (is_valid_irq(cmos_rtc.irq))
        rtc_cmos_irq_disable(B_EVENTS);
}

OF_MATCH_TABLE(of_cmos_match, {
    {.compatible = "motorola,mc146818"},
    {},
});

platform_driver cmos_platform_driver = {
    .remove = rtc_cmos_remove,
    .shutdown = rtc_cmos_shutdown,
    .driver = {.name = "rtc_cmos", .of_match_table = of_cmos_match},
};

int rtc_cmos_init()
{
    if (cmos_rtc.dev)
        return 0;
    return __platform_driver_probe(&cmos_platform_driver, rtc_cmos_probe, nullptr);
}

}  // namespace

device_initcall(rtc_cmos_init);

}  // namespace varnu
