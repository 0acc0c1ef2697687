// What tests need to know about where they run.
#pragma once

#include <string>

namespace labtest {

// The Windows build runs under Wine, which lacks or differs in some behaviour (see reference notes in the docs);
// tests that meet such a gap say so and adapt. Always false natively.
bool UnderWine();

// The lab authority's certificates as PEM, for clients that must trust the lab's servers; empty outside the lab
// (where LAB_CA is not set), so that a test can skip.
std::string LabCA();

}  // namespace labtest
