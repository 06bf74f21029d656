// Asio's own compiled parts, when the build compiles them once here instead
// of inline in every unit that uses Asio (BOOST_ASIO_SEPARATE_COMPILATION;
// see the top CMakeLists.txt).
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/impl/src.hpp>
#endif
