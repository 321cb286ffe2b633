// Typed readers of property values: big-endian integers of 8 to 64 bits, strings and string
// lists. Every reader tells an absent property (-EINVAL) from one without value (-ENODATA)
// and from one of the wrong size (-EOVERFLOW), and never reads past a value's length.
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

// The device tree's firmware-node operations; a handle is a tree node's when it points here.
const fwnode_operations of_fwnode_ops = {};

namespace {

// Sizes in 64 bits, so that a reader's element count times its element size cannot wrap.
const void* value_of_size(const of_node* np, const char* propname, u64 min, u64 max, size_t* len)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return ERR_PTR(-EINVAL);
    if (!prop->value)
        return ERR_PTR(-ENODATA);
    if (prop->length < 0 || u64(prop->length) < min)
        return ERR_PTR(-EOVERFLOW);
    if (max && u64(prop->length) > max)
        return ERR_PTR(-EOVERFLOW);
    if (len)
        *len = size_t(prop->length);
    return prop->value;
}

template <typename T>
T read_be(const u8* p)
{
    if constexpr (sizeof(T) == 1)
        return *p;
    else if constexpr (sizeof(T) == 2)
        return T(get_unaligned_be16(p));
    else if constexpr (sizeof(T) == 4)
        return T(get_unaligned_be32(p));
    else
        return T(get_unaligned_be64(p));
}

// At least sz_min elements, and at most sz_max unless that is 0; copies them all (exactly
// sz_min when sz_max is 0) and returns how many.
template <typename T>
int read_variable_array(const of_node* np, const char* propname, T* out_values, size_t sz_min,
                        size_t sz_max)
{
    size_t sz;
    if (sz_min > 0xffffffffu || sz_max > 0xffffffffu)
        return -EOVERFLOW;
    const void* val = value_of_size(np, propname, u64(sz_min) * sizeof(T), u64(sz_max) * sizeof(T), &sz);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    size_t count = sz_max ? sz / sizeof(T) : sz_min;
    const u8* p = static_cast<const u8*>(val);
    for (size_t i = 0; i < count; i++)
        out_values[i] = read_be<T>(p + i * sizeof(T));
    return int(count);
}

}  // namespace

const void* of_find_property_value_of_size(const of_node* np, const char* propname, u32 min,
                                           u32 max, size_t* len)
{
    return value_of_size(np, propname, min, max, len);
}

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

int of_property_read_u32_index(const of_node* np, const char* propname, u32 index, u32* out_value)
{
    const void* val = value_of_size(np, propname, (u64(index) + 1) * sizeof(u32), 0, nullptr);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    *out_value = get_unaligned_be32(static_cast<const u32*>(val) + index);
    return 0;
}

int of_property_read_u64_index(const of_node* np, const char* propname, u32 index, u64* out_value)
{
    const void* val = value_of_size(np, propname, (u64(index) + 1) * sizeof(u64), 0, nullptr);
    if (IS_ERR(val))
        return int(PTR_ERR(val));
    *out_value = get_unaligned_be64(static_cast<const u64*>(val) + index);
    return 0;
}

int of_property_read_u64(const of_node* np, const char* propname, u64* out_value)
{
    return of_property_read_u64_index(np, propname, 0, out_value);
}

int of_property_count_elems_of_size(const of_node* np, const char* propname, int elem_size)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    if (elem_size <= 0 || prop->length % elem_size != 0) {
        pr_err("OF: size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

int of_property_read_string(const of_node* np, const char* propname, const char** out_string)
{
    of_property* prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char* v = static_cast<const char*>(prop->value);
    if (prop->length <= 0 || strnlen(v, size_t(prop->length)) >= size_t(prop->length))
        return -EILSEQ;
    *out_string = v;
    return 0;
}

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
        if (p + l > end)
            return -EILSEQ;
        if (!strcmp(string, p))
            return i;
        p += l;
    }
    return -ENODATA;
}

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
    for (; p < end && (!out_strs || i < size_t(skip) + sz); i++) {
        size_t l = strnlen(p, size_t(end - p)) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (out_strs && i >= size_t(skip))
            *out_strs++ = p;
        p += l;
    }
    long n = long(i) - skip;
    return n <= 0 ? -ENODATA : int(n);
}

const u32* of_prop_next_u32(const of_property* prop, const u32* cur, u32* pu)
{
    if (!prop || !prop->value || prop->length < 4)
        return nullptr;
    const u32* first = static_cast<const u32*>(prop->value);
    const u32* last = first + prop->length / 4;  // past the last whole cell
    const u32* next = cur ? cur + 1 : first;
    if (next < first || next >= last)
        return nullptr;
    *pu = get_unaligned_be32(next);
    return next;
}

const char* of_prop_next_string(const of_property* prop, const char* cur)
{
    if (!prop || !prop->value || prop->length <= 0)
        return nullptr;
    const char* first = static_cast<const char*>(prop->value);
    const char* end = first + prop->length;
    if (cur && (cur < first || cur >= end))
        return nullptr;
    const char* s = cur ? cur + strnlen(cur, size_t(end - cur)) + 1 : first;
    // A string is handed out only when it ends within the value.
    if (s >= end || strnlen(s, size_t(end - s)) == size_t(end - s))
        return nullptr;
    return s;
}

}  // namespace varnu
