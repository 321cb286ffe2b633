/*
 * Runs device-tree source text through dtc in a temporary directory to get a blob, and installs
 * such a blob as the live tree in the kernel's globals. The live tree rests on three stores kept
 * here: the blob, the node blocks from the calloc-backed allocator and the heap copies of isolated
 * values. make_live_tree begins with reset_live_tree, which detaches sysfs and clears the kernel's
 * pointers before it releases those stores.
 */
#include "dt_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <varnu/memblock.h>
#include <varnu/slab.h>

#include "../../../kernel/printk/internal.h"

namespace dt_test {


namespace {

std::vector<char> run_dtc(const std::string& text, bool whole)
{
    // mkdtemp overwrites the X's in place, so this has to be a writable array; afterwards it holds
    // the real directory name.
    char dir[] = "/tmp/varnu-of-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
    {
        // The inner scope closes the stream, which flushes the source to disk before dtc opens it.
        std::ofstream f(in);
        if (!whole)
            f << "/dts-v1/;\n";
        f << text;
    }
    std::string cmd = "dtc -q -I dts -O dtb -p 1024 -o " + out + " " + in;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
    std::ifstream f(out, std::ios::binary);
    std::vector<char> blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(in.c_str());
    std::remove(out.c_str());
    // rmdir removes an empty directory only, so both files have to go first.
    rmdir(dir);
    return blob;
}

}  // namespace

std::vector<char> compile_dts(const std::string& source) { return run_dtc(source, false); }

std::vector<char> compile_dts_file(const std::string& path)
{
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A path that can't be opened also reads as empty text and is reported here by name.
    EXPECT_FALSE(text.empty()) << path;
    return run_dtc(text, true);
}

std::string board_dts_path()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../../boards/qemu-p1010rdb.dts";
}

std::vector<void*> tree_blocks;

namespace {
// The live tree points into its blob, which therefore stays until the tree is forgotten.
std::vector<char> live_blob;
// Property values moved out of the blob by isolate_property.
std::vector<void*> isolated_values;
}

void* test_tree_alloc(varnu::u64 size, varnu::u64 align)
{
    void* p = std::calloc(1, size_t(size));
    if (p)
        tree_blocks.push_back(p);
    return p;
}

void free_trees()
{
    for (void* p : tree_blocks)
        std::free(p);
    tree_blocks.clear();
}

namespace {
// Takes the nodes' directories out of sysfs, children first, so that nothing there points
// into a tree about to be freed.
void detach_sysfs(varnu::of_node* np)
{
    for (varnu::of_node* child = np->child; child; child = child->sibling)
        detach_sysfs(child);
    if (np->kobj.kobject_state.in_sysfs) {
        varnu::kobject_del(&np->kobj);
        varnu::kobject_put(&np->kobj);  // the last reference: frees its name
    }
    // Property file names are the sysfs code's copies; boot nodes keep theirs for good.
    for (varnu::of_property* pp = np->properties; pp; pp = pp->next) {
        varnu::kfree(const_cast<char*>(pp->attr.attribute.name));
        pp->attr.attribute.name = nullptr;
    }
}
}  // namespace

void reset_live_tree()
{
    using namespace varnu;
    // The walk follows child and sibling links and frees names held in the nodes, so it must run
    // before free_trees.
    if (of_root)
        detach_sysfs(of_root);
    if (of_kset) {
        kset_unregister(of_kset);
        of_kset = nullptr;
    }
    of_free_phandle_cache();
    of_root = of_chosen = of_aliases = of_stdout = nullptr;
    of_stdout_options = nullptr;
    list_init(&aliases_lookup);
    free_trees();
    live_blob.clear();
    for (void* p : isolated_values)
        std::free(p);
    isolated_values.clear();
}

void isolate_property(varnu::of_node* np, const char* name)
{
    varnu::of_property* pp = varnu::of_find_property(np, name, nullptr);
    // A failing ASSERT leaves this function only; the calling test carries on with the property
    // unchanged.
    ASSERT_NE(pp, nullptr) << name;
    ASSERT_GT(pp->length, 0) << name;
    void* copy = std::malloc(size_t(pp->length));
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, pp->value, size_t(pp->length));
    pp->value = copy;
    isolated_values.push_back(copy);
}

void make_live_tree(const std::vector<char>& blob)
{
    using namespace varnu;
    reset_live_tree();
    // The tree is built over this copy, so the caller's vector may go away while the tree is in
    // use.
    live_blob = blob;
    ASSERT_NE(__unflatten_device_tree(live_blob.data(), nullptr, &of_root, test_tree_alloc, false), nullptr);
    ASSERT_NE(of_root, nullptr);
    of_alias_scan(test_tree_alloc);
}

}  // namespace dt_test
