// Reading and setting the time of an MC146818-compatible CMOS clock.
//
// The registers are taken as BCD whatever the control register's binary-mode bit says, and
// no century register is used: years 00..69 are 2000..2069 and 70..99 are 1970..1999.
#include <varnu/bcd.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irqflags.h>
#include <varnu/mc146818rtc.h>

namespace varnu {

using namespace mc146818;

unsigned mc146818_get_time(rtc_time* tm)
{
    bool updating;
    {
        irq_save_guard irq;
        updating = cmos_read(REG_A) & A_UPDATE_IN_PROGRESS;
    }
    // An update takes under 2 ms once flagged; waiting with interrupts on keeps the system
    // responsive while the registers settle.
    if (updating)
        for (int i = 0; i < 20; i++)
            mdelay(1);

    u8 sec, min, hour, mday, mon, year;
    {
        irq_save_guard irq;
        sec = cmos_read(SECONDS);
        min = cmos_read(MINUTES);
        hour = cmos_read(HOURS);
        mday = cmos_read(DAY_OF_MONTH);
        mon = cmos_read(MONTH);
        year = cmos_read(YEAR);
        (void)cmos_read(REG_B);  // the binary-mode bit is not honoured
    }
    tm->tm_sec = int(_bcd2bin(sec));
    tm->tm_min = int(_bcd2bin(min));
    tm->tm_hour = int(_bcd2bin(hour));
    tm->tm_mday = int(_bcd2bin(mday));
    tm->tm_mon = int(_bcd2bin(mon)) - 1;
    tm->tm_year = int(_bcd2bin(year));
    if (tm->tm_year <= 69)
        tm->tm_year += 100;
    return 2;
}
EXPORT_SYMBOL_GPL(mc146818_get_time);

int mc146818_set_time(rtc_time* tm)
{
    unsigned yrs = unsigned(tm->tm_year);
    if (yrs > 255)
        return -EINVAL;

    irq_save_guard irq;
    if (yrs > 169)
        return -EINVAL;
    if (yrs >= 100)
        yrs -= 100;
    (void)cmos_read(REG_B);
    u8 sec = _bin2bcd(unsigned(tm->tm_sec));
    u8 min = _bin2bcd(unsigned(tm->tm_min));
    u8 hour = _bin2bcd(unsigned(tm->tm_hour));
    u8 mday = _bin2bcd(unsigned(tm->tm_mday));
    u8 mon = _bin2bcd(unsigned(tm->tm_mon + 1));
    u8 year = _bin2bcd(yrs);

    // Halt updates and hold the divider in reset, so that no carry runs through the fields
    // while they are written one by one; the clock restarts when A is given back.
    u8 control = cmos_read(REG_B);
    cmos_write(u8(control | B_SET), REG_B);
    u8 freq = cmos_read(REG_A);
    cmos_write(u8(freq | A_DIV_RESET), REG_A);

    cmos_write(year, YEAR);
    cmos_write(mon, MONTH);
    cmos_write(mday, DAY_OF_MONTH);
    cmos_write(hour, HOURS);
    cmos_write(min, MINUTES);
    cmos_write(sec, SECONDS);

    cmos_write(control, REG_B);
    cmos_write(freq, REG_A);
    return 0;
}
EXPORT_SYMBOL_GPL(mc146818_set_time);

}  // namespace varnu
