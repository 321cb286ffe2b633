// sysfs on the running board mirrors the device model: the SoC's platform devices with
// their drivers, the tty and misc classes, the processor and the module directories, and
// uevent files with each device's environment.
#include <asm/sections.h>

#include <varnu/device.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/serial_8250.h>
#include <varnu/sprintf.h>

#include "../ktest.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

// The expected paths and texts follow the board's device tree and driver names, so a change to a
// node's name, unit address or compatible list has to be repeated here.
void soc_devices_and_their_drivers()
{
    // The UART is looked up from three sides: its place in the device hierarchy, the platform
    // bus's device list and the of_serial driver's directory. The entry below the driver and the
    // device's own driver link stand for the binding, so they need the UART to have probed first.
    const char* const soc_devices[] = {
        "devices/platform/soc@e0000000",
        "devices/platform/soc@e0000000/e0040000.pic",
        "devices/platform/soc@e0000000/e0004500.serial",
        "devices/platform/soc@e0000000/e0003000.i2c",
        "devices/platform/soc@e0000000/e00e0000.global-utilities",
        "bus/platform/devices/e0004500.serial",
        "bus/platform/drivers/of_serial/e0004500.serial",
        "devices/platform/soc@e0000000/e0004500.serial/driver",
        "devices/platform/soc@e0000000/e0004500.serial/subsystem",
        "devices/platform/soc@e0000000/e0004500.serial/of_node",
        "bus/platform/drivers/of_serial/bind",
        "bus/platform/drivers/of_serial/unbind",
    };
    for (const char* path : soc_devices)
        KTEST_EXPECT(sysfs_exists(path));
    // The console UART: bound to the tree's serial driver, with the tree's variables and the
    // tree alias built from its compatible list.
    KTEST_EXPECT(sysfs_reads("devices/platform/soc@e0000000/e0004500.serial/uevent",
                             "DRIVER=of_serial\n"
                             "OF_NAME=serial\n"
                             "OF_FULLNAME=/soc@e0000000/serial@4500\n"
                             "OF_TYPE=serial\n"
                             "OF_COMPATIBLE_0=fsl,ns16550\n"
                             "OF_COMPATIBLE_1=ns16550a\n"
                             "OF_COMPATIBLE_2=ns16550\n"
                             "OF_COMPATIBLE_N=3\n"
                             "OF_ALIAS_0=serial0\n"
                             "MODALIAS=of:NserialTserialCfsl,ns16550Cns16550aCns16550\n"));
    // The alias is N and the node's name, T and its type, then C before each compatible string in
    // tree order. It has to stay equal to the MODALIAS value in the uevent text above.
    KTEST_EXPECT(sysfs_reads("devices/platform/soc@e0000000/e0004500.serial/modalias",
                             "of:NserialTserialCfsl,ns16550Cns16550aCns16550\n"));
}

void tty_and_misc_classes()
{
    KTEST_EXPECT(sysfs_exists("class/tty/ttyS0"));
    KTEST_EXPECT(sysfs_exists("class/tty/console"));
    KTEST_EXPECT(sysfs_exists("devices/platform/soc@e0000000/e0004500.serial/tty/ttyS0/device"));
    // The major and minor here and the 4:64 of the dev file name the same device number in two
    // formats.
    KTEST_EXPECT(sysfs_reads("devices/platform/soc@e0000000/e0004500.serial/tty/ttyS0/uevent",
                             "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n"));
    KTEST_EXPECT(sysfs_reads("devices/platform/soc@e0000000/e0004500.serial/tty/ttyS0/dev", "4:64\n"));
    KTEST_EXPECT(sysfs_exists("class/misc/hw_random"));
    // The sysfs directory is hw_random while DEVNAME is hwrng: the device node's name differs from
    // the device's own.
    KTEST_EXPECT(sysfs_reads("devices/virtual/misc/hw_random/uevent", "MAJOR=10\nMINOR=183\nDEVNAME=hwrng\n"));
}

void processor_module_and_kernel_directories()
{
    KTEST_EXPECT(sysfs_exists("bus/cpu/devices/cpu0"));
    // Read a byte at a time, the alias comes out whole.
    KTEST_EXPECT(sysfs_reads("devices/system/cpu/modalias",
                             "cpu:type:ppc8548:feature:,000F,0015,0016,0017,001A,001F,003B\n", 1));
    KTEST_EXPECT(sysfs_exists("devices/system/container"));
    // With no compatible strings the count is 0 and no numbered OF_COMPATIBLE line comes before
    // it. The text ends in an empty line, which is part of what is expected.
    KTEST_EXPECT(sysfs_reads("devices/system/cpu/cpu0/uevent",
                             "OF_NAME=PowerPC,P1010\n"
                             "OF_FULLNAME=/cpus/PowerPC,P1010@0\n"
                             "OF_TYPE=cpu\n"
                             "OF_COMPATIBLE_N=0\n"
                             "MODALIAS=cpu:type:ppc8548:feature:,000F,0015,0016,0017,001A,001F,003B\n\n"));
    // The built-in parameter reads its variable through its type.
    char text[16];
    // The expected text is made from the live variable, so the check holds for whatever count is
    // configured. Sixteen bytes are enough: ten digits at most, the newline and the terminator.
    snprintf(text, sizeof(text), "%u\n", serial8250_nr_uarts);
    KTEST_EXPECT(sysfs_reads("module/8250/parameters/nr_uarts", text));
    KTEST_EXPECT(sysfs_exists("module/8250/uevent"));
    KTEST_EXPECT(sysfs_reads("kernel/fscaps", "1\n"));
    KTEST_EXPECT(sysfs_reads("kernel/uevent_helper", "/sbin/hotplug\n"));
}

// The notes: the linker's 20-byte build identifier, then the kernel's name note (60 bytes).
void kernel_notes_file()
{
    KTEST_EXPECT(sysfs_exists("kernel/notes"));
    const char* notes = kernel_notes_begin();
    // The offsets below hold only for this size, so another length ends the case before anything
    // is read through them.
    if (!KTEST_EXPECT(kernel_notes_end() - notes == 60))
        return;
    const u32* build_id = reinterpret_cast<const u32*>(notes);
    // Each note starts with three words: name length, descriptor length and type. The name follows
    // at byte 12 and takes 4 bytes, the terminator included, then come the 20 identifier bytes: 12
    // + 4 + 20 = 36, where the second note starts.
    KTEST_EXPECT(build_id[0] == 4 && build_id[1] == 20 && build_id[2] == 3 && !memcmp(notes + 12, "GNU", 4));
    const u32* name = reinterpret_cast<const u32*>(notes + 36);
    // The name's 6 bytes include its terminator and are padded to 8, the 1-byte descriptor to 4:
    // 12 + 8 + 4 = 24, which brings the total to 60. The name is at 36 + 12 = 48.
    KTEST_EXPECT(name[0] == 6 && name[1] == 1 && name[2] == 0x100 && !memcmp(notes + 48, "Varnu", 6));
}

}  // namespace

// A const object at namespace scope is local to its source file unless declared extern, so the
// keyword is what lets the table be linked from elsewhere.
extern const test_case sysfs_mirror_cases[] = {
    {"soc_devices_and_their_drivers", soc_devices_and_their_drivers},
    {"tty_and_misc_classes", tty_and_misc_classes},
    {"processor_module_and_kernel_directories", processor_module_and_kernel_directories},
    {"kernel_notes_file", kernel_notes_file},
};
extern const unsigned sysfs_mirror_case_count = sizeof(sysfs_mirror_cases) / sizeof(sysfs_mirror_cases[0]);

}  // namespace varnu::ktest
