// PLACEHOLDER for the swap cache and swap areas (not built yet): no page is ever added to
// the swap cache, so no swap slot is held and none can be freed. Kept in an object of its
// own: the fault code calls it without needing the page-table teardown's release helpers.
#include <varnu/swap.h>

namespace varnu {

int try_to_free_swap(page* p)
{
    return 0;
}

}  // namespace varnu
