// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost, made fresh for every emulator that serves HTTPS.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvo::emulator {

struct TestCertificates {
  std::string caPEM;          // the CA's certificate
  std::string serverCertPEM;  // the server's certificate, signed by the CA
  std::string serverKeyPEM;   // the server's private key
};

// New keys and certificates, valid from an hour ago for a day. Fails only
// when OpenSSL does.
Result<TestCertificates> makeTestCertificates();

}  // namespace kelvo::emulator
