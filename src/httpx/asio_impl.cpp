// The one translation unit that compiles asio and beast (both are built with
// separate compilation to keep the other files fast to compile).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
