#include "util/json/strict.h"

#include <cmath>
#include <limits>

#include <boost/json/parser.hpp>

namespace tarv::util::json {
namespace {

[[noreturn]] void Mismatch(const bj::value& v, std::string_view want, const std::string& where) {
  std::string at = where.empty() ? std::string("value") : where;
  throw DecodeError(at + ": expected " + std::string(want) + ", got " + std::string(bj::to_string(v.kind())));
}

}  // namespace

bj::value Parse(std::string_view text, bj::storage_ptr storage) {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;  // panel texts are passed on byte for byte
  bj::parser p(bj::storage_ptr(), opt);
  p.reset(std::move(storage));
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);  // the whole input must be one complete text
  if (ec) throw DecodeError("invalid JSON: " + ec.message());
  return p.release();
}

void Read(const bj::value& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return;
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64()) {
    throw DecodeError((where.empty() ? "value" : where) + ": integer out of range");
  } else {
    Mismatch(v, "integer", where);
  }
}

void Read(const bj::value& v, uint64_t& out, const std::string& where) {
  if (v.is_null()) return;
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
  } else if (v.is_int64()) {
    throw DecodeError((where.empty() ? "value" : where) + ": integer out of range");
  } else {
    Mismatch(v, "unsigned integer", where);
  }
}

void Read(const bj::value& v, double& out, const std::string& where) {
  if (v.is_null()) return;
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    Mismatch(v, "number", where);
  }
}

void Read(const bj::value& v, bool& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_bool()) Mismatch(v, "boolean", where);
  out = v.get_bool();
}

void Read(const bj::value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_string()) Mismatch(v, "string", where);
  out.assign(v.get_string().data(), v.get_string().size());
}

const bj::object* AsObject(const bj::value& v, const std::string& where) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) Mismatch(v, "object", where);
  return &v.get_object();
}

bool IsSerializable(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::double_:
      return std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& e : v.get_array()) {
        if (!IsSerializable(e)) return false;
      }
      return true;
    case bj::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!IsSerializable(kv.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace tarv::util::json
