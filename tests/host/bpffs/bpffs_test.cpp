// The "bpf" file system over the host's file layer: the mount option and what the mount table
// shows of it, names the file system refuses, pinning and getting maps through the bpf system
// call, the file kinds of pinned entries, the text view of a map that has a printer, and the
// references an entry holds (dropped by unlink and by the unmount, which the fixture's memory
// check covers). The current task's root is an instance of the file system.
#include <string>
#include <vector>

#include "../ramfs/rooted_fixture.h"
#include "../fs_context/file_caches.h"

#include <host_bpf_env.h>
#include <host_vmalloc.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/bpf_fs.h>
#include <varnu/fs_context.h>
#include <varnu/idr.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {
namespace {

inline u64 uptr(const void* p) { return u64(uintptr_t(p)); }

// A map type of the test's own whose keys are a fixed list of u32 in the map's order, and
// whose elements show as "k=KEY\n"; frees are counted.
int text_map_frees;

struct text_map {
    bpf_map map;
    std::vector<u32>* keys;
};

int text_map_next(bpf_map* map, const void* key, void* next_key)
{
    auto& keys = *container_of(map, &text_map::map)->keys;
    size_t at = 0;
    if (key) {
        u32 k;
        memcpy(&k, key, 4);
        while (at < keys.size() && keys[at] != k)
            at++;
        if (at == keys.size())
            return -ENOENT;
        at++;
    }
    if (at >= keys.size())
        return -ENOENT;
    memcpy(next_key, &keys[at], 4);
    return 0;
}

void text_map_show(bpf_map*, const void* key, seq_file* m)
{
    u32 k;
    memcpy(&k, key, 4);
    seq_printf(m, "k=%u\n", k);
}

void text_map_free(bpf_map* map)
{
    text_map_frees++;
    auto* tm = container_of(map, &text_map::map);
    delete tm->keys;
    kfree(tm);
}

const bpf_map_ops text_map_ops = {
    .free = text_map_free,
    .get_next_key = text_map_next,
    .seq_show = text_map_show,
};

struct bpffs_fixture : ramfs_test::rooted_fixture {
    bpffs_fixture() { mounted_type = &bpf_fs_type; }

    static void SetUpTestSuite()
    {
        rooted_fixture::SetUpTestSuite();
        static bool once = [] {
            // The caches the instance's set-up makes, made here first for anon_inode_init.
            if (dcache_init(8) || namei_init() || mnt_init_cache())
                return false;
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            host::host_bpf_env_once();
            (void)host::vmalloc_boot_once();  // the verifier's instruction records
            // One area held for the binary's life keeps the area records' slab in place.
            static void* held = vzalloc(4096);
            (void)held;
            vfree(vzalloc(4096));
            vm_unmap_aliases();
            anon_inode_init();
            seq_file_init();
            idr_preload(GFP_KERNEL);
            idr_preload_end();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        text_map_frees = 0;
        rooted_fixture::SetUp();
    }

    void TearDown() override
    {
        rooted_fixture::TearDown();
        EXPECT_EQ(text_map_frees, made) << "a pinned map outlived the unmount";
    }

    int made = 0;

    // A descriptor of a new text map; `printer`: whether it counts as described by BTF when
    // pinned (a file's kind is fixed at pinning, so the mark is taken off again at once and
    // no BTF object is ever needed).
    long make_map(std::vector<u32> keys, bool printer = true)
    {
        auto* tm = static_cast<text_map*>(kzalloc(sizeof(text_map), GFP_KERNEL));
        tm->keys = new std::vector<u32>(std::move(keys));
        tm->map.ops = &text_map_ops;
        tm->map.key_size = 4;
        tm->map.value_size = 4;
        tm->map.max_entries = 16;
        atomic_set(&tm->map.refcnt, 1);
        atomic_set(&tm->map.usercnt, 1);
        made++;
        if (printer)
            printers.push_back(&tm->map);
        long fd = bpf_map_install_fd(&tm->map, O_RDWR);
        EXPECT_GE(fd, 0);
        return fd;
    }
    std::vector<bpf_map*> printers;

    long pin(long fd, const char* path)
    {
        for (bpf_map* m : printers)
            m->btf = reinterpret_cast<btf*>(m);  // only tested against null
        ::bpf_attr a{};
        a.obj.bpf_fd = u32(fd);
        a.obj.pathname = uptr(path);
        long r = bpf_syscall(BPF_CMD_OBJ_PIN, &a, sizeof(a));
        for (bpf_map* m : printers)
            m->btf = nullptr;
        return r;
    }

    static long get(const char* path, u32 flags = 0)
    {
        ::bpf_attr a{};
        a.obj.pathname = uptr(path);
        a.obj.file_flags = flags;
        return bpf_syscall(BPF_CMD_OBJ_GET, &a, sizeof(a));
    }

    static void close_fd(long fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        ctx_test::settle_files();
        settle();
        vm_unmap_aliases();  // freed areas go lazily
    }

    // The whole text of a file read `chunk` bytes at a time, or "error N".
    static std::string read_all(const char* path, size_t chunk)
    {
        filp* f = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(f))
            return "error " + std::to_string(PTR_ERR(f));
        std::string out;
        std::string buf(chunk, '\0');
        s64 pos = 0;
        for (;;) {
            ssize_t n = kernel_read(f, buf.data(), chunk, &pos);
            if (n <= 0)
                break;
            out.append(buf.data(), size_t(n));
        }
        fput(f);
        ctx_test::settle_files();
        return out;
    }
};

const char HEADER[] =
    "# WARNING!! The output is for debug purpose only\n"
    "# WARNING!! The output format will change\n";

TEST_F(bpffs_fixture, MapFileListsElementsInMapOrderAfterTheHeader)
{
    long fd = make_map({3, 1, 9});
    long empty = make_map({});
    ASSERT_EQ(pin(fd, "/m"), 0);
    ASSERT_EQ(pin(empty, "/e"), 0);
    // Small reads restart the walk at the position reached: the same text.
    for (size_t chunk : {size_t(4096), size_t(5), size_t(1)}) {
        EXPECT_EQ(read_all("/m", chunk), std::string(HEADER) + "k=3\nk=1\nk=9\n") << chunk;
        EXPECT_EQ(read_all("/e", chunk), HEADER) << chunk;
    }
    close_fd(fd);
    close_fd(empty);
}

TEST_F(bpffs_fixture, PinnedEntriesAreFilesOnlyWithAPrinter)
{
    long plain = make_map({1}, false);
    ASSERT_EQ(pin(plain, "/plain"), 0);
    EXPECT_EQ(read_all("/plain", 64), "error " + std::to_string(-EIO));
    inode* in = inode_of(root, "plain");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->i_mode, S_IFREG | 0600);  // 0600 less the umask 022
    EXPECT_EQ(root->d_inode->i_mode, S_IFDIR | S_ISVTX | 0777);
    close_fd(plain);
}

TEST_F(bpffs_fixture, NamesTheFileSystemRefuses)
{
    long fd = make_map({});
    ASSERT_EQ(pin(fd, "/m"), 0);
    std::string long_name = "/" + std::string(256, 'n');
    struct {
        const char* why;
        const char* path;
        long err;
    } cases[] = {
        {"an existing name", "/m", -EEXIST},
        {"a dot in the name", "/a.b", -EPERM},
        {"a leading dot", "/.hidden", -EPERM},
        {"256 bytes", long_name.c_str(), -ENAMETOOLONG},
        {"a missing parent", "/nodir/m", -ENOENT},
    };
    for (auto& c : cases)
        EXPECT_EQ(pin(fd, c.path), c.err) << c.why;
    EXPECT_EQ(mkdir(root, "x.y"), -EPERM);
    EXPECT_EQ(pin(99, "/n"), -EBADF);
    close_fd(fd);
}

TEST_F(bpffs_fixture, GetGivesTheMapInTheAskedMode)
{
    long fd = make_map({});
    ASSERT_EQ(mkdir(root, "dir"), 0);
    ASSERT_EQ(pin(fd, "/dir/m"), 0);
    ASSERT_EQ(symlink(root, "link", "/dir/m"), 0);
    EXPECT_EQ(get("/dir/m", BPF_FILEF_RDONLY | BPF_FILEF_WRONLY), -EINVAL);
    EXPECT_EQ(get("/dir"), -EACCES);
    EXPECT_EQ(get("/none"), -ENOENT);
    struct {
        u32 flags;
        u32 mode;
    } modes[] = {{0, FM_READ | FM_WRITE}, {BPF_FILEF_RDONLY, FM_READ}, {BPF_FILEF_WRONLY, FM_WRITE}};
    for (auto& m : modes) {
        long got = get("/link", m.flags);  // through the link
        ASSERT_GE(got, 0) << m.flags;
        filp* f = fget(unsigned(got));
        filp* orig = fget(unsigned(fd));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->private_data, orig->private_data) << "the same map";
        EXPECT_EQ(f->f_mode & (FM_READ | FM_WRITE), m.mode) << m.flags;
        fput(orig);
        fput(f);
        close_fd(got);
    }
    close_fd(fd);
}

TEST_F(bpffs_fixture, UnlinkDropsTheEntrysReferenceOnly)
{
    long fd = make_map({});
    ASSERT_EQ(pin(fd, "/m"), 0);
    ASSERT_EQ(pin(fd, "/n"), 0);
    close_fd(fd);
    ASSERT_EQ(unlink(root, "m"), 0);
    settle();
    EXPECT_EQ(text_map_frees, 0) << "/n still pins the map";
    long got = get("/n");
    ASSERT_GE(got, 0);
    ASSERT_EQ(unlink(root, "n"), 0);
    settle();
    EXPECT_EQ(text_map_frees, 0) << "the descriptor still holds the map";
    close_fd(got);
    EXPECT_EQ(text_map_frees, 1);
}

TEST_F(bpffs_fixture, ProgramsByPathForTheKernel)
{
    const bpf_insn ret0[] = {bpf_asm::mov64_imm(BPF_R0, 0), bpf_asm::exit()};
    ::bpf_attr a{};
    a.load.prog_type = BPF_PROGTYPE_SOCKET_FILTER;
    a.load.insn_cnt = 2;
    a.load.insns = uptr(ret0);
    long prog = bpf_syscall(BPF_CMD_PROG_LOAD, &a, sizeof(a));
    ASSERT_GE(prog, 0);
    long map = make_map({});
    ASSERT_EQ(pin(prog, "/p"), 0);
    ASSERT_EQ(pin(map, "/m"), 0);
    ASSERT_EQ(mkdir(root, "d"), 0);
    close_fd(prog);
    EXPECT_EQ(read_all("/p", 16), "error " + std::to_string(-EIO)) << "a pinned program is no file";

    bpf_prog* got = bpf_prog_get_type_path("/p", BPF_PROGTYPE_SOCKET_FILTER);
    ASSERT_FALSE(IS_ERR(got)) << PTR_ERR(got);
    EXPECT_EQ(got->type, u32(BPF_PROGTYPE_SOCKET_FILTER));
    bpf_prog_put(got);
    const struct {
        const char* path;
        u32 type;
        long err;
    } refused[] = {
        {"/p", BPF_PROGTYPE_CGROUP_SKB, -EINVAL},  // another type
        {"/m", BPF_PROGTYPE_SOCKET_FILTER, -EINVAL},
        {"/d", BPF_PROGTYPE_SOCKET_FILTER, -EACCES},
        {"/none", BPF_PROGTYPE_SOCKET_FILTER, -ENOENT},
    };
    for (auto& r : refused) {
        bpf_prog* p = bpf_prog_get_type_path(r.path, r.type);
        EXPECT_EQ(IS_ERR(p) ? PTR_ERR(p) : 0, r.err) << r.path;
    }
    // The entry is all that holds the program now: a get by path gives a working descriptor.
    long again = get("/p");
    ASSERT_GE(again, 0);
    close_fd(again);
    close_fd(map);
}

struct option_case {
    const char* options;
    u16 root_mode;
    const char* shown;
};

const option_case option_cases[] = {
    {"", S_IFDIR | 01777, ""},
    {"mode=700", S_IFDIR | 01700, ",mode=700"},
    {"mode=1777", S_IFDIR | 01777, ""},
    {"mode=0", S_IFDIR | 01000, ",mode=0"},
    {"colour=blue,mode=750", S_IFDIR | 01750, ",mode=750"},
};

TEST_F(bpffs_fixture, ModeOptionSetsTheRootAndShowsWithoutTheStickyBit)
{
    for (const option_case& oc : option_cases) {
        char options[64];
        strcpy(options, oc.options);
        fs_context* fc = fs_context_for_mount(&bpf_fs_type, 0);
        ASSERT_FALSE(IS_ERR(fc));
        int err = parse_mount_data_blob(fc, options);
        if (!err)
            err = vfs_get_tree(fc);
        ASSERT_EQ(err, 0) << oc.options;
        dentry* r = fc->root;
        up_write(&r->d_sb->s_umount);
        EXPECT_EQ(r->d_sb->s_magic, BPF_FS_MAGIC);
        EXPECT_NE(r->d_sb, root->d_sb) << "every mount is a new instance";
        EXPECT_EQ(r->d_inode->i_mode, oc.root_mode) << oc.options;
        char buf[64] = {};
        seq_file sf = {buf, sizeof(buf), 0, 0};
        EXPECT_EQ(r->d_sb->s_op->show_options(&sf, r), 0);
        EXPECT_EQ(std::string(buf, sf.count), oc.shown) << oc.options;
        put_fs_context(fc);
    }
}

}  // namespace
}  // namespace varnu
