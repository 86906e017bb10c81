#include "panel/sspanel/sspaneldata.h"

#include <array>
#include <limits>
#include <tuple>

#include <boost/json/basic_parser_impl.hpp>

#include "util/json/strict.h"
#include "util/text_result.h"

namespace tarv::panel::sspanel {

namespace js = util::json;
using js::Field;
using js::Read;

// Reads the envelope once for all replies. The record overloads stand further down, yet
// argument-dependent lookup finds them at instantiation because the record types live in this
// namespace; moving a record elsewhere would break that.
template <class T>
void Read(const boost::json::value& v, Reply<T>& out, const std::string& where) {
  // A null pointer means there is no object to read, so out keeps its defaults.
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "ret", out.Ret, where);
    Field(*o, "data", out.Data, where);
  }
}

void Read(const boost::json::value& v, NodeInfo& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "node_speedlimit", out.NodeSpeedlimit, where);
    Field(*o, "traffic_rate", out.TrafficRate, where);
    Field(*o, "server", out.Server, where);
    Field(*o, "type", out.Type, where);
  }
}

// Keys must match the panel's spelling exactly: a misspelt key counts as missing and silently
// leaves the zero value.
void Read(const boost::json::value& v, UserResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "passwd", out.Passwd, where);
    Field(*o, "uuid", out.Uuid, where);
    Field(*o, "sha224uuid", out.Sha224Uuid, where);
    Field(*o, "u", out.U, where);
    Field(*o, "d", out.D, where);
    Field(*o, "node_speedlimit", out.NodeSpeedlimit, where);
    Field(*o, "node_connector", out.NodeConnector, where);
    Field(*o, "port", out.Port, where);
    Field(*o, "method", out.Method, where);
    Field(*o, "protocol", out.Protocol, where);
    Field(*o, "protocol_param", out.ProtocolParam, where);
    Field(*o, "obfs", out.Obfs, where);
    Field(*o, "obfs_param", out.ObfsParam, where);
  }
}

void Read(const boost::json::value& v, DetectRuleResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    Field(*o, "id", out.Id, where);
    Field(*o, "regex", out.Regex, where);
    Field(*o, "type", out.Type, where);
  }
}

void Read(const boost::json::value& v, IpResult& out, const std::string& where) {
  if (const auto* o = js::AsObject(v, where)) {
    // This key is written without an underscore, unlike "node_speedlimit" and "node_connector".
    Field(*o, "nodeid", out.NodeId, where);
    Field(*o, "ip", out.Ip, where);
  }
}


namespace {

// The users reply decoded as it is parsed: each record is filled from the parser's events, so no tree of the
// whole reply (millions of values for 100 000 users) is built. The rules and error texts are those of the tree
// readers above; where a reply has several faults, the one reported is the one they would report first ("ret"
// before "data", records in order, a record's keys in the order listed here), and a reply that is not JSON is
// reported as such whatever else is wrong with it.
class UsersHandler {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  UsersHandler(std::function<void(UserResult&)> onRecord, std::function<void()> onRestart)
      : onRecord_(std::move(onRecord)), onRestart_(std::move(onRestart)) {}

  int64_t Ret = 0;
  std::string Error;  // the fault to report, empty when none

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    if (skip_ > 0) return ++skip_, true;
    switch (state_) {
      case State::Top:
        state_ = State::Reply;
        return true;
      case State::Reply:
        if (key_ == kRet) return mismatchContainer("integer", "object", fault(0, -1, -1), "ret");
        if (key_ == kData) return mismatchContainer("array", "object", fault(1, -1, -1), "data");
        return ++skip_, true;
      case State::Data:
        beginRecord();
        state_ = State::Record;
        return true;
      case State::Record:
        return recordContainer("object");
      case State::Done:
        return true;
    }
    return true;
  }

  bool on_object_end(size_t, boost::system::error_code&) {
    if (skip_ > 0) return --skip_, true;
    if (state_ == State::Record) {
      endRecord();
      state_ = State::Data;
    } else {
      state_ = State::Done;
    }
    return true;
  }

  bool on_array_begin(boost::system::error_code&) {
    if (skip_ > 0) return ++skip_, true;
    switch (state_) {
      case State::Top:
        state_ = State::Done;
        return mismatchContainer("object", "array", fault(0, -1, -1), "value");
      case State::Reply:
        if (key_ == kRet) return mismatchContainer("integer", "array", fault(0, -1, -1), "ret");
        if (key_ == kData) {
          records_ = 0;  // a repeated key: the last one counts
          onRestart_();
          state_ = State::Data;
          return true;
        }
        return ++skip_, true;
      case State::Data:
        beginRecord();
        return mismatchContainer("object", "array", recordFault(-1), recordPath());
      case State::Record:
        return recordContainer("array");
      case State::Done:
        return true;
    }
    return true;
  }

  bool on_array_end(size_t, boost::system::error_code&) {
    if (skip_ > 0) return --skip_, true;
    if (state_ == State::Data) state_ = State::Reply;
    return true;
  }

  bool on_key_part(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ == 0) part_.append(s);
    return true;
  }

  bool on_key(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ > 0) return true;
    std::string_view key = s;
    if (!part_.empty()) key = part_.append(s);
    if (state_ == State::Reply) {
      key_ = key == "ret" ? kRet : key == "data" ? kData : kOther;
    } else if (state_ == State::Record) {
      field_ = fieldOf(key);
    }
    part_.clear();
    return true;
  }

  bool on_string_part(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ == 0) part_.append(s);
    return true;
  }

  bool on_string(std::string_view s, size_t, boost::system::error_code&) {
    if (skip_ > 0) return true;
    if (state_ == State::Record && field_ >= 0) {
      if (std::string* text = stringField()) {
        if (part_.empty()) {
          text->assign(s);
        } else {
          text->assign(part_).append(s);
        }
      } else {
        scalarMismatch("string");
      }
    } else {
      scalarElsewhere("string");
    }
    part_.clear();
    return true;
  }

  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }

  bool on_int64(int64_t v, std::string_view, boost::system::error_code&) {
    if (skip_ > 0) return true;
    if (state_ == State::Record && field_ >= 0) {
      if (int64_t* n = intField()) {
        *n = v;
      } else if (field_ == kSpeedlimit) {
        record_.NodeSpeedlimit = static_cast<double>(v);
      } else {
        scalarMismatch("int64");
      }
    } else if (state_ == State::Reply && key_ == kRet) {
      Ret = v;
    } else {
      scalarElsewhere("int64");
    }
    return true;
  }

  bool on_uint64(uint64_t v, std::string_view, boost::system::error_code&) {
    if (skip_ > 0) return true;
    if (state_ == State::Record && field_ >= 0) {
      if (intField()) {
        note(recordFault(field_), fieldPath() + ": integer out of range");
      } else if (field_ == kSpeedlimit) {
        record_.NodeSpeedlimit = static_cast<double>(v);
      } else {
        scalarMismatch("uint64");
      }
    } else if (state_ == State::Reply && key_ == kRet) {
      note(fault(0, -1, -1), "ret: integer out of range");
    } else {
      scalarElsewhere("uint64");
    }
    return true;
  }

  bool on_double(double v, std::string_view, boost::system::error_code&) {
    if (skip_ > 0) return true;
    if (state_ == State::Record && field_ == kSpeedlimit) {
      record_.NodeSpeedlimit = v;
    } else if (state_ == State::Record && field_ >= 0) {
      scalarMismatch("double");
    } else {
      scalarElsewhere("double");
    }
    return true;
  }

  bool on_bool(bool, boost::system::error_code&) {
    if (skip_ > 0) return true;
    if (state_ == State::Record && field_ >= 0) {
      scalarMismatch("bool");
    } else {
      scalarElsewhere("bool");
    }
    return true;
  }

  bool on_null(boost::system::error_code&) {
    // A null leaves the zero value wherever it stands; a null record is a record of zero values.
    if (skip_ == 0 && state_ == State::Data) {
      beginRecord();
      endRecord();
    }
    if (skip_ == 0 && state_ == State::Top) state_ = State::Done;
    return true;
  }

  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  enum class State { Top, Reply, Data, Record, Done };
  enum Key { kOther, kRet, kData };
  using Fault = std::tuple<int, int64_t, int>;  // ("ret" 0 or "data" 1, record, key): the order faults are read in

  // A record's keys in the order the tree reader reads them.
  static constexpr std::array<std::string_view, 14> kFields = {
      "id",     "passwd",   "uuid",     "sha224uuid",     "u",    "d",         "node_speedlimit",
      "node_connector", "port", "method", "protocol", "protocol_param", "obfs", "obfs_param"};
  static constexpr int kSpeedlimit = 6;

  // The index in kFields, or -1: by length first, as every record's every key comes through here.
  static int fieldOf(std::string_view key) {
    auto is = [&](int i) { return key == kFields[i] ? i : -1; };
    switch (key.size()) {
      case 1: return key[0] == 'u' ? 4 : key[0] == 'd' ? 5 : -1;
      case 2: return is(0);
      case 4: return key[0] == 'u' ? is(2) : key[0] == 'p' ? is(8) : is(12);
      case 6: return key[0] == 'p' ? is(1) : is(9);
      case 8: return is(10);
      case 10: return key[0] == 's' ? is(3) : is(13);
      case 14: return key[0] == 'n' ? is(7) : is(11);
      case 15: return is(6);
      default: return -1;
    }
  }

  int64_t* intField() {
    UserResult& r = record_;
    switch (field_) {
      case 0: return &r.Id;
      case 4: return &r.U;
      case 5: return &r.D;
      case 7: return &r.NodeConnector;
      case 8: return &r.Port;
      default: return nullptr;
    }
  }

  std::string* stringField() {
    UserResult& r = record_;
    switch (field_) {
      case 1: return &r.Passwd;
      case 2: return &r.Uuid;
      case 3: return &r.Sha224Uuid;
      case 9: return &r.Method;
      case 10: return &r.Protocol;
      case 11: return &r.ProtocolParam;
      case 12: return &r.Obfs;
      case 13: return &r.ObfsParam;
      default: return nullptr;
    }
  }

  const char* fieldWants() {
    if (intField()) return "integer";
    if (field_ == kSpeedlimit) return "number";
    return "string";
  }

  static Fault fault(int group, int64_t record, int key) { return {group, record, key}; }
  Fault recordFault(int key) const { return fault(1, records_ - 1, key); }
  std::string recordPath() const { return "data[" + std::to_string(records_ - 1) + "]"; }

  // The record in the making is reused: its texts keep their capacity from one record to the next.
  void beginRecord() {
    ++records_;
    for (std::string* text : {&record_.Passwd, &record_.Uuid, &record_.Sha224Uuid, &record_.Method, &record_.Protocol,
                              &record_.ProtocolParam, &record_.Obfs, &record_.ObfsParam})
      text->clear();
    record_.Id = record_.U = record_.D = record_.NodeConnector = record_.Port = 0;
    record_.NodeSpeedlimit = 0;
  }
  // A reply already known to fail hands on nothing more.
  void endRecord() {
    if (Error.empty()) onRecord_(record_);
  }
  std::string fieldPath() const { return recordPath() + "." + std::string(kFields[field_]); }

  void note(const Fault& at, std::string text) {
    if (Error.empty() || at < first_) {
      first_ = at;
      Error = std::move(text);
    }
  }

  bool mismatchContainer(const char* want, const char* got, const Fault& at, const std::string& where) {
    note(at, where + ": expected " + want + ", got " + got);
    ++skip_;
    return true;
  }

  bool recordContainer(const char* got) {
    if (field_ >= 0) return mismatchContainer(fieldWants(), got, recordFault(field_), fieldPath());
    return ++skip_, true;
  }

  void scalarMismatch(const char* got) {
    note(recordFault(field_), fieldPath() + ": expected " + fieldWants() + ", got " + got);
  }

  // A scalar outside a record's known keys: the reply, "ret", "data" or a record where objects belong.
  void scalarElsewhere(const char* got) {
    if (state_ == State::Record || state_ == State::Done) return;  // a key no record field has, or after the reply
    const std::string kind(got);
    switch (state_) {
      case State::Top:
        state_ = State::Done;
        note(fault(0, -1, -1), "value: expected object, got " + kind);
        break;
      case State::Reply:
        if (key_ == kRet) note(fault(0, -1, -1), "ret: expected integer, got " + kind);
        if (key_ == kData) note(fault(1, -1, -1), "data: expected array, got " + kind);
        break;
      case State::Data:
        beginRecord();
        note(recordFault(-1), recordPath() + ": expected object, got " + kind);
        break;
      default:
        break;
    }
  }

  std::function<void(UserResult&)> onRecord_;
  std::function<void()> onRestart_;
  UserResult record_;
  int64_t records_ = 0;  // of the "data" list so far
  State state_ = State::Top;
  Key key_ = kOther;
  int field_ = -1;
  size_t skip_ = 0;  // depth inside a value that is not read
  std::string part_;  // a key or text that arrives in pieces
  Fault first_{};
};

}  // namespace

util::TextResult<NodeResult> DecodeNodeResult(std::string_view body) { return js::Decode<NodeResult>(body); }
struct UsersReplyDecoder::Parser {
  Parser(std::function<void(UserResult&)> onRecord, std::function<void()> onRestart)
      : json(Options(), std::move(onRecord), std::move(onRestart)) {}
  static boost::json::parse_options Options() {
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;  // panel texts are passed on byte for byte
    return opt;
  }
  boost::json::basic_parser<UsersHandler> json;
  boost::system::error_code ec;
};

UsersReplyDecoder::UsersReplyDecoder(std::function<void(UserResult&)> onRecord, std::function<void()> onRestart)
    : parser_(std::make_unique<Parser>(std::move(onRecord), std::move(onRestart))) {}

UsersReplyDecoder::~UsersReplyDecoder() = default;

void UsersReplyDecoder::Write(std::string_view piece) {
  if (parser_->ec || piece.empty()) return;
  const size_t used = parser_->json.write_some(true, piece.data(), piece.size(), parser_->ec);
  if (!parser_->ec && used < piece.size()) parser_->ec = boost::json::error::extra_data;
}

util::TextResult<int64_t> UsersReplyDecoder::Finish() {
  if (!parser_->ec) parser_->json.write_some(false, nullptr, 0, parser_->ec);
  auto fail = [](const std::string& what) {
    return util::TextResult<int64_t>(boost::system::in_place_error, "json: " + what);
  };
  if (parser_->ec) return fail("invalid JSON: " + parser_->ec.message());
  if (!parser_->json.handler().Error.empty()) return fail(parser_->json.handler().Error);
  return parser_->json.handler().Ret;
}

util::TextResult<UsersResult> DecodeUsersResult(std::string_view body) {
  UsersResult out;
  UsersReplyDecoder decoder([&](UserResult& record) { out.Data.push_back(record); }, [&] { out.Data.clear(); });
  decoder.Write(body);
  auto ret = decoder.Finish();
  if (!ret) return util::TextResult<UsersResult>(boost::system::in_place_error, ret.error());
  out.Ret = *ret;
  return out;
}
util::TextResult<DetectRulesResult> DecodeDetectRulesResult(std::string_view body) {
  return js::Decode<DetectRulesResult>(body);
}
util::TextResult<IpsResult> DecodeIpsResult(std::string_view body) { return js::Decode<IpsResult>(body); }
util::TextResult<CommonResult> DecodeCommonResult(std::string_view body) { return js::Decode<CommonResult>(body); }

// A Boost.JSON object keeps insertion order, so the order of the pairs here is the order on the
// wire.
boost::json::value ToJson(const AliveIpData& d) { return boost::json::object{{"ip", d.Ip}, {"user_id", d.UserId}}; }

// List 3 hit by user 7 becomes {"list_id":3,"user_id":7}.
boost::json::value ToJson(const DetectData& d) {
  return boost::json::object{{"list_id", d.ListId}, {"user_id", d.UserId}};
}

boost::json::value ToJson(const NodeStatus& s) { return boost::json::object{{"load", s.Load}, {"uptime", s.Uptime}}; }

}  // namespace tarv::panel::sspanel
