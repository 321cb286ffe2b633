// NAPI with the host tests' hooks (host_net.h).
#include "net/core/napi.cpp"

#include <host_net.h>

namespace varnu::host {

void napi_reset_once_messages()
{
    weight_warned = false;
    budget_warned = false;
}

}  // namespace varnu::host
