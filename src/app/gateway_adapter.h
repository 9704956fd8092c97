// The hub's gateway factory over the real gateway and workspace servers.
#pragma once

#include "app/app.h"

namespace nuvra::app {

// Builds gateway::Gateway instances; with listen_port >= 0 every gateway
// listens on that port of the configured host instead (0 picks a free one).
GatewayFactory GatewayFactoryOverGateway(int listen_port = -1);

}  // namespace nuvra::app
