// Boost.Asio's TLS layer, compiled once; a file of its own so that programs
// without TLS servers do not link it.
#include <boost/asio/ssl/impl/src.hpp>
