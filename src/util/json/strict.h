// Strict readers for panel replies: a value of the wrong JSON type fails the whole decode, a missing key or
// a null leaves the zero value, unknown keys are ignored. Records provide
//   void Read(const boost::json::value& v, MyRecord& out, const std::string& where);
// in their own namespace (found by argument-dependent lookup) and use Field() for each key.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::util::json {

namespace bj = boost::json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON text (nothing but blanks may follow it); throws DecodeError. The value's memory comes from
// `storage` (the default heap when none).
bj::value Parse(std::string_view text, bj::storage_ptr storage = {});

void Read(const bj::value& v, int64_t& out, const std::string& where);
void Read(const bj::value& v, uint64_t& out, const std::string& where);
void Read(const bj::value& v, double& out, const std::string& where);
void Read(const bj::value& v, bool& out, const std::string& where);
void Read(const bj::value& v, std::string& out, const std::string& where);
inline void Read(const bj::value& v, bj::value& out, const std::string&) { out = v; }

// The object behind v, or nullptr for null; anything else throws.
const bj::object* AsObject(const bj::value& v, const std::string& where);

template <class T>
void Read(const bj::value& v, std::vector<T>& out, const std::string& where);

// Reads v into out with the path `where` spelled out only for an error: the first attempt goes without it (a
// path per field of a reply of 100 000 records is millions of strings built for nothing); when it fails, the
// same read again with the full path throws the same error, named.
template <class T, class Path>
void ReadNamedOnError(const bj::value& v, T& out, const Path& path) {
  try {
    static const std::string unnamed;
    Read(v, out, unnamed);
  } catch (const DecodeError&) {
    Read(v, out, path());
    throw;
  }
}

template <class T>
void Read(const bj::value& v, std::vector<T>& out, const std::string& where) {
  out.clear();
  if (v.is_null()) return;
  const bj::array* a = v.if_array();
  if (!a) throw DecodeError(where + ": expected array, got " + std::string(bj::to_string(v.kind())));
  out.resize(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    ReadNamedOnError((*a)[i], out[i], [&] { return where + "[" + std::to_string(i) + "]"; });
  }
}

// Reads key of o into out when present.
template <class T>
void Field(const bj::object& o, std::string_view key, T& out, const std::string& where) {
  if (const bj::value* v = o.if_contains(key)) {
    ReadNamedOnError(*v, out, [&] { return where.empty() ? std::string(key) : where + "." + std::string(key); });
  }
}

// Parses text and reads it into a fresh T; the error text names the offending key.
template <class T>
util::TextResult<T> Decode(std::string_view text) {
  try {
    T out{};
    // The parsed tree lives only while it is read: one arena freed at once instead of an allocation per value
    // (a users reply of 100 000 users has millions of them).
    bj::monotonic_resource arena;
    Read(Parse(text, &arena), out, std::string());
    return out;
  } catch (const DecodeError& e) {
    return util::TextResult<T>(boost::system::in_place_error, std::string("json: ") + e.what());
  }
}

// False when v holds a number JSON cannot carry (NaN, infinity); such values must not be sent.
bool IsSerializable(const bj::value& v);

}  // namespace tarv::util::json
