// A fresh ramfs that is the current task's root and working directory, for unpacking
// archives into, with a small newc writer whose fields a case can spoil, and a look at what
// the unpacker left by path name. Every case must give back all it allocated.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../ramfs/rooted_fixture.h"

#include <host_console.h>
#include <host_cred.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/initramfs.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"

namespace varnu::initramfs_test {

// One archive entry; the writer fills the header from it.
struct cpio_entry {
    std::string name;
    u32 mode;
    std::string data;  // file data or link target
    u32 ino = 0;       // 0: a fresh number
    u32 nlink = 1;
    u32 mtime = 1000;
    u32 uid = 0, gid = 0;
    u32 rmajor = 0, rminor = 0;
    u32 devmajor = 0, devminor = 0;
    long namesize = -1;  // -1: the name's length plus its NUL
};

inline void put_hex(std::string& out, u32 v)
{
    char buf[9];
    snprintf(buf, sizeof(buf), "%08X", v);
    out += buf;
}

inline void pad4(std::string& out)
{
    while (out.size() % 4)
        out += '\0';
}

// A newc archive of the entries, with the trailer unless told otherwise.
inline std::string newc(const std::vector<cpio_entry>& entries, bool trailer = true,
                        const char* magic = "070701")
{
    std::string out;
    u32 next_ino = 100;
    auto one = [&](const cpio_entry& e) {
        out += magic;
        u32 namesize = e.namesize < 0 ? u32(e.name.size() + 1) : u32(e.namesize);
        u32 fields[13] = {e.ino ? e.ino : next_ino++, e.mode, e.uid, e.gid, e.nlink, e.mtime,
                          u32(e.data.size()), e.devmajor, e.devminor, e.rmajor, e.rminor,
                          namesize, 0};
        for (u32 f : fields)
            put_hex(out, f);
        // An explicit size writes that many bytes of the name, terminator or not.
        std::string name = e.name + '\0';
        name.resize(namesize, '\0');
        out += name;
        pad4(out);
        out += e.data;
        pad4(out);
    };
    for (const cpio_entry& e : entries)
        one(e);
    if (trailer)
        one({"TRAILER!!!", 0});
    return out;
}

// What a path leads to (not following a last link).
struct node_info {
    bool exists = false;
    u16 mode = 0;
    u32 uid = 0, gid = 0, nlink = 0, ino = 0;
    dev_t rdev = 0;
    s64 size = 0, mtime = 0, atime = 0;
    std::string link;  // a symbolic link's target
};

struct initramfs_fixture : ramfs_test::rooted_fixture {
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
        rooted_fixture::TearDown();
    }

    // Unpacks; the message or "" when none.
    static std::string unpack(const std::string& archive)
    {
        const char* msg = cpio_unpack(archive.data(), archive.size());
        flush_delayed_fput();
        return msg ? msg : "";
    }

    static node_info stat(const char* name)
    {
        node_info n;
        path p;
        if (kern_path(name, 0, &p))
            return n;
        inode* in = d_inode(p.dentry);
        n.exists = true;
        n.mode = in->i_mode;
        n.uid = in->i_uid.val;
        n.gid = in->i_gid.val;
        n.nlink = in->i_nlink;
        n.ino = in->i_ino;
        n.rdev = in->i_rdev;
        n.size = in->i_size;
        n.mtime = in->i_mtime.tv_sec;
        n.atime = in->i_atime.tv_sec;
        if (S_ISLNK(n.mode)) {
            // Through readlink: a link body may be inline or kept in a page.
            char body[256];
            int len = vfs_readlink(p.dentry, body, sizeof(body));
            if (len > 0)
                n.link.assign(body, size_t(len));
        }
        path_put(&p);
        return n;
    }

    // The whole content of a regular file.
    static std::string contents(const char* name)
    {
        filp* f = filp_open(name, O_RDONLY, 0);
        if (IS_ERR(f))
            return "<open error " + std::to_string(PTR_ERR(f)) + ">";
        std::string out;
        char buf[512];
        s64 pos = 0;
        for (;;) {
            ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
            if (n < 0) {
                out += "<read error " + std::to_string(n) + ">";
                break;
            }
            if (n == 0)
                break;
            out.append(buf, size_t(n));
        }
        (void)filp_close(f, nullptr);
        flush_delayed_fput();
        return out;
    }
};

}  // namespace varnu::initramfs_test
