// State file decoding. The first byte picks the record type, the rest is the
// file's content. A file that decodes must encode again (decoding already
// refused bad UTF-8), and that encoding must be a fixed point: decoding it
// and encoding once more gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "state/record_codec.h"

namespace {

template <class Record>
void RoundTrip(std::string_view bytes) {
  Record first;
  if (!bindle::state::DecodeRecord(bytes, "fuzz", first)) return;
  auto encoded = bindle::state::EncodeRecord(first);
  if (!encoded) std::abort();
  Record second;
  if (!bindle::state::DecodeRecord(*encoded, "fuzz", second)) std::abort();
  auto again = bindle::state::EncodeRecord(second);
  if (!again || *again != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bindle::fuzz::Input input(data, size);
  const std::uint8_t kind = input.Byte();
  switch (kind % 4) {
    case 0: RoundTrip<bindle::BookState>(input.Rest()); break;
    case 1: RoundTrip<bindle::DeviceState>(input.Rest()); break;
    case 2: RoundTrip<bindle::UserState>(input.Rest()); break;
    default: RoundTrip<bindle::DevConfig>(input.Rest()); break;
  }
  return 0;
}
