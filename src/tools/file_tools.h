// The file tools beside read, edit and write: read_image, batch_file_tools
// and move_file, registered in that order.
#pragma once

#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

void RegisterFileTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
