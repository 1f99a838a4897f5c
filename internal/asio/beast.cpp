// Boost.Beast's compiled part (HTTP parser, fields, errors, WebSocket and
// zlib helpers), once for the whole tree, with
// BOOST_BEAST_SEPARATE_COMPILATION set by the kelvo_asio library.
#include <boost/beast/src.hpp>
