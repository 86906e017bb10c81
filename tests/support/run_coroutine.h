// Runs one coroutine on a fresh-or-given io_context until it finishes (or the limit passes) and returns its
// result, rethrowing what it threw.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tarv::test {

template <typename T>
T RunCoroutine(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.restart();
  ctx.run_for(limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    throw std::runtime_error("coroutine did not finish");
  }
  return done.get();
}

}  // namespace tarv::test
