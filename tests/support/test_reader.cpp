#include "support/test_reader.h"

namespace harvo::testing {

ReaderProcess& test_reader() {
    static ReaderProcess reader(ReaderSettings{HARVO_READER});
    return reader;
}

}  // namespace harvo::testing
