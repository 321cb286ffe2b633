// Mount options, module defaults and the checks made while the layers are attached: each
// refusal with its message, the fallbacks that mount anyway, and the options the mount table
// shows afterwards.
#include "overlay_fixture.h"

#include <uapi/varnu/mount.h>
#include <varnu/seq_file.h>

namespace varnu::overlay_test {
namespace {

struct Options : overlay_fixture {
    void SetUp() override
    {
        overlay_fixture::SetUp();
        if (HasFatalFailure())
            return;
        mkdirs({"/l", "/l2", "/u", "/w", "/m", "/u/inner", "/l/sub", "/l:x"});
        ASSERT_EQ(put("/file", "x"), 0);
    }
};

struct refusal {
    const char* options;
    long result;
    const char* message;
};

TEST_F(Options, RefusedOptionsFailWithTheirMessages)
{
    const refusal cases[] = {
        {"upperdir=/u,workdir=/w", -EINVAL, "overlayfs: missing 'lowerdir'\n"},
        {"lowerdir=/l,upperdir=/u", -EINVAL, "overlayfs: missing 'workdir'\n"},
        {"lowerdir=/l,bogus", -EINVAL, "overlayfs: unrecognized mount option \"bogus\" or missing value\n"},
        {"lowerdir=/l,index=maybe", -EINVAL, "overlayfs: unrecognized mount option \"index=maybe\" or missing value\n"},
        {"lowerdir=/l", -EINVAL, "overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n"},
        {"lowerdir=/l::/l2,upperdir=/u,workdir=/w", -EINVAL, "overlayfs: empty lowerdir\n"},
        {"lowerdir=/nope,upperdir=/u,workdir=/w", -ENOENT, "overlayfs: failed to resolve '/nope': -2\n"},
        {"lowerdir=/file,upperdir=/u,workdir=/w", -EINVAL, "overlayfs: '/file' not a directory\n"},
        {"lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=maybe", -EINVAL,
         "overlayfs: bad mount option \"redirect_dir=maybe\"\n"},
        {"lowerdir=/l,upperdir=/u,workdir=/w,metacopy=on,redirect_dir=off", -EINVAL,
         "overlayfs: conflicting options: metacopy=on,redirect_dir=off\n"},
        {"lowerdir=/l,upperdir=/u,workdir=/u/inner", -EINVAL,
         "overlayfs: workdir and upperdir must be separate subtrees\n"},
        {"lowerdir=/l,upperdir=/u,workdir=/u", -EINVAL,
         "overlayfs: workdir and upperdir must be separate subtrees\n"},
        {"lowerdir=/l:/l/sub,upperdir=/u,workdir=/w", -ELOOP, "overlayfs: overlapping lowerdir path\n"},
        {"lowerdir=/l:/l,upperdir=/u,workdir=/w", -ELOOP, "overlayfs: conflicting lowerdir path\n"},
        {"lowerdir=/u,upperdir=/u,workdir=/w", -ELOOP, "overlayfs: conflicting lowerdir path\n"},
    };
    for (const refusal& c : cases) {
        log.clear();
        EXPECT_EQ(mount_overlay(c.options), c.result) << c.options;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.options << ": " << log;
        EXPECT_EQ(ls("/m"), std::vector<std::string>{}) << c.options << ": nothing mounted";
    }
}

TEST_F(Options, TooManyLowerLayers)
{
    std::string opts = "lowerdir=/l";
    for (int i = 1; i < 501; i++)
        opts += ":/l2";
    opts += ",upperdir=/u,workdir=/w";
    EXPECT_EQ(mount_overlay(opts.c_str()), -EINVAL);
    EXPECT_NE(log.find("overlayfs: too many lower directories, limit is 500\n"), std::string::npos);
    // 500 pass the limit (and then meet the same layer twice).
    opts = "lowerdir=/l";
    for (int i = 1; i < 500; i++)
        opts += ":/l2";
    opts += ",upperdir=/u,workdir=/w";
    log.clear();
    EXPECT_EQ(mount_overlay(opts.c_str()), -ELOOP);
    EXPECT_EQ(log.find("too many"), std::string::npos);
}

TEST_F(Options, EscapedColonNamesOneDirectory)
{
    ASSERT_EQ(put("/l:x/f", "in l:x"), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l\\:x,upperdir=/u,workdir=/w"), 0) << log;
    EXPECT_EQ(get("/m/f"), "in l:x");
}

TEST_F(Options, WorkdirWithoutUpperIsIgnoredAndTheMountIsReadOnly)
{
    ASSERT_EQ(put("/l/f", "x"), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l:/l2,workdir=/w"), 0) << log;
    EXPECT_NE(log.find("overlayfs: option \"workdir=/w\" is useless in a non-upper mount, ignore\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(put("/m/f", "y"), -EROFS);
}

TEST_F(Options, MetacopyAndRedirectDefaults)
{
    // metacopy=on alone turns redirects on; redirect_dir=off alone with the module default
    // of metacopy on turns metacopy off.
    ovl_mount_options o = {};
    char a[] = "lowerdir=/l,metacopy=on";
    o.redirect_value = kstrdup("off", GFP_KERNEL);
    ASSERT_EQ(ovl_parse_options(a, &o), 0);
    EXPECT_TRUE(o.metacopy);
    EXPECT_TRUE(o.redirect_dir);
    EXPECT_TRUE(o.follow_redirects);
    kfree(o.lowerdir);
    kfree(o.redirect_value);

    ovl_mount_options p = {};
    p.metacopy = true;  // as from "overlay.metacopy"
    char b[] = "lowerdir=/l,upperdir=/u,redirect_dir=off";
    p.redirect_value = kstrdup("off", GFP_KERNEL);
    ASSERT_EQ(ovl_parse_options(b, &p), 0);
    EXPECT_FALSE(p.metacopy);
    EXPECT_NE(log.find("overlayfs: disabling metacopy due to redirect_dir=off\n"), std::string::npos);
    EXPECT_TRUE(p.follow_redirects) << "redirect_always_follow is on by default";
    kfree(p.lowerdir);
    kfree(p.upperdir);
    kfree(p.redirect_value);
}

TEST_F(Options, ShownOptionsAreTheEffectiveOnes)
{
    ASSERT_EQ(mount_overlay("lowerdir=/l\\:x:/l2,upperdir=/u,workdir=/w,redirect_dir=on,"
                            "index=on,xino=off,default_permissions"),
              0)
        << log;
    path p;
    ASSERT_EQ(kern_path("/m", WALK_FOLLOW, &p), 0);
    char buf[512] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    ASSERT_EQ(p.mnt->mnt_sb->s_op->show_options(&m, p.mnt->mnt_root), 0);
    path_put(&p);
    // Backslashes are shown escaped.
    EXPECT_EQ(std::string(buf, m.count),
              ",lowerdir=/l\\134:x:/l2,upperdir=/u,workdir=/w,default_permissions,redirect_dir=on,index=on,xino=off");
    kstatfs st = {};
    ASSERT_EQ(kern_path("/m", WALK_FOLLOW, &p), 0);
    ASSERT_EQ(vfs_statfs(&p, &st), 0);
    path_put(&p);
    EXPECT_EQ(u32(st.f_type), 0x794c7630u);
}

TEST_F(Options, ASecondMountOfTheSameUpperOnlyWarnsWithoutIndex)
{
    mkdirs({"/m2", "/w2"});
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    log.clear();
    ASSERT_EQ(mount_overlay("lowerdir=/l2,upperdir=/u,workdir=/w2", "/m2"), 0) << log;
    EXPECT_NE(log.find("overlayfs: upperdir is in-use as upperdir/workdir of another mount, "
                       "accessing files from both mounts will result in undefined behavior.\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

// Layers on two file systems with xino=on: one lower file system besides the upper one gives
// one bit; numbers of the lower one carry its file-system number in the top bit and the
// overlay's device, in stat and in readdir alike.
TEST_F(Options, XinoPutsTheLowerFileSystemNumberInTheTopBits)
{
    mkdirs({"/t2"});
    std::vector<char> data(4096, 0);
    ASSERT_EQ(sys_mount("t2", "/t2", "tmpfs", 0, data.data()), 0);
    mounted.push_back("/t2");
    mkdirs({"/t2/l2", "/t2/l2/sub", "/t2/l2/only"});
    ASSERT_EQ(put("/t2/l2/far", "f"), 0);
    ASSERT_EQ(put("/t2/l2/sub/deep", "d"), 0);
    ASSERT_EQ(put("/t2/l2/only/deep", "d"), 0);
    ASSERT_EQ(put("/l/near", "n"), 0);
    ASSERT_EQ(mount_overlay("lowerdir=/l:/t2/l2,upperdir=/u,workdir=/w,xino=on"), 0) << log;
    EXPECT_NE(log.find("overlayfs: \"xino\" feature enabled using 1 upper inode bits.\n"),
              std::string::npos)
        << log;
    stat64_record far = {}, real = {}, near = {}, root = {};
    ASSERT_EQ(sys_lstat64("/m/far", &far), 0);
    ASSERT_EQ(sys_lstat64("/t2/l2/far", &real), 0);
    ASSERT_EQ(sys_lstat64("/m/near", &near), 0);
    ASSERT_EQ(sys_lstat64("/m", &root), 0);
    EXPECT_EQ(far.ino, real.ino | (1ull << 63));
    EXPECT_EQ(far.dev, root.dev) << "the overlay's own device";
    EXPECT_EQ(near.ino, ino_of("/l/near")) << "the upper file system keeps its numbers";
    for (auto& [name, ino] : entries("/m")) {
        if (name == "far" || name == "near")
            EXPECT_EQ(ino, ino_of(("/m/" + name).c_str())) << name;
    }
    // A directory of both lower layers (/l/sub is the fixture's) is read merged; one of the
    // second lower layer alone is read straight from it, translated.
    for (const char* dir : {"/m/sub", "/m/only"}) {
        auto listed = entries(dir);
        EXPECT_EQ(listed.size(), 3u) << dir;
        for (auto& [name, ino] : listed) {
            std::string full = name == ".." ? "/m" : std::string(dir) + "/" + name;
            EXPECT_EQ(ino, ino_of(full.c_str())) << dir << " " << name;
        }
    }
    EXPECT_EQ(ino_of("/m/only/deep"), ino_of("/t2/l2/only/deep") | (1ull << 63));

    // The same overlay as the lower layer of a second one with xino: the numbers the first
    // reports already use the top bit, so the second passes them on with a warning.
    mkdirs({"/u3", "/w3", "/m3"});
    ASSERT_EQ(mount_overlay("lowerdir=/m,upperdir=/u3,workdir=/w3,xino=on", "/m3"), 0) << log;
    log.clear();
    for (auto& [name, ino] : entries("/m3/only")) {
        if (name == "deep")
            EXPECT_EQ(ino, ino_of("/m/only/deep"));
    }
    EXPECT_EQ(ino_of("/m3/only/deep"), ino_of("/m/only/deep"));
    char want[128];
    snprintf(want, sizeof(want), "overlayfs: d_ino too big (deep, ino=%llu, xinobits=1)\n",
             (unsigned long long)ino_of("/m/only/deep"));
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

}  // namespace
}  // namespace varnu::overlay_test

namespace varnu::overlay_test {
namespace {

// Refusals that depend on the mounts the layers live on.
TEST_F(Options, LayersOnOtherMounts)
{
    mkdirs({"/t2", "/ro", "/m1", "/m2", "/m3", "/m1w", "/m2w"});
    std::vector<char> data(4096, 0);
    ASSERT_EQ(sys_mount("t2", "/t2", "tmpfs", 0, data.data()), 0);
    mounted.push_back("/t2");
    ASSERT_EQ(sys_mount("ro", "/ro", "tmpfs", MREQ_RDONLY, data.data()), 0);
    mounted.push_back("/ro");
    mkdirs({"/t2/w"});
    EXPECT_EQ(mount_overlay("lowerdir=/l,upperdir=/u,workdir=/t2/w"), -EINVAL);
    EXPECT_NE(log.find("overlayfs: workdir and upperdir must reside under the same mount\n"),
              std::string::npos)
        << log;
    log.clear();
    EXPECT_EQ(mount_overlay("lowerdir=/l,upperdir=/ro,workdir=/w"), -EINVAL);
    EXPECT_NE(log.find("overlayfs: upper fs is r/o, try multi-lower layers mount\n"),
              std::string::npos)
        << log;
    // Stacking: an overlay over an overlay is fine, one more level is not.
    ASSERT_EQ(mount_overlay("lowerdir=/l:/l2", "/m1"), 0) << log;
    ASSERT_EQ(mount_overlay("lowerdir=/m1:/l2", "/m2"), 0) << log;
    log.clear();
    EXPECT_EQ(mount_overlay("lowerdir=/m2:/l2", "/m3"), -EINVAL);
    EXPECT_NE(log.find("overlayfs: maximum fs stacking depth exceeded\n"), std::string::npos) << log;
    // Export on a mount without upper layer needs redirects left unfollowed.
    log.clear();
    ASSERT_EQ(mount_overlay("lowerdir=/l:/l2,nfs_export=on", "/m3"), 0) << log;
    EXPECT_NE(log.find("overlayfs: NFS export requires \"redirect_dir=nofollow\" on non-upper "
                       "mount, falling back to nfs_export=off.\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace varnu::overlay_test
