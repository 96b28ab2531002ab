// Counts of the program's operator new calls, for checking that a code path allocates nothing.
// Linking this part replaces the global operator new of the program with a counting one.
#pragma once

#include <cstdint>

namespace qvx::taau::host {

// operator new calls (all forms) since the program started.
uint64_t AllocationCount();

}  // namespace qvx::taau::host
