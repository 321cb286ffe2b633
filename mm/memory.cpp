// Settings of the memory manager's fault and layout code.
#include <varnu/init.h>
#include <varnu/mm.h>

namespace varnu {

// Layout randomisation: 0 off, 1 stack and mappings, 2 the heap too.
int randomize_va_space = 2;

__init_text int norandmaps_option(char* text)
{
    randomize_va_space = 0;
    return 1;
}

}  // namespace varnu
