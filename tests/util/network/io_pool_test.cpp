/*
 * Checks that a pool hands out its contexts in turn, gives each its own thread, none of them the
 * caller's, and can be stopped twice and started again.
 */
#include "util/network/io_pool.h"

#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tarv::util::network {
namespace {

// Blocks until ctx has run the posted task, so call it only while the pool runs; on a stopped
// context get() would wait forever.
std::thread::id ThreadOf(boost::asio::io_context& ctx) {
  std::promise<std::thread::id> p;
  boost::asio::post(ctx, [&] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

TEST(IoPool, RoundRobinOneThreadPerContextAndCleanRestart) {
  IoPool pool(3);
  EXPECT_EQ(pool.Size(), 3u);
  boost::asio::io_context* first = &pool.Next();
  EXPECT_NE(&pool.Next(), first);
  EXPECT_NE(&pool.Next(), first);
  EXPECT_EQ(&pool.Next(), first);  // back to the start after three

  pool.Start();
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < pool.Size(); ++i) {
    auto id = ThreadOf(pool.At(i));
    EXPECT_EQ(ThreadOf(pool.At(i)), id);  // a context always runs on its own thread
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  pool.Stop();
  EXPECT_FALSE(pool.Running());
  pool.Stop();  // idempotent
  pool.Start();
  // Returning at all is the proof here: the restarted context ran a handler.
  EXPECT_NE(ThreadOf(pool.At(0)), std::thread::id());
  EXPECT_GE(IoPool(0).Size(), 1u);
}

}  // namespace
}  // namespace tarv::util::network
