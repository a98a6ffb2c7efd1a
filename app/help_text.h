// The help text of the program.
#pragma once

namespace harvo {

// The help text on the console.
void manual();

}  // namespace harvo
