// XtlsBuffer: a TLS client connection that a VLESS flow can switch into the XTLS modes.
//
// Until a mode is switched on it is exactly a TCPBuffer over the TLS connection, so plain TLS clients of an
// XTLS listener are served as by any TLS listener: the TLS layer reads exactly one record at a time while the
// request is read (a flow may still take the socket), and the first relay read without a mode switches the
// connection to the read-ahead of every other TLS connection (Conn::ReadTlsAhead).
//
// What the modes do (our reading of the published flow description; no XTLS-capable client is available to
// check it against, so this is the one file to change when one is):
//
//   The data inside the connection is usually itself TLS (a browser talking to a site), which the outer TLS
//   then encrypts a second time. In the splicing mode both ends watch that inner stream, each direction on
//   its own. A direction "switches" at the end of the first inner application-data record (type 23, version
//   3.x): the writer sends the bytes up to that end through the outer TLS and everything after it straight on
//   the TCP socket; the reader takes bytes through the outer TLS until the outer record holding that end is
//   drained, then reads the socket. The inner records are already encrypted, so nothing is left in the clear
//   that was not before. An inner stream that does not start as TLS records never switches.
//
//   xtls-rprx-origin: the splicing mode alone. After the switch the buffer still checks that what it moves
//   is well-formed inner TLS records and ends the connection otherwise.
//   xtls-rprx-direct: the splicing mode plus the direct mode: after the switch bytes go through unchecked,
//   as the kernel would move them.
//
// Time-outs: the outer TLS phase keeps the connection's deadlines; at the first switch the socket gets TCP
// keep-alive, as plain TCP clients have, and the raw reads and writes rely on it.
//
// Thread safety: as TCPBuffer (one context; one reading and one writing task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/buffer.h"
#include "util/inner_tls_scanner.h"
#include "util/network/tls.h"
#include "util/text_result.h"

namespace tarv::util {

class XtlsBuffer : public TCPBuffer {
 public:
  explicit XtlsBuffer(std::shared_ptr<network::Conn> conn);

  // The connection under the buffer speaks TLS and still reads exactly (only such a connection can be switched).
  bool IsXtls() const { return Conn()->IsTls() && !Conn()->ReadsTlsAhead(); }
  // The splicing mode, with the mark its debug lines carry and whether they are shown. `writeLead` bytes
  // written first are the protocol's own (a response header), not part of the inner stream.
  void EnableSplice(std::string mark, bool show, size_t writeLead = 0);
  // The direct mode (on top of splicing).
  void EnableDirect() { direct_ = true; }

  bool Splicing() const { return splice_; }
  bool Direct() const { return direct_; }
  bool ReadSwitched() const { return readRaw_; }
  bool WriteSwitched() const { return writeRaw_; }

  // Buffer
  net::awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  net::awaitable<IoResult> ReadFull(std::span<uint8_t> buf) override;
  net::awaitable<IoResult> ReadBlock(network::Block& block, size_t blockSize) override;
  net::awaitable<IoResult> Write(std::span<const uint8_t> buf) override;
  net::awaitable<boost::system::error_code> Close() override;

 private:
  net::awaitable<IoResult> rawRead(std::span<uint8_t> buf);
  net::awaitable<IoResult> rawWrite(std::span<const uint8_t> buf);
  // After the switch in the origin mode: the bytes must go on being TLS records.
  bool checkRaw(InnerTlsScanner& scanner, std::span<const uint8_t> bytes);
  void note(const char* what) const;

  bool splice_ = false;
  bool direct_ = false;
  bool show_ = false;
  std::string mark_;
  size_t writeLead_ = 0;
  InnerTlsScanner readScan_, writeScan_;
  bool readArmed_ = false;  // the first inner application-data record has been read; switch once drained
  bool readRaw_ = false;
  bool writeRaw_ = false;
};

// The TLS settings of an XTLS listener: those of LoadServerTls, loaded again, with OpenSSL reading exactly
// one record at a time, so that no byte after the outer record where a client switches is taken into the TLS
// layer's buffers.
TextResult<std::shared_ptr<network::TlsContext>> LoadXtlsServerTls();

}  // namespace tarv::util
