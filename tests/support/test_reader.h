// The reader process of this build, for tests that read files through it in
// their own process.
#pragma once

#include "nexus/reader_process.h"

namespace harvo::testing {

// One reader for the whole test program, started on first use.
ReaderProcess& test_reader();

}  // namespace harvo::testing
