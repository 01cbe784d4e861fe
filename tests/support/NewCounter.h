// A count of every operator new in the test program, so a test can show that a steady-state path allocates nothing.
#pragma once

namespace TSL::Test {

// Calls of the global operator new so far, from every thread. Referring to this links in
// the counting replacements of operator new and delete (malloc and free underneath).
long NewCallCount();

}  // namespace TSL::Test
