// Directory reading: iterate_dir, the core every directory-reading call goes through, and the
// three calls that turn the entries it hands out into user records: the old one-entry
// readdir, getdents (32-bit inode numbers) and getdents64.
//
// Each record's position field holds the position the listing continues from after that
// record: a record's field is written when the next entry arrives, the last one's when the
// iteration ends. An error after the first record is not reported; the next call meets it.
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/stat.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

#include <varnu/fsnotify.h>

namespace varnu {

IMAGE_LAYOUT_ASSERT(__builtin_offsetof(readdir_old_record, name) == 10);
IMAGE_LAYOUT_ASSERT(__builtin_offsetof(dirent_record, name) == 10);
IMAGE_LAYOUT_ASSERT(__builtin_offsetof(dirent64_record, type) == 18);
IMAGE_LAYOUT_ASSERT(__builtin_offsetof(dirent64_record, name) == 19);

namespace {

// Field offsets of the records, as user space reads them.
constexpr unsigned OLD_INO = 0, OLD_OFFSET = 4, OLD_NAMLEN = 8, OLD_NAME = 10;
constexpr unsigned D32_INO = 0, D32_OFF = 4, D32_RECLEN = 8, D32_NAME = 10;
constexpr unsigned D64_INO = 0, D64_OFF = 8, D64_RECLEN = 16, D64_TYPE = 18, D64_NAME = 19;

constexpr int DIRENT_NAME_LIMIT = 4096;

// The record lengths: header, name and NUL (and for getdents the type byte), rounded up.
constexpr int dirent_reclen(int namlen)
{
    return (namlen + 15) & ~3;
}
constexpr int dirent64_reclen(int namlen)
{
    return (namlen + 27) & ~7;
}
static_assert(dirent_reclen(250) == 264);
static_assert(dirent64_reclen(250) == 272);

template <typename T>
bool put_field(char __user* at, T value)
{
    return user_copy_out(at, &value, sizeof(value)) == 0;
}

bool put_name(char __user* at, const char* name, int len)
{
    return user_copy_out(at, name, unsigned(len)) == 0 && put_field<char>(at + len, 0);
}

struct old_readdir_ctx : dir_context {
    void __user* record;
    int result;
};

int fill_one_old_dirent(dir_context* ctx, const char* name, int namlen, s64 offset, u64 ino,
                        unsigned type)
{
    auto* c = static_cast<old_readdir_ctx*>(ctx);
    if (c->result)
        return -EINVAL;  // one entry per call
    int err = check_dirent_name(name, namlen);
    if (err) {
        c->result = err;
        return err;
    }
    if (ino > 0xffffffffu) {
        c->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    c->result = 1;
    auto* rec = static_cast<char __user*>(c->record);
    if (!user_range_ok(rec, OLD_NAME + unsigned(namlen) + 1) || !put_field(rec + OLD_INO, u32(ino)) ||
        !put_field(rec + OLD_OFFSET, u32(offset)) || !put_field(rec + OLD_NAMLEN, u16(namlen)) ||
        !put_name(rec + OLD_NAME, name, namlen)) {
        c->result = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

// The state of one getdents call: where the next record goes, the length of the one before
// (0 before the first), the room left and the error to report when no record fits.
struct getdents_ctx : dir_context {
    char __user* next_record;
    int prev_reclen;
    int count;
    int error;
};

// The checks both record forms share; the record length, or an error to stop the listing.
int dirent_admit(getdents_ctx* c, const char* name, int namlen, int reclen)
{
    int err = check_dirent_name(name, namlen);
    if (err) {
        c->error = err;
        return err;
    }
    // What the call reports when not even the first record fits.
    c->error = -EINVAL;
    if (reclen > c->count)
        return -EINVAL;
    return 0;
}

// After the first record a pending signal ends the call with what it has.
int dirent_interrupted(getdents_ctx* c)
{
    if (c->prev_reclen && signal_pending(current)) {
        c->error = -EINTR;
        return -EINTR;
    }
    return 0;
}

void dirent_advance(getdents_ctx* c, int reclen)
{
    c->next_record += reclen;
    c->prev_reclen = reclen;
    c->count -= reclen;
}

int fill_dirent(dir_context* ctx, const char* name, int namlen, s64 offset, u64 ino,
                unsigned type)
{
    auto* c = static_cast<getdents_ctx*>(ctx);
    int reclen = dirent_reclen(namlen);
    int err = dirent_admit(c, name, namlen, reclen);
    if (err)
        return err;
    if (ino > 0xffffffffu) {
        c->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    err = dirent_interrupted(c);
    if (err)
        return err;
    char __user* rec = c->next_record;
    char __user* prev = rec - c->prev_reclen;
    if (!put_field(prev + D32_OFF, u32(offset)) || !put_field(rec + D32_INO, u32(ino)) ||
        !put_field(rec + D32_RECLEN, u16(reclen)) || !put_field(rec + reclen - 1, u8(type)) ||
        !put_name(rec + D32_NAME, name, namlen)) {
        c->error = -EFAULT;
        return -EFAULT;
    }
    dirent_advance(c, reclen);
    return 0;
}

int fill_dirent64(dir_context* ctx, const char* name, int namlen, s64 offset, u64 ino,
                  unsigned type)
{
    auto* c = static_cast<getdents_ctx*>(ctx);
    int reclen = dirent64_reclen(namlen);
    int err = dirent_admit(c, name, namlen, reclen);
    if (err)
        return err;
    err = dirent_interrupted(c);
    if (err)
        return err;
    char __user* rec = c->next_record;
    char __user* prev = rec - c->prev_reclen;
    if (!put_field(prev + D64_OFF, offset) || !put_field(rec + D64_INO, ino) ||
        !put_field(rec + D64_RECLEN, u16(reclen)) || !put_field(rec + D64_TYPE, u8(type)) ||
        !put_name(rec + D64_NAME, name, namlen)) {
        c->error = -EFAULT;
        return -EFAULT;
    }
    dirent_advance(c, reclen);
    return 0;
}

// Both getdents forms: `off_field` is where a record's position field lies, `wide` whether it
// is 64 bits.
long getdents_common(unsigned fd, void __user* buffer, unsigned count, filldir_t actor,
                     unsigned off_field, bool wide)
{
    if (!user_range_ok(buffer, count))
        return -EFAULT;
    fd_ref f = fd_ref_from_word(fdget_with_pos_lock(fd));
    if (!f.file)
        return -EBADF;

    getdents_ctx c;
    c.actor = actor;
    c.pos = 0;
    c.next_record = static_cast<char __user*>(buffer);
    c.prev_reclen = 0;
    // A count beyond what an int holds cannot be filled anyway: the directory is smaller.
    c.count = count > 0x7fffffffu ? 0x7fffffff : int(count);
    c.error = 0;

    long err = iterate_dir(f.file, &c);
    if (err >= 0)
        err = c.error;
    if (c.prev_reclen) {
        char __user* last = c.next_record - c.prev_reclen + off_field;
        bool ok = wide ? put_field(last, c.pos) : put_field(last, u32(c.pos));
        err = ok ? long(count) - c.count : -EFAULT;
    }
    fdput_pos(f);
    return err;
}

}  // namespace

int check_dirent_name(const char* name, int len)
{
    if (len <= 0 || len >= DIRENT_NAME_LIMIT)
        return -EIO;
    if (__builtin_memchr(name, '/', size_t(len)))
        return -EIO;
    return 0;
}

int iterate_dir(filp* file, dir_context* ctx)
{
    inode* in = file->f_inode;
    bool shared = file->f_op->iterate_shared != nullptr;
    if (!shared && !file->f_op->iterate)
        return -ENOTDIR;

    int res = shared ? down_read_killable(&in->i_rwsem) : down_write_killable(&in->i_rwsem);
    if (res)
        return res;

    res = -ENOENT;
    if (!(in->i_flags & S_DEAD)) {
        ctx->pos = file->f_pos;
        res = shared ? file->f_op->iterate_shared(file, ctx) : file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        if (!(file->f_mode & FM_NONOTIFY))
            fsnotify_access(file);
        if (!(file->f_flags & OF_NOATIME))
            touch_atime(&file->f_path);
    }
    if (shared)
        inode_unlock_shared(in);
    else
        inode_unlock(in);
    return res;
}

long getdents_fd(unsigned fd, void __user* buffer, unsigned count)
{
    return getdents_common(fd, buffer, count, fill_dirent, D32_OFF, false);
}

long getdents64_fd(unsigned fd, void __user* buffer, unsigned count)
{
    return getdents_common(fd, buffer, count, fill_dirent64, D64_OFF, true);
}

long sys_readdir(unsigned fd, void __user* record, unsigned count)
{
    fd_ref f = fd_ref_from_word(fdget_with_pos_lock(fd));
    if (!f.file)
        return -EBADF;
    old_readdir_ctx c;
    c.actor = fill_one_old_dirent;
    c.pos = 0;
    c.record = record;
    c.result = 0;
    long err = iterate_dir(f.file, &c);
    if (c.result)
        err = c.result;
    fdput_pos(f);
    return err;
}

long sys_getdents(unsigned fd, void __user* buffer, unsigned count)
{
    return getdents_fd(fd, buffer, count);
}

long sys_getdents64(unsigned fd, void __user* buffer, unsigned count)
{
    return getdents64_fd(fd, buffer, count);
}

}  // namespace varnu
