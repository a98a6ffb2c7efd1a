#include <new>
#include <string>
#include <vector>

#include "app/driver.h"
#include "core/memory_limit.h"
#include "core/messages.h"

namespace {

// Asked before the program's other objects of static storage are made, some
// of which take memory of the heap: under a limit of the address space
// barely above what the loader maps, the heap may have none to give, and
// neither those objects nor the exception that would report the refusal
// could be made.
[[gnu::constructor(101)]] void check_memory_to_start() {
    if (!harvo::memory_to_start()) harvo::stop_without_memory_to_start();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        args.assign(argv, argv + argc);
    } catch (const std::bad_alloc&) {
        harvo::stop_without_memory_to_start();
    }
    harvo::run_harvo(args);
}
