#include "httpx/client.h"

namespace nuvra::httpx {

void EventStreamParser::Feed(std::string_view) {}
void EventStreamParser::Finish() {}
void EventStreamParser::Line(std::string_view) {}

}  // namespace nuvra::httpx
