// Proc entries: the naming rules and their warnings, duplicate names, where names are kept,
// the listing order, link counts, removal of single entries, of subtrees and of directories
// that still hold entries, and the simple write path.
#include "procfs_fixture.h"

namespace varnu::procfs_test {
namespace {

// Creates, looks up, lists, changes and removes proc entries, and checks both the entry itself and
// what a user of the mounted tree sees. The fixture's directory dir appears there as "t", so a
// test can name a child as "x" under dir or as "t/x" with no parent. The helpers node, walk, open
// and list go through the mounted tree, while proc_lookup_entry asks the registry. Refusals that
// only print are checked by capturing the console. The globals released, written and write_result
// carry results out of callbacks, and each test sets them before relying on them.
struct EntryTest : procfs_fixture {};

// Prints nothing and succeeds, for entries whose content does not matter to the test.
int show_nothing(seq_file* m, void* v) { return 0; }

// One name to try. It is a std::string so that names of 255 and 256 bytes can be built in the
// table; with a null warning, the output must hold no "WARNING" at all.
struct name_case {
    const char* what;
    bool in_root;          // else inside the case's directory
    std::string name;
    bool made;
    const char* warning;   // the text the refusal prints, or null
};

// A name has 1 to 255 bytes and is neither "." nor "..". In the root, a name that reads as a
// process number is reserved, so "123" is refused there but allowed in a subdirectory. "0123",
// "12a" and 4294967296 (2 to the power 32) are not such numbers and pass.
TEST_F(EntryTest, NamesAreCheckedBeforeAnythingIsMade)
{
    const name_case cases[] = {
        {"empty", false, "", false, "name len 0"},
        {"256 bytes", false, std::string(256, 'a'), false, "name len 256"},
        {"255 bytes", false, std::string(255, 'a'), true, nullptr},
        {"dot", false, ".", false, "name '.'"},
        {"dot dot", false, "..", false, "name '..'"},
        {"a process number in the root", true, "123", false, "create '/proc/123' by hand"},
        {"a leading zero in the root", true, "0123", true, nullptr},
        {"digits and letters in the root", true, "12a", true, nullptr},
        {"a number too large for 32 bits", true, "4294967296", true, nullptr},
        {"digits in a subdirectory", false, "123", true, nullptr},
        {"a missing directory", false, "nodir/x", false, "name 't/nodir/x'"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        proc_dir_entry* de;
        {
            // The inner block ends the capture before out is examined, so later messages do not
            // mix into it.
            host::console_capture capture(&out);
            de = proc_create_single_data(c.in_root ? c.name.c_str() : ("t/" + c.name).c_str(), 0,
                                         nullptr, show_nothing, nullptr);
        }
        EXPECT_EQ(de != nullptr, c.made);
        if (c.warning)
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        // Removes the entry again, so that one row cannot affect the next.
        if (de)
            proc_remove(de);
    }
}

// A mount point is made to stay empty. Creating something below it returns null with a warning,
// even though the path itself resolves.
TEST_F(EntryTest, NothingCanBeAddedToAMountPoint)
{
    proc_dir_entry* mp = proc_create_mount_point("t/mp");
    ASSERT_NE(mp, nullptr);
    std::string out;
    {
        host::console_capture capture(&out);
        EXPECT_EQ(proc_mkdir("t/mp/x", nullptr), nullptr);
    }
    EXPECT_NE(out.find("attempt to add to permanently empty directory"), std::string::npos) << out;
    // The mount point is an empty read-only directory, whatever the entry says.
    inode* in = node("t/mp");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->i_mode, S_IFDIR | 0555);
    EXPECT_TRUE(inode_is_empty_dir(in));
}

// A name counts only if it is plain decimal digits with no leading zero, "0" itself excepted.
// 429496728 passes as a whole name, but with one more digit, as in 4294967280, it fails. 429496727
// followed by 9 gives 4294967279, the largest value accepted. Failure is 0xFFFFFFFF, which no
// accepted name can produce.
TEST_F(EntryTest, NumbersOfProcessNamesFollowTheirDigits)
{
    const struct {
        const char* name;
        u32 value;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"429496728", 429496728},
        {"4294967279", 4294967279u},  // the largest value told apart from a failure
        {"4294967280", 0xFFFFFFFFu},
        {"9999999999", 0xFFFFFFFFu},
        {"00", 0xFFFFFFFFu},
        {"01", 0xFFFFFFFFu},
        {"1a", 0xFFFFFFFFu},
        {"-1", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proc_name_to_number(c.name, unsigned(strlen(c.name))), c.value) << c.name;
}

// The second entry is a symlink, so the clash is found by name alone and not by type.
TEST_F(EntryTest, ASecondEntryOfTheSameNameIsRefusedAndTheFirstStays)
{
    proc_dir_entry* first = proc_mkdir("dup", nullptr);
    ASSERT_NE(first, nullptr);
    std::string out;
    {
        host::console_capture capture(&out);
        EXPECT_EQ(proc_symlink("dup", nullptr, "somewhere"), nullptr);
    }
    EXPECT_NE(out.find("proc_dir_entry '/proc/dup' already registered"), std::string::npos) << out;
    EXPECT_EQ(proc_lookup_entry("dup"), first);
    EXPECT_TRUE(S_ISDIR(first->mode));
    // After one removal the name must be gone. If the refused symlink had been linked in as well,
    // the lookup below would still find it.
    remove_proc_entry("dup", nullptr);
    EXPECT_EQ(proc_lookup_entry("dup"), nullptr);
}

// 23 characters and the closing zero take 24 bytes and stay inside the entry; one character more
// goes to separate storage.
TEST_F(EntryTest, ShortNamesAreKeptInTheEntryLongOnesApart)
{
    std::string n23(23, 's'), n24(24, 'l');
    proc_dir_entry* a = proc_mkdir(n23.c_str(), dir);
    proc_dir_entry* b = proc_mkdir(n24.c_str(), dir);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Compares addresses and not text, which shows where the name is stored.
    EXPECT_EQ(a->name, a->inline_name);
    EXPECT_NE(b->name, b->inline_name);
    EXPECT_EQ(std::string(b->name), n24);
    EXPECT_EQ(b->namelen, 24);
}

// Order is by length before spelling: "zz" (2) comes before "ldisc" (5), "driver" (6) and
// "drivers" (7), although the alphabet would put it last. Lookup depends on the same order, and
// one name here is the beginning of another.
TEST_F(EntryTest, DirectoriesListShortNamesFirstWhateverTheOrderOfCreation)
{
    for (const char* name : {"drivers", "driver", "ldisc", "zz", "a"})
        ASSERT_NE(proc_mkdir(name, dir), nullptr);
    const std::vector<std::string> expected = {".", "..", "a", "zz", "ldisc", "driver", "drivers"};
    EXPECT_EQ(list("t"), expected);
    // Read one name per call, the listing resumes where the caller stopped.
    EXPECT_EQ(list("t", 1), expected);
    EXPECT_EQ(list("t", 2), expected);
    // Each name is found again by lookup.
    for (const char* name : {"drivers", "driver", "ldisc"})
        EXPECT_NE(node(std::string("t/") + name), nullptr) << name;
    EXPECT_EQ(node("t/nope"), nullptr);
}

// The directory starts at 2, and a directory, a symlink and a file bring it to 5. Removing the
// file and the symlink leaves it there, and only removing "d" lowers it to 4. Code that compares
// the count with the number of children would be wrong.
TEST_F(EntryTest, LinkCountsGrowWithEveryChildButShrinkOnlyForDirectories)
{
    ASSERT_EQ(dir->nlink, 2u);
    ASSERT_NE(proc_mkdir("d", dir), nullptr);
    ASSERT_NE(proc_symlink("l", dir, "d"), nullptr);
    ASSERT_NE(proc_create_single("f", 0, dir, show_nothing), nullptr);
    EXPECT_EQ(dir->nlink, 5u);
    kstat st = {};
    // This reference is held across the removals so that the same path can be asked for its
    // attributes twice, and it is dropped at the end.
    dentry* d = walk("t");
    ASSERT_FALSE(IS_ERR(d));
    struct path p = {mnt, d};
    ASSERT_EQ(vfs_getattr(&p, &st, 0, 0), 0);
    EXPECT_EQ(st.nlink, 5u);

    remove_proc_entry("f", dir);
    remove_proc_entry("l", dir);
    EXPECT_EQ(dir->nlink, 5u);
    remove_proc_entry("d", dir);
    EXPECT_EQ(dir->nlink, 4u);
    ASSERT_EQ(vfs_getattr(&p, &st, 0, 0), 0);
    EXPECT_EQ(st.nlink, 4u);
    dput(d);
}

// remove_proc_entry has no result, so its warning is the only sign of failure, while
// remove_proc_subtree returns -ENOENT. Both a missing directory in the path and a missing last
// name are tried.
TEST_F(EntryTest, RemovingAMissingNameWarnsAndRemovesNothing)
{
    ASSERT_NE(proc_mkdir("x", dir), nullptr);
    std::string out;
    {
        host::console_capture capture(&out);
        remove_proc_entry("nodir/x", dir);
        remove_proc_entry("y", dir);
    }
    EXPECT_NE(out.find("name 'nodir/x'"), std::string::npos) << out;
    EXPECT_NE(out.find("name 'y'"), std::string::npos) << out;
    EXPECT_NE(proc_lookup_entry("t/x"), nullptr);
    EXPECT_EQ(remove_proc_subtree("nodir/x", dir), -ENOENT);
    EXPECT_EQ(remove_proc_subtree("y", dir), -ENOENT);
}

// Files whose release says which file it was, so that the order of removal shows.
std::vector<std::string> released;
// Notes which file is being released, using the entry's data pointer as the name. Entries with
// this table must therefore be created with a string as their data, and the string has to outlive
// them.
int note_release(inode* in, filp* file)
{
    released.push_back(static_cast<const char*>(PDE_DATA(in)));
    return 0;
}
const file_operations noting_fops = {.release = note_release};

TEST_F(EntryTest, ASubtreeIsRemovedDeepestFirst)
{
    released.clear();
    static const char* names[] = {"t/a/x", "t/a/sub/y", "t/a/sub/deeper/z", "t/a/w2"};
    ASSERT_NE(proc_mkdir("a", dir), nullptr);
    ASSERT_NE(proc_mkdir("a/sub", dir), nullptr);
    ASSERT_NE(proc_mkdir("a/sub/deeper", dir), nullptr);
    for (const char* name : names) {
        ASSERT_NE(proc_create_data(name, 0, nullptr, &noting_fops, const_cast<char*>(name)),
                  nullptr);
        // The file is left open on purpose: removing an entry that is in use has to call its
        // release, and that call is what gets recorded.
        ASSERT_FALSE(IS_ERR(open(name)));
    }
    EXPECT_EQ(remove_proc_subtree("a", dir), 0);
    // Each directory's entries go before it, one branch after the other in listing order.
    const std::vector<std::string> expected = {"t/a/x", "t/a/w2", "t/a/sub/y", "t/a/sub/deeper/z"};
    std::vector<std::string> got = released;
    EXPECT_EQ(got.size(), 4u);
    // Within "a": "x" and "w2" are leaves listed before "sub"; within "sub", "y" before "deeper".
    EXPECT_EQ(got, expected);
    EXPECT_EQ(proc_lookup_entry("t/a"), nullptr);
    // The count is back at its starting 2, so only "a" itself had counted in "t", not what lay
    // deeper.
    EXPECT_EQ(dir->nlink, 2u);
}

// remove_proc_entry is meant for a single entry. On a directory with children it warns, but still
// takes the whole subtree out, so nothing below stays reachable through a removed parent.
TEST_F(EntryTest, RemovingADirectoryThatStillHasEntriesTakesThemWithIt)
{
    released.clear();
    ASSERT_NE(proc_mkdir("full", dir), nullptr);
    ASSERT_NE(proc_mkdir("full/inner", dir), nullptr);
    ASSERT_NE(proc_create_data("full/inner/f", 0, dir, &noting_fops, const_cast<char*>("f")),
              nullptr);
    ASSERT_NE(proc_symlink("full/link", dir, "inner/f"), nullptr);
    filp* f = open("t/full/inner/f");
    ASSERT_FALSE(IS_ERR(f));

    std::string out;
    {
        host::console_capture capture(&out);
        remove_proc_entry("full", dir);
    }
    EXPECT_NE(out.find("remove_proc_entry: removing non-empty directory 't/full'"),
              std::string::npos)
        << out;
    EXPECT_EQ(proc_lookup_entry("t/full"), nullptr);
    // The open file below it was run down like any removed entry's.
    EXPECT_EQ(released, std::vector<std::string>{"f"});
    char c;
    s64 pos = 0;
    // The open file outlives its entry. Using it afterwards gives -EIO and does not reach the
    // removed entry's operations.
    EXPECT_EQ(kernel_read(f, &c, 1, &pos), -EIO);
    // The fixture's final count shows that no entry was left behind.
}

// The simple write path: limits, copy and the owner's answer.
int write_result;
std::string written;
// Plays the entry's owner: keeps a copy of the text and answers with write_result. It also checks
// the zero byte behind the text, which lets an owner treat the buffer as a C string.
int take_write(filp* file, char* buffer, size_t size)
{
    written.assign(buffer, size);
    EXPECT_EQ(buffer[size], '\0');
    return write_result;
}
// Calls the write path directly with a fresh position, so one call cannot influence the next.
ssize_t simple_write_open(filp* file, const char* buf, size_t n)
{
    s64 pos = 0;
    return proc_entry_simple_write(file, buf, n, &pos);
}
const file_operations simple_write_fops = {.write = proc_entry_simple_write};

// Sizes from 1 to 4095 are accepted; 4095 and the closing zero make 4096 bytes. An owner's 0
// becomes the full size as the result, and an owner's error is handed on unchanged.
TEST_F(EntryTest, SimpleWritesPassTheTextOrRefuseItsSize)
{
    proc_dir_entry* de = proc_create("w", 0200, dir, &simple_write_fops);
    ASSERT_NE(de, nullptr);
    filp* f = open("t/w", O_WRONLY);
    ASSERT_FALSE(IS_ERR(f));
    std::string big(4096, 'x');

    EXPECT_EQ(simple_write_open(f, "abc", 3), -EACCES) << "no write function";
    // Set only now, because the call above needs an entry without a write function to get -EACCES.
    de->write = take_write;
    const struct {
        size_t size;
        int owner;
        ssize_t result;
    } cases[] = {
        {0, 0, -EINVAL}, {4096, 0, -EINVAL}, {4095, 0, 4095}, {3, 0, 3}, {3, -ENOSPC, -ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        written.clear();
        write_result = c.owner;
        EXPECT_EQ(simple_write_open(f, big.data(), c.size), c.result);
        // A size refused with -EINVAL never reaches the owner, so nothing was copied. With -ENOSPC
        // the owner did see the 3 bytes before refusing them.
        EXPECT_EQ(written.size(), c.result == -EINVAL ? 0 : c.size);
    }
    // Through the wrapper, as a write system call reaches it.
    write_result = 0;
    s64 pos = 0;
    EXPECT_EQ(kernel_write(f, "hello", 5, &pos), 5);
    EXPECT_EQ(written, "hello");
}

TEST_F(EntryTest, AttributesComeFromTheEntryAndChangesGoBackToIt)
{
    proc_dir_entry* de = proc_create_single_data("attr", 0640, dir, show_nothing, nullptr);
    ASSERT_NE(de, nullptr);
    // Size and owner are set before the first lookup, so that the inode made by it takes these
    // values from the entry.
    proc_set_size(de, 77);
    proc_set_user(de, kuid_t{5}, kgid_t{6});
    inode* in = node("t/attr");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->i_mode, S_IFREG | 0640);
    EXPECT_EQ(in->i_size, 77);
    EXPECT_EQ(in->i_uid.val, 5u);
    EXPECT_EQ(in->i_gid.val, 6u);
    EXPECT_EQ(in->i_nlink, 1u);
    EXPECT_EQ(in->i_ino, de->low_ino);
    EXPECT_GE(de->low_ino, PROC_DYNAMIC_INO_BASE);
    EXPECT_EQ(in->i_fop, &proc_wrapped_file_ops);

    dentry* d = walk("t/attr");
    ASSERT_FALSE(IS_ERR(d));
    iattr change = {};
    change.ia_valid = ATTR_MODE | ATTR_UID;
    change.ia_mode = S_IFREG | 0600;  // as chmod hands it on, with the type
    change.ia_uid = kuid_t{9};
    EXPECT_EQ(d->d_inode->i_op->setattr(d, &change), 0);
    dput(d);
    EXPECT_EQ(de->mode, S_IFREG | 0600);
    EXPECT_EQ(de->uid.val, 9u);

    // A directory's entries start with their parent's owner.
    int marker = 0;
    proc_dir_entry* child_dir = proc_mkdir_data("owned", 0, dir, &marker);
    // Done before the child is created, because the child takes its owner from the parent at that
    // moment.
    proc_set_user(child_dir, kuid_t{3}, kgid_t{4});
    proc_dir_entry* child = proc_mkdir("owned/c", dir);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->uid.val, 3u);
    EXPECT_EQ(child->gid.val, 4u);
    EXPECT_EQ(proc_get_parent_data(node("t/owned/c")), &marker);
    EXPECT_EQ(PDE_DATA(node("t/owned")), &marker);
}

// The number is saved before the removal, since the entry must not be touched afterwards. "b"
// still holds its own number, so "c" gets the one that "a" gave back.
TEST_F(EntryTest, InodeNumbersAreTheLowestFreeAndComeBack)
{
    proc_dir_entry* a = proc_mkdir("a", dir);
    proc_dir_entry* b = proc_mkdir("b", dir);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    u32 freed = a->low_ino;
    EXPECT_NE(a->low_ino, b->low_ino);
    remove_proc_entry("a", dir);
    proc_dir_entry* c = proc_mkdir("c", dir);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->low_ino, freed);
}

}  // namespace
}  // namespace varnu::procfs_test
