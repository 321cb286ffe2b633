// What the test module vmod_base exports to other modules.
#pragma once

namespace vmod {

// a + b; counts the calls.
int base_add(int a, int b);
// Remembers `fn` (null forgets it) and calls it at once with the number of base_add calls
// so far: its result, or 0 for null.
int base_set_hook(int (*fn)(int));

}  // namespace vmod
