// The user-copy, clear, string and checksum routines on the e500 itself, with real faults:
// a small page table gives the running task one user page at USER_PAGE with nothing mapped
// after it, so every access that crosses USER_PAGE + 4096 takes a data storage interrupt and
// must come back through its exception-table fix-up with the right count, never an oops.
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/signal.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/extable.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

// The suite has its own `current` (the case being run): reach the task by its function.
#undef current
#include "../ktest.h"

extern "C" varnu::exception_table_entry __start___ex_table[], __stop___ex_table[];
extern "C" char _stext[], _etext[];

namespace varnu::ktest {

namespace {

constexpr unsigned long USER_PAGE = 0x10000000;
constexpr unsigned long BOUNDARY = USER_PAGE + 4096;
// No directory entry at all: a plain miss.
constexpr unsigned long UNMAPPED = 0x20000000;
// The last byte an ordinary task may reach, and the page it lies in.
constexpr unsigned long USER_LAST = 0xbfffffff;
constexpr unsigned long TOP_PAGE = USER_LAST & ~0xfffUL;

alignas(4096) u32 test_page_dir[1024];
alignas(4096) u32 test_page_table[1024];
alignas(4096) u32 test_top_table[1024];
alignas(4096) u8 backing[4096];

// Maps USER_PAGE, and the last user page below the kernel, onto `backing` for the current
// task while it lives.
struct user_page_mapping {
    u32* saved_dir;
    user_page_mapping()
    {
        memset(test_page_dir, 0, sizeof(test_page_dir));
        memset(test_page_table, 0, sizeof(test_page_table));
        memset(test_top_table, 0, sizeof(test_top_table));
        const u32 pte = u32(__pa(backing)) | PTE_PRESENT | PTE_USER | PTE_RW | PTE_DIRTY | PTE_ACCESSED;
        test_page_dir[USER_PAGE >> 22] = u32(reinterpret_cast<unsigned long>(test_page_table));
        test_page_table[(USER_PAGE >> 12) & 0x3ff] = pte;
        test_page_dir[TOP_PAGE >> 22] = u32(reinterpret_cast<unsigned long>(test_top_table));
        test_top_table[(TOP_PAGE >> 12) & 0x3ff] = pte;
        saved_dir = get_current()->thread.page_dir;
        get_current()->thread.page_dir = test_page_dir;
    }
    ~user_page_mapping()
    {
        get_current()->thread.page_dir = saved_dir;
        flush_tlb_va(USER_PAGE, 0);
        flush_tlb_va(TOP_PAGE, 0);
    }
};

template <typename T = char>
T __user* user_at(unsigned long a)
{
    return reinterpret_cast<T __user*>(a);
}

u8* backing_at(unsigned long a)
{
    return backing + (a - USER_PAGE);
}

void fill(u8* p, size_t n, u8 seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = u8(seed + i * 13);
}

bool all_are(const u8* p, size_t n, u8 v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// The reference sum: 16-bit big-endian units by offset from the start, folded.
u16 reference_fold(const u8* p, size_t n, u32 sum)
{
    u64 acc = sum;
    for (size_t i = 0; i < n; i++)
        acc += (i & 1) ? p[i] : u32(p[i]) << 8;
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return u16(~acc);
}

struct limit_guard {
    unsigned long saved = get_addr_limit();
    explicit limit_guard(unsigned long l) { set_addr_limit(l); }
    ~limit_guard() { set_addr_limit(saved); }
};

// Kernel buffers through the user interfaces with the limit raised: every alignment of both
// sides against the 32-byte lines, lengths through the head, line and tail paths. The bytes
// around the destination stay as they were (dcbz must never reach past it).
void kernel_buffer_copies()
{
    limit_guard lg(KERNEL_ADDR_LIMIT);
    alignas(32) static u8 src[400], dst[400];
    static const struct {
        unsigned len, soff, doff;
    } cases[] = {
        {0, 0, 0},   {1, 0, 0},    {3, 1, 2},    {4, 0, 0},    {31, 0, 1},   {32, 0, 0},
        {33, 3, 0},  {63, 1, 31},  {64, 0, 0},   {100, 2, 5},  {129, 1, 3},  {160, 0, 32},
        {250, 3, 7}, {300, 2, 30}, {317, 1, 17}, {256, 0, 0},
    };
    fill(src, sizeof(src), 1);
    for (const auto& c : cases) {
        memset(dst, '.', sizeof(dst));
        u8* d = dst + 16 + c.doff;
        KTEST_EXPECT(user_copy_out(d, src + c.soff, c.len) == 0);
        KTEST_EXPECT(memcmp(d, src + c.soff, c.len) == 0);
        KTEST_EXPECT(all_are(dst, 16 + c.doff, '.') && all_are(d + c.len, dst + sizeof(dst) - (d + c.len), '.'));

        memset(dst, '.', sizeof(dst));
        KTEST_EXPECT(user_copy_in(d, src + c.soff, c.len) == 0);
        KTEST_EXPECT(memcmp(d, src + c.soff, c.len) == 0 && dst[15 + c.doff] == '.' && d[c.len] == '.');

        memset(dst, '.', sizeof(dst));
        KTEST_EXPECT(clear_user(d, c.len) == 0);
        KTEST_EXPECT(all_are(d, c.len, 0) && all_are(dst, 16 + c.doff, '.') &&
                     all_are(d + c.len, dst + sizeof(dst) - (d + c.len), '.'));
    }
}

// The same three operations for every pair of source and destination offsets within a line
// and lengths at each side of the head, line and multiple-line limits: the bytes land, and
// the 32 bytes before and after the destination keep their guard value. Mismatches are
// counted per operation, so that one failing pair does not flood the log.
void copies_at_every_alignment()
{
    limit_guard lg(KERNEL_ADDR_LIMIT);
    alignas(32) static u8 src[256], dst[320];
    static const unsigned lens[] = {0,  1,  2,  3,  4,  5,  7,  8,  15, 16, 17, 31, 32,
                                    33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 160, 191};
    unsigned bad_out = 0, bad_in = 0, bad_clear = 0;
    fill(src, sizeof(src), 5);
    for (unsigned soff = 0; soff < 32; soff++)
        for (unsigned doff = 0; doff < 32; doff++)
            for (unsigned len : lens) {
                u8* d = dst + 32 + doff;
                auto guards_kept = [&] {
                    return all_are(d - 32, 32, '.') && all_are(d + len, 32, '.');
                };
                memset(d - 32, '.', len + 64);
                bad_out += user_copy_out(d, src + soff, len) != 0 ||
                           memcmp(d, src + soff, len) != 0 || !guards_kept();
                memset(d - 32, '.', len + 64);
                bad_in += user_copy_in(d, src + soff, len) != 0 ||
                          memcmp(d, src + soff, len) != 0 || !guards_kept();
                memset(d - 32, '.', len + 64);
                bad_clear += clear_user(d, len) != 0 || !all_are(d, len, 0) || !guards_kept();
            }
    KTEST_EXPECT(bad_out == 0);
    KTEST_EXPECT(bad_in == 0);
    KTEST_EXPECT(bad_clear == 0);
}

// A read that faults partway, at every destination offset within a line and every distance
// of the fault from the start up to three lines: the count left is exactly the bytes past the
// boundary, what was read is there, the rest is zeroed and the byte after the buffer kept.
void copy_from_user_faults_at_every_offset()
{
    user_page_mapping m;
    fill(backing, sizeof(backing), 9);
    alignas(32) static u8 dst[224];
    unsigned bad = 0;
    for (unsigned doff = 0; doff < 32; doff++)
        for (unsigned before = 0; before <= 96; before++) {
            const unsigned len = before + 1 + (before * 7) % 64;
            memset(dst, '.', sizeof(dst));
            unsigned long from = BOUNDARY - before;
            unsigned long left = user_copy_in(dst + doff, user_at(from), len);
            bad += left != len - before || memcmp(dst + doff, backing_at(from), before) != 0 ||
                   !all_are(dst + doff + before, len - before, 0) || dst[doff + len] != '.' ||
                   (doff && dst[doff - 1] != '.');
        }
    KTEST_EXPECT(bad == 0);
}

// Reads that run off the end of the user page come back short by exactly the bytes past it;
// the part that was read is there and the rest of the kernel buffer is zeroed.
void copy_from_user_faults()
{
    user_page_mapping m;
    fill(backing, sizeof(backing), 7);
    alignas(32) static u8 dst[300];
    static const struct {
        unsigned before;  // bytes of the request before the boundary
        unsigned len;
        unsigned doff;
    } cases[] = {
        {3, 10, 0},  // the 32-byte-aligned destination of the classic case: 7 not copied
        {0, 5, 0},     {1, 1, 0},   {1, 2, 3},    {37, 64, 0},  {100, 200, 0},
        {64, 128, 0},  {17, 40, 5}, {130, 131, 1}, {200, 260, 32},
    };
    for (const auto& c : cases) {
        memset(dst, '.', sizeof(dst));
        unsigned long from = BOUNDARY - c.before;
        unsigned long left = user_copy_in(dst + c.doff, user_at(from), c.len);
        unsigned expect_left = c.len > c.before ? c.len - c.before : 0;
        KTEST_EXPECT(left == expect_left);
        unsigned got = c.len - unsigned(left);
        KTEST_EXPECT(memcmp(dst + c.doff, backing_at(from), got) == 0);
        KTEST_EXPECT(all_are(dst + c.doff + got, unsigned(left), 0));
    }
    // Nothing mapped at all, and an address past the user limit (never touched).
    memset(dst, '.', sizeof(dst));
    KTEST_EXPECT(user_copy_in(dst, user_at(UNMAPPED + 3), 40) == 40 && all_are(dst, 40, 0));
    KTEST_EXPECT(user_copy_in(dst, user_at(0xc0000000), 8) == 8 && all_are(dst, 8, 0));
    KTEST_EXPECT(user_copy_in(dst, user_at(BOUNDARY - 8), 0) == 0 && dst[0] == 0);
}

// Stores that run off the page: the count may include the part of the faulting unit (up to
// a half line) that was written, never less than what is really missing, and everything the
// count says was copied is there.
void copy_to_user_faults()
{
    user_page_mapping m;
    // Word-aligned, so that the long cases go through the four-line loop and its fault path.
    alignas(32) static u8 src[300];
    fill(src, sizeof(src), 3);
    static const struct {
        unsigned before, len;
    } cases[] = {
        {0, 4}, {3, 10}, {64, 128}, {100, 200}, {37, 64}, {1, 2}, {250, 251},
    };
    for (const auto& c : cases) {
        memset(backing, 0, sizeof(backing));
        unsigned long to = BOUNDARY - c.before;
        unsigned long left = user_copy_out(user_at(to), src, c.len);
        unsigned exact = c.len > c.before ? c.len - c.before : 0;
        KTEST_EXPECT(left >= exact && left <= exact + 15);
        KTEST_EXPECT(memcmp(backing_at(to), src, c.len - left) == 0);
    }
    // A line-aligned destination faults on the line's dcbz: the count is exact.
    KTEST_EXPECT(user_copy_out(user_at(BOUNDARY - 64), src, 128) == 64);
    KTEST_EXPECT(user_copy_out(user_at(UNMAPPED), src, 100) == 100);
    KTEST_EXPECT(user_copy_out(user_at(0xbffffff0), src, 32) == 32);  // past the limit
}

// Clearing: the count covers exactly the bytes not cleared (a first word store that
// straddles the boundary clears nothing), short sizes store bytes only, and the bytes before
// the boundary are zeroed with nothing before the start touched.
void clear_user_faults()
{
    user_page_mapping m;
    static const struct {
        unsigned before, len, left;
    } cases[] = {
        {3, 3, 0},  {2, 3, 1},    {4, 4, 0},    {3, 4, 4},   {10, 30, 20},
        {0, 8, 8},  {100, 200, 100}, {70, 71, 1}, {1, 64, 64}, {40, 40, 0},
    };
    for (const auto& c : cases) {
        memset(backing, 0xaa, sizeof(backing));
        unsigned long a = BOUNDARY - c.before;
        unsigned long left = clear_user(user_at(a), c.len);
        KTEST_EXPECT(left == c.left);
        KTEST_EXPECT(all_are(backing_at(a), c.len - unsigned(left), 0));
        KTEST_EXPECT(all_are(backing_at(a) + (c.len - left), c.before - (c.len - unsigned(left)), 0xaa));
        KTEST_EXPECT(backing_at(a)[-1] == 0xaa);
    }
    KTEST_EXPECT(clear_user(user_at(UNMAPPED), 50) == 50);
}

// Strings and single values at the page end.
void user_strings_and_values()
{
    user_page_mapping m;
    char buf[16];
    memcpy(backing + 100, "abc", 4);
    memset(buf, '#', sizeof(buf));
    KTEST_EXPECT(strncpy_from_user(buf, user_at(USER_PAGE + 100), 4) == 3 && memcmp(buf, "abc", 4) == 0);
    memcpy(backing + 200, "0123456789", 11);
    memset(buf, '#', sizeof(buf));
    KTEST_EXPECT(strncpy_from_user(buf, user_at(USER_PAGE + 200), 4) == 4 && buf[4] == '#');
    KTEST_EXPECT(strnlen_user(user_at(USER_PAGE + 100), 10) == 4);
    KTEST_EXPECT(strnlen_user(user_at(USER_PAGE + 101), 10) == 3);
    KTEST_EXPECT(strnlen_user(user_at(USER_PAGE + 200), 3) > 3);

    // A string ending in the last bytes of the page is found (the word read that straddles
    // the boundary falls back to bytes); one that runs into the unmapped page is a fault.
    memcpy(backing + 4093, "ab", 3);
    memset(buf, '#', sizeof(buf));
    KTEST_EXPECT(strncpy_from_user(buf, user_at(BOUNDARY - 3), 10) == 2 && strcmp(buf, "ab") == 0);
    KTEST_EXPECT(strnlen_user(user_at(BOUNDARY - 3), 10) == 3);
    memcpy(backing + 4093, "xyz", 3);
    KTEST_EXPECT(strncpy_from_user(buf, user_at(BOUNDARY - 3), 10) == -EFAULT);
    KTEST_EXPECT(strnlen_user(user_at(BOUNDARY - 3), 10) == 0);
    KTEST_EXPECT(strncpy_from_user(buf, user_at(UNMAPPED), 10) == -EFAULT);
    KTEST_EXPECT(strncpy_from_user(buf, user_at(0xc0000000), 10) == -EFAULT);
    KTEST_EXPECT(strncpy_from_user(buf, user_at(USER_PAGE), 0) == 0);

    // Zero checks: bytes outside the range do not count; a fault is an error.
    static const u8 word_pair[8] = {0x11, 0, 0, 0, 0, 0, 0x22, 0x33};
    memcpy(backing + 300, word_pair, 8);
    KTEST_EXPECT(check_zeroed_user(user_at(USER_PAGE + 301), 5) == 1);
    KTEST_EXPECT(check_zeroed_user(user_at(USER_PAGE + 301), 6) == 0);
    KTEST_EXPECT(check_zeroed_user(user_at(USER_PAGE + 300), 2) == 0);
    memset(backing + 4090, 0, 6);
    KTEST_EXPECT(check_zeroed_user(user_at(BOUNDARY - 6), 6) == 1);
    KTEST_EXPECT(check_zeroed_user(user_at(BOUNDARY - 6), 7) == -EFAULT);

    u32 w = 0x12345678;
    KTEST_EXPECT(put_user(w, user_at<u32>(USER_PAGE + 8)) == 0 && backing[8] == 0x12 && backing[11] == 0x78);
    u64 d = 0;
    memcpy(backing + 16, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    KTEST_EXPECT(get_user(d, user_at<u64>(USER_PAGE + 16)) == 0 && d == 0x0102030405060708ull);
    KTEST_EXPECT(put_user(u64(0xa1a2a3a4a5a6a7a8ull), user_at<u64>(USER_PAGE + 24)) == 0 &&
                 backing[24] == 0xa1 && backing[31] == 0xa8);
    u16 h = 0x5555;
    KTEST_EXPECT(get_user(h, user_at<u16>(USER_PAGE + 8)) == 0 && h == 0x1234);
    w = 0xffffffff;
    KTEST_EXPECT(get_user(w, user_at<u32>(BOUNDARY - 2)) == -EFAULT && w == 0);
    KTEST_EXPECT(put_user(u8(1), user_at<u8>(BOUNDARY)) == -EFAULT);
    d = 1;
    KTEST_EXPECT(get_user(d, user_at<u64>(BOUNDARY - 4)) == -EFAULT && d == 0);
    KTEST_EXPECT(put_user(u32(1), user_at<u32>(0xbffffffe)) == -EFAULT);
}

// The last user byte is the address limit itself, as the range check has it: the string
// readers take it as the copies do, and nothing at or above 0xc0000000.
void user_strings_at_the_limit()
{
    user_page_mapping m;
    static const struct {
        unsigned long at;
        const char* bytes;
        unsigned n;
        long count;
        long copied;  // strncpy_from_user
        long length;  // strnlen_user
    } cases[] = {
        {USER_LAST - 2, "ab", 3, 10, 2, 3},             // the NUL on the last byte
        {USER_LAST, "", 1, 10, 0, 1},                   // the last byte alone
        {USER_LAST - 7, "0123456", 8, 10, 7, 8},        // whole words up to the limit
        {USER_LAST - 2, "xyz", 3, 3, 3, 4},             // the count ends on the last byte
        {USER_LAST - 2, "xyz", 3, 10, -EFAULT, 0},      // runs into the limit
        {USER_LAST - 6, "0123456", 7, 10, -EFAULT, 0},  // the same, through the word path
    };
    for (const auto& c : cases) {
        memset(backing, '#', sizeof(backing));
        memcpy(backing + (c.at - TOP_PAGE), c.bytes, c.n);
        char buf[16], copy[16];
        memset(buf, '.', sizeof(buf));
        KTEST_EXPECT(strncpy_from_user(buf, user_at(c.at), c.count) == c.copied);
        if (c.copied >= 0)
            KTEST_EXPECT(memcmp(buf, c.bytes, size_t(c.copied < c.count ? c.copied + 1 : c.count)) == 0);
        KTEST_EXPECT(strnlen_user(user_at(c.at), c.count) == c.length);
        // The copy of the same bytes agrees that they are all user memory.
        KTEST_EXPECT(user_copy_in(copy, user_at(c.at), c.n) == 0 && memcmp(copy, c.bytes, c.n) == 0);
    }
    // Past the limit: refused without a look, by readers and copies alike.
    char buf[16];
    KTEST_EXPECT(strncpy_from_user(buf, user_at(USER_LAST + 1), 10) == -EFAULT);
    KTEST_EXPECT(strnlen_user(user_at(USER_LAST + 1), 10) == 0);
    KTEST_EXPECT(user_copy_in(buf, user_at(USER_LAST + 1), 1) == 1);
    KTEST_EXPECT(user_copy_in(buf, user_at(USER_LAST - 2), 4) == 4);
    // The kernel's limit is the top of the address space, with no address after it: the
    // readers still take kernel strings under it.
    limit_guard lg(KERNEL_ADDR_LIMIT);
    static const char kernel_text[] = "kernel";
    KTEST_EXPECT(strnlen_user(kernel_text, 100) == 7);
    KTEST_EXPECT(strncpy_from_user(buf, kernel_text, 16) == 6 && strcmp(buf, "kernel") == 0);
}

// Partial sums against the reference at every start alignment and through every length of
// the head, word, group and tail paths; the copying sum copies the same bytes and folds the
// same way.
void checksum_sums()
{
    // The example of the Internet checksum's definition: folds to ~0xddf2.
    alignas(32) static u8 buf[160];
    static const u8 example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    for (unsigned off = 0; off < 4; off++) {
        memcpy(buf + off, example, sizeof(example));
        KTEST_EXPECT(csum_fold(csum_partial(buf + off, sizeof(example), 0)) == u16(~0xddf2u));
    }
    KTEST_EXPECT(__csum_partial("\x12", 1, 0) == 0x1200);
    KTEST_EXPECT(__csum_partial(example, 0, 0x1234) == 0x1234);

    fill(buf, sizeof(buf), 0xf1);  // high bytes, so that carries happen
    alignas(32) static u8 out[200];
    unsigned bad = 0, bad_copy = 0;
    for (unsigned off = 0; off < 4; off++) {
        for (unsigned len = 0; len <= 150; len++) {
            u32 seed = len * 0x01010101u;
            if (csum_fold(__csum_partial(buf + off, len, seed)) != reference_fold(buf + off, len, seed))
                bad++;
            memset(out, 0, sizeof(out));
            unsigned doff = (off + len) % 37;  // every head length, odd and even
            u32 s = csum_partial_copy_generic(buf + off, out + doff, len, seed, nullptr, nullptr);
            if (csum_fold(s) != reference_fold(buf + off, len, seed) || memcmp(out + doff, buf + off, len) ||
                out[doff + len] != 0)
                bad_copy++;
        }
    }
    KTEST_EXPECT(bad == 0);
    KTEST_EXPECT(bad_copy == 0);
    // A sum that wraps: the carry out of bit 31 comes back in.
    static const u8 ones[8] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x02};
    KTEST_EXPECT(__csum_partial(ones, 8, 0) == 0x00000002u);

    // IPv6 pseudo-header: ::1 to ::1, UDP, 8 bytes, by hand 0x1b -> ~0x001b.
    u8 loop[16] = {};
    loop[15] = 1;
    KTEST_EXPECT(csum_ipv6_magic(loop, loop, 8, 17, 0) == 0xffe4);
    u8 zero[16] = {};
    KTEST_EXPECT(csum_ipv6_magic(zero, zero, 0, 0, 0) == 0xffff);
    KTEST_EXPECT(csum_ipv6_magic(loop, zero, 0, 0, 0xffffffffu) == 0xfffe);
    // Addresses of high bytes at odd offsets, with large lengths and seeds: every word
    // carries, and the sum must equal the byte-wise one of the written-out pseudo-header.
    static u8 addrs[40];
    fill(addrs, sizeof(addrs), 0xf7);
    static const u32 lens[] = {0, 8, 0xfffe, 0x10007, 0xffffffff};
    static const u32 seeds[] = {0, 0xfffffffe, 0x8000ffff};
    unsigned bad_pseudo = 0;
    for (unsigned off = 0; off < 4; off++) {
        for (u32 len : lens) {
            for (u32 seed : seeds) {
                u8 ph[40];
                memcpy(ph, addrs + off, 32);
                u32 tail[2] = {cpu_to_be32(len), cpu_to_be32(0x11)};
                memcpy(ph + 32, tail, 8);
                if (csum_ipv6_magic(addrs + off, addrs + off + 16, len, 0x11, seed) != reference_fold(ph, 40, seed))
                    bad_pseudo++;
            }
        }
    }
    KTEST_EXPECT(bad_pseudo == 0);
}

// The user forms of the copying sum: lengths 0 and negative, a read and a write that fault
// part-way.
void checksum_user_copies()
{
    user_page_mapping m;
    fill(backing, sizeof(backing), 0x31);
    alignas(32) static u8 dst[400];
    int err = 1;
    KTEST_EXPECT(csum_and_copy_to_user(dst, user_at(USER_PAGE), 0, 77, &err) == 77 && err == 0);
    KTEST_EXPECT(csum_and_copy_to_user(dst, user_at(USER_PAGE), -1, 77, &err) == 0xffffffffu && err == -EFAULT);
    KTEST_EXPECT(csum_and_copy_from_user(user_at(USER_PAGE), dst, -1, 77, &err) == 77 && err == -EFAULT);

    memset(dst, '.', sizeof(dst));
    u32 s = csum_and_copy_from_user(user_at(USER_PAGE + 1), dst, 150, 0, &err);
    KTEST_EXPECT(err == 0 && memcmp(dst, backing + 1, 150) == 0 && csum_fold(s) == reference_fold(backing + 1, 150, 0));

    memset(dst, '.', sizeof(dst));
    s = csum_and_copy_from_user(user_at(BOUNDARY - 50), dst, 100, 0, &err);
    KTEST_EXPECT(err == -EFAULT && memcmp(dst, backing_at(BOUNDARY - 50), 50) == 0 && all_are(dst + 50, 50, 0));
    KTEST_EXPECT(csum_fold(s) == reference_fold(dst, 100, 0));
    // A copy that ends exactly at the boundary reads nothing past it.
    s = csum_and_copy_from_user(user_at(BOUNDARY - 6), dst, 6, 0, &err);
    KTEST_EXPECT(err == 0 && memcmp(dst, backing_at(BOUNDARY - 6), 6) == 0);

    fill(dst, sizeof(dst), 9);
    s = csum_and_copy_to_user(dst, user_at(USER_PAGE + 3), 101, 5, &err);
    KTEST_EXPECT(err == 0 && memcmp(backing + 3, dst, 101) == 0 && csum_fold(s) == reference_fold(dst, 101, 5));
    KTEST_EXPECT(csum_and_copy_to_user(dst, user_at(BOUNDARY - 20), 40, 0, &err) == 0xffffffffu && err == -EFAULT);
    // Faults inside the line path (dcbz on the user line, then the reads of a line).
    memset(backing, 0, sizeof(backing));
    KTEST_EXPECT(csum_and_copy_to_user(dst, user_at(BOUNDARY - 150), 300, 0, &err) == 0xffffffffu && err == -EFAULT);
    KTEST_EXPECT(memcmp(backing_at(BOUNDARY - 150), dst, 128) == 0);
    fill(backing, sizeof(backing), 0x47);
    memset(dst, '.', sizeof(dst));
    s = csum_and_copy_from_user(user_at(BOUNDARY - 150), dst + 3, 300, 0, &err);
    KTEST_EXPECT(err == -EFAULT && memcmp(dst + 3, backing_at(BOUNDARY - 150), 150) == 0 &&
                 all_are(dst + 153, 150, 0) && dst[2] == '.' && dst[303] == '.');
    KTEST_EXPECT(csum_fold(s) == reference_fold(dst + 3, 300, 0));
    KTEST_EXPECT(csum_and_copy_to_user(dst, user_at(UNMAPPED), 40, 0, &err) == 0xffffffffu && err == -EFAULT);
}

// The signal frames' straight-line word copies, each a table row: the blocks it places in user
// memory (the machine context's register and floating-point blocks with the 8 bytes between
// them left alone and its MSR and SPEFSCR words given apart, the SPE halves and accumulator,
// the five context words) come out exactly, with every other byte of the page untouched, and
// come back into the kernel blocks with the bytes after them untouched (the register block
// takes 176 bytes back of the 184); the blocks ending at the boundary succeed, one word more
// over it, or on an unmapped page, fails.
constexpr u32 WORDS_MSR = 0x0200d032, WORDS_SPEFSCR = 0x00000a5c;

void word_block_copies()
{
    struct words_case {
        int (*out)(void __user*, const u8*, const u8*);
        int (*in)(u8*, const void __user*, u8*);
        unsigned off[2], len[2], in_len0;  // the blocks' user offsets and lengths; len 0: none
        unsigned word_off[2];              // the words given apart (0: none), and their values
        u32 word[2];
    };
    static const words_case cases[] = {
        {[](void __user* u, const u8* a, const u8* b) {
             return __mcontext_words_out(u, a, b, WORDS_MSR, WORDS_SPEFSCR);
         },
         [](u8* a, const void __user* u, u8* b) { return __mcontext_words_in(a, u, b); },
         {0, 192},
         {184, 264},
         176,
         {132, 600},
         {WORDS_MSR, WORDS_SPEFSCR}},
        {[](void __user* u, const u8* a, const u8* b) { return __spe_words_out(u, a, b); },
         [](u8* a, const void __user* u, u8* b) { return __spe_words_in(a, u, b); },
         {0, 128},
         {128, 8},
         128,
         {0, 0},
         {0, 0}},
        {[](void __user* u, const u8* a, const u8*) { return __sigcontext_words_out(u, a); },
         [](u8* a, const void __user* u, u8*) { return __sigcontext_words_in(a, u); },
         {0, 0},
         {20, 0},
         20,
         {0, 0},
         {0, 0}},
    };
    user_page_mapping m;
    alignas(32) static u8 src[2][300], dst[2][300];
    fill(src[0], sizeof(src[0]), 5);
    fill(src[1], sizeof(src[1]), 11);
    for (const auto& c : cases) {
        const unsigned nblocks = c.len[1] ? 2 : 1;
        // The blocks' span, which the copy back reads, and the span the copy out writes.
        const unsigned in_span = c.off[nblocks - 1] + c.len[nblocks - 1];
        unsigned span = in_span;
        for (unsigned off : c.word_off)
            span = off + 4 > span ? off + 4 : span;
        const unsigned long to = USER_PAGE + 8;
        memset(backing, '.', sizeof(backing));
        KTEST_EXPECT(c.out(user_at(to), src[0], src[1]) == 0);
        static u8 covered[4096], expect[2][300];
        memset(covered, 0, sizeof(covered));
        memcpy(expect, src, sizeof(expect));
        for (unsigned w = 0; w < 2; w++) {
            if (!c.word_off[w])
                continue;
            // A word inside a block replaces the block's bytes; one outside it stands alone.
            if (c.word_off[w] + 4 <= c.len[0])
                memcpy(expect[0] + c.word_off[w], &c.word[w], 4);
            KTEST_EXPECT(memcmp(backing_at(to + c.word_off[w]), &c.word[w], 4) == 0);
            memset(covered + (to - USER_PAGE) + c.word_off[w], 1, 4);
        }
        for (unsigned b = 0; b < nblocks; b++) {
            KTEST_EXPECT(memcmp(backing_at(to + c.off[b]), expect[b], c.len[b]) == 0);
            memset(covered + (to - USER_PAGE) + c.off[b], 1, c.len[b]);
        }
        unsigned stray = 0;
        for (unsigned k = 0; k < sizeof(backing); k++)
            stray += !covered[k] && backing[k] != '.';
        KTEST_EXPECT(stray == 0);

        fill(backing, sizeof(backing), 0x33);
        memset(dst, '.', sizeof(dst));
        KTEST_EXPECT(c.in(dst[0], user_at(to), dst[1]) == 0);
        KTEST_EXPECT(memcmp(dst[0], backing_at(to + c.off[0]), c.in_len0) == 0 &&
                     all_are(dst[0] + c.in_len0, sizeof(dst[0]) - c.in_len0, '.'));
        KTEST_EXPECT(memcmp(dst[1], backing_at(to + c.off[1]), c.len[1]) == 0 &&
                     all_are(dst[1] + c.len[1], sizeof(dst[1]) - c.len[1], '.'));

        static const struct {
            unsigned long at;
            int result;
        } edges[] = {{BOUNDARY, 0}, {BOUNDARY + 4, -EFAULT}, {UNMAPPED + span, -EFAULT}};
        for (const auto& e : edges) {
            KTEST_EXPECT(c.out(user_at(e.at - span), src[0], src[1]) == e.result);
            KTEST_EXPECT(c.in(dst[0], user_at(e.at - in_span), dst[1]) == e.result);
        }
    }
}

// Sigreturn's read of the two words it keeps aside: the MSR and SPEFSCR words come back from
// their places in a machine context, word-aligned or not; a context whose SPEFSCR word lies
// over the boundary or on an unmapped page fails and leaves the destination alone.
void mcontext_kept_words()
{
    user_page_mapping m;
    const u32 msr = 0x0200d032, spefscr = 0x00000a5c;
    static const unsigned long good[] = {USER_PAGE + 8, USER_PAGE + 3, BOUNDARY - 604};
    static const unsigned long bad[] = {BOUNDARY - 600, BOUNDARY - 200, UNMAPPED + 8};
    for (unsigned long mc : good) {
        fill(backing, sizeof(backing), 0x21);
        memcpy(backing_at(mc + 132), &msr, 4);
        memcpy(backing_at(mc + 600), &spefscr, 4);
        u32 kept[2] = {};
        KTEST_EXPECT(__mcontext_kept_in(kept, user_at(mc)) == 0 && kept[0] == msr && kept[1] == spefscr);
    }
    for (unsigned long mc : bad) {
        u32 kept[2] = {1, 2};
        KTEST_EXPECT(__mcontext_kept_in(kept, user_at(mc)) == -EFAULT && kept[0] == 1 && kept[1] == 2);
    }
}

// The fault path finds records by bisection: the linked table must be sorted, and every
// record must point into kernel text.
void exception_table_sorted()
{
    size_t n = size_t(__stop___ex_table - __start___ex_table);
    KTEST_EXPECT(n > 0);
    unsigned long text_lo = reinterpret_cast<unsigned long>(_stext);
    unsigned long text_hi = reinterpret_cast<unsigned long>(_etext);
    unsigned unsorted = 0, outside = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned long insn = ex_insn_addr(&__start___ex_table[i]);
        unsigned long fix = ex_fixup_addr(&__start___ex_table[i]);
        if (i && insn <= ex_insn_addr(&__start___ex_table[i - 1]))
            unsorted++;
        if (insn < text_lo || insn >= text_hi || fix < text_lo || fix >= text_hi)
            outside++;
    }
    KTEST_EXPECT(unsorted == 0);
    KTEST_EXPECT(outside == 0);
    KTEST_EXPECT(search_exception_tables(reinterpret_cast<unsigned long>(&__copy_tofrom_user)) == nullptr);
}

}  // namespace

extern const test_case uaccess_cases[] = {
    {"uaccess_kernel_buffer_copies", kernel_buffer_copies},
    {"uaccess_copies_at_every_alignment", copies_at_every_alignment},
    {"uaccess_copy_from_user_faults", copy_from_user_faults},
    {"uaccess_copy_from_user_faults_at_every_offset", copy_from_user_faults_at_every_offset},
    {"uaccess_copy_to_user_faults", copy_to_user_faults},
    {"uaccess_clear_user_faults", clear_user_faults},
    {"uaccess_strings_and_values", user_strings_and_values},
    {"uaccess_strings_at_the_limit", user_strings_at_the_limit},
    {"uaccess_checksum_sums", checksum_sums},
    {"uaccess_checksum_user_copies", checksum_user_copies},
    {"uaccess_word_block_copies", word_block_copies},
    {"uaccess_mcontext_kept_words", mcontext_kept_words},
    {"uaccess_exception_table_sorted", exception_table_sorted},
};
extern const unsigned uaccess_case_count = sizeof(uaccess_cases) / sizeof(uaccess_cases[0]);

}  // namespace varnu::ktest
