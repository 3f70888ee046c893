// Boost.URL compiled into the program instead of linked: its shared library
// includes <iostream> without using it, and that alone sets up the stream
// library and every locale facet at load, half a megabyte of every idle base.
// The include guard keeps the header out of this one file.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
