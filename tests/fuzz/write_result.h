// What a harness over a text file's write accepts as its result: the whole count, or one of
// the errors the file documents.
#pragma once

#include <cstddef>
#include <initializer_list>

#include <varnu/types.h>

inline bool write_result_known(varnu::ssize_t r, size_t count, std::initializer_list<int> errors)
{
    if (r == varnu::ssize_t(count))
        return true;
    for (int e : errors)
        if (r == e)
            return true;
    return false;
}
