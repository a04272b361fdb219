// Boost.JSON compiled in, so the fuzzer needs no library built by another compiler.
#include <boost/json/src.hpp>
