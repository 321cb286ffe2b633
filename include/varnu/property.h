// Device properties: the readers drivers use whatever described the device (a tree node, a
// software node, or a tree node with a software node as its secondary), and software nodes,
// which describe devices from board or driver code.
#pragma once

#include <varnu/fwnode.h>
#include <varnu/types.h>

namespace varnu {

struct device;

// ---- generic readers over firmware nodes ----

bool fwnode_property_present(const fwnode* node, const char* propname);
// Without a destination: the element count. -EINVAL when the property is absent.
int fwnode_property_read_u8_array(const fwnode* node, const char* propname, u8* val, size_t nval);
int fwnode_property_read_u16_array(const fwnode* node, const char* propname, u16* val, size_t nval);
int fwnode_property_read_u32_array(const fwnode* node, const char* propname, u32* val, size_t nval);
int fwnode_property_read_u64_array(const fwnode* node, const char* propname, u64* val, size_t nval);
// Without a destination: the string count; else the number of strings stored.
int fwnode_property_read_string_array(const fwnode* node, const char* propname, const char** val,
                                      size_t nval);
int fwnode_property_read_string(const fwnode* node, const char* propname, const char** val);
// The index of `string` among the property's strings, -ENODATA when it is not there.
int fwnode_property_match_string(const fwnode* node, const char* propname, const char* string);
int fwnode_property_get_reference_args(const fwnode* node, const char* prop, const char* nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_ref_args* args);
// The referenced node with a reference taken, or an error value.
fwnode* fwnode_find_reference(const fwnode* node, const char* name, unsigned int index);

inline int fwnode_property_read_u8(const fwnode* f, const char* p, u8* v)
{
    return fwnode_property_read_u8_array(f, p, v, 1);
}
inline int fwnode_property_read_u16(const fwnode* f, const char* p, u16* v)
{
    return fwnode_property_read_u16_array(f, p, v, 1);
}
inline int fwnode_property_read_u32(const fwnode* f, const char* p, u32* v)
{
    return fwnode_property_read_u32_array(f, p, v, 1);
}
inline int fwnode_property_read_u64(const fwnode* f, const char* p, u64* v)
{
    return fwnode_property_read_u64_array(f, p, v, 1);
}
inline int fwnode_property_count_u32(const fwnode* f, const char* p)
{
    return fwnode_property_read_u32_array(f, p, nullptr, 0);
}
inline int fwnode_property_string_array_count(const fwnode* f, const char* p)
{
    return fwnode_property_read_string_array(f, p, nullptr, 0);
}

bool device_property_present(device* dev, const char* propname);
int device_property_read_u8_array(device* dev, const char* propname, u8* val, size_t nval);
int device_property_read_u16_array(device* dev, const char* propname, u16* val, size_t nval);
int device_property_read_u32_array(device* dev, const char* propname, u32* val, size_t nval);
int device_property_read_u64_array(device* dev, const char* propname, u64* val, size_t nval);
int device_property_read_string_array(device* dev, const char* propname, const char** val, size_t nval);
int device_property_read_string(device* dev, const char* propname, const char** val);
int device_property_match_string(device* dev, const char* propname, const char* string);

inline int device_property_read_u32(device* d, const char* p, u32* v)
{
    return device_property_read_u32_array(d, p, v, 1);
}

// ---- navigation ----

fwnode* fwnode_get_parent(const fwnode* node);
// The parent, after dropping the reference of `node`.
fwnode* fwnode_get_next_parent(fwnode* node);
// Drops the reference of `child`, returns the next child with one taken.
fwnode* fwnode_get_next_child_node(const fwnode* node, fwnode* child);
fwnode* fwnode_get_next_available_child_node(const fwnode* node, fwnode* child);
fwnode* fwnode_get_named_child_node(const fwnode* node, const char* childname);
bool fwnode_device_is_available(const fwnode* node);

// Children of the device's tree node only.
fwnode* device_get_next_child_node(device* dev, fwnode* child);
unsigned int device_get_child_node_count(device* dev);
fwnode* device_get_named_child_node(device* dev, const char* childname);
const void* device_get_match_data(device* dev);

enum dev_dma_attr : int {
    DEV_DMA_NOT_SUPPORTED = 0,
    DEV_DMA_NON_COHERENT = 1,
    DEV_DMA_COHERENT = 2,
};
bool device_dma_supported(device* dev);
dev_dma_attr device_get_dma_attr(device* dev);

// ---- graph ----

constexpr unsigned int FWNODE_EP_NEXT_HIGHER = 1u << 0;
constexpr unsigned int FWNODE_EP_INCLUDE_DISABLED = 1u << 1;

fwnode* fwnode_graph_get_next_endpoint(const fwnode* node, fwnode* prev);
fwnode* fwnode_graph_get_remote_endpoint(const fwnode* node);
fwnode* fwnode_graph_get_port_parent(const fwnode* endpoint);
fwnode* fwnode_graph_get_remote_port_parent(const fwnode* node);
fwnode* fwnode_graph_get_remote_port(const fwnode* node);
int fwnode_graph_parse_endpoint(const fwnode* node, fwnode_graph_endpoint* endpoint);
fwnode* fwnode_graph_get_remote_node(const fwnode* node, unsigned int port, unsigned int endpoint);
fwnode* fwnode_graph_get_endpoint_by_id(const fwnode* node, unsigned int port,
                                               unsigned int endpoint, unsigned int flags);

// ---- network and interrupts ----

constexpr int PHY_INTERFACE_MODE_MAX = 24;
extern const char* const phy_modes_names[PHY_INTERFACE_MODE_MAX];

void* fwnode_get_mac_address(const fwnode* node, char* addr, int alen);
void* device_get_mac_address(device* dev, char* addr, int alen);
int fwnode_get_phy_mode(const fwnode* node);
int device_get_phy_mode(device* dev);
int fwnode_irq_get(const fwnode* node, unsigned int index);

// ---- property entries ----

enum dev_prop_type : u32 {
    DEV_PROP_U8 = 0,
    DEV_PROP_U16 = 1,
    DEV_PROP_U32 = 2,
    DEV_PROP_U64 = 3,
    DEV_PROP_STRING = 4,
};

// One typed property; an array of them ends with an entry whose name is null.
struct property_entry {
    const char* name;
    size_t length;  // bytes; for strings, the number of strings times the pointer size
    bool is_array;  // the value is held through `pointer`
    dev_prop_type type;
    union {
        const void* pointer;
        union {
            u8 u8_data;
            u16 u16_data;
            u32 u32_data;
            u64 u64_data;
            const char* str;
        } value;
    };
};

// The address of the value: the stored pointer for arrays, the value inside the entry else.
const void* property_value_address(const property_entry* prop);
// A deep copy of the array (names, strings and data), or an error value; null for null.
property_entry* property_entries_dup(const property_entry* properties);
void property_entries_free(const property_entry* properties);

namespace property_detail {
template <typename T> constexpr dev_prop_type type_of();
template <> constexpr dev_prop_type type_of<u8>() { return DEV_PROP_U8; }
template <> constexpr dev_prop_type type_of<u16>() { return DEV_PROP_U16; }
template <> constexpr dev_prop_type type_of<u32>() { return DEV_PROP_U32; }
template <> constexpr dev_prop_type type_of<u64>() { return DEV_PROP_U64; }
template <> constexpr dev_prop_type type_of<const char*>() { return DEV_PROP_STRING; }
}  // namespace property_detail

// An entry holding one value of T inside itself. The union member is named directly so that
// the entry can be built in a constant expression.
template <typename T>
constexpr property_entry property_entry_value(const char* name, T v)
{
    property_entry e{};
    e.name = name;
    e.length = sizeof(T);
    e.type = property_detail::type_of<T>();
    if constexpr (__is_same(T, u8))
        e.value.u8_data = v;
    else if constexpr (__is_same(T, u16))
        e.value.u16_data = v;
    else if constexpr (__is_same(T, u32))
        e.value.u32_data = v;
    else if constexpr (__is_same(T, u64))
        e.value.u64_data = v;
    else
        e.value.str = v;
    return e;
}

// An entry pointing at an array of T (for strings, the array of string pointers).
template <typename T, size_t N>
constexpr property_entry property_entry_array(const char* name, const T (&data)[N])
{
    property_entry e{};
    e.name = name;
    e.length = sizeof(T) * N;
    e.is_array = true;
    e.type = property_detail::type_of<T>();
    e.pointer = data;
    return e;
}

template <size_t N>
constexpr property_entry property_entry_string_array(const char* name, const char* const (&data)[N])
{
    return property_entry_array(name, data);
}
constexpr property_entry property_entry_u8(const char* name, u8 v) { return property_entry_value(name, v); }
constexpr property_entry property_entry_u16(const char* name, u16 v) { return property_entry_value(name, v); }
constexpr property_entry property_entry_u32(const char* name, u32 v) { return property_entry_value(name, v); }
constexpr property_entry property_entry_u64(const char* name, u64 v) { return property_entry_value(name, v); }
constexpr property_entry property_entry_string(const char* name, const char* v)
{
    return property_entry_value(name, v);
}

// ---- software nodes ----

struct software_node;

struct swnode_ref_args {
    const software_node* node;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// A named list of references; an array of them ends with an entry whose name is null.
struct swnode_reference {
    const char* name;
    unsigned int nrefs;
    const swnode_ref_args* refs;
};

// A node described in memory. Arrays of them end with one whose name is null.
struct software_node {
    const char* name;
    const software_node* parent;
    const property_entry* properties;
    const swnode_reference* references;
};

extern const fwnode_ops swnode_fwnode_ops;

bool is_software_node(const fwnode* node);
const software_node* to_software_node(const fwnode* node);
fwnode* software_node_fwnode(const software_node* node);
// Takes a reference on the node found.
const software_node* software_node_find_by_name(const software_node* parent, const char* name);

int software_node_register(const software_node* node);
int software_node_register_nodes(const software_node* nodes);
void software_node_unregister_nodes(const software_node* nodes);
fwnode* fwnode_create_software_node(const property_entry* properties, const fwnode* parent);
void fwnode_remove_software_node(fwnode* node);

int device_add_properties(device* dev, const property_entry* properties);
void device_remove_properties(device* dev);

// Called by the device core when a device is added (UEVENT_ADD) and removed (UEVENT_REMOVE).
int swnode_device_notify(device* dev, unsigned long action);

// Creates /sys/kernel/software_nodes; run at the postcore level.
int software_node_init();

}  // namespace varnu
