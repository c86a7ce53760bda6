#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "bench/cases.h"

namespace murvo::bench {

// The rows of a whole run: full sizes, or with `quick` sizes small enough for a smoke test.
std::vector<CasePlan> planned_cases(bool quick);

// Runs every planned case, each in a child process of this program with a working directory of
// its own under the services' folder, then prints the machine and the one table to `out`;
// progress and failures go to `progress`. Returns the exit status: 0 when every case ran and
// checked out, 1 otherwise (the table then holds the cases that did).
int run_all(const Services& services, bool quick, std::ostream& out, std::ostream& progress);

// The machine the figures come from: cores, memory and CPU model.
std::string machine_description();

}  // namespace murvo::bench
