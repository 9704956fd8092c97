// The TLS half of asio, compiled once here (the core is in httpx).
#include <boost/asio/ssl/impl/src.hpp>
