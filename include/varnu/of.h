// The live device tree: nodes and properties unfolded from a flattened blob, and the queries
// every consumer of the tree uses (navigation, searches, phandles, aliases, matching and the
// typed property readers).
//
// Node references are not counted: the boot tree is never freed, so of_node_get and
// of_node_put do nothing and every lookup simply returns the pointer.
#pragma once

#include <varnu/compiler.h>
#include <varnu/fwnode.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/of_cells.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

using phandle = u32;

struct of_property {
    char* name;    // in the blob's strings block
    int length;    // bytes of value
    void* value;   // in the blob's structure block; cells are big-endian
    of_property* next;
    bin_attribute attr;  // its file in the node's sysfs directory
};

struct of_node {
    const char* name;  // the value of the "name" property, or "<NULL>"
    varnu::phandle phandle;
    // The node's own name with its unit address ("serial@4500"; "" for the root), stored
    // right behind the record. Not a path: paths come from walking the parents.
    const char* full_name;
    struct fwnode fwnode;
    of_property* properties;
    of_node* parent;  // null at the root
    of_node* child;
    of_node* sibling;
    kobject kobj;  // its directory below /sys/firmware/devicetree
    u32 flags;
};

// The name the device records and older code use for a node.
using device_node = of_node;

// Bit numbers in of_node::flags (masks 2, 4, 8 and 16).
constexpr unsigned OF_DYNAMIC = 1;        // created at run time
constexpr unsigned OF_DETACHED = 2;       // part of a detached tree
constexpr unsigned OF_POPULATED = 3;      // a device was created for it
constexpr unsigned OF_POPULATED_BUS = 4;  // its children were populated

constexpr phandle OF_PHANDLE_ILLEGAL = 0xdeadbeef;

void of_node_set_flag(of_node* np, unsigned flag);
void of_node_clear_flag(of_node* np, unsigned flag);
bool of_node_check_flag(const of_node* np, unsigned flag);
// Sets the flag and says whether it was set already, in one atomic step.
bool of_node_test_and_set_flag(of_node* np, unsigned flag);

inline of_node* of_node_get(of_node* np) { return np; }
inline void of_node_put(of_node* np) {}

// One usable entry of "/aliases": "serial0" gives stem "serial" and id 0.
struct alias_prop {
    list_head link;
    const char* alias;
    of_node* np;
    int id;
    char stem[];
};

// One entry of a match table; a table ends with an entry whose three strings are empty.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void* data;
};
IMAGE_LAYOUT_ASSERT(sizeof(of_device_id) == 196);

// A built-in match table as its source writes it: each entry's strings by pointer, in the
// start-up area. The table form is 196 bytes an entry, nearly all of them zeros, so the image
// does not carry it: OF_MATCH_TABLE puts the table in .bss and a start-up record beside it,
// and of_match_tables_build() (of_fdt.h) writes every table from its entries before anything
// reads the device tree. Built-in code only: a module's start-up records are not walked.
//   OF_MATCH_TABLE(fsl_ifc_match, {{.compatible = "fsl,ifc"}, {}});
struct of_match_entry {
    const char* name;
    const char* type;
    const char* compatible;
    const void* data;
};
struct of_match_build {
    of_device_id* table;
    const of_match_entry* entries;
    unsigned count;
};
#define OF_MATCH_TABLE(table, ...)                                                                      \
    __initconst const ::varnu::of_match_entry table##_entries[] = __VA_ARGS__;                       \
    of_device_id table[sizeof(table##_entries) / sizeof(::varnu::of_match_entry)];                     \
    OF_MATCH_BUILD_RECORD(table, table##_entries, sizeof(table##_entries) / sizeof(::varnu::of_match_entry))

// Writes `count` entries of a table from their strings (a string longer than its field, which
// the table form cannot hold, is a fault of the source: it warns and is cut). The host build's
// records call it as each table is initialised.
bool of_match_table_fill(of_device_id* table, const of_match_entry* entries, unsigned count);

constexpr int MAX_PHANDLE_ARGS = 16;

struct of_phandle_args {
    of_node* np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

// Walks a list of (phandle, argument cells) entries.
struct of_phandle_iterator {
    const char* cells_name;  // cells property of the referenced nodes, or null
    int cell_count;          // fixed argument count, or -1 when cells_name is used
    const of_node* parent;   // the node holding the list
    const u32* list_end;
    const u32* phandle_end;  // end of the current entry
    const u32* cur;
    u32 cur_count;
    varnu::phandle phandle;
    of_node* node;
};

// The boot tree and what the alias scan found in it.
extern of_node* of_root;
extern of_node* of_chosen;
extern of_node* of_aliases;
extern of_node* of_stdout;
extern const char* of_stdout_options;
extern list_head aliases_lookup;
extern of_node** phandle_cache;
extern u32 phandle_cache_mask;

// Pointer walks and property lookups mask interrupts with it; this is a single-processor
// system, so it is the only protection they need.
extern spinlock devtree_lock;
// Taken by alias queries and by changes to the tree; may sleep.
extern mutex of_mutex;

extern const fwnode_ops of_fwnode_ops;

inline bool is_of_node(const fwnode* node)
{
    return node && node->ops == &of_fwnode_ops;
}
// The node a handle belongs to, or null for a null or error handle or one of another kind.
of_node* to_of_node(const fwnode* node);
inline fwnode* of_fwnode_handle(of_node* np) { return np ? &np->fwnode : nullptr; }

// ---- unflattening ----

using of_tree_alloc_fn = void* (*)(u64 size, u64 align);

void* early_init_dt_alloc_memory_arch(u64 size, u64 align);
void flat_dt_expand_tree();
void* of_fdt_unflatten_tree(const unsigned long* blob, of_node* dad, of_node** mynodes);
void* __unflatten_device_tree(const void* blob, of_node* dad, of_node** mynodes,
                              of_tree_alloc_fn dt_alloc, bool detached);
int unflatten_dt_nodes(const void* blob, void* mem, of_node* dad, of_node** nodepp);
void of_alias_scan(of_tree_alloc_fn dt_alloc);
int of_populate_phandle_cache();
void of_free_phandle_cache();
void of_core_init();

// ---- the tree in sysfs: /sys/firmware/devicetree/base ----

extern kset* of_kset;
extern const ktype of_node_ktype;
inline bool of_node_is_attached(const of_node* np) { return np && np->kobj.kobject_state.in_sysfs; }
int __of_attach_node_sysfs(of_node* np);
int __of_add_property_sysfs(of_node* np, of_property* pp);
ssize_t of_node_property_read(of_property* pp, char* buf, long long offset, size_t count);

// ---- navigation and properties ----

of_node* of_get_parent(const of_node* node);
of_node* of_get_next_parent(of_node* node);
of_node* of_get_next_child(const of_node* node, of_node* prev);
of_node* of_get_next_available_child(const of_node* node, of_node* prev);
of_node* of_get_child_by_name(const of_node* node, const char* name);
of_node* of_get_compatible_child(const of_node* parent, const char* compatible);
of_property* of_find_property(const of_node* np, const char* name, int* lenp);
const void* of_get_property(const of_node* np, const char* name, int* lenp);
bool of_node_name_eq(const of_node* np, const char* name);
bool of_node_name_prefix(const of_node* np, const char* prefix);
int of_n_addr_cells(const of_node* np);
int of_n_size_cells(const of_node* np);
bool of_device_is_big_endian(const of_node* np);
int of_machine_is_compatible(const char* compat);
[[nodiscard]] int of_modalias_node(of_node* node, char* modalias, int len);
bool of_console_check(of_node* dn, char* name, int index);
[[nodiscard]] int of_node_attach_property(of_node* np, of_property* prop);
int __of_add_property(of_node* np, of_property* prop);

// ---- tree-wide searches (depth first, starting after `from`, or at the root) ----

of_node* __of_find_all_nodes(of_node* prev);
of_node* of_find_all_nodes(of_node* prev);
of_node* of_find_node_by_name(of_node* from, const char* name);
of_node* of_find_node_by_type(of_node* from, const char* type);
of_node* of_find_compatible_node(of_node* from, const char* type, const char* compatible);
of_node* of_find_node_with_property(of_node* from, const char* prop_name);
of_node* of_find_matching_node_and_match(of_node* from, const of_device_id* matches,
                                         const of_device_id** match);
inline of_node* of_find_matching_node(of_node* from, const of_device_id* matches)
{
    return of_find_matching_node_and_match(from, matches, nullptr);
}

// ---- paths and aliases ----

of_node* of_find_node_opts_by_path(const char* path, const char** opts);
inline of_node* of_find_node_by_path(const char* path) { return of_find_node_opts_by_path(path, nullptr); }
int of_alias_get_id(of_node* np, const char* stem);
int of_alias_get_highest_id(const char* stem);
int of_alias_get_alias_list(const of_device_id* matches, const char* stem, u32* bitmap,
                            unsigned int nbits);

// ---- phandles ----

of_node* of_find_node_by_phandle(varnu::phandle handle);
int of_phandle_iterator_init(of_phandle_iterator* it, const of_node* np, const char* list_name,
                             const char* cells_name, int cell_count);
int of_phandle_iterator_next(of_phandle_iterator* it);
int of_phandle_iterator_args(of_phandle_iterator* it, u32* args, int size);
of_node* of_parse_phandle(const of_node* np, const char* phandle_name, int index);
int of_parse_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name,
                               int index, of_phandle_args* out_args);
int of_parse_phandle_with_fixed_args(const of_node* np, const char* list_name, int cell_count,
                                     int index, of_phandle_args* out_args);
int of_count_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name);
int of_parse_phandle_with_args_map(const of_node* np, const char* list_name, const char* stem_name,
                                   int index, of_phandle_args* out_args);
int of_map_rid(of_node* np, u32 rid, const char* map_name, const char* map_mask_name,
               of_node** target, u32* id_out);

// ---- matching ----

int __of_device_is_compatible(const of_node* device, const char* compat, const char* type,
                              const char* name);
int of_device_is_compatible(const of_node* device, const char* compat);
const of_device_id* __of_match_node(const of_device_id* matches, const of_node* node);
const of_device_id* of_match_node(const of_device_id* matches, const of_node* node);
bool __of_device_is_available(const of_node* device);
bool of_device_is_available(const of_node* device);

// ---- CPU and cache nodes ----

of_node* of_get_next_cpu_node(of_node* prev);
of_node* of_get_cpu_node(int cpu, unsigned int* thread);
int of_cpu_node_to_id(of_node* np);
of_node* of_next_cache_level_node(const of_node* np);

// ---- graph bindings: "port" children (optionally under "ports") holding endpoints ----

struct of_endpoint {
    u32 port;  // the "reg" of the endpoint's port, 0 when absent
    u32 id;    // the endpoint's own "reg", 0 when absent
    const of_node* local_node;
};

int of_graph_parse_endpoint(const of_node* node, of_endpoint* endpoint);
of_node* of_graph_get_port_by_id(of_node* parent, u32 id);
of_node* of_graph_get_next_endpoint(const of_node* parent, of_node* prev);
// -1 for either register matches any.
of_node* of_graph_get_endpoint_by_regs(const of_node* parent, int port_reg, int reg);
int of_graph_get_endpoint_count(const of_node* np);
of_node* of_graph_get_remote_endpoint(const of_node* node);
of_node* of_graph_get_remote_port(const of_node* node);
of_node* of_graph_get_port_parent(of_node* node);
of_node* of_graph_get_remote_port_parent(const of_node* node);
of_node* of_graph_get_remote_node(const of_node* node, u32 port, u32 endpoint);

// ---- typed property readers ----
// An absent property gives -EINVAL, one without value -ENODATA, one too short (or too long,
// where a maximum applies) -EOVERFLOW.

const void* of_find_property_value_of_size(const of_node* np, const char* propname, u32 min,
                                           u32 max, size_t* len);
int of_property_read_variable_u8_array(const of_node* np, const char* propname, u8* out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const of_node* np, const char* propname, u16* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const of_node* np, const char* propname, u32* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const of_node* np, const char* propname, u64* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_u32_index(const of_node* np, const char* propname, u32 index, u32* out_value);
int of_property_read_u64_index(const of_node* np, const char* propname, u32 index, u64* out_value);
int of_property_read_u64(const of_node* np, const char* propname, u64* out_value);
int of_property_count_elems_of_size(const of_node* np, const char* propname, int elem_size);
int of_property_read_string(const of_node* np, const char* propname, const char** out_string);
int of_property_match_string(const of_node* np, const char* propname, const char* string);
int of_property_read_string_helper(const of_node* np, const char* propname, const char** out_strs,
                                   size_t sz, int skip);
const u32* of_prop_next_u32(const of_property* prop, const u32* cur, u32* pu);
const char* of_prop_next_string(const of_property* prop, const char* cur);

// Fixed-count readers: exactly sz elements, 0 on success.
inline int of_property_read_u8_array(const of_node* np, const char* propname, u8* out, size_t sz)
{
    int ret = of_property_read_variable_u8_array(np, propname, out, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u16_array(const of_node* np, const char* propname, u16* out, size_t sz)
{
    int ret = of_property_read_variable_u16_array(np, propname, out, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u32_array(const of_node* np, const char* propname, u32* out, size_t sz)
{
    int ret = of_property_read_variable_u32_array(np, propname, out, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u64_array(const of_node* np, const char* propname, u64* out, size_t sz)
{
    int ret = of_property_read_variable_u64_array(np, propname, out, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u8(const of_node* np, const char* propname, u8* out)
{
    return of_property_read_u8_array(np, propname, out, 1);
}
inline int of_property_read_u16(const of_node* np, const char* propname, u16* out)
{
    return of_property_read_u16_array(np, propname, out, 1);
}
inline int of_property_read_u32(const of_node* np, const char* propname, u32* out)
{
    return of_property_read_u32_array(np, propname, out, 1);
}
inline int of_property_read_s32(const of_node* np, const char* propname, s32* out)
{
    return of_property_read_u32(np, propname, reinterpret_cast<u32*>(out));
}
inline bool of_property_read_bool(const of_node* np, const char* propname)
{
    return of_find_property(np, propname, nullptr) != nullptr;
}
inline int of_property_read_string_array(const of_node* np, const char* propname,
                                         const char** out_strs, size_t sz)
{
    return of_property_read_string_helper(np, propname, out_strs, sz, 0);
}
inline int of_property_count_strings(const of_node* np, const char* propname)
{
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
inline int of_property_read_string_index(const of_node* np, const char* propname, int index,
                                         const char** output)
{
    int rc = of_property_read_string_helper(np, propname, output, 1, index);
    return rc < 0 ? rc : 0;
}
inline int of_property_count_u32_elems(const of_node* np, const char* propname)
{
    return of_property_count_elems_of_size(np, propname, sizeof(u32));
}

}  // namespace varnu
