// Stand-in for the pattern output until the pattern adders and writers are on main; removed then.
#include "app/harvo_driver.h"
namespace harvo {
void write_patterns(const Array1<powder_numor_type>&, int, float, std::ostream&) {}
}
