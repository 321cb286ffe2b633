// PLACEHOLDER until the module loader's main part (kernel/module/main.cpp) exists: the list
// of modules, which stays empty because nothing can load one. Deleted when the loader lands.
#include <varnu/module.h>

namespace varnu {

list_head module_list = list_head_init(module_list);

}  // namespace varnu
