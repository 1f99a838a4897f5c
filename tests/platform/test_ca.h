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

// What is wrong with the server's certificate, for the refusals of clients:
// it expired an hour ago; it names another host (elsewhere.example) and
// neither 127.0.0.1 nor localhost; or another CA signed it than the one
// given as caPEM.
enum class CertificateFlaw { kNone, kExpired, kOtherHost, kUnknownAuthority };

// New keys and certificates, valid from an hour ago for a day, with flaw.
// Fails only when OpenSSL does.
Result<TestCertificates> makeTestCertificates(CertificateFlaw flaw = CertificateFlaw::kNone);

}  // namespace kelvo::emulator
