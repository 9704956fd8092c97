// The file tools read through the one bounded reader of base::files; these
// names keep the tools' spelling of it.
#pragma once

#include "base/bounded_read.h"

namespace nuvra::tools {

using base::files::BoundedRead;
using base::files::ChunkSink;
using base::files::DescriptorPath;
using base::files::kNotRegularFile;
using base::files::kReadChunkBytes;
using base::files::OpenedCheck;
using base::files::ReadFileBounded;
using base::files::StreamFile;

}  // namespace nuvra::tools
