// File handles for export (nfs_export=on with the index): handles from name_to_handle_at open
// the same object again with open_by_handle_at, before and after its copy-up; a removed
// object's handle is stale.
#include "overlay_fixture.h"

#include <uapi/varnu/fs.h>
#include <varnu/exportfs.h>

namespace varnu::overlay_test {
namespace {

using Export = overlay_fixture;
constexpr const char* exported = "lowerdir=/l,upperdir=/u,workdir=/w,index=on,nfs_export=on";

struct handle_buf {
    alignas(8) unsigned char raw[8 + MAX_HANDLE_SZ] = {};
    file_handle_record* fh() { return reinterpret_cast<file_handle_record*>(raw); }
};

long handle_of(const char* p, handle_buf* h, unsigned room = MAX_HANDLE_SZ)
{
    h->fh()->length = room;
    int mnt_id = 0;
    return name_to_handle_at_syscall(AT_FDCWD, p, h->fh(), &mnt_id, 0);
}

// The text of the file a handle opens, or "E<errno>".
std::string read_by_handle(handle_buf* h)
{
    long mfd = sys_open("/m", O_RDONLY | O_DIRECTORY, 0);
    EXPECT_GE(mfd, 0);
    long fd = open_by_handle_at_syscall(int(mfd), h->fh(), O_RDONLY);
    EXPECT_EQ(sys_close(unsigned(mfd)), 0);
    if (fd < 0)
        return "E" + std::to_string(-fd);
    std::string out;
    char buf[128];
    long n;
    while ((n = sys_read(unsigned(fd), buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    // The release that a return to user space would run.
    task_work_run_all();
    flush_delayed_fput();
    return out;
}

TEST_F(Export, AHandleTakenBeforeCopyUpOpensTheCopy)
{
    layers();
    ASSERT_EQ(put("/l/f", "lower"), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    EXPECT_EQ(log.find("falling back to nfs_export=off"), std::string::npos) << log;
    handle_buf h;
    ASSERT_EQ(handle_of("/m/f", &h), 0) << log;
    EXPECT_EQ(h.fh()->type, 0xfb);
    EXPECT_EQ(h.fh()->bytes[1], 0xfb) << "the overlay handle's magic";
    EXPECT_EQ(read_by_handle(&h), "lower");
    ASSERT_EQ(put("/m/f", "upper"), 0);
    EXPECT_EQ(read_by_handle(&h), "upper");
    ASSERT_EQ(umount(), 0);
    // With no cached dentries left the index finds the copy.
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    EXPECT_EQ(read_by_handle(&h), "upper");
    stat64_record st = {};
    ASSERT_EQ(sys_lstat64("/m/f", &st), 0);
    EXPECT_EQ(st.nlink, 1u) << "the index entry's own link does not count";
    // Removed: the index entry becomes a whiteout and the handle is stale.
    ASSERT_EQ(sys_unlink("/m/f"), 0) << log;
    EXPECT_EQ(read_by_handle(&h), "E116");
    auto idx = ls("/w/index");
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_TRUE(is_whiteout(("/w/index/" + idx[0]).c_str()));
}

TEST_F(Export, UpperFilesAndDirectoriesDecode)
{
    layers();
    mkdirs({"/l/d"});
    ASSERT_EQ(put("/l/d/in", "inside"), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    ASSERT_EQ(put("/m/p", "pure upper"), 0);
    handle_buf p, d;
    ASSERT_EQ(handle_of("/m/p", &p), 0);
    EXPECT_EQ(p.fh()->bytes[3] & 4, 4) << "an upper handle";
    ASSERT_EQ(handle_of("/m/d", &d), 0) << log;
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    EXPECT_EQ(read_by_handle(&p), "pure upper");
    long mfd = sys_open("/m", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(mfd, 0);
    long dfd = open_by_handle_at_syscall(int(mfd), d.fh(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0) << log;
    long fd = sys_openat(int(dfd), "in", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(sys_read(unsigned(fd), buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf), "inside");
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    EXPECT_EQ(sys_close(unsigned(dfd)), 0);
    EXPECT_EQ(sys_close(unsigned(mfd)), 0);
}

// Whether a directory's handle opens it (0) or the error.
long open_dir_by_handle(handle_buf* h)
{
    long mfd = sys_open("/m", O_RDONLY | O_DIRECTORY, 0);
    EXPECT_GE(mfd, 0);
    long fd = open_by_handle_at_syscall(int(mfd), h->fh(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(sys_close(unsigned(mfd)), 0);
    if (fd >= 0)
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
    task_work_run_all();
    flush_delayed_fput();
    return fd < 0 ? fd : 0;
}

// A copied-up directory's handle names its origin; its copy-up made an index entry that names
// the upper copy, through which the handle finds it after a remount.
TEST_F(Export, ACopiedUpDirectoryIsFoundThroughItsIndexEntry)
{
    layers();
    mkdirs({"/l/d"});
    ASSERT_EQ(put("/l/d/in", "inside"), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    ASSERT_EQ(put("/m/d/new", "copies d up"), 0) << log;
    handle_buf d;
    ASSERT_EQ(handle_of("/m/d", &d), 0) << log;
    EXPECT_EQ(d.fh()->bytes[3] & 4, 0) << "a lower handle";
    auto idx = ls("/w/index");
    ASSERT_EQ(idx.size(), 1u) << log;
    std::string entry = "/w/index/" + idx[0];
    EXPECT_TRUE(S_ISDIR(mode_of(entry.c_str())));
    EXPECT_FALSE(xattr(entry.c_str(), "trusted.overlay.upper").empty());
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    struct stat64_record st = {};
    ASSERT_EQ(sys_lstat64("/m/d", &st), 0) << "a lookup checks the index entry: " << log;
    // Uncached: nothing but the index leads from the lower handle to the moved upper copy.
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    EXPECT_EQ(open_dir_by_handle(&d), 0) << log;
    // Removed: a whiteout takes the entry's place and the handle is stale, without a message.
    ASSERT_EQ(sys_unlink("/m/d/in"), 0) << log;
    ASSERT_EQ(sys_unlink("/m/d/new"), 0) << log;
    ASSERT_EQ(sys_rmdir("/m/d"), 0) << log;
    EXPECT_TRUE(is_whiteout(entry.c_str())) << log;
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    log.clear();
    EXPECT_EQ(open_dir_by_handle(&d), -ESTALE);
    EXPECT_EQ(log.find("failed to decode"), std::string::npos) << log;
}

// A lower directory below lower-only parents is handed out as it is; once its parent moves
// (copied up with an index entry and a redirect) the handle still finds it: through the
// index entry of the parent's origin to the parent's upper copy, then down by name.
TEST_F(Export, ALowerDirectoryIsFoundBelowAMovedParent)
{
    layers();
    mkdirs({"/l/a", "/l/a/b"});
    ASSERT_EQ(put("/l/a/b/in", "inside"), 0);
    const char* opts = "lowerdir=/l,upperdir=/u,workdir=/w,index=on,nfs_export=on,redirect_dir=on";
    ASSERT_EQ(mount_overlay(opts), 0) << log;
    handle_buf b;
    ASSERT_EQ(handle_of("/m/a/b", &b), 0) << log;
    EXPECT_EQ(b.fh()->bytes[3] & 4, 0) << "a lower handle";
    EXPECT_FALSE(exists("/u/a")) << "its lower path finds it: nothing to copy up";
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(opts), 0) << log;
    EXPECT_EQ(open_dir_by_handle(&b), 0) << log;
    ASSERT_EQ(sys_rename("/m/a", "/m/z"), 0) << log;
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(opts), 0) << log;
    long mfd = sys_open("/m", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(mfd, 0);
    long dfd = open_by_handle_at_syscall(int(mfd), b.fh(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0) << log;
    long fd = sys_openat(int(dfd), "in", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
    EXPECT_EQ(sys_close(unsigned(dfd)), 0);
    EXPECT_EQ(sys_close(unsigned(mfd)), 0);
    task_work_run_all();
    flush_delayed_fput();
}

// The index clean-up at mount checks directory entries against their upper directories; an
// orphan's entry becomes a whiteout, so that a handle given out for it stays stale.
TEST_F(Export, ADirectoryEntryWithoutItsUpperIsAnOrphan)
{
    layers();
    mkdirs({"/l/d", "/l/e"});
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    ASSERT_EQ(put("/m/d/x", "x"), 0) << log;
    ASSERT_EQ(put("/m/e/x", "x"), 0) << log;
    handle_buf d, e;
    ASSERT_EQ(handle_of("/m/d", &d), 0) << log;
    ASSERT_EQ(handle_of("/m/e", &e), 0) << log;
    ASSERT_EQ(umount(), 0);
    std::vector<std::string> before = ls("/w/index");
    ASSERT_EQ(before.size(), 2u);
    // The upper copy of d goes away behind the overlay's back.
    ASSERT_EQ(sys_unlink("/u/d/x"), 0);
    ASSERT_EQ(sys_rmdir("/u/d"), 0);
    log.clear();
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    EXPECT_NE(log.find("overlayfs: orphan index entry ("), std::string::npos) << log;
    EXPECT_EQ(ls("/w/index"), before) << "both names stay";
    int whiteouts = 0;
    for (const std::string& name : before)
        whiteouts += is_whiteout(("/w/index/" + name).c_str());
    EXPECT_EQ(whiteouts, 1) << "d's entry is a whiteout";
    EXPECT_EQ(ls("/w/work"), std::vector<std::string>{}) << "no temporary left behind";
    EXPECT_EQ(open_dir_by_handle(&d), -ESTALE);
    EXPECT_EQ(open_dir_by_handle(&e), 0) << log;
    // A whiteout entry is kept by the next mount's clean-up.
    ASSERT_EQ(umount(), 0);
    log.clear();
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    EXPECT_EQ(log.find("orphan"), std::string::npos) << log;
    EXPECT_EQ(ls("/w/index"), before);
}

TEST_F(Export, SmallBuffersAndForeignTypesFail)
{
    layers();
    ASSERT_EQ(put("/l/f", "x"), 0);
    ASSERT_EQ(mount_overlay(exported), 0) << log;
    handle_buf h;
    EXPECT_EQ(handle_of("/m/f", &h, 8), -EOVERFLOW);
    EXPECT_NE(log.find("overlayfs: failed to encode file handle (/f, err=-75, buflen=8"),
              std::string::npos)
        << log;
    ASSERT_EQ(handle_of("/m/f", &h), 0);
    h.fh()->type = 1;
    log.clear();
    EXPECT_EQ(read_by_handle(&h).substr(0, 1), "E");
    EXPECT_NE(log.find("overlayfs: failed to decode file handle (len="), std::string::npos) << log;
}

}  // namespace
}  // namespace varnu::overlay_test
