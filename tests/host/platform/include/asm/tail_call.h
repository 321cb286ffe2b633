// The host builds no frame-free leaves to keep: the take-over is a plain call, whose result the
// caller returns.
#pragma once

namespace varnu {

template <auto F, typename... A>
inline auto tail_call(A... a) -> decltype(F(a...))
{
    return F(a...);
}

}  // namespace varnu
