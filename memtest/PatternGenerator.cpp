// Seeding of the pattern generator.
#include "PatternGenerator.h"

#include <ctime>

UINT CPatternGenerator::SeedFromTime() {
    return static_cast<UINT>(std::time(nullptr));
}
