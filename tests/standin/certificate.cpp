/*
 * Generates a P-256 key and an X.509 certificate signed with that same key, then writes the
 * certificate out as PEM. A step that fails its check returns an Error, and the smart pointers
 * free what was already built.
 */
#include "standin/certificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace bindle::standin {
namespace {

Error OpenSslError(const char* what) { return Error(ErrorCode::kUnknown, std::string("openssl: ") + what); }

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

Result<SelfSigned> MakeSelfSigned() {
  SelfSigned out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) return OpenSslError("generate key");
  out.certificate.reset(X509_new());
  X509* cert = out.certificate.get();
  if (cert == nullptr) return OpenSslError("new certificate");

  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a client whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, out.key.get());
  // The name matches, so the only fault a client can find is the issuer.
  if (!AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE")) {
    return OpenSslError("add extension");
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert, out.key.get(), EVP_sha256()) == 0) return OpenSslError("sign");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSslError("write PEM");
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied before it is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  out.pem.assign(data, static_cast<size_t>(size));
  return out;
}

}  // namespace bindle::standin
