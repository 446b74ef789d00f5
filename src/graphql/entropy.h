// Waiting, once, for the kernel's random pool to be seeded before the first
// TLS connection draws keys from it.
#pragma once

namespace bindle::graphql {

// Returns once the kernel says its pool is seeded: getrandom blocks until
// then; on kernels without it (before 3.17, as on the readers), /dev/urandom
// answers at once even unseeded, so this waits until `random_device` (the
// kernel's /dev/random) is readable, as it is once the pool holds enough.
// Returns at once when neither can be asked. Blocks only the calling thread.
void WaitForSeededEntropy(const char* random_device);

}  // namespace bindle::graphql
