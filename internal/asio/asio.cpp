// Boost.Asio's compiled part, once for the whole tree: every target builds
// with BOOST_ASIO_SEPARATE_COMPILATION (set by the kelvo_asio library), so
// the files that use Asio compile only its templates.
#include <boost/asio/impl/src.hpp>
