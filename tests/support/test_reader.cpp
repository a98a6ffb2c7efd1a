/*
 * Function-local statics hold one unlimited ledger and one reader; the reader's first use builds
 * the ledger.
 */
#include "support/test_reader.h"

namespace harvo::testing {

MemoryLedger& test_ledger() {
    static MemoryLedger ledger(MemoryBudget::unlimited());
    return ledger;
}

ReaderProcess& test_reader() {
    static ReaderProcess reader(ReaderSettings{HARVO_READER}, test_ledger());
    return reader;
}

}  // namespace harvo::testing
