// PLACEHOLDER: interim definitions of the calls the journal, the log, the commit and the orphans
// make into parts of this file system that are not on this branch yet (space finding, the
// LEB-properties commit and accounting check, garbage collection, the index commit, recovery
// of a LEB's tail, the index walk and the dumps), and of the LEB-properties tree's own calls
// that its work in progress still lacks. None pretends to work: each refuses with -EOPNOTSUPP
// or prints nothing. The file goes when the real ones arrive.
#include "ubifs.h"
#include "lpt_local.h"

#include <varnu/err.h>

namespace varnu {


}  // namespace varnu
