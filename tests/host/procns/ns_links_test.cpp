// The "ns" directory of a process: the kinds listed in their fixed order after "." and "..",
// lookups of exact kind names only, link texts naming the namespace for callers that may
// inspect the process, and nothing once the process is gone.
#include "../procpid/procpid_fixture.h"

#include <varnu/nsproxy.h>
#include <varnu/utsname.h>

#include "../../../fs/proc/sysfiles.h"

namespace varnu::procpid_test {

namespace {

// ns_of gives the process the boot namespace set, checks that the directory carries the "ns"
// operations, and returns a reference the test must drop with dput; it lets go of the process
// directory itself. readlink_of splits the result of readlink into a text and an error, at most
// one of which is filled in.
struct ns_dir : procpid_fixture {
    // The process's "ns" directory, found through its process directory.
    dentry* ns_of(test_task* t)
    {
        t->task.nsproxy = &init_nsproxy;
        dentry* pd = lookup(root, std::to_string(t->nr()).c_str());
        EXPECT_FALSE(IS_ERR(pd));
        dentry* d = lookup(pd, "ns");
        EXPECT_FALSE(IS_ERR(d));
        EXPECT_EQ(d_inode(d)->i_op, &proc_ns_dir_inode_ops);
        dput(pd);
        return d;
    }
    std::string readlink_of(dentry* link, int* err)
    {
        char buf[64];
        // readlink returns the number of bytes it wrote, so the string is built from that count
        // and not by searching for a terminator.
        int n = d_inode(link)->i_op->readlink(link, buf, sizeof(buf));
        *err = n < 0 ? n : 0;
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

TEST_F(ns_dir, listing_gives_the_dots_then_the_kinds_in_order_and_resumes)
{
    test_task* a = process("sh");
    dentry* ns = ns_of(a);
    auto f = open(ns);
    s64 pos = 0;
    EXPECT_EQ(names(list(&f->f, &pos)),
              (std::vector<std::string>{".", "..", "net", "uts", "ipc", "pid", "pid_for_children", "user",
                                        "mnt", "cgroup"}));
    // Positions count the two dots as 0 and 1, so "net" is at 2, "user" at 7 and "mnt" at 8.
    pos = 8;
    EXPECT_EQ(names(list(&f->f, &pos)), (std::vector<std::string>{"mnt", "cgroup"}));
    // The ten names fill positions 0 to 9, and a position beyond them gives an empty listing.
    pos = 11;
    EXPECT_TRUE(list(&f->f, &pos).empty());
    pos = 0;
    auto first = list(&f->f, &pos, 3);  // the reader stops after three names
    EXPECT_EQ(names(first), (std::vector<std::string>{".", "..", "net"}));
    EXPECT_EQ(names(list(&f->f, &pos)),
              (std::vector<std::string>{"uts", "ipc", "pid", "pid_for_children", "user", "mnt", "cgroup"}));
    f.reset();
    dput(ns);
}

TEST_F(ns_dir, lookup_takes_exact_kind_names_and_makes_links)
{
    test_task* a = process("sh");
    dentry* ns = ns_of(a);
    // These are kind names cut short or with something added, so a comparison over only the
    // shorter length would wrongly accept them.
    for (const char* bad : {"ut", "utsx", "mn", "cgroup2"})
        EXPECT_EQ(PTR_ERR(lookup(ns, bad)), -ENOENT) << bad;
    dentry* link = lookup(ns, "uts");
    ASSERT_FALSE(IS_ERR(link));
    EXPECT_EQ(d_inode(link)->i_mode, S_IFLNK | 0777);
    int err;
    std::string text = readlink_of(link, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(text, "uts:[" + std::to_string(init_uts_ns.ns.inum) + "]");
    dput(link);
    dput(ns);
}

TEST_F(ns_dir, another_users_links_are_refused_and_a_gone_process_has_none)
{
    test_task* mine = process("sh", 1000, 1000);
    test_task* theirs = process("daemon", 2000, 2000);
    dentry* their_ns = ns_of(theirs);
    dentry* link = lookup(their_ns, "uts");
    ASSERT_FALSE(IS_ERR(link));
    {
        as_current me(&mine->task);
        int err;
        (void)readlink_of(link, &err);
        EXPECT_EQ(err, -EACCES);
    }
    // The test's reference keeps the link's dentry after the process is gone. Reading it then
    // gives -EACCES, as for a refused caller, while a lookup or listing in the directory gives
    // -ENOENT.
    unlink(theirs);
    int err;
    (void)readlink_of(link, &err);
    EXPECT_EQ(err, -EACCES);
    EXPECT_EQ(PTR_ERR(lookup(their_ns, "mnt")), -ENOENT);
    auto f = open(their_ns);
    listing_ctx l{{collect_entry, 0}, {}, 100};
    EXPECT_EQ(f->f.f_op->iterate_shared(&f->f, &l.ctx), -ENOENT);
    f.reset();
    dput(link);
    dput(their_ns);
}

}  // namespace

}  // namespace varnu::procpid_test
