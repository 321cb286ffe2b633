// The built-in initramfs and the cpio "newc" unpacker.
//
// The unpacker is a byte-driven state machine, so that a decompressor could feed it the
// archive in pieces; none is configured here, so a compressed archive is recognised by its
// magic and refused. Everything it creates goes through the ordinary path calls, with the
// address limit raised for the duration so that those calls take our kernel strings. Its
// state is one static set: it runs only inside rootfs_populate, in the first process.
//
// Bad archives never stop anything but the entry at hand: names without their terminator,
// lengths past the buffers and short archives are skipped or reported, and a file left open
// by an archive that ends early is still closed.
#include <varnu/initramfs.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/list.h>
#include <varnu/mmzone.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/of_fdt.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/start.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>

#include "kernel_strings.h"

namespace varnu {

namespace {

constexpr unsigned CPIO_PATH_MAX = 4096;
constexpr unsigned HEADER_SIZE = 110;
constexpr unsigned HASH_SIZE = 32;

// Header plus name end on a multiple of 4.
constexpr unsigned long name_padded(unsigned long namesize) { return ((namesize + 1) & ~3UL) + 2; }

constexpr unsigned NAME_BUF_SIZE = name_padded(CPIO_PATH_MAX);                // 4098
constexpr unsigned SYMLINK_BUF_SIZE = NAME_BUF_SIZE + CPIO_PATH_MAX + 1;      // 8195

struct link_hash_entry {
    u32 ino, minor, major;
    u16 mode;
    link_hash_entry* next;
    char name[NAME_BUF_SIZE];
};

struct dir_entry {
    list_head list;
    char* name;
    s64 mtime;
};

enum cpio_state : int {
    Start,
    Collect,
    GotHeader,
    SkipIt,
    GotName,
    CopyFile,
    GotSymlink,
    Reset,
};

struct unpacker_state {
    const char* message;
    const char* victim;       // the current input
    unsigned long byte_count; // bytes left of the current piece
    s64 entry_offset;
    s64 next_entry_offset;
    cpio_state state;
    cpio_state next_state;
    char* collect;            // where Collect copies to
    unsigned long remains;    // what Collect still misses
    const char* collected;    // the collected item (in place or in a buffer)

    unsigned long ino, major, minor, nlink, body_len, name_len;
    u16 mode;
    u32 uid, gid;
    u32 rdev;                 // in the user encoding mknod takes
    s64 mtime;

    filp* wfile;
    s64 wfile_pos;
    char* vcollected;         // the name of the open file, for its time stamp

    char* header_buf;
    char* symlink_buf;
    char* name_buf;
    char msg_buf[64];
    list_head dir_list;
    link_hash_entry* head[HASH_SIZE];
};

__initbss unpacker_state us;
__initdata bool retain_initrd;

__init_text void error(const char* x)
{
    if (!us.message)
        us.message = x;
}

__init_text void do_utime(const char* name, s64 mtime)
{
    timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    kernel_strings ks;
    (void)set_file_times_at(AT_FDCWD, as_user(name), t, AT_SYMLINK_NOFOLLOW);
}

__init_text void dir_add(const char* name, s64 mtime)
{
    auto* de = static_cast<dir_entry*>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
    if (!de)
        panic("can't allocate dir_entry buffer");
    de->name = kstrdup(name, GFP_KERNEL);
    if (!de->name)
        panic("can't allocate dir_entry buffer");
    de->mtime = mtime;
    list_push_front(&de->list, &us.dir_list);
}

__init_text void dir_utime()
{
    while (!list_empty(&us.dir_list)) {
        dir_entry* de = list_entry(us.dir_list.next, &dir_entry::list);
        list_unlink(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de->name);
        kfree(de);
    }
}

__init_text unsigned link_hash(unsigned long ino, unsigned long minor, unsigned long major)
{
    unsigned long h = ino + minor + (major << 3);
    h += h >> 5;
    return h & (HASH_SIZE - 1);
}

// The recorded name of an earlier link of this file, or null after recording this one.
__init_text const char* find_link(const char* name)
{
    link_hash_entry** p = &us.head[link_hash(us.ino, us.minor, us.major)];
    for (; *p; p = &(*p)->next) {
        link_hash_entry* e = *p;
        if (e->ino != u32(us.ino) || e->minor != u32(us.minor) || e->major != u32(us.major))
            continue;
        if ((e->mode ^ us.mode) & S_IFMT)
            continue;
        return e->name;
    }
    auto* q = static_cast<link_hash_entry*>(kmalloc(sizeof(link_hash_entry), GFP_KERNEL));
    if (!q)
        panic("can't allocate link hash entry");
    q->ino = u32(us.ino);
    q->minor = u32(us.minor);
    q->major = u32(us.major);
    q->mode = us.mode;
    (void)strscpy(q->name, name, sizeof(q->name));
    q->next = nullptr;
    *p = q;
    return nullptr;
}

__init_text void free_hash()
{
    for (auto*& bucket : us.head) {
        while (bucket) {
            link_hash_entry* q = bucket;
            bucket = q->next;
            kfree(q);
        }
    }
}

// Removes what stands at path when it is of another type than fmode (any type for 0).
__init_text void cpio_path_clean(const char* name, u16 fmode)
{
    path p;
    if (kern_path(name, 0, &p))
        return;
    u16 mode = d_inode(p.dentry)->i_mode;
    path_put(&p);
    if ((mode ^ fmode) & S_IFMT) {
        kernel_strings ks;
        if (S_ISDIR(mode))
            (void)rmdir_at_path(AT_FDCWD, as_user(name));
        else
            (void)sys_unlink(as_user(name));
    }
}

// 1 when the entry became a link of an earlier one, 0 when not, -1 when the link failed.
__init_text int cpio_hardlink_check(const char* name)
{
    if (us.nlink < 2)
        return 0;
    const char* old = find_link(name);
    if (!old)
        return 0;
    cpio_path_clean(name, 0);
    kernel_strings ks;
    return link_at_path(AT_FDCWD, as_user(old), AT_FDCWD, as_user(name), 0) < 0 ? -1 : 1;
}

enum class entry_kind { link, other };
enum class set_time { no, yes };

// The owner, then the mode (not a link's) and the time of what an entry just made, as the
// calls by name would set them: the owner and mode of what the name leads to (the link
// itself for a link), the time without following. The name is looked up once for all of
// them; the entry just made is no link unless it is one, so following the name and not
// following it reach the same object. A link where the entry made none (its creation
// failed and something else stands there) takes the calls by name, which then differ.
__init_text void set_attributes(const char* name, entry_kind kind, set_time time)
{
    path p;
    if (kern_path(name, 0, &p))
        return;  // every call by name would fail its look-up the same way
    if (kind == entry_kind::other && S_ISLNK(d_inode(p.dentry)->i_mode)) {
        path_put(&p);
        kernel_strings ks;
        (void)fchownat_path(AT_FDCWD, as_user(name), us.uid, us.gid, 0);
        (void)fchmodat_path(AT_FDCWD, as_user(name), us.mode);
        if (time == set_time::yes)
            do_utime(name, us.mtime);
        return;
    }
    if (!mnt_want_write(p.mnt)) {
        (void)chown_path_common(&p, us.uid, us.gid);
        mnt_drop_write(p.mnt);
    }
    if (kind == entry_kind::other)
        (void)chmod_path_common(&p, us.mode);
    if (time == set_time::yes) {
        timespec64 t[2] = {{us.mtime, 0}, {us.mtime, 0}};
        (void)utimes_common(&p, t);
    }
    path_put(&p);
}

// Writes all of buf, repeating short writes and retrying interrupted ones: the bytes
// written, or the error when none were.
__init_text ssize_t xwrite(filp* file, const char* buf, size_t count, s64* pos)
{
    ssize_t out = 0;
    while (count) {
        ssize_t rv = kernel_write(file, buf, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        }
        if (rv == 0)
            break;
        buf += rv;
        out += rv;
        count -= size_t(rv);
    }
    return out;
}

__init_text void close_wfile()
{
    if (us.wfile) {
        (void)filp_close(us.wfile, nullptr);
        us.wfile = nullptr;
        do_utime(us.vcollected, us.mtime);
    }
    kfree(us.vcollected);
    us.vcollected = nullptr;
}

// ---- the state machine ----

__init_text void cpio_eat(unsigned long n)
{
    us.victim += n;
    us.entry_offset += s64(n);
    us.byte_count -= n;
}

__init_text void cpio_read_into(char* buf, unsigned long size, cpio_state next)
{
    if (us.byte_count >= size) {
        us.collected = us.victim;
        cpio_eat(size);
        us.state = next;
    } else {
        us.collect = buf;
        us.collected = buf;
        us.remains = size;
        us.next_state = next;
        us.state = Collect;
    }
}

__init_text int do_start()
{
    cpio_read_into(us.header_buf, HEADER_SIZE, GotHeader);
    return 0;
}

__init_text int do_collect()
{
    unsigned long n = us.remains < us.byte_count ? us.remains : us.byte_count;
    memcpy(us.collect, us.victim, n);
    cpio_eat(n);
    us.collect += n;
    us.remains -= n;
    if (us.remains)
        return 1;
    us.state = us.next_state;
    return 0;
}

// One header field as simple_strtoul reads its 8 characters in base 16: a "0x" or "0X" in
// front is passed over and the digits end at the first character that is none. Read here in
// place, since every entry has twelve fields and the general parser (a terminated copy, the
// prefix rules of every base, 64-bit overflow checks) cost more than the rest of the header.
__init_text unsigned long hex_field(const char* s)
{
    unsigned i = s[0] == '0' && (s[1] | 0x20) == 'x' ? 2 : 0;
    u32 v = 0;
    for (; i < 8; i++) {
        unsigned c = u8(s[i]);
        unsigned lc = c | 0x20;
        unsigned digit;
        if (c - '0' < 10)
            digit = c - '0';
        else if (lc - 'a' < 6)
            digit = lc - 'a' + 10;
        else
            break;
        v = v << 4 | digit;
    }
    return v;
}

__init_text void parse_header(const char* s)
{
    unsigned long v[12];
    for (int i = 0; i < 12; i++)
        v[i] = hex_field(s + 6 + 8 * i);
    us.ino = v[0];
    us.mode = u16(v[1]);
    us.uid = u32(v[2]);
    us.gid = u32(v[3]);
    us.nlink = v[4];
    us.mtime = s64(v[5]);
    us.body_len = v[6];
    us.major = v[7];
    us.minor = v[8];
    // The user encoding: major in bits 8 to 19, minor in 0 to 7 and from 20 up.
    us.rdev = u32((v[10] & 0xff) | ((v[9] & 0xfff) << 8) | ((v[10] & ~0xffUL) << 12));
    us.name_len = v[11];
}

__init_text int do_header()
{
    if (!memcmp(us.collected, "070707", 6)) {
        error("incorrect cpio method used: use -H newc option");
        return 1;
    }
    if (memcmp(us.collected, "070701", 6)) {
        error("no cpio magic");
        return 1;
    }
    parse_header(us.collected);
    us.next_entry_offset = us.entry_offset + s64(name_padded(us.name_len)) + s64(us.body_len);
    us.next_entry_offset = (us.next_entry_offset + 3) & ~s64(3);
    us.state = SkipIt;
    // A skipped entry ends like any other; a header collected across pieces must not be
    // parsed again after the skip.
    us.next_state = Reset;
    if (us.name_len == 0 || us.name_len > CPIO_PATH_MAX)
        return 0;
    if (S_ISLNK(us.mode)) {
        if (us.body_len > CPIO_PATH_MAX)
            return 0;
        us.collect = us.symlink_buf;
        us.collected = us.symlink_buf;
        us.remains = name_padded(us.name_len) + us.body_len;
        us.next_state = GotSymlink;
        us.state = Collect;
        return 0;
    }
    if (S_ISREG(us.mode) || !us.body_len)
        cpio_read_into(us.name_buf, name_padded(us.name_len), GotName);
    return 0;
}

__init_text int do_skip()
{
    if (us.entry_offset + s64(us.byte_count) < us.next_entry_offset) {
        cpio_eat(us.byte_count);
        return 1;
    }
    cpio_eat(static_cast<unsigned long>(us.next_entry_offset - us.entry_offset));
    us.state = us.next_state;
    return 0;
}

__init_text int do_reset()
{
    while (us.byte_count && *us.victim == '\0')
        cpio_eat(1);
    if (us.byte_count && (us.entry_offset & 3))
        error("broken padding");
    return 1;
}

// A name must carry its terminator where its length says; one that does not is not a name.
__init_text bool name_terminated(const char* name)
{
    return strnlen(name, us.name_len) == us.name_len - 1;
}

__init_text int do_name()
{
    us.state = SkipIt;
    us.next_state = Reset;
    const char* name = us.collected;
    if (!name_terminated(name))
        return 0;
    if (!strcmp(name, "TRAILER!!!")) {
        free_hash();
        return 0;
    }
    cpio_path_clean(name, us.mode);
    if (S_ISREG(us.mode)) {
        int ml = cpio_hardlink_check(name);
        if (ml < 0)
            return 0;
        int flags = O_WRONLY | O_CREAT;
        if (ml != 1)
            flags |= O_TRUNC;
        filp* f = filp_open(name, flags, us.mode);
        if (IS_ERR(f))
            return 0;
        {
            kernel_strings ks;
            (void)chown_path_common(&f->f_path, us.uid, us.gid);
            (void)chmod_path_common(&f->f_path, us.mode);
            if (us.body_len)
                (void)vfs_truncate(&f->f_path, s64(us.body_len));
        }
        us.vcollected = kstrdup(name, GFP_KERNEL);
        if (!us.vcollected) {
            (void)filp_close(f, nullptr);
            error("can't allocate the file name copy");
            return 1;
        }
        us.wfile = f;
        us.wfile_pos = 0;
        us.state = CopyFile;
    } else if (S_ISDIR(us.mode)) {
        {
            kernel_strings ks;
            (void)mkdir_at_path(AT_FDCWD, as_user(name), us.mode);
        }
        set_attributes(name, entry_kind::other, set_time::no);
        dir_add(name, us.mtime);
    } else if (S_ISBLK(us.mode) || S_ISCHR(us.mode) || S_ISFIFO(us.mode) || S_ISSOCK(us.mode)) {
        if (cpio_hardlink_check(name) == 0) {
            {
                kernel_strings ks;
                (void)mknod_at_path(AT_FDCWD, as_user(name), us.mode, us.rdev);
            }
            set_attributes(name, entry_kind::other, set_time::yes);
        }
    }
    return 0;
}

__init_text int do_copy()
{
    if (us.byte_count >= us.body_len) {
        if (xwrite(us.wfile, us.victim, us.body_len, &us.wfile_pos) != ssize_t(us.body_len))
            error("write error");
        close_wfile();
        cpio_eat(us.body_len);
        us.state = SkipIt;
        return 0;
    }
    if (xwrite(us.wfile, us.victim, us.byte_count, &us.wfile_pos) != ssize_t(us.byte_count))
        error("write error");
    us.body_len -= us.byte_count;
    cpio_eat(us.byte_count);
    return 1;
}

__init_text int do_symlink()
{
    char* buf = us.symlink_buf;
    unsigned long target_at = name_padded(us.name_len);
    buf[target_at + us.body_len] = '\0';
    us.state = SkipIt;
    us.next_state = Reset;
    if (!name_terminated(buf))
        return 0;
    {
        // Nearly every name is free: what stands in the way is looked for only when the link
        // finds something there.
        kernel_strings ks;
        if (symlink_at_path(as_user(buf + target_at), AT_FDCWD, as_user(buf)) == -EEXIST) {
            cpio_path_clean(buf, 0);
            (void)symlink_at_path(as_user(buf + target_at), AT_FDCWD, as_user(buf));
        }
    }
    set_attributes(buf, entry_kind::link, set_time::yes);
    return 0;
}

using action_fn = int (*)();
// In the order of the states.
__initconst const action_fn actions[] = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

__init_text unsigned long cpio_feed(const char* buf, unsigned long len)
{
    us.victim = buf;
    us.byte_count = len;
    while (!actions[us.state]())
        ;
    return len - us.byte_count;
}

// ---- the built-in archive ----

// The build time (UTC): the date that the version text names ("#1 Wed Dec 30 00:00:00 UTC
// 2026", as uname -v shows it), so that an image built with a given date is the same from build
// to build; the compiler's date and time texts where the version text names none.
constexpr s64 days_from_civil(int y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return s64(era) * 146097 + s64(doe) - 719468;
}

constexpr int digits(const char* s, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (s[i] == ' ' ? 0 : s[i] - '0');
    return v;
}

constexpr unsigned month_of(const char* name)
{
    constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (unsigned i = 0; i < 12; i++)
        if (months[3 * i] == name[0] && months[3 * i + 1] == name[1] && months[3 * i + 2] == name[2])
            return i + 1;
    return 0;
}

// "Mmm dd yyyy" and "hh:mm:ss", the compiler's forms; 0 when they do not read as a time.
constexpr s64 time_of(const char* date, unsigned day_at, unsigned year_at, const char* time)
{
    unsigned month = month_of(date);
    if (!month)
        return 0;
    s64 days = days_from_civil(digits(date + year_at, 4), month, unsigned(digits(date + day_at, 2)));
    return days * 86400 + digits(time, 2) * 3600 + digits(time + 3, 2) * 60 + digits(time + 6, 2);
}

static_assert(time_of("Dec 30 2026", 4, 7, "00:00:00") == 1798588800);
static_assert(time_of("Jan  3 2027", 4, 7, "15:25:01") == 1798989901);
static_assert(time_of("Xyz  3 2027", 4, 7, "15:25:01") == 0);

constexpr s64 build_time()
{
    // "#1 Www Mmm dd hh:mm:ss UTC yyyy": the month at 7, the day at 11, the time at 14, the
    // year at 27.
    constexpr const char* version = VARNU_UTS_VERSION;
    constexpr unsigned length = sizeof(VARNU_UTS_VERSION) - 1;
    if constexpr (length == 31) {
        if (version[13] == ' ' && version[16] == ':' && version[19] == ':' && version[22] == ' ') {
            s64 t = time_of(version + 7, 4, 20, version + 14);
            if (t)
                return t;
        }
    }
    return time_of(__DATE__, 4, 7, __TIME__);
}

struct archive_writer {
    builtin_initramfs_image img{};
    unsigned pos = 0;

    constexpr void hex8(unsigned long v)
    {
        for (int i = 7; i >= 0; i--) {
            unsigned nib = (v >> (4 * i)) & 0xf;
            img.bytes[pos++] = u8(nib < 10 ? '0' + nib : 'A' + nib - 10);
        }
    }
    constexpr void entry(const char* name, unsigned long ino, unsigned long mode, unsigned long nlink,
                         unsigned long mtime, unsigned long rmaj, unsigned long rmin)
    {
        const char magic[] = "070701";
        for (int i = 0; i < 6; i++)
            img.bytes[pos++] = u8(magic[i]);
        unsigned long namesize = 1;
        while (name[namesize - 1])
            namesize++;
        unsigned long fields[13] = {ino, mode, 0, 0, nlink, mtime, 0, 0, 0, rmaj, rmin, namesize, 0};
        for (unsigned long f : fields)
            hex8(f);
        for (unsigned long i = 0; i < namesize; i++)
            img.bytes[pos++] = u8(name[i]);
        while (pos & 3)
            img.bytes[pos++] = 0;
    }
};

constexpr builtin_initramfs_image make_builtin()
{
    archive_writer w;
    const unsigned long t = static_cast<unsigned long>(build_time());
    w.entry("dev", 1, S_IFDIR | 0755, 2, t, 0, 0);
    w.entry("dev/console", 2, S_IFCHR | 0600, 1, t, 5, 1);
    w.entry("root", 3, S_IFDIR | 0700, 2, t, 0, 0);
    w.entry("TRAILER!!!", 0, 0, 1, 0, 0, 0);
    return w.img;
}

constexpr unsigned builtin_archive_length()
{
    archive_writer w;
    w.entry("dev", 1, S_IFDIR | 0755, 2, 0, 0, 0);
    w.entry("dev/console", 2, S_IFCHR | 0600, 1, 0, 5, 1);
    w.entry("root", 3, S_IFDIR | 0700, 2, 0, 0, 0);
    w.entry("TRAILER!!!", 0, 0, 1, 0, 0, 0);
    return w.pos;
}
static_assert(builtin_archive_length() == 480);

}  // namespace

__initconst const builtin_initramfs_image builtin_initramfs = make_builtin();
__initconst const u32 builtin_initramfs_size = sizeof(builtin_initramfs_image);
const s64 builtin_initramfs_mtime = build_time();

// ---- compressed archives ----

__initconst const compress_format compression_magics[] = {
    {{0x1f, 0x8b}, "gzip", nullptr},  {{0x1f, 0x9e}, "gzip", nullptr},
    {{0x42, 0x5a}, "bzip2", nullptr}, {{0x5d, 0x00}, "lzma", nullptr},
    {{0x6d, 0x00}, "lzma-pravlet", nullptr}, {{0xfd, 0x37}, "xz", nullptr},
    {{0x89, 0x4c}, "lzo", nullptr},   {{0x02, 0x21}, "lz4", nullptr},
    {{0, 0}, nullptr, nullptr},
};
IMAGE_LAYOUT_ASSERT(sizeof(compress_format) == 12);

__init_text decompress_fn decompressor_lookup(const unsigned char* in, long len, const char** name)
{
    const compress_format* cf = compression_magics;
    if (len < 2) {
        if (name)
            *name = nullptr;
        return nullptr;
    }
    for (; cf->name; cf++)
        if (!memcmp(in, cf->magic, 2))
            break;
    if (name)
        *name = cf->name;
    return cf->decompressor;
}

namespace {

__init_text long flush_to_cpio(void* buf, unsigned long len)
{
    unsigned long n = cpio_feed(static_cast<const char*>(buf), len);
    return us.message ? -1 : long(n);
}

__init_text void decompress_error(const char* x) { error(x); }

}  // namespace

__init_text const char* cpio_unpack(const char* buf, unsigned long len)
{
    us.header_buf = static_cast<char*>(kmalloc(HEADER_SIZE, GFP_KERNEL));
    us.symlink_buf = static_cast<char*>(kmalloc(SYMLINK_BUF_SIZE, GFP_KERNEL));
    us.name_buf = static_cast<char*>(kmalloc(NAME_BUF_SIZE, GFP_KERNEL));
    if (!us.header_buf || !us.symlink_buf || !us.name_buf)
        panic("can't allocate buffers");
    list_init(&us.dir_list);
    us.state = Start;
    us.next_state = Reset;
    us.entry_offset = 0;
    us.message = nullptr;

    while (!us.message && len) {
        if (*buf == '0' && !(us.entry_offset & 3)) {
            us.state = Start;
            unsigned long written = cpio_feed(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            us.entry_offset++;
            continue;
        }
        s64 my_offset = us.entry_offset;
        us.entry_offset = 0;
        const char* compress_name = nullptr;
        long consumed = 0;
        decompress_fn decompress =
            decompressor_lookup(reinterpret_cast<const unsigned char*>(buf), long(len), &compress_name);
        if (decompress) {
            int res = decompress(reinterpret_cast<unsigned char*>(const_cast<char*>(buf)), long(len),
                                 nullptr, flush_to_cpio, nullptr, &consumed, decompress_error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            snprintf(us.msg_buf, sizeof(us.msg_buf), "compression method %s not configured",
                     compress_name);
            error(us.msg_buf);
        } else {
            error("invalid magic at start of compressed archive");
        }
        if (us.state != Reset)
            error("junk at the end of compressed archive");
        us.entry_offset = my_offset + consumed;
        buf += consumed;
        len -= static_cast<unsigned long>(consumed);
    }
    // Input that ends inside an entry is reported (the format has no message of its own for
    // it, and silence would hide a short initrd); a file it left open is closed all the same,
    // and the link table does not outlive the archive.
    if (us.state != Reset && us.state != Start)
        error("truncated archive");
    close_wfile();
    free_hash();
    dir_utime();
    kfree(us.name_buf);
    kfree(us.symlink_buf);
    kfree(us.header_buf);
    us.name_buf = us.symlink_buf = us.header_buf = nullptr;
    return us.message;
}

__init_text void initrd_memory_free(unsigned long start, unsigned long end)
{
    (void)reserved_area_release(reinterpret_cast<void*>(start), reinterpret_cast<void*>(end), 0xCC,
                                "initrd");
}

__init_text int retain_initrd_option(char* text)
{
    if (*text)
        return 0;
    retain_initrd = true;
    return 1;
}

__init_text int rootfs_populate()
{
    const char* err = cpio_unpack(reinterpret_cast<const char*>(builtin_initramfs.bytes),
                                  builtin_initramfs_size);
    if (err)
        panic("%s", err);
    if (initrd_start) {
        pr_info("Unpacking initramfs...\n");
        err = cpio_unpack(reinterpret_cast<const char*>(initrd_start), initrd_end - initrd_start);
        if (err)
            printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
        if (!retain_initrd)
            initrd_memory_free(initrd_start, initrd_end);
    }
    initrd_start = 0;
    initrd_end = 0;
    flush_delayed_fput();
    return 0;
}
rootfs_initcall(rootfs_populate);

}  // namespace varnu
