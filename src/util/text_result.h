// The result of an operation whose failure is a text to log: the value, or the human-readable error.
#pragma once

#include <string>

#include <boost/system/result.hpp>

namespace tarv::util {

template <class T>
using TextResult = boost::system::result<T, std::string>;

}  // namespace tarv::util
