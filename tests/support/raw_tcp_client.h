// A plain TCP client with a time limit on every read, for sending a server bytes no real client would.
#pragma once

#include <cstdint>
#include <string>

namespace tarv::test {

class RawTcpClient {
 public:
  // Connects from `sourceIp` (any port) to 127.0.0.1:port; throws on failure. Reads wait at most 3 seconds.
  explicit RawTcpClient(uint16_t port, const std::string& sourceIp = "127.0.0.1");
  ~RawTcpClient();
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  bool Write(const std::string& data);
  // Reads until n bytes, the end or the time limit.
  std::string ReadN(size_t n);
  // What one read brings (empty at the end or the time limit).
  std::string ReadSome();
  // True when the server ends the connection (EOF or reset) within the limit.
  bool ClosedByServer();
  void ShutdownWrite();
  void Abort();

 private:
  int fd_ = -1;
};

}  // namespace tarv::test
