// The MC146818-compatible CMOS clock of the boards: its registers, reached through an index
// port and a data port of the legacy I/O space, the library that reads and sets its time
// (drivers/rtc/mc146818-lib.cpp) and the optional board data of the "rtc_cmos" device.
//
// Locking: the index/data pair is one shared cursor, so every access sequence runs with
// interrupts disabled (this machine has one processor); the callers take irq_save_guard.
#pragma once

#include <asm/delay.h>
#include <asm/io.h>
#include <varnu/rtc.h>
#include <varnu/types.h>

namespace varnu {

struct device;

namespace mc146818 {

// Ports, relative to the legacy I/O-port base (isa_io_base).
constexpr unsigned long INDEX_PORT = 0x70;
constexpr unsigned long DATA_PORT = 0x71;

// Register indexes. The clock keeps 14 bytes; the rest of the address space is battery RAM.
constexpr u8 SECONDS = 0;
constexpr u8 SECONDS_ALARM = 1;
constexpr u8 MINUTES = 2;
constexpr u8 MINUTES_ALARM = 3;
constexpr u8 HOURS = 4;
constexpr u8 HOURS_ALARM = 5;
constexpr u8 DAY_OF_MONTH = 7;
constexpr u8 MONTH = 8;  // 1..12
constexpr u8 YEAR = 9;   // 0..99
constexpr u8 REG_A = 10;
constexpr u8 REG_B = 11;
constexpr u8 REG_C = 12;
constexpr u8 REG_D = 13;
constexpr int CLOCK_REGISTERS = 14;

// A: frequency select.
constexpr u8 A_UPDATE_IN_PROGRESS = 0x80;
constexpr u8 A_DIV_RESET = 0x70;  // divider held in reset
constexpr u8 A_REF_32KHZ = 0x20;  // 32.768 kHz reference
constexpr u8 A_RATE_1024HZ = 0x06;

// B: control.
constexpr u8 B_SET = 0x80;  // updates halted while the time is written
constexpr u8 B_PIE = 0x40;  // periodic interrupt enable
constexpr u8 B_AIE = 0x20;  // alarm interrupt enable
constexpr u8 B_UIE = 0x10;  // update interrupt enable
constexpr u8 B_BINARY = 0x04;
constexpr u8 B_24H = 0x02;
constexpr u8 B_DST = 0x01;
constexpr u8 B_EVENTS = B_PIE | B_AIE | B_UIE;

// C: interrupt flags; reading it acknowledges them.
constexpr u8 C_IRQF = 0x80;  // an enabled event occurred
constexpr u8 C_PF = 0x40;
constexpr u8 C_AF = 0x20;
constexpr u8 C_UF = 0x10;

// D: validity.
constexpr u8 D_VALID = 0x80;  // clock and RAM valid: the battery is good

// An alarm register holding this matches every value.
constexpr u8 ALARM_ANY = 0xff;

}  // namespace mc146818

// The clock wants a pause before every port write, reads need none. Callers disable
// interrupts around each sequence.
inline u8 cmos_read(u8 reg)
{
    udelay(1);
    iowrite8(reg, ioport_map(mc146818::INDEX_PORT, 1));
    return ioread8(ioport_map(mc146818::DATA_PORT, 1));
}

inline void cmos_write(u8 value, u8 reg)
{
    udelay(1);
    iowrite8(reg, ioport_map(mc146818::INDEX_PORT, 1));
    udelay(1);
    iowrite8(value, ioport_map(mc146818::DATA_PORT, 1));
}

// Reads the clock into tm (second..year; day of week, day of year and the daylight flag are
// left alone). Returns 2: the clock runs in 24-hour mode.
unsigned mc146818_get_time(rtc_time* tm);
// Writes second..year with updates halted: 0, or -EINVAL for a year outside 1970..2069.
[[nodiscard]] int mc146818_set_time(rtc_time* tm);

// Optional platform data of the "rtc_cmos" device (this system's board code passes none).
constexpr u32 RTC_CMOS_KEEP_FREQ = 1;  // flags: leave the periodic frequency alone

struct rtc_cmos_board_info {
    void (*wake_on)(device* dev);  // taken only together with wake_off
    void (*wake_off)(device* dev);
    u32 flags;
    int address_space;  // bytes; 0: the default
    u8 rtc_day_alarm;   // register indexes, used when 1..127
    u8 rtc_mon_alarm;
    u8 rtc_century;
};

}  // namespace varnu
