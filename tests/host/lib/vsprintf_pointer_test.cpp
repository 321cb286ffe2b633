// The %p extensions: what each prints, with the caller's width and precision, into buffers
// of every size; pointers that cannot be read through; the hash key's start-up and the
// restricted and weakly hashed forms.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

// The host's limits.h defines PATH_MAX as a macro; the kernel's is a constant.
#undef PATH_MAX

#include <varnu/genhd.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/ioport.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rtc.h>
#include <varnu/siphash.h>
#include <varnu/socket.h>
#include <varnu/sprintf.h>

#include "format_check.h"
#include "host_cred.h"
#include <varnu/workqueue.h>
#include <host_random.h>

namespace {

using namespace std::string_literals;
using varnu::u16;
using varnu::u32;
using varnu::u64;
using varnu::u8;

using format_check::SENTINEL;
// Compares what the kernel's formatter prints for each pointer extension with fixed expected text.
// Constant records built once at the top feed two tables of cases, one for readable objects and
// one for pointers that must print a placeholder, and each row goes through check_format. The hash
// tests use a fixture instead, because the key, its readiness switch, the restriction level and
// the random pool are global state that has to be put back around each test. They call the
// formatter through a small wrapper and build their expected text with the host's own printf.
constexpr int PTR_DIGITS = 2 * sizeof(void*);

using format_check::check_format;
using format_check::format_case;

// Runs the kernel formatter over a fixed 512-byte buffer. The result is built from a C string, so
// it ends at the first NUL, and longer output arrives cut.
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    varnu::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

// Right-justifies the text. The comparison is made in int before the subtraction, so text longer
// than the width gets no padding instead of a huge unsigned count: "(ptrval)" gains 8 spaces at
// width 16 and none at width 8.
std::string padded(const std::string& s, int width, char pad = ' ')
{
    return std::string(width > int(s.size()) ? width - s.size() : 0, pad) + s;
}

// Uses the host's snprintf, so the expected text does not depend on the formatter under test. With
// 8-byte pointers, hex(0x1234) is 0000000000001234.
std::string hex(unsigned long v, int width = PTR_DIGITS)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%0*lx", width, v);
    return buf;
}

// Not null, yet too low to be a real object, so the cases expect "(efault)" where a null pointer
// gives "(null)".
void* const bad_low = reinterpret_cast<void*>(0x10);

// ---- fixtures of the records the extensions read ----

const u8 bytes16[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// Longer than the 64-byte limit on purpose: the case asks for 100 bytes and must get 64.
const u8 bytes_ab[100] = {0xab};  // first byte 0xab, the rest zero
// At most 64 bytes are shown.
const std::string hex_64_bytes_ab = [] {
    // The first byte has no space before it, so 64 bytes come to 2 + 63 * 3 = 191 characters.
    std::string s = "ab";
    for (int i = 1; i < 64; i++)
        s += " 00";
    return s;
}();
// In network order. The l form reads the same bytes from the other end and prints 1.0.0.10.
const u8 ip4_10001[4] = {10, 0, 0, 1};

// Has two zero runs of equal length, groups 3-4 and 6-7. Only one may be shortened, and the
// expected 2001:db8::1:0:0:1 takes the first.
const u8 ip6_two_runs[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
const u8 ip6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 ip6_any[16] = {};
// The ffff group after ten zero bytes marks an IPv4 address inside IPv6, so the last four bytes
// print as dotted decimal.
const u8 ip6_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
// A single zero group is not worth shortening and prints as 0, not as "::".
const u8 ip6_one_zero[16] = {0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
// The 5efe group before the last four bytes also selects the dotted tail, here 192.168.0.1.
const u8 ip6_isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 168, 0, 1};
// The zero run reaches the end, so the text must finish with "::" and no group after it.
const u8 ip6_trailing[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The host is little-endian.
u16 be16(u16 v) { return u16(v << 8 | v >> 8); }
u32 be32(u32 v) { return __builtin_bswap32(v); }

// The address word is written for a little-endian host: 0x0100000a lies in memory as 0a 00 00 01,
// which is 10.0.0.1.
const varnu::sockaddr_in sin4 = {varnu::AF_INET, be16(8080), {0x0100000a}, {}};
// The flow word carries bits above the label. Only 0x12345 may show, as 74565 after the slash; the
// final 7 is the scope, printed after the percent sign.
const varnu::sockaddr_in6 sin6 = {varnu::AF_INET6, be16(443), be32(0xf0012345),
                                  {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                                  7};
// Family 1 is neither of the two internet families, so the socket formats answer "(einval)".
const varnu::sockaddr unix_sa = {1, {}};

// With %pR the flags stay hidden, while %pr adds them in hex as 0x200. The name "ram" appears in
// neither.
const varnu::resource mem_res = {0x1000, 0x1fff, "ram", varnu::IORESOURCE_MEM, 0, nullptr,
                                 nullptr, nullptr};
// Sets each attribute that has a word of its own, to fix both their spelling and their order:
// 64bit, pref, window, disabled.
const varnu::resource mem_attrs = {
    0x80000000, 0x8fffffff, nullptr,
    varnu::IORESOURCE_MEM | varnu::IORESOURCE_MEM_64 | varnu::IORESOURCE_PREFETCH |
        varnu::IORESOURCE_WINDOW | varnu::IORESOURCE_DISABLED,
    0, nullptr, nullptr, nullptr};
// I/O ports print with four hex digits where memory uses eight, and "io" takes an extra space so
// that it lines up with "mem".
const varnu::resource io_res = {0x3f8, 0x3ff, nullptr, varnu::IORESOURCE_IO, 0, nullptr,
                                nullptr, nullptr};
// Start and end are equal, so one number is printed instead of a range, and in decimal.
const varnu::resource irq_res = {17, 17, nullptr, varnu::IORESOURCE_IRQ, 0, nullptr, nullptr,
                                 nullptr};
const varnu::resource bus_res = {0, 0x1f, nullptr, varnu::IORESOURCE_BUS, 0, nullptr, nullptr,
                                 nullptr};
// An unset range has no meaningful address, so %pR prints its size, 0xfff - 0 + 1 = 0x1000. %pr
// still shows the raw range and flags.
const varnu::resource unset_res = {0, 0xfff, nullptr,
                                   varnu::IORESOURCE_MEM | varnu::IORESOURCE_UNSET, 0, nullptr,
                                   nullptr, nullptr};
const varnu::resource typeless_res = {0x10, 0x20, nullptr, 0x2000, 0, nullptr, nullptr, nullptr};
// The whole 32-bit space, unassigned: its size needs a 33rd bit.
const varnu::resource unset_4g_res = {0, 0xffffffff, nullptr,
                                      varnu::IORESOURCE_MEM | varnu::IORESOURCE_UNSET, 0, nullptr,
                                      nullptr, nullptr};
const varnu::resource low_io_res = {0x10, 0x1f, nullptr, varnu::IORESOURCE_IO, 0, nullptr, nullptr,
                                    nullptr};

// 40 bits with bits 0 and 36 set; and 0-3, 8, 10-11.
const u32 map40[2] = {0x1, 0x10};
// Asking for 9 bits must stop after bit 8, which leaves "0-3,8" although bits 10 and 11 are set in
// the same word.
const u32 map_ranges[1] = {0xd0f};

// Dentries and an open file with only the fields the name formats read; a null parent makes
// a root.
struct named_dentry : varnu::dentry {
    named_dentry(varnu::dentry* parent, const char* name) : varnu::dentry()
    {
        // A root is its own parent, and that self-link is what tells the name walk to stop. The
        // other fields stay zero from the base initialiser.
        d_parent = parent ? parent : this;
        d_name.name = name;
    }
};
struct file_on : varnu::filp {
    // The mount half of the path is null, so %pD has to find the name through the dentry alone.
    explicit file_on(varnu::dentry* d) : varnu::filp() { f_path = {nullptr, d}; }
};
// The three dentries form /etc/app.conf. Asking for 2 names gives etc/app.conf, while 3 and 4 both
// give /etc/app.conf, since the walk ends at the root.
named_dentry root_dentry(nullptr, "/");
named_dentry etc_dentry(&root_dentry, "etc");
named_dentry conf_dentry(&etc_dentry, "app.conf");
// Its own name can be read but its parent cannot. %pd2 must then print "(efault)" alone, not a
// path with one good part.
named_dentry bad_parent(reinterpret_cast<varnu::dentry*>(0x10), "lost");
file_on conf_file(&conf_dentry);

struct named_disk : varnu::gendisk {
    // The name is copied into a fixed array inside the record, so it must be short enough to fit
    // along with its NUL.
    explicit named_disk(const char* name) { strcpy(disk_name, name); }
};
struct numbered_part : varnu::disk_part {
    explicit numbered_part(int n) { partno = n; }
};
struct bdev_on : varnu::block_device {
    bdev_on(varnu::gendisk* disk, varnu::disk_part* part)
    {
        bd_gendisk = disk;
        bd_part_rec = part;
    }
};
named_disk sda("sda");
// This disk name ends in a digit, so a "p" goes before the partition number: mmcblk0p1, but sda1.
named_disk mmc("mmcblk0");
numbered_part part1(1);
// Partition number 0 stands for the whole disk, and only the disk name is printed.
numbered_part whole(0);
const bdev_on sda1(&sda, &part1);
const bdev_on mmc1(&mmc, &part1);
const bdev_on sda_whole(&sda, &whole);

// The year counts from 1900 and the month from 0, so 121 and 0 print as 2021 and 01. The r form
// leaves them raw, giving 0121-00-02.
const varnu::rtc_time tm = {5, 4, 3, 2, 0, 121};  // 2021-01-02 03:04:05

// Five bits are set but the expected text has three names and no number, so page words show no
// remainder in hex.
const unsigned long page_flags = 0x1 | 0x8 | 0x10000 | 0x400000 | 0x80000000;
const unsigned long page_unknown = 0x1 | 0x8;
// The first two bits print as read and write. No name covers 0x800000, so it follows as a number.
const unsigned long vma_flags = 0x1 | 0x2 | 0x800000;
// GFP_KERNEL must come out under its own name, not as the separate flags it is made of.
const varnu::gfp_t gfp_kernel_zero = varnu::GFP_KERNEL | varnu::__GFP_ZERO;
const varnu::gfp_t gfp_zero = 0;
// The format takes the address of the word, and the value prints with all 16 digits whatever the
// pointer size.
const u64 features = 0x1234;
const varnu::phys_addr_t phys = 0xe0000000;

// Two strings lie end to end, separated by a NUL. The property length uses sizeof, which gives 11
// + 1 + 7 + 1 = 20; strlen would stop at 11 and lose the second string.
char compatible_text[] = "fsl,ns16550\0ns16550";
varnu::of_property compatible = {const_cast<char*>("compatible"), sizeof(compatible_text),
                                 compatible_text, nullptr};
// Sits ahead of "compatible" in the list, so the lookup has to follow the next pointer and cannot
// just take the first property.
varnu::of_property other_prop = {const_cast<char*>("reg"), 0, nullptr, &compatible};
// The root's stored name is empty, yet it must print as "/".
varnu::of_node of_root = {.full_name = ""};
varnu::of_node of_soc = {.phandle = 1, .full_name = "/soc@e0000000", .parent = &of_root};
// The short name is the part after the last slash: serial@4500 with P, and serial with n, which
// also drops the unit address. The two flags set here give "D-P-", a dash standing for each flag
// that is clear.
varnu::of_node of_serial = {.phandle = 5,
                            .full_name = "/soc@e0000000/serial@4500",
                            .properties = &other_prop,
                            .parent = &of_soc,
                            .flags = (1u << varnu::OF_DYNAMIC) | (1u << varnu::OF_POPULATED)};

// Wraps its own variable arguments for %pV, which a table row cannot do because the record needs a
// live va_list.
void nested_call_helper(std::string* out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    varnu::nested_format vf = {fmt, &args};
    *out = format("<%pV>", &vf);
    // The record holds only the address of args, so the formatting has to be finished before the
    // list is ended.
    va_end(args);
}

TEST(VsprintfPointerTest, ExtensionsPrintTheirObjects)
{
    // Each row holds the expected text, the format and its arguments. An unknown letter after a
    // known extension expects a marker such as "(%pN?)". Precision cuts the finished text, so
    // %.5pd2 turns etc/app.conf into etc/a.
    const format_case cases[] = {
        // Code addresses: no symbol table, so the value.
        FORMAT_CASE("0x1234", "%pS", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE("0xc0001000", "%ps", reinterpret_cast<void*>(0xc0001000)),
        FORMAT_CASE("  0x1234|", "%8pB|", reinterpret_cast<void*>(0x1234)),
        // Resources.
        FORMAT_CASE("[mem 0x00001000-0x00001fff]", "%pR", &mem_res),
        FORMAT_CASE("[mem 0x00001000-0x00001fff flags 0x200]", "%pr", &mem_res),
        FORMAT_CASE("[mem 0x80000000-0x8fffffff 64bit pref window disabled]", "%pR",
                    &mem_attrs),
        FORMAT_CASE("[io  0x03f8-0x03ff]", "%pR", &io_res),
        FORMAT_CASE("[irq 17]", "%pR", &irq_res),
        FORMAT_CASE("[bus 00-1f]", "%pR", &bus_res),
        FORMAT_CASE("[mem size 0x00001000]", "%pR", &unset_res),
        FORMAT_CASE("[mem 0x00000000-0x00000fff flags 0x20000200]", "%pr", &unset_res),
        FORMAT_CASE("[??? 0x00000010-0x00000020 flags 0x2000]", "%pR", &typeless_res),
        FORMAT_CASE("   [irq 17]", "%11pR", &irq_res),
        FORMAT_CASE("[mem size 0x100000000]", "%pR", &unset_4g_res),
        FORMAT_CASE("BAR 0: [io  0x0010-0x001f]!", "BAR 0: %pR!", &low_io_res),
        FORMAT_CASE("[mem 0x00001000-0x00001fff]|[bus 00-1f]", "%pR|%pR", &mem_res, &bus_res),
        // Hex buffers: the width is the byte count.
        FORMAT_CASE("00 01 02", "%*ph", 3, bytes16),
        FORMAT_CASE("000102", "%*phN", 3, bytes16),
        FORMAT_CASE("00:01:02", "%*phC", 3, bytes16),
        FORMAT_CASE("00-01-02", "%*phD", 3, bytes16),
        FORMAT_CASE("00", "%ph", bytes16),
        FORMAT_CASE("|", "%*ph|", 0, bytes16),
        FORMAT_CASE(hex_64_bytes_ab, "%*ph", 100, bytes_ab),
        // Bitmaps.
        FORMAT_CASE("10,00000001", "%*pb", 40, map40),
        FORMAT_CASE("d0f", "%*pb", 12, map_ranges),
        FORMAT_CASE("0-3,8,10-11", "%*pbl", 32, map_ranges),
        FORMAT_CASE("0-3,8", "%*pbl", 9, map_ranges),
        FORMAT_CASE("|", "%pbl|", map_ranges),  // no width: no bits
        // MAC addresses.
        FORMAT_CASE("00:01:02:03:04:05", "%pM", bytes16),
        FORMAT_CASE("05:04:03:02:01:00", "%pMR", bytes16),
        FORMAT_CASE("000102030405", "%pm", bytes16),
        FORMAT_CASE("00-01-02-03-04-05", "%pMF", bytes16),
        FORMAT_CASE("00:01:02:03:04:05   |", "%-20pM|", bytes16),
        // IPv4 and IPv6.
        FORMAT_CASE("10.0.0.1", "%pI4", ip4_10001),
        FORMAT_CASE("010.000.000.001", "%pi4", ip4_10001),
        FORMAT_CASE("1.0.0.10", "%pI4l", ip4_10001),
        FORMAT_CASE("10.0.0.1", "%pI4n", ip4_10001),
        FORMAT_CASE("    10.0.0.1", "%12pI4", ip4_10001),
        FORMAT_CASE("2001:0db8:0000:0000:0001:0000:0000:0001", "%pI6", ip6_two_runs),
        FORMAT_CASE("20010db8000000000001000000000001", "%pi6", ip6_two_runs),
        FORMAT_CASE("2001:db8::1:0:0:1", "%pI6c", ip6_two_runs),
        FORMAT_CASE("::1", "%pI6c", ip6_loopback),
        FORMAT_CASE("::", "%pI6c", ip6_any),
        FORMAT_CASE("::ffff:1.2.3.4", "%pI6c", ip6_mapped),
        FORMAT_CASE("1:0:2:3:4:5:6:7", "%pI6c", ip6_one_zero),
        FORMAT_CASE("fe80::5efe:192.168.0.1", "%pI6c", ip6_isatap),
        FORMAT_CASE("2001:db8::", "%pI6c", ip6_trailing),
        // Socket addresses.
        FORMAT_CASE("10.0.0.1:8080", "%pISp", &sin4),
        FORMAT_CASE("10.0.0.1", "%pIS", &sin4),
        FORMAT_CASE("[2001:db8::1]:443", "%pISpc", &sin6),
        FORMAT_CASE("[2001:db8::1]:443/74565%7", "%pISpfsc", &sin6),  // flow label bits only
        FORMAT_CASE("2001:0db8:0000:0000:0000:0000:0000:0001", "%pIS", &sin6),
        FORMAT_CASE("[20010db8000000000000000000000001]:443", "%piSp", &sin6),
        FORMAT_CASE("(einval)", "%pISpc", &unix_sa),
        FORMAT_CASE("(%pI?)", "%pIx", ip4_10001),
        FORMAT_CASE("(%pi?)", "%pi", ip4_10001),
        // Escaped buffers: the width is the length.
        FORMAT_CASE("a\\tb\\001", "%*pE", 4, "a\tb\x01"),
        FORMAT_CASE("\\x41", "%*pEh", 1, "A"),
        FORMAT_CASE("|", "%*pEo|", 0, "a\tb"),
        FORMAT_CASE("a", "%pE", "ab"),
        // UUIDs.
        FORMAT_CASE("00010203-0405-0607-0809-0a0b0c0d0e0f", "%pUb", bytes16),
        FORMAT_CASE("00010203-0405-0607-0809-0a0b0c0d0e0f", "%pU", bytes16),
        FORMAT_CASE("03020100-0504-0706-0809-0a0b0c0d0e0f", "%pUl", bytes16),
        FORMAT_CASE("03020100-0504-0706-0809-0A0B0C0D0E0F", "%pUL", bytes16),
        FORMAT_CASE("00010203-0405-0607-0809-0A0B0C0D0E0F", "%pUB", bytes16),
        FORMAT_CASE("00010", "%.5pUb", bytes16),
        // Feature words and address values.
        FORMAT_CASE("0x0000000000001234", "%pNF", &features),
        FORMAT_CASE("(%pN?)", "%pNx", &features),
        FORMAT_CASE("0xe0000000", "%pa", &phys),
        FORMAT_CASE("0xe0000000", "%pap", &phys),
        // Dentry and file names.
        FORMAT_CASE("app.conf", "%pd", &conf_dentry),
        FORMAT_CASE("etc/app.conf", "%pd2", &conf_dentry),
        FORMAT_CASE("/etc/app.conf", "%pd3", &conf_dentry),
        FORMAT_CASE("/etc/app.conf", "%pd4", &conf_dentry),
        FORMAT_CASE("/etc", "%pd2", &etc_dentry),
        FORMAT_CASE("/", "%pd", &root_dentry),
        FORMAT_CASE("/", "%pd3", &root_dentry),
        FORMAT_CASE("etc/a", "%.5pd2", &conf_dentry),
        FORMAT_CASE("  app.conf|", "%10pd|", &conf_dentry),
        FORMAT_CASE("app.conf  |", "%-10pd|", &conf_dentry),
        FORMAT_CASE("etc/app.conf", "%pD2", &conf_file),
        FORMAT_CASE("(efault)", "%pd2", &bad_parent),
        // Dates.
        FORMAT_CASE("2021-01-02T03:04:05", "%ptR", &tm),
        FORMAT_CASE("2021-01-02", "%ptRd", &tm),
        FORMAT_CASE("03:04:05", "%ptRt", &tm),
        FORMAT_CASE("0121-00-02T03:04:05", "%ptRr", &tm),
        FORMAT_CASE("(%ptR?)", "%ptX", &tm),
        FORMAT_CASE("(%pC?)", "%pC", &tm),
        FORMAT_CASE("(%pC?)", "%pCr", nullptr),
        // Block devices.
        FORMAT_CASE("sda1", "%pg", &sda1),
        FORMAT_CASE("mmcblk0p1", "%pg", &mmc1),
        FORMAT_CASE("sda", "%pg", &sda_whole),
        // Flag words: names in table order, then what no name covers.
        FORMAT_CASE("locked|dirty|head", "%pGp", &page_flags),
        FORMAT_CASE("locked|dirty", "%pGp", &page_unknown),
        FORMAT_CASE("read|write|0x800000", "%pGv", &vma_flags),
        FORMAT_CASE("GFP_KERNEL|__GFP_ZERO", "%pGg", &gfp_kernel_zero),
        FORMAT_CASE("|", "%pGg|", &gfp_zero),
        FORMAT_CASE("(%pG?)", "%pGx", &gfp_zero),
        // Device-tree nodes.
        FORMAT_CASE("/", "%pOF", &of_root),
        FORMAT_CASE("/soc@e0000000/serial@4500", "%pOF", &of_serial),
        FORMAT_CASE("/soc@e0000000/serial@4500", "%pOFf", &of_serial),
        FORMAT_CASE("serial", "%pOFn", &of_serial),
        FORMAT_CASE("5", "%pOFp", &of_serial),
        FORMAT_CASE("serial@4500", "%pOFP", &of_serial),
        FORMAT_CASE("/", "%pOFP", &of_root),
        FORMAT_CASE("D-P-", "%pOFF", &of_serial),
        FORMAT_CASE("fsl,ns16550", "%pOFc", &of_serial),
        FORMAT_CASE("\"fsl,ns16550\",\"ns16550\"", "%pOFC", &of_serial),
        FORMAT_CASE("", "%pOFc", &of_soc),
        FORMAT_CASE("serial:5:D-P-", "%pOFnpF", &of_serial),
        FORMAT_CASE("    serial", "%10pOFn", &of_serial),
        FORMAT_CASE("(%pO?)", "%pOx", &of_serial),
    };
    for (const format_case& c : cases)
        check_format(c);

    std::string nested;
    nested_call_helper(&nested, "%d-%s", 42, "x");
    EXPECT_EQ(nested, "<42-x>");
}

TEST(VsprintfPointerTest, UnreadablePointersPrintPlaceholders)
{
    // Null gives "(null)", while low addresses and error pointers give "(efault)". %px never reads
    // through its pointer, so it prints the value 0x1234 instead.
    const format_case cases[] = {
        FORMAT_CASE("(null)", "%pM", nullptr),
        FORMAT_CASE("(efault)", "%pR", bad_low),
        FORMAT_CASE("(efault)", "%*ph", 4, varnu::ERR_PTR(-EINVAL)),
        FORMAT_CASE("(null)", "%pS", nullptr),
        FORMAT_CASE("(null)", "%pOF", nullptr),
        FORMAT_CASE("(efault)", "%pD", bad_low),
        FORMAT_CASE("(null)", "%ptR", nullptr),
        FORMAT_CASE("(null)", "%pI4", nullptr),
        FORMAT_CASE("(null)", "%pV", nullptr),
        FORMAT_CASE("  (null)|", "%8pUb|", nullptr),
        // A caller's %s precision does not let a placeholder grow; a shorter one cuts it.
        FORMAT_CASE("(nul", "%.4pM", nullptr),
        // Raw pointers: the value, zero-padded only without a width.
        FORMAT_CASE(hex(0x1234), "%px", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE("      1234", "%10px", reinterpret_cast<void*>(0x1234)),
    };
    for (const format_case& c : cases)
        check_format(c);
}

// ---- the hash key, %pK and the weak hash ----

class VsprintfHashTest : public ::testing::Test {
protected:
    // The work queue has to be set up before reset(), which runs pending work.
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        reset();
        // The key is switched off as the running kernel does it: after the start routine has
        // made static keys usable.
        saved_keys_ready = varnu::static_key_initialized;
        varnu::static_key_initialized = true;
    }
    // Resets while static keys are still marked usable, then puts the saved mark back for tests
    // outside this fixture.
    void TearDown() override
    {
        reset();
        varnu::static_key_initialized = saved_keys_ready;
    }

    bool saved_keys_ready = false;

    static void reset()
    {
        // Runs leftover work first, so that nothing queued by an earlier test can fire later and
        // disturb the state set below.
        varnu::workqueue_host_run_pending();
        varnu::random_test_reset();
        // Marks the key as not filled, so a plain %p prints "(ptrval)" again. The old key bytes
        // stay in place but do not show while the mark is set.
        varnu::atomic_set(&varnu::ptr_key_not_ready.enabled, 1);
        varnu::debug_boot_weak_hash = false;
        varnu::kptr_restrict = 0;
    }

    // Computes the expected hash from the live key, so it is meaningful only after ptr_key_init
    // has run. It picks the 32-bit or 64-bit siphash by pointer size, as the two give different
    // results for the same address.
    static std::string hashed(const void* p)
    {
        unsigned long v = reinterpret_cast<unsigned long>(p);
        u64 h = sizeof(v) == 4 ? varnu::siphash_1u32(u32(v), &varnu::ptr_hash_key)
                               : varnu::siphash_1u64(v, &varnu::ptr_hash_key);
        return hex(static_cast<unsigned long>(h));
    }
};

void* const some_ptr = reinterpret_cast<void*>(0xc0123450);
// Four bytes away from the other address, to show that near neighbours get different hashes.
void* const other_ptr = reinterpret_cast<void*>(0xc0123454);

TEST_F(VsprintfHashTest, AnUnseededPoolStillKeysTheHashAtStartUp)
{
    const std::string ptrval = padded("(ptrval)", PTR_DIGITS);
    EXPECT_EQ(format("%p", some_ptr), ptrval) << "before the key is filled";
    // Null and error pointers give away no address, so they print as plain values even while other
    // pointers show the placeholder.
    EXPECT_EQ(format("%p", nullptr), hex(0));
    EXPECT_EQ(format("%p", varnu::ERR_PTR(-ENOMEM)),
              hex(reinterpret_cast<unsigned long>(varnu::ERR_PTR(-ENOMEM))));

    // No processor generator and a pool that is not ready (an idle board may never make it
    // so): the key comes from what the pool gives now.
    const u8 key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Queues the bytes the pool will hand out next, so the test can compare the key with them byte
    // for byte.
    varnu::random_test_queue(key_bytes, sizeof(key_bytes));
    ASSERT_EQ(varnu::ptr_key_init(), 0);
    EXPECT_EQ(memcmp(&varnu::ptr_hash_key, key_bytes, sizeof(key_bytes)), 0);

    const std::string h = format("%p", some_ptr);
    EXPECT_EQ(h, hashed(some_ptr));
    EXPECT_EQ(format("%p", some_ptr), h) << "stable within a run";
    // Guards against output that is stable only because it is the raw address.
    EXPECT_NE(h, hex(reinterpret_cast<unsigned long>(some_ptr)));
    EXPECT_NE(format("%p", other_ptr), h);
    EXPECT_EQ(format("%p", nullptr), hex(0));
    // %pK follows the hash at restriction 0.
    EXPECT_EQ(format("%pK", some_ptr), h);

    // The pool becoming ready later does not re-key: a pointer keeps its hash across files
    // and reads.
    const u8 later_bytes[16] = {0xa5};
    // If the key were filled again, it would draw on these different bytes and the hash would
    // change.
    varnu::random_test_queue(later_bytes, sizeof(later_bytes));
    varnu::random_test_set_ready();
    // Runs any deferred work before the last check, so a late refill could not slip past it.
    varnu::workqueue_host_run_pending();
    EXPECT_EQ(format("%p", some_ptr), h);
}

TEST_F(VsprintfHashTest, PoolAlreadyReadyFillsTheKeyAtOnce)
{
    const u8 key_bytes[16] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                              0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    // The fixture leaves the pool unready, so readiness is set here before the key is initialised,
    // the reverse of the previous test.
    varnu::random_test_set_ready();
    varnu::random_test_queue(key_bytes, sizeof(key_bytes));
    ASSERT_EQ(varnu::ptr_key_init(), 0);
    EXPECT_EQ(memcmp(&varnu::ptr_hash_key, key_bytes, sizeof(key_bytes)), 0);
    EXPECT_EQ(format("%p", some_ptr), hashed(some_ptr));
}

TEST_F(VsprintfHashTest, WeakHashOptionMultipliesAndSaysSo)
{
    std::string log;
    // Held in an optional so that the capture can be ended by reset() before the log is searched.
    std::optional<varnu::host::console_capture> capture(std::in_place, &log);
    char word[] = "debug_boot_weak_hash";
    EXPECT_EQ(varnu::debug_boot_weak_hash_option(word), 0);
    capture.reset();
    EXPECT_NE(log.find("debug_boot_weak_hash enabled\n"), std::string::npos) << log;

    // The mask keeps the low 32 bits, so hosts with 4-byte and 8-byte longs agree: the product
    // ends in 0xfaee6230. No key is set up in this test, so the weak hash must work without one.
    const unsigned long expect = (0xc0123450ul * 0x61C88647ul) & 0xffffffffu;
    EXPECT_EQ(format("%p", some_ptr), hex(expect));
    EXPECT_EQ(format("%p", nullptr), hex(0));
}

TEST_F(VsprintfHashTest, RestrictedPointerFollowsTheSettingAndTheCredentials)
{
    // At level 1 a privileged reader gets the address itself, not its hash.
    const std::string raw = hex(reinterpret_cast<unsigned long>(some_ptr));
    const std::string zeros = hex(0);

    varnu::kptr_restrict = 1;
    EXPECT_EQ(format("%pK", some_ptr), raw);
    {
        varnu::host::cred_scope creds;
        creds.playing.euid.val = 1000;  // set-user-id: effective differs from real
        EXPECT_EQ(format("%pK", some_ptr), zeros);
    }
    {
        varnu::host::cred_scope creds;
        // The user ids are left alone here: a differing effective group is enough to hide the
        // address.
        creds.playing.egid.val = 5;
        EXPECT_EQ(format("%pK", some_ptr), zeros);
    }
    {
        varnu::host::cred_scope creds;
        creds.unprivileged();
        EXPECT_EQ(format("%pK", some_ptr), zeros);
    }

    // From level 2 up, credentials no longer matter. The value 7 checks that larger settings count
    // as 2 and do not fall back to hashing.
    varnu::kptr_restrict = 2;
    EXPECT_EQ(format("%pK", some_ptr), zeros);
    varnu::kptr_restrict = 7;
    EXPECT_EQ(format("%pK", some_ptr), zeros);
}

TEST_F(VsprintfHashTest, CodeAddressInsideAModuleNamesItWithAHashedBase)
{
    static unsigned char core[0x100], init[0x40];
    varnu::module mod = {};
    strcpy(mod.name, "demo");
    mod.core_area.base = core;
    mod.core_area.size = sizeof(core);
    mod.init_area.base = init;
    mod.init_area.size = sizeof(init);
    // Links a stack object into the kernel's global module list, so it must be unlinked before
    // this function returns. The checks below are EXPECT, not ASSERT, because an early return
    // would skip that cleanup.
    varnu::list_push_back(&mod.list_link, &varnu::module_list);
    // The lookups look only between the lowest and highest ends of the areas laid out.
    const unsigned long saved_lowest = varnu::module_addr_lowest, saved_highest = varnu::module_addr_highest;
    const unsigned long core_at = reinterpret_cast<unsigned long>(core), init_at = reinterpret_cast<unsigned long>(init);
    // The order of the two arrays in memory is not fixed, so the bounds are taken with min and
    // max.
    varnu::module_addr_lowest = std::min(core_at, init_at);
    varnu::module_addr_highest = std::max(core_at + sizeof(core), init_at + sizeof(init));

    // The module base goes through the pointer hash, and the fixture has left the key unfilled, so
    // the placeholder is expected in its place.
    const std::string ptrval = padded("(ptrval)", PTR_DIGITS);
    char expect[128];
    std::snprintf(expect, sizeof(expect), "0x%lx [demo@%s+0x100]",
                  reinterpret_cast<unsigned long>(core + 0x10), ptrval.c_str());
    EXPECT_EQ(format("%pS", core + 0x10), expect);
    // Even for an address in the init area, the size shown is that of the core area, 0x100, not
    // init's 0x40.
    std::snprintf(expect, sizeof(expect), "0x%lx [demo@%s+0x100]",
                  reinterpret_cast<unsigned long>(init), ptrval.c_str());
    EXPECT_EQ(format("%pS", init), expect) << "the init area counts too";
    // One past the core area is not the module's.
    std::snprintf(expect, sizeof(expect), "0x%lx", reinterpret_cast<unsigned long>(core) + 0x100);
    EXPECT_EQ(format("%pS", core + 0x100), expect);
    // A module that is still unformed must be passed over, so the same core address now prints as
    // a bare number.
    mod.state = varnu::MODULE_STATE_UNFORMED;
    std::snprintf(expect, sizeof(expect), "0x%lx", reinterpret_cast<unsigned long>(core));
    EXPECT_EQ(format("%pS", core), expect);

    varnu::module_addr_lowest = saved_lowest;
    varnu::module_addr_highest = saved_highest;
    // Must run while mod is still alive, or the global list would keep a pointer into a dead stack
    // frame.
    varnu::list_unlink(&mod.list_link);
}

}  // namespace
