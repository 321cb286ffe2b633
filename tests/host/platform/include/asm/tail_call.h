// The host's compiler makes its own tail calls: the take-over is a plain call.
#pragma once

namespace varnu {

template <auto F>
inline void tail_call()
{
    F();
}

}  // namespace varnu
