// TestNatPmpGateway: a NAT-PMP (RFC 6886) gateway for tests, answering public-address and UDP mapping requests
// on its own thread with a configurable public address, result codes, answer lengths, silence or forged sources.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

struct NatPmpGatewayBehaviour {
  uint32_t publicIp = 0x0A636301;    // host order (10.99.99.1); 0 answers "no address"
  uint16_t publicResult = 0;         // result code of public-address answers
  uint16_t mappingResult = 0;        // result code of mapping answers
  uint16_t externalPort = 0;         // mapped port; 0 = the port asked for
  uint32_t grantedLifetime = 0;      // 0 = the lifetime asked for
  size_t mappingAnswerBytes = 16;    // shorter values cut the mapping answer
  bool silent = false;               // answer nothing
  // When not -1: a socket (bound elsewhere) from which every answer is sent instead of the gateway's own.
  int forgeFromFd = -1;
};

struct NatPmpRequestRecord {
  std::vector<uint8_t> bytes;
  uint32_t fromIp = 0;  // host order
  uint16_t fromPort = 0;
};

class TestNatPmpGateway {
 public:
  TestNatPmpGateway() = default;
  ~TestNatPmpGateway();
  TestNatPmpGateway(const TestNatPmpGateway&) = delete;
  TestNatPmpGateway& operator=(const TestNatPmpGateway&) = delete;

  // Binds address:port (host order; port 0 = any) in the calling thread's network namespace and starts serving.
  bool Start(uint32_t address, uint16_t port, const NatPmpGatewayBehaviour& behaviour, std::string* error);
  void Stop();
  uint16_t port() const { return port_; }
  void SetBehaviour(const NatPmpGatewayBehaviour& behaviour);
  std::vector<NatPmpRequestRecord> Requests();

 private:
  void Serve();

  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  NatPmpGatewayBehaviour behaviour_;
  std::vector<NatPmpRequestRecord> requests_;
};

// A UDP socket bound to address:port (host order) in the calling thread's namespace, close-on-exec; -1 on failure.
int BindUdp(uint32_t address, uint16_t port);

}  // namespace qmtest
