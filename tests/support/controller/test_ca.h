// A throw-away certificate authority and server certificate, made fresh for each test server.
#pragma once
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace qmtest {

class TestCa {
 public:
  TestCa() = default;
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Makes a P-256 CA and a server certificate for the given IP addresses (and "localhost"), writes the CA
  // certificate as PEM into a fresh temporary folder and builds the server's TLS context.
  bool Create(const std::vector<std::string>& ipAddresses, std::string* error);
  const std::string& CaFile() const { return caFile_; }
  const std::string& CaPem() const { return caPem_; }
  SSL_CTX* ServerContext() const { return ctx_; }

 private:
  std::string dir_;
  std::string caFile_;
  std::string caPem_;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace qmtest
