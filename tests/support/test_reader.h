// The reader process of this build, for tests that read files through it in
// their own process, and the ledger it books in.
#pragma once

#include "core/memory_ledger.h"
#include "nexus/reader_process.h"

namespace harvo::testing {

// One ledger, without a limit, for the whole test program.
MemoryLedger& test_ledger();
// One reader for the whole test program, started on first use, booking in test_ledger().
ReaderProcess& test_reader();

}  // namespace harvo::testing
