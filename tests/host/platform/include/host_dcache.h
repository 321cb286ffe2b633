// Host stand-ins for path names of directory entries, which belong to subsystems not built
// yet. Tests set what the stand-ins report.
#pragma once

namespace varnu::host {

// d_path reports this text for any path, or -ENAMETOOLONG while it is null.
extern const char* d_path_text;

}  // namespace varnu::host
