// The pseudo-terminal drivers' start-up and setting, and N_NULL's registration, for the start
// code and the tests.
#pragma once

namespace varnu {

// "pty.legacy_count": legacy pairs of each family; 0 or less makes none.
extern int pty_legacy_count;

// Registers the legacy and Unix98 drivers and /dev/ptmx (device level; failures are fatal).
int pty_init();
// Registers N_NULL as discipline 27.
int n_null_init();

}  // namespace varnu
