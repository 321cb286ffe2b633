// Binary search of a sorted array, for callers that know the element size only at run time.
#include <varnu/bsearch.h>

namespace varnu {

void* bsearch(const void* key, const void* base, size_t num, size_t size, bsearch_cmp_func_t cmp)
{
    const char* found = bsearch_detail::search(
        static_cast<const char*>(base), num, size,
        [&](const char* elt) { return cmp(key, elt); });
    return const_cast<char*>(found);
}

}  // namespace varnu
