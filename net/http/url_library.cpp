// Boost.URL is not header-only: its sources are compiled here, once.
#include <boost/url/src.hpp>
