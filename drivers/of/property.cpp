// Typed readers of property values: big-endian integers of 8 to 64 bits, strings and string
// lists. Every reader tells an absent property (-EINVAL) from one without value (-ENODATA)
// and from one of the wrong size (-EOVERFLOW), and never reads past a value's length.
// Also the graph bindings, which link devices through "port" and "endpoint" nodes, and the
// tree's side of the generic firmware-node interface.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Sizes in 64 bits, so that a reader's element count times its element size cannot wrap.
const void* value_of_size(const of_node* np, const char* propname, u64 min, u64 max, size_t* len)
{
    // The bounds are in bytes, and a max of 0 means no upper bound. Errors come back encoded in
    // the pointer, so callers test with IS_ERR before using it. *len is written on success alone.
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
    // The sign is tested before the cast, because a negative length would become a huge u64 and
    // pass the minimum.
    if (prop->length < 0 || u64(prop->length) < min)
        return ERR_PTR(-EOVERFLOW);
    if (max && u64(prop->length) > max)
        return ERR_PTR(-EOVERFLOW);
    if (len)
        *len = size_t(prop->length);
    return prop->value;
}

// Picks the reader by element width at compile time. A 64-bit element is two cells with the high
// one first, so cells 1 and 2 give 0x100000002.
template <typename T>
T read_be(const u8* p)
{
    if constexpr (sizeof(T) == 1)
        return *p;
    else if constexpr (sizeof(T) == 2)
        return T(get_unaligned_be16(p));
    else if constexpr (sizeof(T) == 4)
        return T(of_read_cell(p, 0));
    else
        return T(of_read_number(p, 2));
}

// At least sz_min elements, and at most sz_max unless that is 0; copies them all (exactly
// sz_min when sz_max is 0) and returns how many.
template <typename T>
int read_variable_array(const of_node* np, const char* propname, T* out_values, size_t sz_min,
                        size_t sz_max)
{
    size_t sz;
    // Counts limited to 32 bits keep the products with an element size of up to 8 below 2^35, so
    // they are exact in u64.
    if (sz_min > 0xffffffffu || sz_max > 0xffffffffu)
        return -EOVERFLOW;
    const void* val = value_of_size(np, propname, u64(sz_min) * sizeof(T), u64(sz_max) * sizeof(T), &sz);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    // With a maximum, the whole elements present are copied and a trailing part is dropped: a
    // 10-byte value read as u32 with bounds 1 and 4 gives 2. Without one, elements beyond sz_min
    // are ignored. out_values needs room for sz_max elements, or for sz_min when sz_max is 0.
    size_t count = sz_max ? sz / sizeof(T) : sz_min;
    const u8* p = static_cast<const u8*>(val);
    for (size_t i = 0; i < count; i++)
        out_values[i] = read_be<T>(p + i * sizeof(T));
    return int(count);
}

}  // namespace

// Makes value_of_size available outside this file, with bounds in bytes. Failure is an ERR_PTR and
// never null, so a null test does not detect it.
const void* of_find_property_value_of_size(const of_node* np, const char* propname, u32 min,
                                           u32 max, size_t* len)
{
    return value_of_size(np, propname, min, max, len);
}

// The element type is deduced from out_values, so this and the three forms below differ in width
// alone. Success returns the number of elements copied, which callers must not take for an error
// because it is nonzero.
int of_property_read_variable_u8_array(const of_node* np, const char* propname, u8* out_values,
                                       size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const of_node* np, const char* propname, u16* out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const of_node* np, const char* propname, u32* out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const of_node* np, const char* propname, u64* out_values,
                                        size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

// Reads one cell and accepts a longer property. A value too short for the index gives -EOVERFLOW
// and leaves *out_value as it was.
int of_property_read_u32_index(const of_node* np, const char* propname, u32 index, u32* out_value)
{
    // The sum is taken in 64 bits: in a u32, index 0xffffffff plus 1 would wrap to 0 and ask for
    // no bytes at all. Index 2 asks for at least 12.
    const void* val = value_of_size(np, propname, (u64(index) + 1) * sizeof(u32), 0, nullptr);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    *out_value = of_read_cell(val, index);
    return 0;
}

// index counts 64-bit elements, not cells: index 1 covers bytes 8 to 15 and needs a length of at
// least 16.
int of_property_read_u64_index(const of_node* np, const char* propname, u32 index, u64* out_value)
{
    const void* val = value_of_size(np, propname, (u64(index) + 1) * sizeof(u64), 0, nullptr);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    *out_value = of_read_number(static_cast<const u64*>(val) + index, 2);
    return 0;
}

int of_property_read_u64(const of_node* np, const char* propname, u64* out_value)
{
    return of_property_read_u64_index(np, propname, 0, out_value);
}

// Works from the length alone: 12 bytes with an elem_size of 4 give 3. A value of length 0 that is
// not null gives 0 rather than an error.
int of_property_count_elems_of_size(const of_node* np, const char* propname, int elem_size)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    // Testing elem_size first keeps a zero from reaching the remainder.
    if (elem_size <= 0 || prop->length % elem_size != 0) {
        pr_err("OF: size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

// Hands out a pointer into the property's value, not a copy, so the string lives as long as the
// property does. *out_string is left alone on failure.
int of_property_read_string(const of_node* np, const char* propname, const char** out_string)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char* v = static_cast<const char*>(prop->value);
    // strnlen gives the full length when the value holds no terminator: the 3 bytes 'a' 'b' 'c'
    // are refused, while 'a' 'b' 0 is accepted. A length of 0 is refused here as well.
    if (prop->length <= 0 || strnlen(v, size_t(prop->length)) >= size_t(prop->length))
        return -EILSEQ;
    *out_string = v;
    return 0;
}

// Returns the position of string in the list: for "tx", "rx" a search for "rx" gives 1. -ENODATA
// stands both for a missing value and for a list without the string.
int of_property_match_string(const of_node* np, const char* propname, const char* string)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char* p = static_cast<const char*>(prop->value);
    const char* end = p + (prop->length > 0 ? prop->length : 0);
    for (int i = 0; p < end; i++) {
        size_t l = strnlen(p, size_t(end - p)) + 1;
        // For an unterminated last string l is one more than the bytes left. The test must come
        // before strcmp, which would otherwise read on past the value.
        if (p + l > end)
            return -EILSEQ;
        if (!strcmp(string, p))
            return i;
        p += l;
    }
    return -ENODATA;
}

// Reads and counts with one loop. With out_strs it passes over skip strings and stores up to sz
// pointers into the property's value; without it the whole list is walked and sz plays no part. An
// -EILSEQ can come after some pointers have been stored.
int of_property_read_string_helper(const of_node* np, const char* propname, const char** out_strs,
                                   size_t sz, int skip)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    if (skip < 0)
        return -EINVAL;
    const char* p = static_cast<const char*>(prop->value);
    const char* end = p + (prop->length > 0 ? prop->length : 0);
    size_t i = 0;
    // With three strings, skip 1 and sz 1, the loop takes i through 0 and 1 and stops at 2: one
    // pointer is stored and n below is 1.
    for (; p < end && (!out_strs || i < size_t(skip) + sz); i++) {
        size_t l = strnlen(p, size_t(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (out_strs && i >= size_t(skip))
            *out_strs++ = p;
        p += l;
    }
    // The strings passed over are taken off again. A list with no more than skip strings leaves 0
    // or less and gives -ENODATA.
    long n = long(i) - skip;
    return n <= 0 ? -ENODATA : int(n);
}

// Steps through the cells of a value: a null cur starts, the returned pointer is the next cur, and
// null ends the walk. *pu is written just when the result is not null.
const u32* of_prop_next_u32(const of_property* prop, const u32* cur, u32* pu)
{
    if (!prop || !prop->value || prop->length < 4)
        return nullptr;
    const u32* first = static_cast<const u32*>(prop->value);
    const u32* last = first + prop->length / 4;  // past the last whole cell
    const u32* next = cur ? cur + 1 : first;
    if (next < first || next >= last)
        return nullptr;
    *pu = of_read_cell(next, 0);
    return next;
}

// Works like of_prop_next_u32, for strings. cur must be a pointer returned for the same property;
// one that lies outside its value gives null.
const char* of_prop_next_string(const of_property* prop, const char* cur)
{
    if (!prop || !prop->value || prop->length <= 0)
        return nullptr;
    const char* first = static_cast<const char*>(prop->value);
    const char* end = first + prop->length;
    if (cur && (cur < first || cur >= end))
        return nullptr;
    // Steps over cur and its terminator: from "ab" at offset 0 the next string starts at offset 3.
    const char* s = cur ? cur + strnlen(cur, size_t(end - cur)) + 1 : first;
    // A string is handed out only when it ends within the value.
    if (s >= end || strnlen(s, size_t(end - s)) == size_t(end - s))
        return nullptr;
    return s;
}

// ---- graph bindings ----

int of_graph_parse_endpoint(const of_node* node, of_endpoint* endpoint)
{
    // The port number is kept in the parent node and the endpoint number in the node itself, so
    // both are read.
    of_node* port_node = of_get_parent(node);
    WARN_ONCE(!port_node, "%s(): endpoint %pOF has no parent node\n", __func__, node);
    *endpoint = {};
    endpoint->local_node = node;
    // Either "reg" may be absent: the field then stays 0.
    (void)of_property_read_u32(port_node, "reg", &endpoint->port);
    (void)of_property_read_u32(node, "reg", &endpoint->id);
    return 0;
}

of_node* of_graph_get_port_by_id(of_node* parent, u32 id)
{
    // Ports stand either directly under the device or inside a "ports" node, which is searched in
    // place of the device when it exists.
    if (of_node* ports = of_get_child_by_name(parent, "ports"))
        parent = ports;
    for (of_node* port = of_get_next_child(parent, nullptr); port; port = of_get_next_child(parent, port)) {
        if (!of_node_name_eq(port, "port"))
            continue;
        // A port without "reg" counts as port 0, so a search for id 0 returns the first port that
        // says 0 or says nothing.
        u32 port_id = 0;
        (void)of_property_read_u32(port, "reg", &port_id);
        if (port_id == id)
            return port;
    }
    return nullptr;
}

// Presents the endpoints of all ports as one sequence. A null prev starts at the first port.
// Otherwise the parent of prev tells which port the walk had reached, so no state is kept between
// calls. Null means the end, and also a parent without ports.
of_node* of_graph_get_next_endpoint(const of_node* parent, of_node* prev)
{
    if (!parent)
        return nullptr;
    of_node* port;
    if (!prev) {
        if (of_node* ports = of_get_child_by_name(parent, "ports"))
            parent = ports;
        port = of_get_child_by_name(parent, "port");
        if (!port) {
            pr_err("OF: graph: no port node found in %pOF\n", parent);
            return nullptr;
        }
    } else {
        port = of_get_parent(prev);
        if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev))
            return nullptr;
    }

    for (;;) {
        // With a null prev this is the port's first child. A port without children gives null, and
        // the walk goes on to the next port instead of ending.
        if (of_node* endpoint = of_get_next_child(port, prev))
            return endpoint;
        // This port is done: on to the next sibling that is a port.
        prev = nullptr;
        // Other kinds of nodes may stand between the ports and are passed over by name.
        do {
            port = of_get_next_child(parent, port);
            if (!port)
                return nullptr;
        } while (!of_node_name_eq(port, "port"));
    }
}

// -1 stands for any number: port_reg 1 with reg -1 returns the first endpoint of port 1. Where
// several fit, the first in walking order is returned.
of_node* of_graph_get_endpoint_by_regs(const of_node* parent, int port_reg, int reg)
{
    for (of_node* node = of_graph_get_next_endpoint(parent, nullptr); node;
         node = of_graph_get_next_endpoint(parent, node)) {
        of_endpoint ep;
        of_graph_parse_endpoint(node, &ep);
        if ((port_reg == -1 || ep.port == u32(port_reg)) && (reg == -1 || ep.id == u32(reg)))
            return node;
    }
    return nullptr;
}

int of_graph_get_endpoint_count(const of_node* np)
{
    int num = 0;
    for (of_node* node = of_graph_get_next_endpoint(np, nullptr); node; node = of_graph_get_next_endpoint(np, node))
        num++;
    return num;
}

// Reads the link as a list of plain phandles, so a missing property and a phandle without a node
// both give null.
of_node* of_graph_get_remote_endpoint(const of_node* node)
{
    return of_parse_phandle(node, "remote-endpoint", 0);
}

of_node* of_graph_get_remote_port(const of_node* node)
{
    of_node* np = of_graph_get_remote_endpoint(node);
    return np ? of_get_next_parent(np) : nullptr;
}

of_node* of_graph_get_port_parent(of_node* node)
{
    if (!node)
        return nullptr;
    // Endpoint, port, device; one level more when the ports are grouped under "ports".
    for (int depth = 3; depth && node; depth--) {
        // For an endpoint in device/ports/port, depth 3 reaches the port, depth 2 "ports" and
        // depth 1 the device. Without "ports", depth 2 already reaches the device and the loop
        // breaks off there.
        node = of_get_next_parent(node);
        if (depth == 2 && !of_node_name_eq(node, "ports"))
            break;
    }
    return node;
}

// An unconnected endpoint needs no test here, since of_graph_get_port_parent returns null for
// null.
of_node* of_graph_get_remote_port_parent(const of_node* node)
{
    return of_graph_get_port_parent(of_graph_get_remote_endpoint(node));
}

// Goes from a local port and endpoint number to the device at the other end. The numbers are
// converted to int, so 0xffffffff becomes -1 and matches any.
of_node* of_graph_get_remote_node(const of_node* node, u32 port, u32 endpoint)
{
    of_node* endpoint_node = of_graph_get_endpoint_by_regs(node, int(port), int(endpoint));
    if (!endpoint_node)
        return nullptr;
    of_node* remote = of_graph_get_remote_port_parent(endpoint_node);
    // An unavailable remote device gives the same null as an endpoint that is not connected.
    if (!remote || !of_device_is_available(remote))
        return nullptr;
    return remote;
}

// ---- the firmware-node operations of tree nodes ----

namespace {

fwnode* of_fwnode_get(fwnode* handle)
{
    // References are not counted: the handle itself, when it is a tree node's.
    return to_of_node(handle) ? handle : nullptr;
}

// Empty because of_fwnode_get takes no reference that would have to be dropped.
void of_fwnode_put(fwnode* handle) {}

bool of_fwnode_device_is_available(const fwnode* handle)
{
    return of_device_is_available(to_of_node(handle));
}

bool of_fwnode_property_present(const fwnode* handle, const char* propname)
{
    return of_property_read_bool(to_of_node(handle), propname);
}

// A null val asks for the number of elements, and elem_size may then be any positive divisor of
// the length. For reading it must be 1, 2, 4 or 8 bytes, since it selects the reader that val is
// cast for.
int of_fwnode_property_read_int_array(const fwnode* handle, const char* propname,
                                      unsigned int elem_size, void* val, size_t nval)
{
    const of_node* node = to_of_node(handle);
    if (!val)
        return of_property_count_elems_of_size(node, propname, int(elem_size));
    switch (elem_size) {
    case sizeof(u8):
        return of_property_read_u8_array(node, propname, static_cast<u8*>(val), nval);
    case sizeof(u16):
        return of_property_read_u16_array(node, propname, static_cast<u16*>(val), nval);
    case sizeof(u32):
        return of_property_read_u32_array(node, propname, static_cast<u32*>(val), nval);
    case sizeof(u64):
        return of_property_read_u64_array(node, propname, static_cast<u64*>(val), nval);
    default:
        return -ENXIO;
    }
}

// A null val asks for the number of strings, as in the integer reader.
int of_fwnode_property_read_string_array(const fwnode* handle, const char* propname,
                                         const char** val, size_t nval)
{
    const of_node* node = to_of_node(handle);
    return val ? of_property_read_string_array(node, propname, val, nval) : of_property_count_strings(node, propname);
}

fwnode* of_fwnode_get_parent(const fwnode* handle)
{
    return of_fwnode_handle(of_get_parent(to_of_node(handle)));
}

// A null child starts the walk. Unavailable children are left out, so a caller does not see them
// at all.
fwnode* of_fwnode_get_next_child_node(const fwnode* handle, fwnode* child)
{
    return of_fwnode_handle(of_get_next_available_child(to_of_node(handle), to_of_node(child)));
}

// An unavailable child is treated as missing even when its name fits, and the search goes on to
// the next one.
fwnode* of_fwnode_get_named_child_node(const fwnode* handle, const char* childname)
{
    const of_node* node = to_of_node(handle);
    for (of_node* child = of_get_next_available_child(node, nullptr); child;
         child = of_get_next_available_child(node, child))
        if (of_node_name_eq(child, childname))
            return of_fwnode_handle(child);
    return nullptr;
}

// When nargs_prop is given, the referenced node supplies the argument count and nargs is ignored;
// otherwise a reference is followed by nargs cells.
int of_fwnode_get_reference_args(const fwnode* handle, const char* prop, const char* nargs_prop,
                                 unsigned int nargs, unsigned int index, fwnode_ref_args* args)
{
    const of_node* node = to_of_node(handle);
    of_phandle_args of_args;
    int ret = nargs_prop ? of_parse_phandle_with_args(node, prop, nargs_prop, int(index), &of_args)
                         : of_parse_phandle_with_fixed_args(node, prop, int(nargs), int(index), &of_args);
    if (ret < 0)
        return ret;
    // Null args make the call a test that the reference can be resolved.
    if (!args)
        return 0;
    // The record holds 8 arguments; its count never claims more than it holds.
    int count = of_args.args_count < NR_FWNODE_REFERENCE_ARGS ? of_args.args_count : NR_FWNODE_REFERENCE_ARGS;
    args->fwnode = of_fwnode_handle(of_args.np);
    args->nargs = unsigned(count);
    // Places beyond the count are set to 0, so no old contents of the record remain.
    for (int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
        args->args[i] = i < count ? of_args.args[i] : 0;
    return 0;
}

fwnode* of_fwnode_graph_get_next_endpoint(const fwnode* handle, fwnode* prev)
{
    return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(handle), to_of_node(prev)));
}

fwnode* of_fwnode_graph_get_remote_endpoint(const fwnode* handle)
{
    return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(handle)));
}

// Expects a port and climbs one level, or two when the ports are grouped. of_graph_get_port_parent
// starts one level lower, from an endpoint, so the two do not take the same node.
fwnode* of_fwnode_graph_get_port_parent(fwnode* handle)
{
    of_node* np = of_get_parent(to_of_node(handle));
    if (np && of_node_name_eq(np, "ports"))
        np = of_get_parent(np);
    return of_fwnode_handle(np);
}

// Unlike of_graph_parse_endpoint this does not clear the record first. Where a "reg" is absent,
// port or id keeps what the caller had put there, so a caller that relies on a default must set it
// before the call.
int of_fwnode_graph_parse_endpoint(const fwnode* handle, fwnode_graph_endpoint* endpoint)
{
    const of_node* node = to_of_node(handle);
    of_node* port_node = of_get_parent(node);
    endpoint->local_fwnode = handle;
    (void)of_property_read_u32(port_node, "reg", &endpoint->port);
    (void)of_property_read_u32(node, "reg", &endpoint->id);
    return 0;
}

}  // namespace

// A handle is a tree node's when its table is this one. Match data comes with device
// creation from the tree, which keeps the table of a bound device's driver.
const fwnode_ops of_fwnode_ops = {
    .get = of_fwnode_get,
    .put = of_fwnode_put,
    .device_is_available = of_fwnode_device_is_available,
    .device_get_match_data = nullptr,
    .property_present = of_fwnode_property_present,
    .property_read_int_array = of_fwnode_property_read_int_array,
    .property_read_string_array = of_fwnode_property_read_string_array,
    .get_parent = of_fwnode_get_parent,
    .get_next_child_node = of_fwnode_get_next_child_node,
    .get_named_child_node = of_fwnode_get_named_child_node,
    .get_reference_args = of_fwnode_get_reference_args,
    .graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
    .graph_get_port_parent = of_fwnode_graph_get_port_parent,
    .graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
};

}  // namespace varnu
