// The Buffer reads that addr.cpp's coroutine (ReadAtypAddrPort) refers to. The fuzz targets use only the in-memory
// reader of that file, so these are never called; they spare linking the whole connection layer.
#include <cstdlib>

#include "util/buffer.h"

namespace tarv::util {

net::awaitable<boost::system::result<uint8_t>> Buffer::ReadUInt8() { std::abort(); }
net::awaitable<boost::system::result<uint16_t>> Buffer::ReadUInt16() { std::abort(); }
net::awaitable<boost::system::result<std::string>> Buffer::ReadIPv4() { std::abort(); }
net::awaitable<boost::system::result<std::string>> Buffer::ReadIPv6() { std::abort(); }
net::awaitable<boost::system::result<std::string>> Buffer::ReadString(size_t) { std::abort(); }

}  // namespace tarv::util
