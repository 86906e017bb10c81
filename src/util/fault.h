// The text of an unexpected fault caught at the top of a task, for its "handle ... panic:" line.
#pragma once

#include <exception>
#include <string>

namespace tarv::util {

// what() of the exception, or "unknown fault" for one that is not a std::exception; empty for none.
std::string FaultText(std::exception_ptr e);

}  // namespace tarv::util
