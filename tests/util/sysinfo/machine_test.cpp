#include "util/sysinfo/machine.h"

#include <gtest/gtest.h>

namespace tarv::util::sysinfo {
namespace {

TEST(MachineParse, CpuTimesCountIdleAndIowaitAsNotBusy) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = ParseCpuTimes("cpu  100 5 50 800 20 3 2 0 7 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->total, 980u);  // guest time is inside user already
  EXPECT_EQ(t->busy, 160u);
  EXPECT_FALSE(ParseCpuTimes("intr 1 2 3\n"));
  EXPECT_FALSE(ParseCpuTimes("cpu 1 x 3 4\n"));

  EXPECT_DOUBLE_EQ(CpuPercentBetween({100, 1000}, {150, 1200}), 25);
  EXPECT_DOUBLE_EQ(CpuPercentBetween({100, 1000}, {100, 1000}), 0);  // no time passed
}

TEST(MachineParse, MemoryAndSwap) {
  const char* meminfo =
      "MemTotal:        2000 kB\nMemFree:          300 kB\nMemAvailable:    1500 kB\n"
      "SwapTotal:       1000 kB\nSwapFree:         250 kB\n";
  auto mem = ParseVirtualMemory(meminfo);
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_EQ(mem->total, 2000u * 1024);
  EXPECT_EQ(mem->used, 500u * 1024);
  auto swap = ParseSwapMemory(meminfo);
  ASSERT_TRUE(swap) << swap.error();
  EXPECT_EQ(swap->used, 750u * 1024);
  EXPECT_FALSE(ParseSwapMemory("MemTotal: 1 kB\n"));
  // A machine without swap reports zeros, not a failure.
  auto none = ParseSwapMemory("SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0u);
}

TEST(MachineParse, NetDevSumsEveryInterface) {
  const char* dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
      "         0\n"
      "  eth0: 5000000    4000    0    0    0     0          0         0  2000000    3000    0    0    0     0       0 "
      "         0\n";
  auto c = ParseNetDev(dev);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->recv, 5001000u);
  EXPECT_EQ(c->sent, 2001000u);
  EXPECT_EQ(c->interfaces, 2);
  EXPECT_FALSE(ParseNetDev("  eth0: 1 2 3\n"));
}

TEST(MachineParse, SocketTablesCountEntriesBelowTheHeading) {
  EXPECT_EQ(CountSocketLines("  sl  local_address rem_address   st\n"
                             "   0: 0100007F:0035 00000000:0000 0A\n"
                             "   1: 0100007F:1F90 00000000:0000 0A\n"),
            2);
  EXPECT_EQ(CountSocketLines("  sl  local_address rem_address   st\n"), 0);
}

TEST(MachineRead, TheLiveFiguresAreThere) {
  EXPECT_TRUE(ReadCpuTimes());
  auto disk = DiskUsageOf("/");
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_GT(disk->total, 0u);
  EXPECT_GE(disk->usedPercent, 0);
  EXPECT_LE(disk->usedPercent, 100);
  EXPECT_FALSE(DiskUsageOf("/nonexistent/path"));
  EXPECT_TRUE(TcpSocketCount());
  EXPECT_TRUE(UdpSocketCount());
}

}  // namespace
}  // namespace tarv::util::sysinfo
