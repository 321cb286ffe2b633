// Helpers for the device-tree tests: blobs compiled with dtc from small sources, the text
// the kernel logged meanwhile, and a tree allocator over the host heap.
#pragma once

#include <string>
#include <vector>

#include <host_console.h>
#include <varnu/of.h>
#include <varnu/types.h>

namespace dt_test {

// Compiles a tree source (without the "/dts-v1/;" line) with dtc; the blob gets some padding
// so tests may edit it.
std::vector<char> compile_dts(const std::string& source);
// The same for a whole source file.
std::vector<char> compile_dts_file(const std::string& path);

// The emulator's board tree source.
std::string board_dts_path();

// Everything logged while it exists.
using log_capture = varnu::host::console_capture;

// A tree allocator over the host heap; every block it hands out is freed by free_trees().
void* test_tree_alloc(varnu::u64 size, varnu::u64 align);
void free_trees();

// Makes a copy of `blob` the boot tree: clears what an earlier test left in the tree's globals, then
// unflattens it into of_root and scans its aliases, as start-up does.
void make_live_tree(const std::vector<char>& blob);
// Forgets the boot tree and everything that pointed into it, its sysfs directories included.
void reset_live_tree();

// Moves the value of a property of the live tree into a heap block of exactly its length, so
// that the sanitizer reports any read past it (in the blob such a read would find the next
// property's bytes and go unnoticed). The block lives until reset_live_tree().
void isolate_property(varnu::of_node* np, const char* name);

}  // namespace dt_test
