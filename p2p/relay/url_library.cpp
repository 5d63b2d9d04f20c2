// Boost.URL 1.81 ships no compiled library in Debian 12; its sources are
// built here, once for the whole program.
#include <boost/url/src.hpp>
