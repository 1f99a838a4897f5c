/*
 * Builds an in-memory certificate chain with OpenSSL and returns it as PEM text.
 * makeTestCertificates has newCert make a self-signed CA, then a server certificate signed with
 * the CA's key, and serialises both along with the server's key. Expiry and a wrong host are built
 * into the server certificate itself, whereas an unknown authority is made by swapping the CA
 * afterwards. Failures travel up as Result errors whose text comes from OpenSSL's error queue. The
 * CA's private key is never returned, so nothing more can be signed with it later.
 */
#include "tests/platform/test_ca.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelvo::emulator {
namespace {

// The free function is a template argument, so the deleter holds no state.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns an int, which doesn't fit Deleter's void function parameter.
void freeBio(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;

// Reports the oldest queued error, then empties the queue so that a later failure can't pick up a
// leftover from this one.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return errorf("{}: {}", what, code != 0 ? buf : "unknown OpenSSL error");
}

Result<Key> newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("generate key"));
  return key;
}

// The context supplies the certificates that values such as "hash" and "keyid" are computed from.
// X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for subject `cn` with `key`, signed by issuerKey; a
// self-signed one when issuer is null. A server's names the hosts of
// altNames.
Result<Cert> newCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                     CertificateFlaw flaw = CertificateFlaw::kNone) {
  Cert cert(X509_new());
  if (!cert) return fail(sslError("new certificate"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("serial"));
  // Clearing the top bit keeps the serial within 16 bytes as a positive ASN.1 integer: a first
  // byte of 0xff becomes 0x7f and needs no zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  bool expired = flaw == CertificateFlaw::kExpired;
  // Offsets are seconds from now. An expired certificate was valid from 24 hours ago until one
  // hour ago; otherwise the start lies an hour back, which tolerates a slightly slow clock.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -3600 : 24 * 3600);
  // Must precede the extensions, as the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kelvo emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject has to be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The first extension to fail stops the rest, leaving its error for sslError to report.
  bool ok = true;
  if (ca) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExtension(cert.get(), signer, NID_key_usage,
                            "critical,digitalSignature,keyEncipherment");
    ok = ok && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name,
                            flaw == CertificateFlaw::kOtherHost ? "DNS:elsewhere.example" : "IP:127.0.0.1,DNS:localhost");
    // Copied from the signer's subject key identifier, so the CA must already carry one.
    ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return fail(sslError("certificate extension"));
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return fail(sslError("sign"));
  return cert;
}

Result<std::string> drain(BIO* bio) {
  char* data = nullptr;
  // data points into memory the BIO owns; the string copies it before the caller's Bio is
  // destroyed.
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return fail(sslError("PEM buffer"));
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> certPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(sslError("write certificate"));
  return drain(bio.get());
}

Result<std::string> keyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("write key"));
  }
  return drain(bio.get());
}

}  // namespace

Result<TestCertificates> makeTestCertificates(CertificateFlaw flaw) {
  auto caKey = newKey();
  if (!caKey) return fail(caKey.error());
  auto caCert = newCert("kelvo emulator test CA", caKey->get(), nullptr, caKey->get(), true);
  if (!caCert) return fail(caCert.error());
  auto key = newKey();
  if (!key) return fail(key.error());
  auto cert = newCert("127.0.0.1", key->get(), caCert->get(), caKey->get(), false, flaw);
  if (!cert) return fail(cert.error());
  if (flaw == CertificateFlaw::kUnknownAuthority) {
    // The CA handed out is one that signed nothing of the server's.
    auto otherKey = newKey();
    if (!otherKey) return fail(otherKey.error());
    // Replaced only after the server certificate was signed by the first CA, so that certificate
    // stays well formed but doesn't chain to the returned caPEM.
    caCert = newCert("another test CA", otherKey->get(), nullptr, otherKey->get(), true);
    if (!caCert) return fail(caCert.error());
  }
  TestCertificates out;
  auto ca = certPEM(caCert->get());
  auto leaf = certPEM(cert->get());
  auto priv = keyPEM(key->get());
  if (!ca) return fail(ca.error());
  if (!leaf) return fail(leaf.error());
  if (!priv) return fail(priv.error());
  out.caPEM = *ca;
  out.serverCertPEM = *leaf;
  out.serverKeyPEM = *priv;
  return out;
}

}  // namespace kelvo::emulator
