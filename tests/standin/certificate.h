// A throw-away self-signed certificate for localhost, made fresh at run
// time so no private key ever sits in the repository.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace bindle::standin {

struct SelfSigned {
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string pem;  // the certificate alone
};

Result<SelfSigned> MakeSelfSigned();

}  // namespace bindle::standin
