// Asio's and Beast's compiled parts, once for the whole program: every file that includes them is
// built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the library's
// public definitions), so none compiles them again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
