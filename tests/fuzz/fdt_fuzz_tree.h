// The live tree of a fuzzed flattened blob, for the harnesses over the tree and its readers:
// every block of the tree and of the value copies is the harness's, freed after each input.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include <varnu/of.h>
#include <varnu/of_fdt.h>

namespace fuzz_tree {

inline std::vector<void*> blocks;

inline void* alloc(varnu::u64 size, varnu::u64)
{
    void* p = std::calloc(1, size_t(size));
    if (p)
        blocks.push_back(p);
    return p;
}

// Moves every property value into a block of exactly its length, so that a read past a value
// is reported instead of landing in the next bytes of the blob.
inline void copy_values_exactly(varnu::of_node* np)
{
    for (; np; np = np->sibling) {
        for (varnu::of_property* pp = np->properties; pp; pp = pp->next) {
            // Unflattening refuses a value of negative length: none may reach the live tree.
            if (pp->length < 0)
                __builtin_trap();
            void* copy = std::malloc(size_t(pp->length));
            if (!copy)
                continue;
            blocks.push_back(copy);
            memcpy(copy, pp->value, size_t(pp->length));
            pp->value = copy;
        }
        copy_values_exactly(np->child);
    }
}

// A copy of the blob of `size` bytes (its header at least), kept until forget().
inline void* keep_blob(const void* data, size_t size)
{
    void* blob = std::malloc(size);
    memcpy(blob, data, size);
    blocks.push_back(blob);
    return blob;
}

// The blob checked and unflattened into of_root, its aliases scanned and the values copied
// into blocks of their own lengths; false when the blob is refused.
inline bool unflatten(const void* data, size_t size)
{
    using namespace varnu;
    void* blob = keep_blob(data, size);
    if (!flat_dt_verify_blob(blob) || !__unflatten_device_tree(blob, nullptr, &of_root, alloc, false) || !of_root)
        return false;
    of_alias_scan(alloc);
    (void)of_populate_phandle_cache();
    copy_values_exactly(of_root);
    return true;
}

inline void forget()
{
    using namespace varnu;
    of_free_phandle_cache();
    of_root = of_chosen = of_aliases = of_stdout = nullptr;
    of_stdout_options = nullptr;
    list_init(&aliases_lookup);
    for (void* p : blocks)
        std::free(p);
    blocks.clear();
    initial_boot_params = nullptr;
}

}  // namespace fuzz_tree
