// Static keys (see include/varnu/jump_label.h).
#include <varnu/jump_label.h>

namespace varnu {

bool static_key_initialized;

}  // namespace varnu
