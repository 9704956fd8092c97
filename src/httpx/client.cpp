#include "httpx/client.h"

namespace nuvra::httpx {

base::Result<ClientResponse> Do(const base::Context&, const ClientRequest&) {
  return base::Failf("http client: not implemented yet");
}

base::Result<ClientResponse> PostJSON(const base::Context& ctx, std::string_view url,
                                      std::string_view json, ClientRequest options) {
  options.method = "POST";
  options.url = std::string(url);
  options.body = std::string(json);
  options.header.Set("Content-Type", "application/json");
  return Do(ctx, options);
}

base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url,
                                 ClientRequest options) {
  options.method = "GET";
  options.url = std::string(url);
  return Do(ctx, options);
}

}  // namespace nuvra::httpx
