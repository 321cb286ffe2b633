// The start-up code's path calls take user strings (the system calls' cores); the unpacker
// and the root mounting pass kernel ones, with the address limit raised for the call.
#pragma once

#include <varnu/compiler.h>
#include <varnu/uaccess.h>

namespace varnu {

struct kernel_strings {
    unsigned long old = get_addr_limit();
    kernel_strings() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_strings() { set_addr_limit(old); }
    NONCOPYABLE(kernel_strings);
};

template <typename T>
inline const char __user* as_user(T* s)
{
    return reinterpret_cast<const char __user*>(s);
}

}  // namespace varnu
