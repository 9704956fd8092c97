// Parsing onto a scratch arena: for a value that lives as long as one
// request, whose many small parts (every key, every object) would otherwise
// each be an allocation and a free of their own.
// Thread contract: the function is thread-safe; a value it gives is not (see
// below).
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace nuvra::base::json {

// Parse (json.h), the same values and the same errors, with the value kept
// on an arena of its own: one block that the value and every copy of it
// share, let go of with the last of them.
//
// The arena is not thread-safe. A value on it, and what is copy-constructed
// from it (such copies keep its storage), stay with one thread at a time;
// what goes to another thread, or outlives the request, is copied onto the
// default storage first (assigned into a default-constructed value).
Result<boost::json::value> ParseScratch(std::string_view text);

}  // namespace nuvra::base::json
