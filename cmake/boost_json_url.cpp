// The compiled parts of Boost.JSON and Boost.URL, for builds whose Boost has no libraries for the
// target (the Windows cross-build takes Boost's headers only).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
