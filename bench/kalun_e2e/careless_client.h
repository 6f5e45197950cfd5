// The careless client of the end-to-end benchmark (e2e_peer careless). It
// speaks the session protocol itself, apart from libkalun, which would read
// every answer as it comes; the service's own protocol headers and
// libkalun's do not go together in one file.
#pragma once

#include <cstdint>

namespace bench
{

// Serves standard input as e2e_peer's usage says, with jobs that halve a
// side x side RGB image; the process's exit status.
int carelessClient(uint64_t jobs, int side);

} // namespace bench
