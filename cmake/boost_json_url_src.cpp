// Boost.JSON and Boost.URL compiled from their headers, for builds (the MinGW cross
// build) that have no binary Boost libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
