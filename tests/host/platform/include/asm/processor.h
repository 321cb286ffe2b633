// Host tests have no architecture thread state.
#pragma once

namespace varnu {
struct thread_state {};
}  // namespace varnu
