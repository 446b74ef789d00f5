// Decoding of the service's answers: any body, each of the three decoders.
// An error text must never quote the body, which may hold tokens: the seeds
// carry the marker kSecret in their values, and no error may repeat it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "graphql/answer.h"

namespace {

constexpr std::string_view kSecret = "Zq7secretZq7";

template <class Answer>
void Check(const bindle::Result<Answer>& answer) {
  if (!answer && answer.error().Text().find(kSecret) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Check(bindle::graphql::DecodeResolveBook(body));
  Check(bindle::graphql::DecodeCreateBook(body));
  Check(bindle::graphql::DecodeRefreshToken(body));
  return 0;
}
