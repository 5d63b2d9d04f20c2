#pragma once
// The program runner lives in base/tests/program.hpp.
#include "base/tests/program.hpp"
