// Small helpers every database panel client needs on top of the pool.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/db_util/db_util.h"
#include "util/text_result.h"

namespace tarv::util::db_util {

// The error text of a query that had to return a row and returned none.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

// The first row of a query that must return one; a missing row is an error like any other read error.
inline util::TextResult<Row> QueryRow(DB& pool, std::string_view sql, const std::vector<Param>& params) {
  auto rows = pool.Query(sql, params);
  if (!rows) return util::TextResult<Row>(boost::system::in_place_error, rows.error());
  if (rows->empty()) return util::TextResult<Row>(boost::system::in_place_error, std::string(kNoRows));
  return std::move(rows->front());
}

// A byte count times a rate, truncated, without undefined behaviour for absurd rates.
inline int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Runs fn(tx) in one transaction: rolled back when fn returns an error, committed otherwise; the error text if
// any. `uncertain`, when given, tells a failed commit (the server may have committed before the answer was lost)
// from a transaction that certainly stored nothing.
template <class Fn>
std::optional<std::string> InTransaction(DB& pool, Fn&& fn, bool* uncertain = nullptr) {
  if (uncertain) *uncertain = false;
  auto tx = pool.Begin();
  if (!tx) return tx.error();
  if (std::optional<std::string> failed = fn(**tx)) {
    (void)(*tx)->Rollback();
    return failed;
  }
  if (auto committed = (*tx)->Commit(); !committed) {
    if (uncertain) *uncertain = true;
    return committed.error();
  }
  return std::nullopt;
}

}  // namespace tarv::util::db_util
