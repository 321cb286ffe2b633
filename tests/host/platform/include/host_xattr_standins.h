// Knobs of the attribute tests' walk redirection (walk_knobs.cpp, the stand-in of
// user_path_at_empty that their binaries link): while a target is set, or the task has no
// file-system record, every name resolves to the target.
#pragma once

namespace varnu {
struct path;
}

namespace varnu::host {

// What every path name resolves to; null: nothing (-ENOENT).
extern const path* walk_target;
// The lookup flags of the last walk.
extern unsigned walk_flags_seen;
// How many walks still report a stale handle before walk_target is found.
extern int walk_stale_results;

}  // namespace varnu::host
