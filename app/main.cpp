#include <string>
#include <vector>

#include "app/driver.h"

int main(int argc, char** argv) { harvo::run_harvo(std::vector<std::string>(argv, argv + argc)); }
