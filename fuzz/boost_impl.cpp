// Boost.JSON and Boost.URL compiled into the fuzz build from their header-only forms (the
// Debian libraries are built with g++ and without coverage instrumentation).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
