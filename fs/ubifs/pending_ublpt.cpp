// PLACEHOLDER: calls the LEB-properties tree makes into parts of this file system that are not
// on this branch yet. The LPT information dump prints nothing; the list of index LEBs emptied by
// garbage collection is empty (nothing fills it here). The file goes when those parts land.
#include "ubifs.h"

namespace varnu {

}  // namespace varnu
